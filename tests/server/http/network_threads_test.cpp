// The service's network threads, each with an event loop of its own: how many there are, that
// each takes its share of the connections, that a stop reaches every one, and that their log
// lines stay whole.

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The service's threads that serve connections besides its main one, by the name it gives them.
std::vector<std::string> network_threads(pid_t pid) {
    std::vector<std::string> tasks;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name = read_text(task.path() / "comm");
        if (name == "vantriq-net\n") tasks.push_back(task.path().filename());
    }
    return tasks;
}

// The network threads once `expected` of them have started, which they do just after the
// "listening on" line; fewer after a few seconds, or more at once, and the test sees them.
std::vector<std::string> started_network_threads(pid_t pid, std::size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> tasks = network_threads(pid);
    while (tasks.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tasks = network_threads(pid);
    }
    return tasks;
}

// Nanoseconds a thread has run, from the scheduler's own account.
std::uint64_t run_time(pid_t pid, const std::string& task) {
    std::istringstream fields(read_text("/proc/" + std::to_string(pid) + "/task/" + task + "/schedstat"));
    std::uint64_t nanoseconds = 0;
    fields >> nanoseconds;
    return nanoseconds;
}

// Sockets listening on `port` on 127.0.0.1, from the kernel's table.
int listening_sockets(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") ++count;
    }
    return count;
}

class NetworkThreads : public ::testing::Test {
protected:
    fs::path db() const { return dir_.path() / "board.db"; }
    TempWorkDir dir_;
};

TEST_F(NetworkThreads, AsManyAsAskedOrAsCpusThisProcessMayUse) {
    {
        ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads", "3"}));
        EXPECT_EQ(started_network_threads(service.pid(), 2).size(), 2u) << "the main thread is the third";
        EXPECT_EQ(service.stop(SIGTERM), 0);
    }
    {
        ServiceProcess service(ServiceProcess::loopback_args(db()), {"VANTRIQ_LEADERBOARD_THREADS=2"});
        EXPECT_EQ(started_network_threads(service.pid(), 1).size(), 1u);
        EXPECT_EQ(service.stop(SIGTERM), 0);
    }
    {
        ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads=1"}), {"VANTRIQ_LEADERBOARD_THREADS=5"});
        EXPECT_EQ(http_get(service.port(), "/api/scores/threshold").status, 200);
        EXPECT_TRUE(network_threads(service.pid()).empty()) << "the option wins over the environment";
        EXPECT_EQ(service.stop(SIGTERM), 0);
    }

    // Without the option, one thread per CPU the service may run on, as taskset would allow it:
    // the child takes the affinity of the thread that starts it.
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) >= 2) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &mine)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        auto service = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db()));
        ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
        EXPECT_EQ(started_network_threads(service->pid(), 1).size(), 1u);
        EXPECT_EQ(service->stop(SIGTERM), 0);
    }

    for (const char* bad : {"0", "many", "-2", "257"}) {
        EXPECT_NE(run_to_end({"--port", "0", "--db", db().string(), "--threads", bad}).first, 0) << bad;
    }
    EXPECT_NE(run_to_end({"--help"}).second.find("--threads"), std::string::npos);
}

TEST_F(NetworkThreads, EveryThreadTakesItsShareOfTheConnections) {
    ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads", "4"}));
    std::vector<std::string> tasks = started_network_threads(service.pid(), 3);
    ASSERT_EQ(tasks.size(), 3u);
    std::map<std::string, std::uint64_t> before;
    for (const std::string& task : tasks) before[task] = run_time(service.pid(), task);

    // Each new connection goes to the thread with the fewest open.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Connection connection(service.port());
                std::string requests;
                for (int r = 0; r < 5; ++r) requests += "GET /api/scores/top HTTP/1.1\r\nHost: x\r\n\r\n";
                requests += "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
                connection.send(requests);
                std::string got = connection.read_to_end();
                std::size_t n = 0;
                for (std::size_t at = got.find("HTTP/1.1 200 "); at != std::string::npos;
                     at = got.find("HTTP/1.1 200 ", at + 1)) {
                    ++n;
                }
                if (n == 6) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 400);
    for (const std::string& task : tasks) {
        // An idle loop wakes only for its sweep, twice a second, for microseconds.
        EXPECT_GT(run_time(service.pid(), task) - before[task], 1'000'000u) << "thread " << task << " served nothing";
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(NetworkThreads, AStopClosesTheIdleConnectionsOfEveryThread) {
    ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads", "4"}));
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<Connection>(service.port()));
        idle.back()->send("GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(parse_answer(idle.back()->read_some()).status, 200);
    }
    // One more with half a request, which a stop also ends without an answer.
    Connection unfinished(service.port());
    unfinished.send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\n");

    EXPECT_EQ(service.stop(SIGTERM), 0);
    for (auto& connection : idle) EXPECT_EQ(connection->read_to_end(), "");
    EXPECT_EQ(unfinished.read_to_end(), "");
    EXPECT_EQ(listening_sockets(service.port()), 0);
    EXPECT_NE(service.log().find("\nstopped\n"), std::string::npos) << service.log();
}

// A supervisor may stop the service the moment it says it listens; that is a stop like any other,
// not a death by the signal's default action.
TEST_F(NetworkThreads, AStopRightAfterTheListeningLineIsAStop) {
    for (int round = 0; round < 20; ++round) {
        ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads", "4"}));
        ASSERT_EQ(service.stop(SIGTERM), 0) << "round " << round << "\n" << service.log();
        EXPECT_NE(service.log().find("\nstopped\n"), std::string::npos) << service.log();
    }
}

// A stop signal is taken by the one thread that waits for it: every other thread of the service
// (network, store, log) blocks SIGINT and SIGTERM, so that none is caught by a thread that is
// busy or asleep elsewhere and held there.
TEST_F(NetworkThreads, OnlyTheStopThreadTakesTheStopSignals) {
    ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads", "3"}));
    ASSERT_EQ(started_network_threads(service.pid(), 2).size(), 2u);
    const unsigned long long stop_bits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    int stop_threads = 0;
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/task")) {
        std::string name = read_text(task.path() / "comm");
        std::istringstream status(read_text(task.path() / "status"));
        unsigned long long blocked = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        ++threads;
        // The stop thread's own mask shows the signals open while it waits in sigwait.
        if (name == "vantriq-stop\n") {
            ++stop_threads;
            continue;
        }
        EXPECT_EQ(blocked & stop_bits, stop_bits)
            << "thread " << task.path().filename() << " (" << name << ") can be handed a stop signal";
    }
    EXPECT_EQ(stop_threads, 1);
    EXPECT_GE(threads, 4);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.log();
}

TEST_F(NetworkThreads, LogLinesStayWholeAndNoneIsLostAtTheStop) {
    constexpr int CLIENTS = 8;
    constexpr int REQUESTS = 150;
    ServiceProcess service(ServiceProcess::loopback_args(db(), {"--threads", "4"}));
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            // Kept-alive connections of each client, so that the lines of one thread's turn
            // come from several of them.
            std::vector<std::unique_ptr<Connection>> connections;
            for (int k = 0; k < 4; ++k) connections.push_back(std::make_unique<Connection>(service.port()));
            for (int i = 0; i < REQUESTS; ++i) {
                Connection& connection = *connections[i % connections.size()];
                connection.send("GET /missing/" + std::to_string(c) + "/" + std::to_string(i) +
                                " HTTP/1.1\r\nHost: x\r\n\r\n");
                std::string got;
                while (got.find("\"}") == std::string::npos) {
                    std::string more = connection.read_some();
                    if (more.empty()) return ADD_FAILURE() << "closed before the answer to " << c << "/" << i;
                    got += more;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    // Stopped at once: the lines of the last answers are still gathered in their threads.
    EXPECT_EQ(service.stop(SIGTERM), 0);

    std::istringstream log(service.log());
    std::string line;
    const std::regex answer_line(R"(GET /missing/(\d+)/(\d+) 404 \d+\.\d{3}ms)");
    std::set<std::pair<int, int>> seen;
    std::vector<std::string> others;
    while (std::getline(log, line)) {
        std::smatch match;
        if (std::regex_match(line, match, answer_line)) {
            EXPECT_TRUE(seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second) << "twice: " << line;
        } else {
            others.push_back(line);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(CLIENTS * REQUESTS));
    ASSERT_EQ(others.size(), 3u) << "only start-up's two lines and the stop's, whole";
    EXPECT_EQ(others[0].rfind("loaded ", 0), 0u) << others[0];
    EXPECT_EQ(others[1].rfind("listening on ", 0), 0u) << others[1];
    EXPECT_EQ(others[2], "stopped");
}

}  // namespace
