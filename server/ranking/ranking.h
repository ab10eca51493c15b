#pragma once
// The ranking room: the board held in memory, its rows, their index by nickname and their rank
// order (this file), and the lock its readers take (striped_lock.h). How rows are kept, ordered,
// found and shown to readers whole belongs here; it answers in numbers only. How rows are
// stored and read back belongs to store/, how they are written in an answer to api/.
//
// The leaderboard held in memory: every stored best score in rank order, so that the top list,
// the threshold and a nickname's rank are answered without touching the database.

#include "common/top_list.h"
#include "server/ranking/look_alikes.h"
#include "server/ranking/striped_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One nickname's best score as stored; the store loads and writes it, the ranking orders it.
struct ScoreRow {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
    // Microseconds since the Unix epoch; unique and increasing across writes in the order they
    // were committed, so it breaks ties and tells a newer row of a nickname from an older one.
    std::int64_t achieved_us = 0;
    // Matched, when it was stored, by a verified replay of the same nickname, score and level.
    bool verified = false;
};

class Ranking {
public:
    class Loader;

    Ranking();
    ~Ranking();
    Ranking(const Ranking&) = delete;
    Ranking& operator=(const Ranking&) = delete;

    // Called by a store for one row read back from the database, after a moderation change;
    // replaces the nickname's row if it has one that is not newer. A row read from a shared
    // database can arrive after this process has put a newer one of its own.
    void put(ScoreRow row);
    // Called by the writer with all rows of one commit, so readers see the commit whole. On an
    // empty ranking the rows are taken in one pass and ordered once: any order, several rows of
    // one nickname among them (the newest wins).
    void put_all(std::vector<ScoreRow> rows);
    // Called by the writer when a moderator has removed or banned a nickname; true when it
    // had a row.
    bool remove(std::string_view nickname);
    // Called by a store at start-up and when it catches up: every row it reads goes through the
    // loader as it is read, without a copy of them all in between.
    Loader load();

    // Called by the top-list handler: at most `limit` rows, best first, and the generation
    // they were taken at.
    std::vector<ScoreRow> top(std::size_t limit, std::uint64_t* generation = nullptr) const;
    // Called by the top-list handler to tell whether a list it made is still current: changes
    // with every put.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Called by the threshold handler: the score of the last row of a full top list, else 0.
    std::int64_t threshold() const { return threshold_.load(std::memory_order_acquire); }
    // Called by the rank handler: the position counted from 1, or nothing without a row.
    std::optional<std::size_t> rank(std::string_view nickname) const;
    // Called by the SQLite store's writer, which decides from memory whether a score beats the
    // best on record: the nickname's score, or nothing without a row.
    std::optional<std::int64_t> score_of(std::string_view nickname) const;
    // Called once by main before the store loads, when the service refuses new look-alikes:
    // from then on every nickname that comes onto the board or leaves it goes through the
    // look-alike index (a skeleton each, about 1.6 µs).
    void index_look_alikes();
    // Called by the submit handler when the service refuses new look-alikes: true when
    // `nickname` has no row and another nickname on the board looks the same.
    bool is_new_look_alike(std::string_view nickname) const;
    // Called by main after start-up, to report how many rows were loaded, and through the gauge
    // it gives the metrics, when /metrics is asked.
    std::size_t size() const { return size_.load(std::memory_order_acquire); }

private:
    struct Board;
    // Makes `board` this ranking's rows when it holds none yet, else puts each of its rows;
    // `whole` keeps readers out until the last one is in.
    void adopt(std::unique_ptr<Board> board, bool whole);
    // Under the writer's lock, after each change: what readers take without the lock.
    void publish_locked();

    mutable StripedLock lock_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<LookAlikeIndex> look_alikes_;  // only when asked for
    // Read by every request, written once per change: kept off the lock's and the board's lines.
    alignas(128) std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::int64_t> threshold_{0};
    std::atomic<std::size_t> size_{0};
};

// The rows of a start-up load or a catch-up, handed over one at a time. On an empty ranking they
// are gathered apart from it and shown all at once by `finish`, ordered in one pass; otherwise
// they are put a few thousand at a time, as `put` would. A loader dropped without `finish` (the
// load failed) shows nothing of what it had gathered.
class Ranking::Loader {
public:
    // Made in place by `load`; nothing copies or moves one.
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    ~Loader();

    // Called by the PostgreSQL store for each row it reads, in any order; the newest row of a
    // nickname wins.
    void add(std::string_view nickname, std::int64_t score, std::int64_t level, std::int64_t achieved_us,
             bool verified);
    // Called by the SQLite store for each row it reads.
    void add(const ScoreRow& row) { add(row.nickname, row.score, row.level, row.achieved_us, row.verified); }
    // Called by the store once the last row is read.
    void finish();

private:
    friend class Ranking;
    explicit Loader(Ranking& ranking);

    Ranking* ranking_;
    std::unique_ptr<Board> built_;
    std::vector<ScoreRow> pending_;
};
