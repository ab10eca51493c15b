// The service's log on each store: one line per request, besides its lines at start and stop.

#include "tests/server/support/leaderboard_service.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>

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

}  // namespace
