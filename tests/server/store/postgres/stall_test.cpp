// The PostgreSQL store when the database stalls rather than goes away: its processes stopped
// with SIGSTOP, or the clock row held by another session. Every submission and every replay
// call is answered within the store's bound, /healthz says 503 while the writers cannot commit and 200 once they can,
// and clients that give up waiting leave no connection behind. And a restart of the database
// costs no submission a 503: a writer whose connection died takes a new one and sends again.

#include "tests/server/support/http_client.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/service_process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Only catches a hang.
constexpr auto SETTLE_DEADLINE = 20s;
// The store answers within 5 s of taking a submission; a second more for the way to it and back.
constexpr auto ANSWERED_WITHIN = 6s;

// Every process of the cluster stopped with SIGSTOP while this lives, the postmaster first so
// that it starts no other, and continued in the reverse order when it goes. Nothing the kernel
// does for them (accepting connections, acknowledging data) stops.
class StoppedCluster {
public:
    explicit StoppedCluster(const PgCluster& cluster) {
        pid_t postmaster = 0;
        std::ifstream(cluster.folder() / "data" / "postmaster.pid") >> postmaster;
        if (postmaster <= 0) {
            ADD_FAILURE() << "no postmaster.pid";
            return;
        }
        stop(postmaster);
        for (pid_t child : children_of(postmaster)) stop(child);
    }
    ~StoppedCluster() {
        for (auto pid = stopped_.rbegin(); pid != stopped_.rend(); ++pid) kill(*pid, SIGCONT);
    }
    StoppedCluster(const StoppedCluster&) = delete;
    StoppedCluster& operator=(const StoppedCluster&) = delete;

private:
    void stop(pid_t pid) {
        if (kill(pid, SIGSTOP) == 0) {
            stopped_.push_back(pid);
        } else {
            ADD_FAILURE() << "cannot stop " << pid;
        }
    }

    static std::vector<pid_t> children_of(pid_t parent) {
        std::vector<pid_t> children;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            pid_t pid = 0;
            if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
            std::string stat;
            std::getline(std::ifstream(entry.path() / "stat"), stat);
            // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
            std::size_t name_end = stat.rfind(')');
            if (name_end == std::string::npos) continue;
            std::istringstream rest(stat.substr(name_end + 1));
            char state = 0;
            pid_t ppid = 0;
            if (rest >> state >> ppid && ppid == parent) children.push_back(pid);
        }
        return children;
    }

    std::vector<pid_t> stopped_;
};

// Another session holding the clock row every commit takes, as a stray transaction of an
// operator's would, until this goes.
class HeldClockRow {
public:
    explicit HeldClockRow(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {
        run("BEGIN");
        run("SELECT * FROM score_clock FOR UPDATE");
    }
    ~HeldClockRow() {
        run("ROLLBACK");
        PQfinish(connection_);
    }
    HeldClockRow(const HeldClockRow&) = delete;
    HeldClockRow& operator=(const HeldClockRow&) = delete;

private:
    void run(const char* sql) {
        PGresult* result = PQexec(connection_, sql);
        ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQerrorMessage(connection_);
        }
        PQclear(result);
    }

    PGconn* connection_;
};

bool stored(const HttpAnswer& answer) { return answer.status == 200 && answer.json()["success"] == true; }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// vantriq_open_connections on /metrics, which counts the connection that asks too.
long long open_connections(std::uint16_t port) {
    const std::string name = "\nvantriq_open_connections ";
    std::string page = http_get(port, "/metrics").body;
    std::size_t at = page.find(name);
    return at == std::string::npos ? -1 : std::stoll(page.substr(at + name.size()));
}

std::string submit_request(const std::string& nickname, std::int64_t score) {
    std::string body = submit_body(nickname, score);
    return "POST /api/scores/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class OneReplica : public ::testing::Test {
protected:
    void SetUp() override {
        dbname_ = cluster_.create_database();
        service_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--db", uri()});
        port_ = service_->port();
        ASSERT_TRUE(stored(http_post(port_, "/api/scores/submit", submit_body("before", 10))));
    }
    std::string uri() const { return cluster_.uri(dbname_); }
    int health() { return http_get(port_, "/healthz").status; }

    PgCluster cluster_;
    std::string dbname_;
    std::unique_ptr<ServiceProcess> service_;
    std::uint16_t port_ = 0;
};

// A way for the database to stop committing without going away; it lasts while what `begin`
// returns lives.
struct Stall {
    const char* what;
    std::function<std::shared_ptr<void>(const PgCluster&, const std::string& uri)> begin;
};

void PrintTo(const Stall& stall, std::ostream* out) { *out << stall.what; }

class StalledDatabase : public OneReplica, public ::testing::WithParamInterface<Stall> {
protected:
    std::shared_ptr<void> stall() { return GetParam().begin(cluster_, uri()); }
};

TEST_P(StalledDatabase, SubmissionsAre503WithinTheBoundAndHealthSaysSoUntilCommitsGoThrough) {
    {
        auto stalled = stall();
        for (const char* nickname : {"first_during", "second_during"}) {
            auto sent = std::chrono::steady_clock::now();
            HttpAnswer answer = http_post(port_, "/api/scores/submit", submit_body(nickname, 20));
            auto took = std::chrono::steady_clock::now() - sent;
            EXPECT_EQ(answer.status, 503) << nickname << ": " << answer.body;
            EXPECT_LE(took, ANSWERED_WITHIN) << nickname;
        std::cerr << nickname << " " << answer.status << " " << std::chrono::duration<double>(took).count() << " " << answer.body << "\n";
            EXPECT_EQ(health(), 503) << "after " << nickname;
        }
        HttpAnswer rank = http_get(port_, "/api/scores/rank?nickname=before");
        EXPECT_EQ(rank.json()["rank"], 1) << "reads come from memory: " << rank.body;
    }
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return health() == 200; })) << service_->log();
    EXPECT_TRUE(stored(http_post(port_, "/api/scores/submit", submit_body("after", 30))))
        << "a 200 from /healthz means the writers commit";
    EXPECT_EQ(count_of(service_->log(), "database stalled"), 1u) << service_->log();
    EXPECT_EQ(count_of(service_->log(), "database commits again"), 1u) << service_->log();
}

// Clients that time out close their connections while their submissions wait on the store:
// the service lets each connection go then, not once the store answers, so that they cannot
// walk it towards its connection cap.
TEST_P(StalledDatabase, ClientsThatGiveUpWaitingLeaveNoConnectionBehind) {
    constexpr int QUITTERS = 40;
    auto stalled = stall();
    Connection patient(port_);
    patient.send(submit_request("patient", 5));
    std::vector<std::unique_ptr<Connection>> quitters;
    for (int i = 0; i < QUITTERS; ++i) {
        quitters.push_back(std::make_unique<Connection>(port_));
        quitters.back()->send(submit_request("quitter" + std::to_string(i), 5));
    }
    // Each is open, and so is the one asking.
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return open_connections(port_) == QUITTERS + 2; }));
    quitters.clear();
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return open_connections(port_) == 2; }));
    EXPECT_FALSE(patient.closed_within(0)) << "the store had not answered yet: the quitters' going freed them";
    HttpAnswer answer = parse_answer(patient.read_to_end());
    EXPECT_EQ(answer.status, 503) << answer.body;
}

// Replays are kept and read on a connection of their own, which the stall meets as well, open
// already or made anew: every call is answered within the same bound, also the calls waiting
// behind one that met the stall, not once the database goes on.
TEST_P(StalledDatabase, ReplayCallsAreAnsweredWithinTheBound) {
    constexpr int CALLS = 3;
    ASSERT_EQ(http_get(port_, "/api/replays?nickname=before").status, 404) << "the replays' connection is open";
    {
        auto stalled = stall();
        std::vector<std::thread> callers;
        std::vector<int> statuses(CALLS);
        std::vector<std::chrono::steady_clock::duration> took(CALLS);
        for (int i = 0; i < CALLS; ++i) {
            callers.emplace_back([&, i] {
                auto sent = std::chrono::steady_clock::now();
                statuses[i] = http_get(port_, "/api/replays?nickname=caller" + std::to_string(i)).status;
                took[i] = std::chrono::steady_clock::now() - sent;
            });
        }
        for (auto& caller : callers) caller.join();
        for (int i = 0; i < CALLS; ++i) {
            EXPECT_LE(took[i], ANSWERED_WITHIN) << "call " << i;
            EXPECT_TRUE(statuses[i] == 503 || statuses[i] == 404) << "call " << i << ": " << statuses[i];
        }
    }
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return http_get(port_, "/api/replays?nickname=before").status == 404; }))
        << "the replays' connection is made anew";
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDatabase,
                         ::testing::Values(Stall{"StoppedProcesses",
                                                 [](const PgCluster& cluster, const std::string&) {
                                                     return std::make_shared<StoppedCluster>(cluster);
                                                 }},
                                           Stall{"HeldClockRow",
                                                 [](const PgCluster&, const std::string& uri) {
                                                     return std::make_shared<HeldClockRow>(uri);
                                                 }}),
                         [](const auto& info) { return std::string(info.param.what); });

struct Restart {
    const char* what;
    void (PgCluster::*restart)();
};

void PrintTo(const Restart& restart, std::ostream* out) { *out << restart.what; }

class RestartedDatabase : public OneReplica, public ::testing::WithParamInterface<Restart> {};

// Submissions one after another through the restart and just after it, then many at once, so
// that both writers' connections, the busy one and the idle one, meet the restart.
TEST_P(RestartedDatabase, SubmissionsGoOnWithoutA503AndHealthComesBack) {
    std::mutex lock;
    std::vector<std::string> refused;
    auto send = [&](const std::string& nickname, std::int64_t score) {
        HttpAnswer answer = http_post(port_, "/api/scores/submit", submit_body(nickname, score));
        if (answer.status != 200) {
            std::lock_guard guard(lock);
            refused.push_back(nickname + ": " + std::to_string(answer.status) + " " + answer.body);
        }
    };
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        for (int i = 0; !stop; ++i) send("stream" + std::to_string(i), 100 + i);
    });
    (cluster_.*GetParam().restart)();
    std::this_thread::sleep_for(1500ms);
    stop = true;
    stream.join();
    std::vector<std::thread> burst;
    for (int t = 0; t < 8; ++t) {
        burst.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) send("burst" + std::to_string(t) + "_" + std::to_string(i), 50 + i);
        });
    }
    for (auto& thread : burst) thread.join();
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first " << refused.front();
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return health() == 200; })) << service_->log();
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartedDatabase,
                         ::testing::Values(Restart{"Fast", &PgCluster::restart_fast},
                                           Restart{"Immediate", &PgCluster::restart_immediately}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
