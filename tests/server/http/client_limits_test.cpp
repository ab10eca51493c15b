// Limits per client through the wire: each address has its own buckets of submissions and reads,
// the operator's own requests are not limited, and a trusted proxy's header names the client.

#include "tests/server/support/public_board.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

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
            int retry = std::atoi(header_of(answer, "Retry-After").c_str());
            EXPECT_GE(retry, 1) << c.what;
            EXPECT_LE(retry, 20) << c.what << ": one submission every 20 s";
            EXPECT_EQ(rank_of(nickname), nullptr) << c.what << ": a refused submission is stored nowhere";
        }
    }
}

TEST_F(PublicBoard, ReadsHaveTheirOwnBucketWhichRefills) {
    start({"--read-rate", "4/1", "--submit-rate", "2/60"});
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status, 200) << i;
    }
    HttpAnswer refused = http_from(port(), "127.0.0.2", "GET", "/api/scores/threshold");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(header_of(refused, "Retry-After"), "1");
    // Spent reads leave the submissions alone, and the other way round.
    EXPECT_EQ(submit_from("127.0.0.2", "reader", 5).status, 200);
    EXPECT_TRUE(within(3s, [&] {
        return http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status == 200;
    })) << "four reads a second come back";

    start({"--read-rate", "0", "--submit-rate", "0"});
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(http_from(port(), "127.0.0.2", "GET", "/api/scores/top").status, 200) << i;
        ASSERT_EQ(submit_from("127.0.0.2", "x" + std::to_string(i), 5).status, 200) << i;
    }
}

}  // namespace
