// Limits per client through the wire: each address has its own buckets of submissions and reads,
// the operator's own requests are not limited, and a trusted proxy's header names the client.

#include "tests/server/support/public_board.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Whether this machine has an IPv6 loopback to listen on.
bool has_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Port 0, left by the zero initialisation, lets the kernel pick a free port, so a port already
    // in use cannot make the answer false.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// One request over IPv6 from ::1 to the service on [::1]:port, read to the end; the status, or 0
// when nothing could be read.
int status_over_ipv6(std::uint16_t port, const std::string& request) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The deleter closes the descriptor on every return below, early ones included. It owns no
    // memory: it points at the local fd, which is declared first and so outlives it.
    std::unique_ptr<int, void (*)(int*)> closing(&fd, [](int* held) { close(*held); });
    // A read that gets nothing for 30 s fails with EAGAIN, which ends the loop below, so a silent
    // service cannot hang the test.
    timeval guard{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    // MSG_NOSIGNAL turns a connection closed by the service into an error here, where SIGPIPE
    // would end the whole test program. A partial send counts as a failure too.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string answer;
    char chunk[4096];
    ssize_t n;
    // Only the service closing the connection (0) or an error other than EINTR ends the loop. The
    // request must therefore ask for Connection: close, or each call would last until the receive
    // timeout.
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
    }
    return parse_answer(answer).status;
}

// Written by hand for status_over_ipv6, which sends raw bytes. The Connection: close field is what
// lets that function read to the end without waiting for its timeout, and the length is taken from
// the body itself so that the two cannot disagree.
std::string submission_forwarded_for(const std::string& client, const std::string& nickname) {
    std::string body = submit_body(nickname, 10);
    return "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// All cases run against one service and its buckets carry over from case to case, so their order
// matters. A bucket of 3 per 60 s gets a token back every 20 s; the counts hold as long as a
// bucket's cases are done before that.
TEST_F(PublicBoard, SubmissionsPerClientAreLimitedByTheirAddress) {
    start({"--submit-rate", "3/60", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8"});
    const std::string proxy = "127.0.0.1";
    struct Case {
        const char* what;
        const char* source;
        std::vector<std::string> headers;  // the same for every submission of the case
        int allowed;                       // of 5 submissions, how many are stored before the 429s
    };
    const std::vector<Case> cases{
        {"a client spends its burst", "127.0.0.2", {}, 3},
        {"another address has a bucket of its own", "127.0.0.3", {}, 3},
        {"the operator's own requests are not limited", "127.0.0.1", {}, 5},
        {"a trusted proxy's client is limited by its address", "127.0.0.1", {"X-Forwarded-For: 198.51.100.7"}, 3},
        {"the right-most untrusted address is the client: the one above, spent",
         "127.0.0.1",
         {"X-Forwarded-For: 203.0.113.9, 198.51.100.7"},
         0},
        {"trusted hops are skipped", "127.0.0.1", {"X-Forwarded-For: 198.51.100.20, 10.1.2.3"}, 3},
        {"fields of the header are one list, whatever their names' case: the client above, spent",
         "127.0.0.1",
         {"x-forwarded-for: 198.51.100.7", "X-Forwarded-For: 10.1.2.3"},
         0},
        {"an untrusted peer's header is ignored: its own bucket is spent",
         "127.0.0.2",
         {"X-Forwarded-For: 198.51.100.99"},
         0},
        {"a forwarded loopback address is not the operator", "127.0.0.1", {"X-Forwarded-For: 127.0.0.1"}, 3},
    };
    // Counts across the cases, giving p0 to p44. No nickname is used twice, so finding a refused
    // one on the board could not be the work of an earlier case.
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
            // atoi gives 0 for text that is not a number, so the lower bound below also catches a
            // header without a usable value.
            int retry = std::atoi(header_of(answer, "Retry-After").c_str());
            EXPECT_GE(retry, 1) << c.what;
            EXPECT_LE(retry, 20) << c.what << ": one submission every 20 s";
            EXPECT_EQ(rank_of(nickname), nullptr) << c.what << ": a refused submission is stored nowhere";
        }
    }
}

// Four reads a second means a token every 0.25 s, so the five reads have to follow each other
// faster than that for the last to be refused. It asks for another path than the first four, which
// shows that the reads draw on one bucket and not one per path.
TEST_F(PublicBoard, ReadsHaveTheirOwnBucketWhichRefills) {
    start({"--read-rate", "4/1", "--submit-rate", "2/60"});
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status, 200) << i;
    }
    HttpAnswer refused = http_from(port(), "127.0.0.2", "GET", "/api/scores/threshold");
    EXPECT_EQ(refused.status, 429);
    // The true wait is at most a quarter of a second, yet the header carries whole seconds, and a
    // 0 would invite the client to retry at once.
    EXPECT_EQ(header_of(refused, "Retry-After"), "1");
    // Spent reads leave the submissions alone, and the other way round.
    EXPECT_EQ(submit_from("127.0.0.2", "reader", 5).status, 200);
    // Polls instead of sleeping for a fixed time, since one token is enough and is due within 0.25
    // s.
    EXPECT_TRUE(within(3s, [&] { return http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status == 200; }))
        << "four reads a second come back";

    // A rate of 0 turns a limit off. Thirty rounds are far more than the 4 reads and 2 submissions
    // allowed above, so a limit still in force at those rates would show.
    start({"--read-rate", "0", "--submit-rate", "0"});
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status, 200) << i;
        ASSERT_EQ(submit_from("127.0.0.2", "x" + std::to_string(i), 5).status, 200) << i;
    }
}

// A subscriber holds a whole IPv6 network: addresses rotating inside one share its bucket, by
// /64 unless told otherwise, through a trusted proxy's header.
TEST_F(PublicBoard, AddressesRotatingInsideOneIPv6NetworkShareItsBucket) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* rotating;   // the first 64 bits; each submission takes another address in them
        int allowed;            // of 10
        const char* neighbour;  // a client in the next /64, after them
        int neighbour_status;
    };
    const std::vector<Case> cases{
        {"by /64 by default", {}, "2001:db8:1:2", 3, "2001:db8:1:3::1", 200},
        {"by /128, each address its own", {"--ipv6-prefix", "128"}, "2001:db8:1:2", 10, "2001:db8:1:3::1", 200},
        {"by /48, the next /64 too", {"--ipv6-prefix", "48"}, "2001:db8:1:2", 3, "2001:db8:1:3::1", 429},
    };
    // Runs on through the cases, 11 nicknames to each, so that no submission repeats an earlier
    // name.
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> options{"--submit-rate", "3/60"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // The cases use the same client addresses, so each needs its own options and buckets that
        // no earlier case has spent.
        start(options);
        for (int i = 0; i < 10; ++i) {
            // Gives 2001:db8:1:2:100::1, then 2001:db8:1:2:101::2, up to 2001:db8:1:2:109::10. The
            // fifth group and the last one change while the first four stay, so the addresses
            // differ only below the /64.
            std::string client = std::string(c.rotating) + ":" + std::to_string(100 + i) + "::" + std::to_string(i + 1);
            HttpAnswer answer = submit_from("127.0.0.1", "v" + std::to_string(n++), 10, {"X-Forwarded-For: " + client});
            EXPECT_EQ(answer.status, i < c.allowed ? 200 : 429) << c.what << ", " << client;
        }
        // Sent after the ten, when a bucket shared with them is already empty. Under /48 both
        // networks are counted as 2001:db8:1:: and the neighbour gets 429; under /64 it is counted
        // as 2001:db8:1:3:: and still has its 3 tokens.
        HttpAnswer neighbour = submit_from("127.0.0.1", "v" + std::to_string(n++), 10,
                                           {std::string("X-Forwarded-For: ") + c.neighbour});
        EXPECT_EQ(neighbour.status, c.neighbour_status) << c.what << ", the neighbour";
    }
}

// Over real IPv6 connections: the service on ::1 takes the forwarded clients of its loopback
// proxy by network; on :: it takes IPv4 clients, which come as IPv4-mapped addresses, each as
// itself, for the buckets and the connection cap alike.
TEST_F(PublicBoard, OverIPv6ConnectionsNetworksAreCountedAndIPv4ClientsStayApart) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    // Let go of the old process first: a plain assignment would build the new one while the old
    // object still existed, with two services on one database.
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--host", "::1", "--port", "0", "--db", db().string(), "--submit-rate", "2/60"});
    ASSERT_NE(port(), 0);
    // Five addresses of 2001:db8:7:7::/64 share two tokens, so the third is refused although it
    // has sent nothing before. No trusted proxy is named in the options: the header is believed
    // from ::1 by default.
    for (int i = 0; i < 5; ++i) {
        int status = status_over_ipv6(port(), submission_forwarded_for("2001:db8:7:7::" + std::to_string(i + 1),
                                                                       "six" + std::to_string(i)));
        EXPECT_EQ(status, i < 2 ? 200 : 429) << i;
    }
    EXPECT_EQ(status_over_ipv6(port(), submission_forwarded_for("2001:db8:7:8::1", "seven")), 200);

    service_.reset();
    service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"--host", "::", "--port", "0", "--db",
                                                                         db().string(), "--submit-rate", "2/60",
                                                                         "--max-connections-per-client", "2"});
    ASSERT_NE(port(), 0);
    for (const char* source : {"127.0.0.5", "127.0.0.6"}) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(submit_from(source, std::string("four") + source + std::to_string(i), 10).status,
                      i < 2 ? 200 : 429)
                << source << " " << i;
        }
    }
    // These two fill the cap of 2 for 127.0.0.5. They stay open until the end of the test, because
    // the checks after them depend on the count being full.
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Connection>(port(), "127.0.0.5"));
    // Waits for an answer from the service before the third connection is tried, so that the two
    // held ones have had their turn to be accepted and counted.
    ASSERT_TRUE(within(2s, [&] { return http_get(port(), "/healthz").status == 200; }));
    Connection third(port(), "127.0.0.5");
    EXPECT_TRUE(third.closed_within(2)) << "a client's third connection is closed at once";
    EXPECT_EQ(http_from(port(), "127.0.0.6", "GET", "/api/scores/top").status, 200)
        << "another IPv4 client, in the same mapped /64, is not held to the first one's connections";
}

}  // namespace
