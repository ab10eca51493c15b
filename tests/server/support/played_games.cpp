#include "tests/server/support/played_games.h"

#include "common/base64.h"

#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>

namespace {

std::optional<ReplayOutcome> outcome_of(const Replay& replay) {
    std::string error;
    return replay_headless(replay, &error);
}

// One attempt from `seed`; nothing when that game ends before it reaches what is asked.
std::optional<PlayedGame> try_game(std::uint32_t seed, std::int64_t min_score, std::uint32_t min_frames,
                                   bool to_game_over) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uint32_t> run_length(5, 120);
    std::uniform_int_distribution<int> steer(0, 3);
    Replay replay;
    replay.rules = rules_fingerprint();
    std::optional<ReplayOutcome> outcome = outcome_of(replay);
    if (!outcome) throw std::runtime_error("an empty game does not replay");
    // Runs are added one at a time, each checked: a launch only while the ball waits, and
    // nothing once the game is over.
    for (int runs = 0; runs < 20'000; ++runs) {
        bool stands_still = to_game_over ? outcome->game_over : outcome->waiting || outcome->game_over;
        if (stands_still && outcome->score >= min_score && outcome->frames >= min_frames) {
            return PlayedGame{replay, *outcome, encode_replay(replay)};
        }
        if (outcome->game_over) return std::nullopt;
        ReplayRun run{run_length(random), static_cast<Steer>(steer(random)), outcome->waiting};
        replay.runs.push_back(run);
        auto next = outcome_of(replay);
        // Past game over within this run: a shorter one ends on the game-over picture.
        for (std::uint32_t frames = run.frames - 1; !next && frames > 0; --frames) {
            replay.runs.back().frames = frames;
            next = outcome_of(replay);
        }
        if (!next) throw std::runtime_error("no run continues the game");
        outcome = next;
    }
    return std::nullopt;
}

}  // namespace

PlayedGame play_game(std::uint32_t seed, std::int64_t min_score, std::uint32_t min_frames, bool to_game_over) {
    for (std::uint32_t attempt = 0; attempt < 100; ++attempt) {
        if (auto game = try_game(seed + attempt * 7919u, min_score, min_frames, to_game_over)) return *game;
    }
    throw std::runtime_error("no game of seed " + std::to_string(seed) + " reaches what is asked");
}

std::string upload_body(const std::string& nickname, std::int64_t score, std::int64_t level, const std::string& bytes) {
    return nlohmann::json{{"nickname", nickname}, {"score", score}, {"level", level}, {"replay", base64_encode(bytes)}}
        .dump();
}
