// The service as a public board meets it: clients over their limits, too many connections,
// requests that try to break it, moderators, a failing database, and the health and metrics
// an operator watches. Each test starts the real binary; other clients are stood in for by
// sockets bound to 127.0.0.2 and up, or by a trusted proxy's header.

#include "tests/server/support/http_client.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drives the real service over sockets and checks it by its answers, its log, the admin commands
// and the database itself. PublicBoard starts it on a file with the options a test passes, and may
// start it again on the same file, so rows outlive a restart. ModeratedBoard repeats its tests on
// SQLite and PostgreSQL. Tests stop the service before they edit the file or read the audit table.
// Limits and connection counts live in one process, so the order of requests within a test
// matters.
void sql(const fs::path& db, const std::string& statement) {
    sqlite3* raw = nullptr;
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // Closes the file on each way out from here, the early return of a failed assertion included.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, sqlite3_close);
    // Waits up to 5 s for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(raw, 5000);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << statement;
}

// Starts nothing by itself: port() and what builds on it need start() first, because each test
// chooses its own options.
class PublicBoard : public ::testing::Test {
protected:
    void start(std::vector<std::string> more = {}) {
        // The old process has to be gone before the new one is built: both use the same file, and
        // the second would be turned away as long as the first holds it. Assignment alone would
        // build the new one first.
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db(), std::move(more)));
        ASSERT_NE(service_->port(), 0);
    }
    // The same path for each start in a test, so a restarted service finds the rows of the one
    // before.
    fs::path db() const { return dir_.path() / "board.db"; }
    std::uint16_t port() const { return service_->port(); }

    // The socket is bound to the source address, which makes it a separate client to the service;
    // headers are for cases that speak through a proxy.
    HttpAnswer submit_from(const std::string& source, const std::string& nickname, std::int64_t score,
                           const std::vector<std::string>& headers = {}) {
        return http_from(port(), source, "POST", "/api/scores/submit", submit_body(nickname, score), headers);
    }
    // Null when the nickname has no row, which tests compare with nullptr. The nickname goes into
    // the query as it is, so pass only names that need no escaping.
    json rank_of(const std::string& nickname) {
        return http_get(port(), "/api/scores/rank?nickname=" + nickname).json()["rank"];
    }
    // Works on the database and not through the service's port, so it also serves to check that
    // both can use the file at once.
    CommandResult admin(const std::vector<std::string>& words) { return run_admin(db().string(), words); }

    // Declared before the service, so it is destroyed after it: the folder outlives the process
    // that writes there.
    TempWorkDir dir_;
    std::unique_ptr<ServiceProcess> service_;
};

// --- Limits per client ---------------------------------------------------------------------

TEST_F(PublicBoard, SubmissionsPerClientAreLimitedByTheirAddress) {
    start({"--submit-rate", "3/60", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8"});
    const std::string proxy = "127.0.0.1";
    struct Case {
        const char* what;
        const char* source;
        std::vector<std::string> headers;  // the same for every submission of the case
        int allowed;  // of 5 submissions, how many are stored before the 429s
    };
    const std::vector<Case> cases{
        {"a client spends its burst", "127.0.0.2", {}, 3},
        {"another address has a bucket of its own", "127.0.0.3", {}, 3},
        {"the operator's own requests are not limited", "127.0.0.1", {}, 5},
        {"a trusted proxy's client is limited by its address", "127.0.0.1",
         {"X-Forwarded-For: 198.51.100.7"}, 3},
        {"the right-most untrusted address is the client: the one above, spent",
         "127.0.0.1", {"X-Forwarded-For: 203.0.113.9, 198.51.100.7"}, 0},
        {"trusted hops are skipped", "127.0.0.1",
         {"X-Forwarded-For: 198.51.100.20, 10.1.2.3"}, 3},
        {"an untrusted peer's header is ignored: its own bucket is spent", "127.0.0.2",
         {"X-Forwarded-For: 198.51.100.99"}, 0},
        {"a forwarded loopback address is not the operator", "127.0.0.1",
         {"X-Forwarded-For: 127.0.0.1"}, 3},
    };
    // Counts on across the cases, so no nickname comes twice and a rank found for a refused one
    // could not stem from an earlier case.
    int n = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < 5; ++i) {
            std::string nickname = "p" + std::to_string(n++);
            HttpAnswer answer = submit_from(c.source, nickname, 10, c.headers);
            if (i < c.allowed) {
                EXPECT_EQ(answer.status, 200) << c.what << ", submission " << i << ": " << answer.body;
                continue;
            }
            EXPECT_EQ(answer.status, 429) << c.what << ", submission " << i;
            EXPECT_EQ(answer.json()["success"], false) << c.what;
            EXPECT_TRUE(answer.json()["error"].is_string()) << c.what;
            // Text without a number gives 0, which the lower bound then catches.
            int retry = std::atoi(header_of(answer, "Retry-After").c_str());
            EXPECT_GE(retry, 1) << c.what;
            EXPECT_LE(retry, 20) << c.what << ": one submission every 20 s";
            EXPECT_EQ(rank_of(nickname), nullptr) << c.what << ": a refused submission is stored nowhere";
        }
    }
}

TEST_F(PublicBoard, ReadsHaveTheirOwnBucketWhichRefills) {
    // Four reads a second means one comes back every quarter of a second; a spent submission
    // bucket would need 30 s for its next.
    start({"--read-rate", "4/1", "--submit-rate", "2/60"});
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status, 200) << i;
    }
    // Another path than the four before it: the bucket belongs to the client, not to the route.
    HttpAnswer refused = http_from(port(), "127.0.0.2", "GET", "/api/scores/threshold");
    EXPECT_EQ(refused.status, 429);
    // The wait is at most a quarter of a second, but the header counts whole seconds, so it is
    // rounded up; 0 would invite a retry at once.
    EXPECT_EQ(header_of(refused, "Retry-After"), "1");
    // Spent reads leave the submissions alone, and the other way round.
    EXPECT_EQ(submit_from("127.0.0.2", "reader", 5).status, 200);
    // Polled, because a read that comes too early is refused again.
    EXPECT_TRUE(within(3s, [&] {
        return http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status == 200;
    })) << "four reads a second come back";

    // A rate of 0 switches the limit off. Thirty of each is well past the 4 and 2 allowed before.
    start({"--read-rate", "0", "--submit-rate", "0"});
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status, 200) << i;
        ASSERT_EQ(submit_from("127.0.0.2", "x" + std::to_string(i), 5).status, 200) << i;
    }
}

TEST(PublicBoardOptions, RatesAndProxiesAreChecked) {
    // The first list names the type and the others convert to it. Each is wrong in its own way: no
    // number, a period of zero, more than 32 bits of IPv4 prefix, no connections at all, a letter
    // for a count.
    for (std::vector<std::string> args : {std::vector<std::string>{"--submit-rate", "fast"},
                                          {"--read-rate", "10/0"},
                                          {"--trusted-proxy", "10.0.0.0/40"},
                                          {"--max-connections", "0"},
                                          {"--max-connections-per-client", "x"}}) {
        // Moves the option to args[1], which the message below prints.
        args.insert(args.begin(), "{binary}");
        CommandResult result = run_command(args);
        EXPECT_EQ(result.status, 1) << args[1];
        // Status 1 alone could come from something else; the prefix shows that the program itself
        // reported the error.
        EXPECT_NE(result.out.find("vantriq-leaderboard: "), std::string::npos) << result.out;
    }
    CommandResult help = run_command({"{binary}", "--help"});
    for (const char* option : {"--submit-rate", "--read-rate", "--trusted-proxy", "--max-connections",
                               "--max-connections-per-client", "--metrics-public", "admin"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// --- Connections ---------------------------------------------------------------------------

TEST_F(PublicBoard, ConnectionsAreCappedInAllAndPerClient) {
    start({"--max-connections", "8", "--max-connections-per-client", "3"});
    std::vector<std::unique_ptr<Connection>> held;
    // These send nothing. An open connection counts from when it is taken, whether or not a
    // request arrives.
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Connection>(port(), "127.0.0.5"));
    // The three held and this one make 4 of 8, so the total cannot be what closes the fourth
    // connection below.
    ASSERT_TRUE(within(2s, [&] { return http_get(port(), "/healthz").status == 200; }));
    Connection fourth(port(), "127.0.0.5");
    EXPECT_TRUE(fourth.closed_within(2)) << "a client's fourth connection is closed at once";
    EXPECT_EQ(http_from(port(), "127.0.0.6", "GET", "/api/scores/top").status, 200)
        << "another client is not held to the first one's connections";

    // The loopback proxy carries many clients: only the total holds it.
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<Connection>(port()));
    Connection ninth(port());
    EXPECT_TRUE(ninth.closed_within(2)) << "past the total, new connections are closed";
    held.clear();
    // The service learns of the closed sockets in its own time, so the first tries may still find
    // it full.
    EXPECT_TRUE(within(3s, [&] { return http_get(port(), "/api/scores/top").status == 200; }))
        << "connections are taken again once others end";

    // With loopback no longer a trusted proxy, the operator's own address is still no client.
    start({"--trusted-proxy", "10.0.0.0/8", "--max-connections-per-client", "2"});
    // Four from loopback against a cap of 2 per client: they would fail here if the address were
    // counted as a client.
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Connection>(port()));
    EXPECT_EQ(http_get(port(), "/api/scores/top").status, 200);
    held.push_back(std::make_unique<Connection>(port(), "127.0.0.5"));
    held.push_back(std::make_unique<Connection>(port(), "127.0.0.5"));
    Connection third(port(), "127.0.0.5");
    EXPECT_TRUE(third.closed_within(2));
}

TEST_F(PublicBoard, ACrowdOfIdleSlowAndNonReadingClientsDelaysNoOne) {
    start();
    std::vector<std::unique_ptr<Connection>> crowd;
    // 400 idle, 100 sending a header a byte at a time, spread over addresses like a crowd.
    for (int i = 0; i < 500; ++i) {
        crowd.push_back(std::make_unique<Connection>(port(), "127.0.1." + std::to_string(2 + i % 200)));
    }
    // The header breaks off inside a field name. Each later "a" only makes that name longer, so
    // these requests never become complete.
    for (int i = 400; i < 500; ++i) crowd[i]->send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-");
    // One that pipelines many requests and never reads an answer.
    Connection deaf(port(), "127.0.0.9");
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "GET /api/scores/top?limit=100 HTTP/1.1\r\nHost: x\r\n\r\n";
    // Sent from a thread of its own: with the answers unread the service may stop reading, and
    // then send() blocks.
    std::thread sender([&] {
        // An exception that left the thread's function would end the whole test program.
        try {
            deaf.send(many);
        } catch (const std::exception&) {
            // The service may cut it off before all of it is sent.
        }
    });

    // Every round moves the hundred slow requests on by a byte, then needs a write and a read to
    // be answered among them.
    for (int round = 0; round < 20; ++round) {
        for (int i = 400; i < 500; ++i) crowd[i]->send("a");
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("n" + std::to_string(round), 5));
        ASSERT_EQ(answer.status, 200) << round;
        ASSERT_EQ(http_get(port(), "/api/scores/rank?nickname=n0").status, 200) << round;
    }
    // Before the join: if the sender is blocked, it is the end of the service that closes its
    // connection and frees it. Joined first, it might wait for good.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    sender.join();
}

// --- Requests that must not end the service --------------------------------------------------

TEST_F(PublicBoard, NoRequestEndsTheService) {
    start();
    std::string body = submit_body("trailer", 5);
    // Builds a chunked submission that is complete and valid up to its last chunk, followed by one
    // trailer field with a value of the given length. Only the trailer differs between the cases
    // that use it.
    auto chunked_with_trailer = [&](std::size_t value_bytes) {
        char size[16];
        // Chunk sizes are written in hexadecimal: a body of 26 bytes is announced as 1a.
        std::snprintf(size, sizeof size, "%zx", body.size());
        return "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" +
               std::string(size) + "\r\n" + body + "\r\n0\r\nX-Trailer: " +
               std::string(value_bytes, 'a') + "\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // The long trailers come after a body that would be accepted by itself, and still have to end
    // in 431. The last case sends the same submission with a short trailer, which shows that the
    // length and not the trailer is refused.
    const std::vector<Case> cases{
        {"a trailer field of 65,535 bytes", chunked_with_trailer(65535), 431},
        {"a trailer field of 70,000 bytes", chunked_with_trailer(70000), 431},
        {"a trailer of a megabyte", chunked_with_trailer(1 << 20), 431},
        {"a header field of 70,000 bytes",
         "GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"HTTP/1.1 without Host", "GET /api/scores/top HTTP/1.1\r\n\r\n", 400},
        {"an unknown transfer coding", "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"a coding before chunked",
         "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"a bad chunk size", "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"an unknown HTTP version", "GET /api/scores/top HTTP/3.7\r\nHost: x\r\n\r\n", 400},
        {"a small trailer is fine", chunked_with_trailer(100), 200},
    };
    for (const Case& c : cases) {
        // A new connection for each case, since a refusal may end the one it came on.
        Connection connection(port());
        try {
            connection.send(c.request);
        } catch (const std::exception&) {
            // Refused before all was sent: the answer is still there to read.
        }
        // Reads until the service closes. Refused requests are closed from its side, and the
        // accepted one asks for it with Connection: close.
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_TRUE(answer.json().is_object()) << c.what << ": " << answer.body;
        // Asked after each case so that a service brought down is blamed on the request that did
        // it; ASSERT stops there, as the cases after it would only fail too.
        ASSERT_EQ(http_get(port(), "/api/scores/threshold").status, 200) << "after " << c.what;
    }
    // A clean exit status shows that the process started at the top lived through all the cases.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(PublicBoard, HttpAsClientsExpectIt) {
    start();
    HttpAnswer get = http_get(port(), "/api/scores/top");
    // The lambda runs at once and its connection is closed before the answer is parsed.
    HttpAnswer head = parse_answer([&] {
        Connection connection(port());
        connection.send("HEAD /api/scores/top HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return connection.read_to_end();
    }());
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length the GET had. Nothing is submitted between the two, so the list is
    // the same for both.
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "") << "HEAD answers without a body";

    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // In the absolute form only the path and query choose the route: example.test is neither the
    // service's address nor the Host sent, and is served all the same.
    const std::vector<Case> cases{
        {"absolute-form target",
         "GET http://127.0.0.1:" + std::to_string(port()) + "/api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"absolute-form with a query",
         "GET http://example.test/api/scores/rank?nickname=a HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"absolute-form of a missing path", "GET http://example.test/none HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"HTTP/1.0 needs no Host", "GET /api/scores/threshold HTTP/1.0\r\n\r\n", 200},
        {"HEAD of a POST-only path", "HEAD /api/scores/submit HTTP/1.1\r\nHost: x\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        Connection connection(port());
        connection.send(c.request);
        // Not read to the end: most of these leave the connection open for another request, and
        // waiting for its end would hang on the service.
        std::string answer = connection.read_some();
        EXPECT_EQ(parse_answer(answer).status, c.status) << c.what << ": " << answer;
    }
}

// --- The database file -----------------------------------------------------------------------

TEST_F(PublicBoard, OneServicePerDatabaseFileAndAdminBesideIt) {
    start();
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("first", 10)).status, 200);
    // Run directly and not through start(), which would first end the service that holds the file.
    CommandResult second = run_command({"{binary}", "--port", "0", "--db", db().string()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("in use by another service"), std::string::npos) << second.out;
    // The admin command is let in where a second service is not, while the first is still running.
    CommandResult list = admin({"list"});
    EXPECT_EQ(list.status, 0) << list.out;
    // Searching backwards from position 0 can only match at the start, so this is a prefix check;
    // the text after it is left open.
    EXPECT_EQ(list.out.rfind("1\tfirst\t10\t1\t", 0), 0u) << list.out;
    // Listing the rows must not leave the service unable to write.
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("second", 5)).status, 200);
}

TEST_F(PublicBoard, ARemovedOrReplacedDatabaseFileAcknowledgesNothing) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        // Clears what the first pass left behind; before that pass there is no file and nothing
        // happens.
        fs::remove(db());
        start();
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("before", 10)).status, 200);
        if (replace) {
            // Makes an empty file, which the rename then puts in place in one step. The path
            // exists throughout, so the service cannot go by a missing name: it has to see that
            // the file is another one.
            std::ofstream(dir_.path() / "other.db") << "";
            fs::rename(dir_.path() / "other.db", db());
        } else {
            fs::remove(db());
        }
        // Five in a row, because writes to the old, still open file could succeed and would be
        // lost. Each has to be refused, and the log may still say so only once.
        for (int i = 0; i < 5; ++i) {
            HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("after" + std::to_string(i), 20));
            EXPECT_EQ(answer.status, 503) << answer.body;
            EXPECT_EQ(answer.json()["success"], false);
        }
        EXPECT_EQ(http_get(port(), "/healthz").status, 503);
        EXPECT_TRUE(service_->wait_for_log(replace ? "was replaced by another file" : "was removed"));
        // Stopped first, so that the count below is taken from a finished log.
        EXPECT_EQ(service_->stop(SIGTERM), 0);
        EXPECT_EQ(count_of(service_->log(), "submissions are refused"), 1u) << "once, not per submission";

        // Opens whatever is at the path now, a new file or the empty one put there, so the check
        // reads what a later service would find.
        start();
        EXPECT_EQ(rank_of("after0"), nullptr) << "nothing answered 503 is in the file";
        EXPECT_EQ(service_->stop(SIGTERM), 0);
    }
}

TEST_F(PublicBoard, StoreFailuresSayTheirCauseOncePerEpisode) {
    start();
    ASSERT_EQ(http_get(port(), "/healthz").json(), (json{{"status", "ok"}}));
    // Past the file size limit every write fails, as on a full disk.
    rlimit small{1, RLIM_INFINITY};
    // Sets the limit on the running process from outside. Only the soft limit is 1 byte; the hard
    // one stays unlimited, so that it can be raised again below.
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    // Three failures with one cause make one episode, which the count of log lines below holds to
    // a single entry.
    for (int i = 0; i < 3; ++i) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("full" + std::to_string(i), 5));
        EXPECT_EQ(answer.status, 503) << answer.body;
    }
    HttpAnswer health = http_get(port(), "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_TRUE(health.json()["error"].is_string()) << health.body;
    EXPECT_EQ(count_of(service_->log(), " failed: "), 1u) << service_->log();

    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    // No submission is made before this, so health has to recover without one.
    EXPECT_TRUE(within(3s, [&] { return http_get(port(), "/healthz").status == 200; }));
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("later", 5)).status, 200);
    EXPECT_TRUE(service_->wait_for_log("works again"));
    // A submission answered 503 must not turn up later, once writing works again.
    EXPECT_EQ(rank_of("full0"), nullptr);
}

TEST_F(PublicBoard, AnUnwritableDatabaseEndsTheStartWithItsReason) {
    start();
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("kept", 10)).status, 200);
    // The file has to be free, or the next start would fail because it is in use and not because
    // it cannot be written.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    std::vector<std::string> argv{"{binary}", "--port", "0", "--db", db().string()};
    // Permission bits do not hold root back, so the two branches take the right to write away in
    // different ways.
    if (geteuid() == 0) {
        // Root writes anything; an unprivileged user meets the file as a service account would.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // Runs the service under another user. The folder can be entered and read by that user but
        // written only by its owner.
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        // The owner of the file is the one who runs the service here, so the write permission is
        // taken from the file itself.
        fs::permissions(db(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    CommandResult result = run_command(argv);
    EXPECT_EQ(result.status, 1);
    // The path in the message tells this failure from another one that also ends with status 1.
    EXPECT_NE(result.out.find("cannot write database " + db().string()), std::string::npos) << result.out;
}

TEST_F(PublicBoard, HandEditedRowsAreRefusedAtLoad) {
    start();
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("good", 10)).status, 200);
    // Rows are checked when they are loaded, so they are put in between two runs.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // One fault to each row: a byte that UTF-8 does not allow, the largest 64-bit time, a negative
    // score, an empty nickname, and a line feed in a nickname. The other values are ordinary, so
    // each row is ignored for that fault.
    sql(db(),
        "INSERT INTO scores VALUES (CAST(X'61FF62' AS TEXT), 500, 1, 1000000);"
        "INSERT INTO scores VALUES ('far future', 400, 1, 9223372036854775807);"
        "INSERT INTO scores VALUES ('negative', -5, 1, 1000000);"
        "INSERT INTO scores VALUES ('', 300, 1, 1000000);"
        "INSERT INTO scores VALUES ('line' || char(10) || 'feed', 300, 1, 1000000);");
    start();
    HttpAnswer top = http_get(port(), "/api/scores/top");
    ASSERT_EQ(top.status, 200);
    json rows = top.json();
    ASSERT_TRUE(rows.is_object()) << top.body;
    ASSERT_EQ(rows["scores"].size(), 1u) << top.body;
    EXPECT_EQ(rows["scores"][0]["nickname"], "good");
    // Five bad rows, five lines: each one ignored is reported, and the good row is not among them.
    EXPECT_EQ(count_of(service_->log(), "ignored row "), 5u) << service_->log();
    EXPECT_NE(service_->log().find("achieved_us out of range"), std::string::npos);
}

// --- Moderation ----------------------------------------------------------------------------

// The moderation cases run once on each store: an SQLite file, and a database on a PostgreSQL
// cluster of the test's own.
enum class Store { sqlite, postgres };

// Each test runs once per store on a service of its own, started with the same options by SetUp().
// The tests stay the same for both; they ask GetParam() only where they go to the database
// directly.
class ModeratedBoard : public ::testing::TestWithParam<Store> {
protected:
    // db_ ends up as a connection URI or a file path. The service and the admin command take
    // either in the same place, so nothing after this needs to know which it is.
    void SetUp() override {
        if (GetParam() == Store::postgres) {
            cluster_ = std::make_unique<PgCluster>();
            dbname_ = cluster_->create_database();
            db_ = cluster_->uri(dbname_);
        } else {
            db_ = (dir_.path() / "board.db").string();
        }
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db_));
        ASSERT_NE(port(), 0);
    }
    std::uint16_t port() const { return service_->port(); }
    json rank_of(const std::string& nickname) {
        return http_get(port(), "/api/scores/rank?nickname=" + nickname).json()["rank"];
    }
    CommandResult admin(const std::vector<std::string>& words) { return run_admin(db_, words); }
    // The audit table, one "action nickname has-time has-user" per row, oldest first.
    std::string audit() {
        // Time and user differ between runs, so each is reduced to 1 or 0 for being set. A ban
        // reads "ban cheater 1 1". The casts give the same text on both databases.
        const std::string rows =
            "SELECT action || ' ' || nickname || ' ' || CAST(at_us > 0 AS integer) || ' ' || CAST(by_user <> '' AS integer) "
            "AS line, id FROM moderation_audit";
        if (GetParam() == Store::postgres) {
            return cluster_->query(dbname_, "SELECT string_agg(line, ',' ORDER BY id) FROM (" + rows + ") a");
        }
        std::string text;
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, sqlite3_close);
        // The inner query orders the rows before they are joined. The callback has to be a plain
        // function pointer, so it captures nothing and gets the string through the void pointer.
        sqlite3_exec(raw, ("SELECT group_concat(line, ',') FROM (" + rows + " ORDER BY id)").c_str(),
                     [](void* into, int, char** values, char**) {
                         // Joining no rows gives null, and the text then stays empty.
                         if (values[0]) *static_cast<std::string*>(into) = values[0];
                         return 0;
                     },
                     &text, nullptr);
        return text;
    }

    TempWorkDir dir_;
    std::unique_ptr<PgCluster> cluster_;
    std::string dbname_;
    std::string db_;
    // Last of the members, so it is destroyed first: the process ends before the cluster and the
    // folder it works on.
    std::unique_ptr<ServiceProcess> service_;
};

TEST_P(ModeratedBoard, ModerationTakesEffectOnTheRunningServiceWithinASecond) {
    for (auto [nickname, score] : {std::pair{"cheater", 9000}, {"honest", 300}, {"forger", 8000}}) {
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body(nickname, score)).status, 200);
    }
    CommandResult list = admin({"list", "2"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(count_of(list.out, "\n"), 2u) << list.out;
    // Only the start is compared, since the time that follows is different in each run.
    EXPECT_EQ(list.out.rfind("1\tcheater\t9000\t1\t20", 0), 0u) << list.out;

    CommandResult removed = admin({"remove", "forger"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    // The command changes the database alone. The running service has to find the change by
    // itself, and is asked until it has.
    EXPECT_TRUE(within(1s, [&] { return rank_of("forger") == nullptr; })) << "removal within 1 s";
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("forger", 10)).status, 200)
        << "a removed nickname may play again";

    EXPECT_EQ(admin({"ban", "cheater"}).status, 0);
    EXPECT_TRUE(within(1s, [&] { return rank_of("cheater") == nullptr; }));
    // Far above the old 9000, so the answer cannot be that of a score too low to count.
    HttpAnswer banned = http_post(port(), "/api/scores/submit", submit_body("cheater", 99999));
    EXPECT_EQ(banned.status, 403);
    EXPECT_EQ(banned.json()["success"], false);
    EXPECT_TRUE(banned.json()["error"].is_string());
    // honest has 300 and forger came back with 10; before the moderation both others were ahead of
    // it.
    EXPECT_EQ(rank_of("honest"), 1) << "the banned row is gone, and forger came back lower";

    CommandResult bans = admin({"bans"});
    EXPECT_EQ(bans.status, 0);
    EXPECT_EQ(bans.out.rfind("cheater\t20", 0), 0u) << bans.out;
    EXPECT_NE(bans.out.find("@"), std::string::npos) << "who banned it: " << bans.out;

    EXPECT_EQ(admin({"unban", "cheater"}).status, 0);
    // The submission is itself what is polled: it is answered 403 until the service has seen the
    // unban, and the first 200 stores the score.
    EXPECT_TRUE(within(1s, [&] {
        return http_post(port(), "/api/scores/submit", submit_body("cheater", 50)).status == 200;
    }));
    EXPECT_TRUE(service_->wait_for_log("moderation: unban \"cheater\" by \""));
    // One line each for the remove, the ban and the unban; the refused submission adds none under
    // this prefix.
    EXPECT_EQ(count_of(service_->log(), "moderation: "), 3u) << service_->log();

    // The audit table keeps what, which nickname, when and who.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    EXPECT_EQ(audit(), "remove forger 1 1,ban cheater 1 1,unban cheater 1 1");
}

// Nicknames reach the database only as themselves: quotes, commas and braces included.
TEST_P(ModeratedBoard, AnyNicknameIsBannedAsItselfAndOnlyItself) {
    // Characters with a meaning in SQL text or in lists: a quote, a comma, braces, double quotes,
    // a backslash.
    const std::vector<std::string> nicknames{"o'brien", "a,b", "{x}", "\"q\"", "back\\slash"};
    for (const std::string& nickname : nicknames) {
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body(nickname, 100)).status, 200) << nickname;
    }
    // What would be left of o'brien if the quote ended the name. It must stay free when that one
    // is banned.
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("o", 100)).status, 200);
    for (const std::string& nickname : nicknames) {
        CommandResult result = admin({"ban", nickname});
        EXPECT_EQ(result.status, 0) << nickname << ": " << result.out;
    }
    // Checked only when all the bans are made, so a later ban cannot undo an earlier one unseen.
    for (const std::string& nickname : nicknames) {
        EXPECT_TRUE(within(1s, [&] {
            return http_post(port(), "/api/scores/submit", submit_body(nickname, 200)).status == 403;
        })) << nickname;
    }
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("o", 200)).status, 200);
    // One line for each nickname: "a,b" taken as two names would make the count too high.
    EXPECT_EQ(count_of(admin({"bans"}).out, "\n"), nicknames.size());
}

// A submission already queued when the ban commits is refused by the database itself: the
// ban is made in a transaction holding what every write needs, so the submission waits in the
// writer until the ban is in.
TEST_P(ModeratedBoard, ASubmissionInFlightWhenTheBanLandsStoresNothing) {
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("racer", 10)).status, 200);
    // Has no BEGIN, because the transaction is opened earlier to hold the lock. COMMIT at the end
    // makes all three changes visible together and lets the waiting submission go on.
    const std::string ban =
        "INSERT INTO bans (nickname, since_us, by_user) VALUES ('racer', 1, 'test'); "
        "DELETE FROM scores WHERE nickname = 'racer'; "
        "INSERT INTO moderation_audit (action, nickname, at_us, by_user) VALUES ('ban', 'racer', 1, 'test'); "
        "COMMIT";
    // Both start out null and only the one for the store under test is filled; a null pointer is
    // not passed to its closing function.
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg(nullptr, PQfinish);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> file(nullptr, sqlite3_close);
    auto exec_pg = [&](const std::string& statement) {
        PGresult* result = PQexec(pg.get(), statement.c_str());
        // PQexec reports the last statement of several, so the opening text ends with rows and the
        // ban with a plain command. Both count as success.
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << PQerrorMessage(pg.get());
        PQclear(result);
    };
    if (GetParam() == Store::postgres) {
        pg.reset(PQconnectdb(db_.c_str()));
        ASSERT_EQ(PQstatus(pg.get()), CONNECTION_OK);
        // The row lock lasts until the transaction ends, and it is what the service's writer will
        // wait for.
        exec_pg("BEGIN; SELECT 1 FROM score_clock FOR UPDATE");
    } else {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
        file.reset(raw);
        // IMMEDIATE takes the write lock now. A plain BEGIN would take none before the first
        // write, and the submission could get in ahead of the ban.
        ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The answer cannot come before the lock is released, so this thread has to be free to commit
    // the ban meanwhile.
    std::thread late([&] {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("racer", 99999));
        EXPECT_EQ(answer.status, 403) << answer.body;
    });
    if (GetParam() == Store::postgres) {
        // Waiting on the lock: the submission is past the service's own check of the bans.
        EXPECT_TRUE(within(5s, [&] {
            // The application name narrows the count to the service's own connections, and exactly
            // one of them should be waiting.
            return cluster_->query(dbname_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                            "AND application_name = 'vantriq-leaderboard'") == "1";
        }));
        exec_pg(ban);
    } else {
        // There is no such view to ask for SQLite, so the submission is given time to arrive. If
        // it came later still, it would meet the finished ban and be answered 403 as well.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(sqlite3_exec(file.get(), ban.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Joined before the connections and the service the thread relies on go out of scope.
    late.join();
    EXPECT_TRUE(within(1s, [&] { return rank_of("racer") == nullptr; }));
    // The late submission was refused by the database; this one comes when the ban has long been
    // in.
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("racer", 5)).status, 403);
}

TEST_P(ModeratedBoard, AdminCommandsSayWhatTheyCannotDo) {
    struct Case {
        std::vector<std::string> words;
        int status;
    };
    // Status 1 is for a proper command that cannot be carried out, such as lifting a ban that does
    // not exist. Status 2 is for words that make no command: none at all, an unknown one, a
    // missing nickname, a limit that is not a number.
    const std::vector<Case> cases{
        {{"remove", "nobody"}, 1}, {{"unban", "nobody"}, 1}, {{"frobnicate"}, 2},
        {{}, 2},                   {{"list", "zero"}, 2},    {{"ban"}, 2},
    };
    for (const Case& c : cases) {
        CommandResult result = admin(c.words);
        EXPECT_EQ(result.status, c.status) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_NE(result.out.find("vantriq-leaderboard admin: "), std::string::npos) << result.out;
    }
    EXPECT_EQ(admin({"ban", "x"}).status, 0);
    EXPECT_EQ(admin({"ban", "x"}).status, 1) << "banned already";
    // The one row also covers the failed remove and unban from the list above, which ran on the
    // same database.
    EXPECT_EQ(audit(), "ban x 1 1") << "refused commands write nothing";

    if (GetParam() == Store::sqlite) {
        CommandResult missing = run_command({"{binary}", "admin", "--db", (dir_.path() / "none.db").string(), "list"});
        EXPECT_EQ(missing.status, 1);
        // Opening an SQLite path for writing normally creates the file, so a list command could
        // leave an empty database behind.
        EXPECT_FALSE(fs::exists(dir_.path() / "none.db")) << "a mistyped path creates nothing";
    } else {
        // A wrong password is refused and never shown.
        CommandResult missing = run_command({"{binary}", "admin", "--db", cluster_->uri("nonesuch") + "&password=Sekr1tWord", "list"});
        EXPECT_EQ(missing.status, 1);
        EXPECT_NE(missing.out.find("vantriq-leaderboard admin: "), std::string::npos) << missing.out;
        EXPECT_EQ(missing.out.find("Sekr1tWord"), std::string::npos) << missing.out;
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, ModeratedBoard, ::testing::Values(Store::sqlite, Store::postgres),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             // Without names the runs would be numbered. Test names may hold only
                             // letters, digits and underscores, which both of these keep to.
                             return info.param == Store::sqlite ? "SQLite" : "PostgreSQL";
                         });

// --- Health and metrics --------------------------------------------------------------------

TEST_F(PublicBoard, MetricsCountKnownTrafficInTheTextFormat) {
    start({"--submit-rate", "1/60"});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(http_get(port(), "/api/scores/top").status, 200);
    ASSERT_EQ(http_get(port(), "/nowhere").status, 404);
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("a", 10)).status, 200);
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("b", 20)).status, 200);
    // Lower than the 10 already stored: answered 200 with success false, and so counted as
    // declined.
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("a", 5)).json()["success"], false);
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("c", 0)).status, 400);
    ASSERT_EQ(submit_from("127.0.0.2", "d", 10).status, 200);
    ASSERT_EQ(submit_from("127.0.0.2", "e", 10).status, 429);
    // An idle connection for the gauge to count, open until the test ends.
    Connection open_one(port());

    EXPECT_EQ(http_from(port(), "127.0.0.3", "GET", "/metrics").status, 403) << "not for the public";
    HttpAnswer page = http_get(port(), "/metrics");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(header_of(page, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::ofstream(dir_.path() / "metrics.txt") << page.body;

    // A real parser of the format reads it; the samples come back as "name{labels} value" lines.
    const char* script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print("%s{%s} %g" % (s.name, labels, s.value))
)";
    // Debian's interpreter, where Debian's parser is installed.
    CommandResult parsed = run_command({"/usr/bin/python3", "-c", script, (dir_.path() / "metrics.txt").string()});
    // A page the parser cannot read makes the script fail, and the message then shows both its
    // error and the page.
    ASSERT_EQ(parsed.status, 0) << parsed.out << "\n" << page.body;
    // With the newline the value has to end there, so 3 does not match 30.
    auto has = [&](const std::string& line) { return parsed.out.find(line + "\n") != std::string::npos; };
    // The 6 in the last bucket are all the timed submissions: 4 answered 200, one 400 and one 429.
    // The 3 accepted are a, b and d, which are also the rows on the board.
    for (const char* line : {
             "vantriq_requests_total{route=/api/scores/top,status=200} 3",
             "vantriq_requests_total{route=other,status=404} 1",
             "vantriq_requests_total{route=/api/scores/submit,status=200} 4",
             "vantriq_requests_total{route=/api/scores/submit,status=400} 1",
             "vantriq_requests_total{route=/api/scores/submit,status=429} 1",
             "vantriq_requests_total{route=/metrics,status=403} 1",
             "vantriq_request_duration_seconds_count{route=/api/scores/top} 3",
             "vantriq_request_duration_seconds_bucket{le=+Inf,route=/api/scores/submit} 6",
             "vantriq_submissions_total{outcome=accepted} 3",
             "vantriq_submissions_total{outcome=declined} 1",
             "vantriq_submissions_total{outcome=refused} 1",
             "vantriq_submissions_total{outcome=limited} 1",
             "vantriq_board_rows{} 3",
             "vantriq_store_errors_total{} 0",
         }) {
        EXPECT_TRUE(has(line)) << line << "\n" << parsed.out;
    }
    EXPECT_NE(parsed.out.find("vantriq_open_connections{} "), std::string::npos);
    // Only zero is ruled out, since connections of the earlier requests may not be closed yet.
    EXPECT_FALSE(has("vantriq_open_connections{} 0")) << "this request's and the one held open";

    start({"--metrics-public"});
    EXPECT_EQ(http_from(port(), "127.0.0.3", "GET", "/metrics").status, 200);
}

TEST_F(PublicBoard, HealthAnswersForLoadBalancers) {
    start();
    HttpAnswer up = http_get(port(), "/healthz");
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.json(), (json{{"status", "ok"}}));
    // Taken away under the running service. No submission follows, so no failed write can give the
    // loss away.
    fs::remove(db());
    EXPECT_TRUE(within(2s, [&] { return http_get(port(), "/healthz").status == 503; }))
        << "the file is watched even without submissions";
}

// --- Out of descriptors --------------------------------------------------------------------

// The service's CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in brackets and may itself hold spaces or brackets.
    // Searching for the last bracket gets past it, and two characters on the third field begins.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Counts the way the proc manual does, from 3. Fields 14 and 15 are the ticks spent in user
    // and in kernel mode.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    // At 100 ticks a second, 50 ticks are 0.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(PublicBoard, RunningOutOfDescriptorsIsSurvivedQuietly) {
    start();
    rlimit few{64, 64};
    // Applies to the running process. Descriptors it already has stay open, but no new one can be
    // numbered 64 or above.
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 90; ++i) {
        // Ninety are more than 64 descriptors can hold. Connecting still succeeds, because the
        // kernel completes connections that wait in the listening queue. Spread over 50 addresses,
        // no client has more than 2.
        idle.push_back(std::make_unique<Connection>(port(), "127.0.2." + std::to_string(2 + i % 50)));
    }
    ASSERT_TRUE(service_->wait_for_log("pausing new connections"));
    // Measured only after the pause is logged, so the work of taking the first connections is not
    // counted.
    double before = cpu_seconds(service_->pid());
    std::this_thread::sleep_for(1s);
    // A loop that tried again without waiting would use close to a full second of processor time
    // in this second.
    EXPECT_LT(cpu_seconds(service_->pid()) - before, 0.5) << "the accept loop does not spin";
    EXPECT_EQ(count_of(service_->log(), "accept failed"), 1u) << "logged once per episode";

    // Closes all ninety at once, both those the service had taken and those still waiting in the
    // queue.
    idle.clear();
    EXPECT_TRUE(within(5s, [&] {
        // Until the service has recovered, a request may fail without any answer. That counts as
        // not yet, where an exception let through would end the test.
        try {
            return http_get(port(), "/api/scores/top").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    })) << "serving again once descriptors are free:\n" << service_->log();
    EXPECT_TRUE(service_->wait_for_log("accepting connections again"));
}

}  // namespace
