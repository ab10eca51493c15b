#include "server/store/sqlite/sqlite_journal.h"

#include "server/observe/log.h"
#include "server/observe/metrics.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

using namespace sqlite_util;

namespace {

// Folding the journal into `scores` rewrites pages of the table and both its indexes, the cost
// the journal keeps off the commits: it waits for a pause in the submissions, and then goes in
// chunks short enough that a submission arriving meanwhile is hardly held up. A chunk takes the
// journal's oldest rows for at most FOLD_SLICE and at most FOLD_CHUNK of them into `scores`
// (those a newer row of their nickname does not replace); the rows it only removes cost little,
// so a chunk of them runs to many thousands.
constexpr auto FOLD_AFTER_IDLE = std::chrono::milliseconds(200);
constexpr std::size_t FOLD_CHUNK = 1000;
constexpr auto FOLD_SLICE = std::chrono::milliseconds(10);
constexpr std::size_t IDLE_FOLD_ROWS = 100'000;
constexpr auto FOLD_RETRY = std::chrono::seconds(5);
// Past this many journal rows a chunk is folded after every commit, however busy: a restart
// after a crash reads the whole journal, and this bounds what it reads.
constexpr std::size_t JOURNAL_BOUND = 500'000;
// At a clean stop the journal is folded whole, in larger chunks since nobody waits.
constexpr std::size_t STOP_CHUNK = 50'000;

// A fold takes the journal's oldest rows. Each goes into `scores` and replaces its nickname's
// row there whatever that holds, since it was accepted against the best on record, unless a
// newer row of its nickname is still in the journal to replace it: then it is only removed.
// The rows leave the journal in the same transaction.
const char* const OLDEST_JOURNAL_ROWS =
    "SELECT achieved_us, nickname, score, level, verified FROM score_journal ORDER BY achieved_us LIMIT ?1";
const char* const FOLD_ROW = R"sql(
INSERT INTO scores (nickname, score, level, achieved_us, verified)
    SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM bans WHERE nickname = ?1)
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level, achieved_us = excluded.achieved_us,
        verified = excluded.verified
)sql";
const char* const DROP_FOLDED = "DELETE FROM score_journal WHERE achieved_us <= ?1";

}  // namespace

ScoreJournal::ScoreJournal(std::string path, Metrics& metrics, std::function<bool()> file_is_ours)
    : path_(std::move(path)), metrics_(metrics), file_is_ours_(std::move(file_is_ours)) {}

void ScoreJournal::note_committed(const std::vector<ScoreRow>& rows) {
    rows_ += rows.size();
    for (const ScoreRow& row : rows) newest_[row.nickname] = row.achieved_us;
}

void ScoreJournal::drop_nickname(sqlite3* db, const std::string& nickname) {
    auto remove = prepare(db, "DELETE FROM score_journal WHERE nickname = ?1");
    bind_text(remove.get(), 1, nickname);
    run(db, remove.get());
    rows_ -= std::min(rows_, static_cast<std::size_t>(sqlite3_changes(db)));
    newest_.erase(nickname);
}

ScoreJournal::Clock::time_point ScoreJournal::fold_may_start(Clock::time_point last_submission) const {
    return std::max(last_submission + FOLD_AFTER_IDLE, not_before_);
}

bool ScoreJournal::past_bound(Clock::time_point now) const { return rows_ >= JOURNAL_BOUND && now >= not_before_; }

void ScoreJournal::fold_chunk(sqlite3* db, StatementCache& statements) { fold(db, statements, FOLD_CHUNK); }

void ScoreJournal::fold_in_pause(sqlite3* db, StatementCache& statements) {
    fold(db, statements, IDLE_FOLD_ROWS, FOLD_SLICE);
}

void ScoreJournal::fold_whole(sqlite3* db, StatementCache& statements) {
    while (fold(db, statements, STOP_CHUNK) == STOP_CHUNK) {
    }
}

// Called by the writer between batches: folds the journal's oldest rows, at most `rows`, and
// when a `slice` is given, stops taking more once it is spent. A failure leaves the journal as it
// was, and the fold is tried again after a pause. Returns how many rows left the journal.
std::size_t ScoreJournal::fold(sqlite3* db, StatementCache& statements, std::size_t rows,
                               std::optional<Clock::duration> slice) {
    if (!file_is_ours_()) return 0;
    auto started = Clock::now();
    Chunk chunk;
    try {
        Transaction transaction(db);
        take_oldest(db, statements, rows, started, slice, chunk);
        write_chunk(db, statements, chunk);
        transaction.commit();
    } catch (const std::exception& e) {
        // Submissions may still commit (a full disk can leave room in the log), so the store's
        // health is theirs to tell; this says once what keeps the scores in the journal.
        metrics_.count_store_error();
        if (!failing_)
            log_line("database " + path_ + ": cannot fold the journal into scores yet (" + e.what() +
                     "); the scores stay in the journal, which keeps them");
        failing_ = true;
        not_before_ = Clock::now() + FOLD_RETRY;
        return 0;
    }
    failing_ = false;
    // Their newest rows are in `scores` now.
    for (const ScoreRow& row : chunk.into_scores) {
        if (auto newest = newest_.find(row.nickname); newest != newest_.end() && newest->second <= row.achieved_us)
            newest_.erase(newest);
    }
    rows_ = chunk.emptied ? 0 : rows_ - std::min(rows_, chunk.taken);
    return chunk.taken;
}

// The chunk's rows read, oldest first, and those that go into `scores` kept, in the order of
// their nicknames.
void ScoreJournal::take_oldest(sqlite3* db, StatementCache& statements, std::size_t rows, Clock::time_point started,
                               std::optional<Clock::duration> slice, Chunk& chunk) {
    sqlite3_stmt* oldest = statements.use(OLDEST_JOURNAL_ROWS);
    ResetAtExit oldest_done{oldest};
    sqlite3_bind_int64(oldest, 1, static_cast<sqlite3_int64>(rows));
    int step = SQLITE_ROW;
    while ((!slice || (chunk.into_scores.size() < FOLD_CHUNK && Clock::now() - started < *slice)) &&
           (step = sqlite3_step(oldest)) == SQLITE_ROW) {
        ++chunk.taken;
        chunk.cut = sqlite3_column_int64(oldest, 0);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(oldest, 1));
        std::string_view nickname(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(oldest, 1)));
        if (auto newest = newest_.find(nickname); newest != newest_.end() && newest->second > chunk.cut) continue;
        chunk.into_scores.push_back({std::string(nickname), sqlite3_column_int64(oldest, 2),
                                     sqlite3_column_int64(oldest, 3), chunk.cut, sqlite3_column_int64(oldest, 4) != 0});
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    chunk.emptied = step == SQLITE_DONE && chunk.taken < rows;
    StatementCache::done(oldest);
    std::stable_sort(chunk.into_scores.begin(), chunk.into_scores.end(),
                     [](const ScoreRow& a, const ScoreRow& b) { return a.nickname < b.nickname; });
}

// The chunk's rows into `scores`, and every row it took out of the journal.
void ScoreJournal::write_chunk(sqlite3* db, StatementCache& statements, const Chunk& chunk) {
    sqlite3_stmt* fold = statements.use(FOLD_ROW);
    ResetAtExit fold_done{fold};
    for (const ScoreRow& row : chunk.into_scores) {
        sqlite3_reset(fold);
        sqlite3_bind_text(fold, 1, row.nickname.data(), static_cast<int>(row.nickname.size()), SQLITE_STATIC);
        sqlite3_bind_int64(fold, 2, row.score);
        sqlite3_bind_int64(fold, 3, row.level);
        sqlite3_bind_int64(fold, 4, row.achieved_us);
        sqlite3_bind_int(fold, 5, row.verified ? 1 : 0);
        run(db, fold);
    }
    StatementCache::done(fold);
    if (chunk.taken > 0) {
        sqlite3_stmt* drop = statements.use(DROP_FOLDED);
        ResetAtExit drop_done{drop};
        sqlite3_bind_int64(drop, 1, chunk.cut);
        run(db, drop);
    }
}
