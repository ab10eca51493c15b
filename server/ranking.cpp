/*
 * Keeps each nickname's row in a hash map and a parallel tree sorted by rank key, both guarded by
 * one shared mutex. Writers take it exclusively, change map and tree together and then raise the
 * generation; readers share it. Lookups by nickname go through the map, and a rank is then found
 * by searching the tree for the key rebuilt from that row.
 */
#include "server/ranking.h"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <utility>

namespace {

// Rank order: higher score first, then the score reached first.
using RankKey = std::pair<std::int64_t, std::int64_t>;

template <typename Row>
RankKey rank_key(const Row& row) {
    // The score is negated so that ascending pair order puts the highest first: 700 at time 30,
    // 500 at 10 and 500 at 20 sort as (-700, 30), (-500, 10), (-500, 20).
    return {-row.score, row.achieved_us};
}

}  // namespace

// An order-statistic tree: a rank or the n-th row costs a logarithmic walk, where counting rows
// in the database's index costs milliseconds at a hundred thousand nicknames.
struct Ranking::Tree {
    // The mapped pointer refers to the nickname held as the key in `rows_`, so a tree entry must
    // not outlive its map entry.
    __gnu_pbds::tree<RankKey, const std::string*, std::less<RankKey>, __gnu_pbds::rb_tree_tag,
                     __gnu_pbds::tree_order_statistics_node_update>
        by_rank;
};

Ranking::Ranking() : order_(std::make_unique<Tree>()) {}
Ranking::~Ranking() = default;

void Ranking::put(ScoreRow row) {
    std::unique_lock guard(lock_);
    put_locked(row);
    generation_.fetch_add(1, std::memory_order_release);
}

void Ranking::put_all(std::vector<ScoreRow> rows) {
    std::unique_lock guard(lock_);
    for (const auto& row : rows) put_locked(row);
    generation_.fetch_add(1, std::memory_order_release);
}

bool Ranking::remove(const std::string& nickname) {
    std::unique_lock guard(lock_);
    auto found = rows_.find(nickname);
    if (found == rows_.end()) return false;
    // Goes before the map erase, which destroys both the numbers the key is built from and the
    // string the tree points to.
    order_->by_rank.erase(rank_key(found->second));
    rows_.erase(found);
    generation_.fetch_add(1, std::memory_order_release);
    return true;
}

void Ranking::reserve(std::size_t rows) {
    std::unique_lock guard(lock_);
    rows_.reserve(rows);
}

void Ranking::put_locked(const ScoreRow& row) {
    Held held{row.score, row.achieved_us, static_cast<std::int32_t>(row.level)};
    // Node-based map: the key kept in the tree stays valid across rehashing.
    auto [found, added] = rows_.try_emplace(row.nickname, held);
    if (!added) {
        // An older row changes nothing; one with an equal time still replaces.
        if (found->second.achieved_us > row.achieved_us) return;
        // Must run before `held` is overwritten, as the old numbers are what locate the old entry.
        order_->by_rank.erase(rank_key(found->second));
        found->second = held;
    }
    order_->by_rank.insert({rank_key(found->second), &found->first});
}

std::vector<ScoreRow> Ranking::top(std::size_t limit, std::uint64_t* generation) const {
    std::shared_lock guard(lock_);
    // Relaxed is enough: the generation only changes under the exclusive lock, so it matches the
    // rows copied below.
    if (generation) *generation = generation_.load(std::memory_order_relaxed);
    std::vector<ScoreRow> result;
    result.reserve(std::min(limit, rows_.size()));
    for (auto it = order_->by_rank.begin(); it != order_->by_rank.end() && result.size() < limit;
         ++it) {
        const Held& held = rows_.find(*it->second)->second;
        result.push_back({*it->second, held.score, held.level, held.achieved_us,
                          iso8601_utc(held.achieved_us)});
    }
    return result;
}

std::int64_t Ranking::threshold() const {
    std::shared_lock guard(lock_);
    if (order_->by_rank.size() < TOP_LIST_SIZE) return 0;
    // Positions count from 0, so 29 is the thirtieth row; the minus undoes the negation in the
    // key.
    return -order_->by_rank.find_by_order(TOP_LIST_SIZE - 1)->first.first;
}

std::optional<std::size_t> Ranking::rank(const std::string& nickname) const {
    std::shared_lock guard(lock_);
    auto found = rows_.find(nickname);
    if (found == rows_.end()) return std::nullopt;
    // `order_of_key` counts the keys strictly before this one, 0 for the best row.
    return order_->by_rank.order_of_key(rank_key(found->second)) + 1;
}

std::optional<std::int64_t> Ranking::score_of(const std::string& nickname) const {
    std::shared_lock guard(lock_);
    auto found = rows_.find(nickname);
    if (found == rows_.end()) return std::nullopt;
    return found->second.score;
}

std::size_t Ranking::size() const {
    std::shared_lock guard(lock_);
    return rows_.size();
}

std::string iso8601_utc(std::int64_t micros) {
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    // Truncates rather than rounds: 1234567 gives 1 second and 234 milliseconds, ending in
    // "01.234Z".
    int millis = static_cast<int>((micros % 1'000'000) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    return text;
}
