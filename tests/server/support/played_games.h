#pragma once
// Games for the replay calls' tests and benchmarks, played through the rules library itself:
// random steering from a seed, launched whenever the ball waits, cut where the game stands
// still (the ball waiting, or game over), so that the outcome replay_headless gives is a claim
// that holds, and a change of one input or one number is one that does not.

#include "playfield/replay.h"

#include <cstdint>
#include <string>

struct PlayedGame {
    Replay replay;
    ReplayOutcome outcome;
    std::string bytes;  // encode_replay(replay)
};

// A game of `seed` with at least `min_score` points and `min_frames` frames of play, ending with
// the ball waiting for a launch (or on the game-over picture, which `to_game_over` asks for).
PlayedGame play_game(std::uint32_t seed, std::int64_t min_score = 1, std::uint32_t min_frames = 0,
                     bool to_game_over = false);

// The body of an upload of `bytes` as the game sends it: base64 inside the claim's JSON.
std::string upload_body(const std::string& nickname, std::int64_t score, std::int64_t level, const std::string& bytes);
