/*
 * Starts the manager and answers questions about its current state. Shared values are copied out
 * under data_lock, so callers work on their copy after the lock is released.
 */
#include "client/score_manager.h"

#include <chrono>
#include <string>

ScoreManager& score_manager = *new ScoreManager;

double ScoreManager::now() const {
    if (settings.wall_clock) return settings.wall_clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The profile comes first because loading the cache may start a background fetch.
void ScoreManager::initialize() {
    if (is_initialized) return;
    load_player_info();
    load_cache_async();
    is_initialized = true;
}

// The returned pointer keeps its list alive even after a newer one replaces it.
std::shared_ptr<const ScoreList> ScoreManager::scores_snapshot() const {
    std::lock_guard guard(data_lock);
    return top_scores;
}

std::int64_t ScoreManager::threshold_snapshot() const {
    std::lock_guard guard(data_lock);
    return score_threshold;
}

std::optional<std::int64_t> ScoreManager::rank_snapshot() const {
    std::lock_guard guard(data_lock);
    return player_rank;
}

// The order matters: a running fetch hides an earlier error, and an error hides a known rank. Rank
// 0 reads as not found.
std::string ScoreManager::get_formatted_rank() {
    if (player_nickname.empty()) return "Your rank: Not ranked (set nickname first)";
    if (is_fetching) return "Your rank: Loading...";
    if (fetch_error) return "Your rank: Network error - try refreshing";
    std::optional<std::int64_t> rank = rank_snapshot();
    if (rank && *rank != 0) return "Your rank: " + std::to_string(*rank);
    return "Your rank: Not found in database";
}
