#pragma once
// What the client's tests share: captured diagnostic lines, a scripted server, a temporary
// folder for the two files, and a manager of the test's own that is pointed at them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/diagnostics.h"
#include "client/http_client.h"
#include "client/score_manager.h"
#include "tests/support/test_server.h"
#include "tests/support/work_dir.h"

// Collects every diagnostic line while it lives.
class LineCapture {
public:
    LineCapture() {
        set_diagnostic_sink([this](std::string_view line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(line);
            added_.notify_all();
        });
    }
    ~LineCapture() { set_diagnostic_sink({}); }
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // Waits until a line equal to line has been written, at most TASK_DEADLINE.
    bool wait_for_line(const std::string& line) const {
        std::unique_lock guard(lock_);
        return added_.wait_for(guard, std::chrono::seconds(60), [&] {
            for (const auto& l : lines_) {
                if (l == line) return true;
            }
            return false;
        });
    }
    void clear() {
        std::lock_guard guard(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

inline constexpr std::chrono::seconds TASK_DEADLINE{60};

inline const std::string TOP = "/api/scores/top";
inline const std::string THRESHOLD = "/api/scores/threshold";
inline const std::string RANK = "/api/scores/rank";
inline const std::string SUBMIT = "/api/scores/submit";

inline ScriptedAnswer answer(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// {"success": true, "scores": [...]} with count rows; row i has score base - i.
inline std::string top_body(int count, int base = 1000, const std::string& name = "p") {
    std::string body = "{\"success\": true, \"scores\": [";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ", ";
        body += "{\"nickname\": \"" + name + std::to_string(i + 1) + "\", \"score\": " + std::to_string(base - i) +
                ", \"level\": 1}";
    }
    return body + "]}";
}

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        http_global_init();
        manager = std::make_unique<ScoreManager>();
        manager->settings.server_url = server.base_url();
        manager->settings.cache_file = (dir.path() / "scores_cache.json").string();
        manager->settings.player_file = (dir.path() / "player_info.json").string();
        manager->settings.wall_clock = [] { return CLOCK_NOW; };
    }

    void TearDown() override {
        server.release_all();
        EXPECT_TRUE(manager->wait_for_tasks(TASK_DEADLINE));
    }

    // Waits until every task the manager started (and the tasks they started) has ended.
    void wait_idle() { ASSERT_TRUE(manager->wait_for_tasks(TASK_DEADLINE)); }

    // One background read, from start to the end of every task it caused.
    void read_once() {
        manager->fetch_in_background();
        wait_idle();
    }

    void set_nickname(const std::string& nickname) {
        std::lock_guard guard(manager->data_lock);
        manager->player_nickname = nickname;
    }

    std::vector<std::string> lines() const { return capture.lines(); }

    static constexpr double CLOCK_NOW = 1700000000.5;

    // Destroyed in reverse: the manager first (after its tasks ended), the server last.
    TestServer server;
    TempWorkDir dir;
    LineCapture capture;
    std::unique_ptr<ScoreManager> manager;
};

using Lines = std::vector<std::string>;
