// The service's log on each store: one line per request, besides its lines at start and stop.

#include "tests/server/support/leaderboard_service.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

INSTANTIATE_TEST_SUITE_P(Stores, LeaderboardService, ::testing::Values(Store::sqlite, Store::postgres), store_name);

TEST_P(LeaderboardService, LogsOneLinePerRequest) {
    get("/api/scores/threshold");
    http_get(port(), "/missing");
    EXPECT_TRUE(service_->wait_for_log("GET /api/scores/threshold 200 "));
    EXPECT_TRUE(service_->wait_for_log("GET /missing 404 "));
    EXPECT_EQ(service_->stop(SIGINT), 0);
    std::string log = service_->log();
    // Two lines at start-up, one at the end, and one per request.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
}

// The line names what was read of each request: the method as sent, the path without its query
// or scheme, and for a request refused before it was read whole as much as could be read of it.
TEST_P(LeaderboardService, LogLineNamesWhatWasRead) {
    struct Case {
        const char* what;
        std::string request;
        std::string line;
    };
    const std::vector<Case> cases{
        {"a query", "GET /api/scores/rank?nickname=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "\nGET /api/scores/rank 200 "},
        {"an absolute-form target", "GET http://h.test/healthz?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "\nGET /healthz 200 "},
        {"HEAD", "HEAD /api/scores/top HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\nHEAD /api/scores/top 200 "},
        {"a body over its cap", "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
         "\nPOST /api/scores/submit 413 "},
        {"no Host", "GET /api/scores/threshold?a=b HTTP/1.1\r\n\r\n", "\nGET /api/scores/threshold 400 "},
        {"nothing readable", "\x01\x02\r\n\r\n", "\n- - 400 "},
    };
    for (const Case& c : cases) {
        Connection connection(port());
        connection.send(c.request);
        connection.read_to_end();
    }
    // Stopped, so that every line has been written.
    EXPECT_EQ(service_->stop(SIGINT), 0);
    std::string log = service_->log();
    for (const Case& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ":\n" << log;
}

}  // namespace
