// The game's own leaderboard client against the bundled service: the road of a new best score
// (submit, read, rank), two players ranked against each other, and a declined submission.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/diagnostics.h"
#include "client/http_client.h"
#include "client/replay_fetch.h"
#include "client/score_manager.h"
#include "tests/server/support/played_games.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
class ClientAgainstService : public ::testing::Test {
protected:
    void SetUp() override {
        http_global_init();
        set_diagnostic_sink([this](std::string_view line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(line);
        });
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(dir_.path() / "board.db"));
    }
    void TearDown() override {
        for (ScoreManager* m : managers_) EXPECT_TRUE(m->wait_for_tasks(60s));
        set_diagnostic_sink({});
    }

    // A manager of the player's own, with its files in the test's folder. Left allocated:
    // detached tasks must always be able to reach their manager.
    ScoreManager& player(const std::string& name) {
        auto* m = new ScoreManager;
        m->settings.server_url = "http://127.0.0.1:" + std::to_string(service_->port());
        m->settings.player_file = (dir_.path() / (name + "_player.json")).string();
        m->settings.cache_file = (dir_.path() / (name + "_cache.json")).string();
        managers_.push_back(m);
        return *m;
    }
    void settle(ScoreManager& m) { ASSERT_TRUE(m.wait_for_tasks(60s)); }

    std::vector<std::string> take_lines() {
        std::lock_guard guard(lock_);
        return std::exchange(lines_, {});
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    TempWorkDir dir_;
    std::unique_ptr<ServiceProcess> service_;
    std::vector<ScoreManager*> managers_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};
}  // namespace

TEST_F(ClientAgainstService, NewBestScoreIsSubmittedReadBackAndRanked) {
    ScoreManager& ace = player("ace");
    ace.initialize();
    settle(ace);
    const std::string url = ace.settings.server_url;
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"Fetching scores from server: " + url, "Cache saved successfully",
                                                      "Successfully fetched scores from server"}));
    EXPECT_TRUE(ace.scores_snapshot()->empty());
    EXPECT_FALSE(ace.fetch_error);

    ace.save_player_info("Ace Pilot", 0);
    ASSERT_TRUE(ace.check_score_qualifies(150));
    ASSERT_TRUE(ace.submit_score(150, 2));
    ace.update_player_rank_in_background();  // as the high-score trigger does after a success
    settle(ace);

    // The read that the submission starts may write its first line before the submission's own.
    const auto lines = take_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Score 150 submitted and replaced old score"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Successfully fetched scores from server"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Player rank updated: 1"), lines.end());

    const auto rows = ace.scores_snapshot();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(entry_nickname(rows->front()), "Ace Pilot");
    EXPECT_EQ(entry_score(rows->front()), 150);
    EXPECT_EQ(entry_level(rows->front()), 2);
    ASSERT_TRUE(rows->front().contains("achieved_at"));
    EXPECT_EQ(ace.rank_snapshot(), 1);
    EXPECT_EQ(ace.get_formatted_rank(), "Your rank: 1");
    EXPECT_EQ(read(ace.settings.player_file), R"({"nickname": "Ace Pilot", "best_score": 150})");
    // The cache keeps each row whole, the service's own members included.
    EXPECT_NE(
        read(ace.settings.cache_file).find(R"("nickname": "Ace Pilot", "score": 150, "level": 2, "achieved_at": ")"),
        std::string::npos)
        << read(ace.settings.cache_file);
}

TEST_F(ClientAgainstService, TwoPlayersRankAgainstEachOtherAndALowerScoreIsDeclined) {
    ScoreManager& ace = player("ace");
    ScoreManager& zoe = player("zoe");
    ace.save_player_info("Ace", 0);
    zoe.save_player_info("Zo\xc3\xab K", 0);  // beyond ASCII, with a space, through the form-encoded query
    ASSERT_TRUE(ace.submit_score(150, 1));
    ASSERT_TRUE(zoe.submit_score(200, 3));
    settle(ace);
    settle(zoe);
    ace.update_player_rank_in_background();
    zoe.update_player_rank_in_background();
    settle(ace);
    settle(zoe);
    EXPECT_EQ(zoe.rank_snapshot(), 1);
    EXPECT_EQ(ace.rank_snapshot(), 2);

    // The service keeps one best score per nickname: a lower one is declined without a line,
    // and the player's file, which had lost it, takes the best the board holds.
    ace.save_player_info(std::nullopt, 0);
    take_lines();
    EXPECT_TRUE(ace.submit_score(100, 1));
    EXPECT_TRUE(take_lines().empty());
    EXPECT_EQ(read(ace.settings.player_file), R"({"nickname": "Ace", "best_score": 150})");

    ace.refresh_scores();
    settle(ace);
    const auto rows = ace.scores_snapshot();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(entry_nickname((*rows)[0]), "Zo\xc3\xab K");
    EXPECT_EQ(entry_score((*rows)[1]), 150);
}

// A second computer of the same player starts with no best: each score it sends that the board
// already holds at or above is taken as held, with the board's best in its file; a higher one is
// saved. On a board that takes only verified games, a decline for want of a replay is no such
// answer, and the score stays unsaved.
TEST_F(ClientAgainstService, SecondComputerTakesTheBoardsBest) {
    ScoreManager& first = player("first");
    first.save_player_info("Ace", 0);
    ASSERT_TRUE(first.submit_score(150, 2));
    settle(first);

    struct Case {
        const char* name;
        std::int64_t sent;
        bool taken;
        std::int64_t best_after;
    };
    const Case cases[] = {
        {"lower than the board's", 120, true, 150},
        {"equal to the board's", 150, true, 150},
        {"higher than the board's", 170, true, 170},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScoreManager& second = player(std::string("second ") + c.name);
        second.save_player_info("Ace", 0);
        EXPECT_EQ(second.submit_score(c.sent, 2), c.taken);
        settle(second);
        EXPECT_EQ(second.player_best_score, c.best_after);
        EXPECT_EQ(read(second.settings.player_file),
                  R"({"nickname": "Ace", "best_score": )" + std::to_string(c.best_after) + "}");
    }

    const fs::path db = dir_.path() / "verified.db";
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db, {"--replays", "require"}));
    ScoreManager& unproven = player("unproven");
    unproven.save_player_info("Bo", 0);
    EXPECT_FALSE(unproven.submit_score(90, 1));
    settle(unproven);
    EXPECT_EQ(unproven.player_best_score, 0);
    EXPECT_EQ(read(unproven.settings.player_file), R"({"nickname": "Bo", "best_score": 0})");
}

// The game's submission with its replay, against the real service in each of its modes: a board
// that has no replay call takes the submission as before and in silence; one that accepts or
// requires replays marks the row verified and hands the game back for watching; one that
// requires them declines a submission that comes without.
TEST_F(ClientAgainstService, SubmissionsWithTheirReplayInEveryMode) {
    const PlayedGame played = play_game(7, 20);
    const std::int64_t score = played.outcome.score;
    const std::int64_t level = played.outcome.level;
    std::vector<std::string> problems;
    set_problem_sink([&](std::string_view line) { problems.emplace_back(line); });
    const struct {
        const char* mode;
        bool with_replay;
        bool saved;
        const char* verified;  // the row's member written out; "" when the row carries none
    } cases[] = {
        {"off", true, true, ""},         {"accept", true, true, "true"}, {"accept", false, true, "false"},
        {"require", true, true, "true"}, {"require", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.with_replay ? " with a replay" : " without"));
        const fs::path db = dir_.path() / (std::string(c.mode) + (c.with_replay ? "-replay" : "") + ".db");
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db, {"--replays", c.mode}));
        ScoreManager& m = player(std::string(c.mode) + (c.with_replay ? "-replay" : ""));
        m.save_player_info("Ace", 0);
        problems.clear();
        ASSERT_TRUE(m.start_submission(score, level, c.with_replay ? played.bytes : std::string()));
        std::optional<SubmissionEnd> end;
        for (int i = 0; i < 6000 && !end; ++i) {
            std::this_thread::sleep_for(10ms);
            end = m.finish_submission(0.0);
        }
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind == SubmissionEnd::Kind::saved, c.saved);
        EXPECT_TRUE(problems.empty()) << problems[0];
        EXPECT_EQ(fs::exists(m.settings.replay_file()), c.saved && c.with_replay);
        settle(m);

        const CallResult top = call_top_list(m.settings.server_url, 10.0);
        ASSERT_EQ(top.outcome, CallOutcome::success);
        ASSERT_EQ(top.payload.size(), c.saved ? 1u : 0u);
        if (c.saved) {
            const auto& row = top.payload[0];
            EXPECT_EQ(row.contains("verified") ? row["verified"].dump() : "", c.verified);
        }
        const FetchedReplay fetched = fetch_replay(m.settings.server_url, "Ace");
        if (std::string(c.verified) == "true") {
            EXPECT_EQ(fetched.bytes, played.bytes);
            EXPECT_EQ(fetched.score, score);  // as the board lists the game, for the watcher's line
            EXPECT_EQ(fetched.level, level);
        } else {
            EXPECT_FALSE(fetched.bytes);
            EXPECT_EQ(fetched.problem, "no verified game of Ace");
        }
    }
    set_problem_sink({});
}
