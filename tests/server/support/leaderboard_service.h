#pragma once
// The fixture of the service as the game and its hosts meet it, run once on each store: the
// real binary on a loopback port, with the calls a case makes of it. Shared by the suites of the
// api, http, observe and store rooms, each of which instantiates it over both stores.

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/server/support/stores.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LeaderboardService : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        store_ = std::make_unique<StoreUnderTest>(GetParam(), dir_.path() / "scores.db");
        start();
    }

    // `more` options after the usual ones.
    void start(const std::vector<std::string>& more = {}) {
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db(), more));
        ASSERT_NE(service_->port(), 0);
    }

    const std::string& db() const { return store_->db(); }
    std::uint16_t port() const { return service_->port(); }

    nlohmann::json get(const std::string& target, int expected_status = 200) {
        HttpAnswer answer = http_get(port(), target);
        EXPECT_EQ(answer.status, expected_status) << target << ": " << answer.body;
        return answer.json();
    }

    nlohmann::json submit(const std::string& nickname, std::int64_t score, std::int64_t level = 1) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body(nickname, score, level));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    }

    void expect_stored(const std::string& nickname, std::int64_t score, std::int64_t level = 1) {
        EXPECT_EQ(submit(nickname, score, level)["success"], true) << nickname << " " << score;
    }

    std::vector<std::string> top_nicknames(int limit = 100) {
        std::vector<std::string> names;
        nlohmann::json top = get("/api/scores/top?limit=" + std::to_string(limit));
        for (const auto& row : top["scores"]) {
            names.push_back(row["nickname"]);
        }
        return names;
    }

    nlohmann::json rank_of(const std::string& encoded_nickname) {
        return get("/api/scores/rank?nickname=" + encoded_nickname)["rank"];
    }

    TempWorkDir dir_;
    std::unique_ptr<StoreUnderTest> store_;
    std::unique_ptr<ServiceProcess> service_;
};
