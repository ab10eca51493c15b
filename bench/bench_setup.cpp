#include "bench/bench_setup.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "game/game_state.h"
#include "client/score_manager.h"

namespace fs = std::filesystem;

void enter_bench_folder() {
    std::string pattern = (fs::temp_directory_path() / "vantriq-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::create_directory_symlink(fs::path(VANTRIQ_SOURCE_DIR) / "data", fs::path(pattern) / "data");
    fs::current_path(pattern);
    // Nothing to read or fetch: the leaderboard is filled by hand.
    score_manager.is_initialized = true;
}

void fill_leaderboard(int rows, const std::string& player) {
    auto list = std::make_shared<ScoreList>();
    for (int i = 0; i < rows; ++i) {
        ScoreEntry row;
        // Index 3 is the fourth row, with score 5000 - 3 * 97 = 4709, which agrees with the rank
        // of 4 set below.
        row["nickname"] = i == 3 ? player : "Player " + std::to_string(i + 1);
        row["score"] = 5000 - i * 97;
        row["level"] = 1 + i % 3;
        list->push_back(std::move(row));
    }
    std::lock_guard guard(score_manager.data_lock);
    score_manager.top_scores = std::move(list);
    score_manager.player_nickname = player;
    score_manager.player_rank = 4;
}

void steer(std::vector<InputEvent>& events, KeyState& keys) {
    if (game.waiting) events.push_back({EventKind::MouseButtonUp, Key::Other, {}});
    const double ball = game.ball.X + game.ball.frame_width / 2.0;
    const double paddle = game.paddle.X + game.paddle.frame_width / 2.0;
    if (ball > paddle + 10) keys.set(Key::Right, true);
    if (ball < paddle - 10) keys.set(Key::Left, true);
    game.lives = BALLS_PER_GAME;
}
