// Connections as a public board meets them: caps in all and per client, a crowd of idle, slow
// and non-reading clients that must delay no one, and a process out of file descriptors.

#include "tests/server/support/public_board.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The service's CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The connections the service counts as open now, asked over `probe`, a connection it keeps.
// A client that has read an answer to its end has not yet seen the service let go of its
// connection: that waits for the client's own close to arrive, so a count taken over a new
// connection would hold connections the test is done with, and the probe's own once more.
long open_connections_over(Connection& probe) {
    probe.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string bytes;
    for (;;) {
        std::string more = probe.read_some();
        if (more.empty()) return -1;
        bytes += more;
        std::size_t head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t length_at = bytes.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head_end) return -1;
        if (bytes.size() >= head_end + 4 + std::stoul(bytes.substr(length_at + 16))) break;
    }
    const std::string name = "\nvantriq_open_connections ";
    std::size_t at = bytes.find(name);
    return at == std::string::npos ? -1 : std::stol(bytes.substr(at + name.size()));
}

TEST_F(PublicBoard, ConnectionsAreCappedInAllAndPerClient) {
    start({"--max-connections", "8", "--max-connections-per-client", "3"});
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Connection>(port(), "127.0.0.5"));
    ASSERT_TRUE(within(2s, [&] { return http_get(port(), "/healthz").status == 200; }));
    Connection fourth(port(), "127.0.0.5");
    EXPECT_TRUE(fourth.closed_within(2)) << "a client's fourth connection is closed at once";
    EXPECT_EQ(http_from(port(), "127.0.0.6", "GET", "/api/scores/top").status, 200)
        << "another client is not held to the first one's connections";

    // The loopback proxy carries many clients: only the total holds it. The first of its five
    // waits until the service holds nothing but the three and itself.
    auto probe = std::make_unique<Connection>(port());
    ASSERT_TRUE(within(10s, [&] { return open_connections_over(*probe) == 4; }))
        << "the connections the test is done with are let go";
    held.push_back(std::move(probe));
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Connection>(port()));
    Connection ninth(port());
    EXPECT_TRUE(ninth.closed_within(2)) << "past the total, new connections are closed";
    held.clear();
    EXPECT_TRUE(within(3s, [&] { return http_get(port(), "/api/scores/top").status == 200; }))
        << "connections are taken again once others end";

    // With loopback no longer a trusted proxy, the operator's own address is still no client.
    start({"--trusted-proxy", "10.0.0.0/8", "--max-connections-per-client", "2"});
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
    for (int i = 400; i < 500; ++i) crowd[i]->send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-");
    // One that pipelines many requests and never reads an answer.
    Connection deaf(port(), "127.0.0.9");
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "GET /api/scores/top?limit=100 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread sender([&] {
        try {
            deaf.send(many);
        } catch (const std::exception&) {
            // The service may cut it off before all of it is sent.
        }
    });

    for (int round = 0; round < 20; ++round) {
        for (int i = 400; i < 500; ++i) crowd[i]->send("a");
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("n" + std::to_string(round), 5));
        ASSERT_EQ(answer.status, 200) << round;
        ASSERT_EQ(http_get(port(), "/api/scores/rank?nickname=n0").status, 200) << round;
    }
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    sender.join();
}

TEST_F(PublicBoard, RunningOutOfDescriptorsIsSurvivedQuietly) {
    start();
    rlimit few{64, 64};
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 90; ++i) {
        idle.push_back(std::make_unique<Connection>(port(), "127.0.2." + std::to_string(2 + i % 50)));
    }
    ASSERT_TRUE(service_->wait_for_log("pausing new connections"));
    double before = cpu_seconds(service_->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds(service_->pid()) - before, 0.5) << "the accept loop does not spin";
    EXPECT_EQ(count_of(service_->log(), "accept failed"), 1u) << "logged once per episode";

    idle.clear();
    EXPECT_TRUE(within(5s,
                       [&] {
                           try {
                               return http_get(port(), "/api/scores/top").status == 200;
                           } catch (const std::exception&) {
                               return false;
                           }
                       }))
        << "serving again once descriptors are free:\n"
        << service_->log();
    EXPECT_TRUE(service_->wait_for_log("accepting connections again"));
}

}  // namespace
