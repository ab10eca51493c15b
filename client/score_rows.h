#pragma once
// How the manager reads the values of the service's rows and of its own files, shared by its
// cache, tasks and profile. Private to client/: the rest of the game reads rows through
// entry_nickname, entry_score and entry_level (score_manager.h).

#include <cstdint>
#include <optional>

#include "client/score_manager.h"

// A whole number that fits the game's counters, however the JSON wrote it: 1500, 1500.0 and
// 1.5e3 are all 1500. Anything else (text, a fraction, beyond 64 bits) has no value. Called by
// the row readers, the cache and profile readers, and the fetch and rank tasks.
std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& value);

// The score the threshold falls back to when the service cannot tell it: the last row of a
// full list, else 0. Called by the fetch task.
std::int64_t fallback_threshold(const ScoreList& rows);
