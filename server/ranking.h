#pragma once
// The leaderboard held in memory: every stored best score in rank order, so that the top list,
// the threshold and a nickname's rank are answered without touching the database.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One nickname's best score as stored; the store loads and writes it, the ranking orders it.
struct ScoreRow {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
    // Microseconds since the Unix epoch; unique and increasing across writes in the order they
    // were committed, so it breaks ties and tells a newer row of a nickname from an older one.
    std::int64_t achieved_us = 0;
    // achieved_us as ISO 8601 UTC, made by `top` for the rows it returns.
    std::string achieved_at;
};

// The number of rows the threshold is taken from: the game shows the top 30.
constexpr std::size_t TOP_LIST_SIZE = 30;

class Ranking {
public:
    Ranking();
    ~Ranking();
    Ranking(const Ranking&) = delete;
    Ranking& operator=(const Ranking&) = delete;

    // Called by the store at start-up for each loaded row, and by its writer after each commit;
    // replaces the nickname's row if it has one that is not newer. A row read from a shared
    // database can arrive after this process has put a newer one of its own.
    void put(ScoreRow row);
    // Called by the writer with all rows of one commit, so readers see the commit whole.
    void put_all(std::vector<ScoreRow> rows);
    // Called by the writer when a moderator has removed or banned a nickname; true when it
    // had a row.
    bool remove(const std::string& nickname);
    // Called by a store before it loads about `rows` rows, so that loading a large board does
    // not rehash its way up.
    void reserve(std::size_t rows);

    // Called by the top-list handler: at most `limit` rows, best first, and the generation
    // they were taken at.
    std::vector<ScoreRow> top(std::size_t limit, std::uint64_t* generation = nullptr) const;
    // Called by the top-list handler to tell whether a list it made is still current: changes
    // with every put.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Called by the threshold handler: the score of the last row of a full top list, else 0.
    std::int64_t threshold() const;
    // Called by the rank handler: the position counted from 1, or nothing without a row.
    std::optional<std::size_t> rank(const std::string& nickname) const;
    // Called by the SQLite store's writer, which decides from memory whether a score beats the
    // best on record: the nickname's score, or nothing without a row.
    std::optional<std::int64_t> score_of(const std::string& nickname) const;
    // Called by main after start-up, to report how many rows were loaded.
    std::size_t size() const;

private:
    void put_locked(const ScoreRow& row);

    // What is kept of a row besides its nickname: a million of them must fit in little memory.
    struct Held {
        std::int64_t score;
        std::int64_t achieved_us;
        std::int32_t level;
    };
    struct Tree;
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, Held> rows_;
    std::unique_ptr<Tree> order_;
    std::atomic<std::uint64_t> generation_{0};
};

// Called when a row is made: microseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso8601_utc(std::int64_t micros);
