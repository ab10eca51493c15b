#pragma once
// The fetch of a nickname's verified game for watching: the call, its base64 undone, and every
// way it can fail said in words for the watcher. The replay's own bytes are the rules' to read.

#include <cstdint>
#include <optional>
#include <string>

// The longest a fetch of a game to watch may take, in seconds.
inline constexpr double REPLAY_FETCH_TIMEOUT = 10.0;

// What a fetch gave: the replay's bytes, or why there are none.
struct FetchedReplay {
    std::optional<std::string> bytes;
    std::string problem;  // set when there are no bytes: "no verified game of Ann", ...
    // The score and level the service lists the game with, when its answer says them as whole
    // numbers (the level counted from 1).
    std::optional<std::int64_t> score;
    std::optional<std::int64_t> level;
};

// Asks the service at base_url for nickname's verified game and waits for the answer, at most
// timeout_seconds. Safe on any thread. Called by main for --watch, and by the leaderboard
// overlay's watch task.
FetchedReplay fetch_replay(const std::string& base_url, const std::string& nickname,
                           double timeout_seconds = REPLAY_FETCH_TIMEOUT);
