#pragma once
// Many clients submitting at once: every thread sends every nickname a series of its own, so
// that the best score of each nickname is known beforehand and a lost or misordered write shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ConcurrentSubmissions {
    std::map<std::string, std::int64_t> best;  // the highest score sent for each nickname
    int bad_answers = 0;  // answers other than 200 with a boolean "success", failed connections too
};

// Called by the suites that check concurrent writers, on one service or on several on one
// database: `threads` threads of `rounds` rounds, each round one submission of every nickname,
// to the port that `port_for(thread, round, nickname_index)` names. Returns once all are answered.
ConcurrentSubmissions submit_concurrently(int threads, int rounds, const std::vector<std::string>& nicknames,
                                          const std::function<std::uint16_t(int, int, std::size_t)>& port_for);
