#pragma once
// The wall clock as the stores write it into their rows.

#include <chrono>
#include <cstdint>

// Called by the SQLite store for each accepted score's time and by its moderation for the
// times of bans and audit rows: microseconds since the epoch.
inline std::int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
