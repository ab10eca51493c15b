#pragma once
// The journal of accepted scores and its fold into `scores`. A commit only appends the accepted
// scores to `score_journal`, which costs it one page at the table's end; the rows go into
// `scores`, whose pages and indexes lie all over the file, later, in chunks the writer folds in
// when submissions pause (or after every commit, once the journal is long). Only the writer's
// thread uses it.

#include "server/ranking/ranking.h"
#include "server/store/sqlite/sqlite_util.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Metrics;

class ScoreJournal {
public:
    using Clock = std::chrono::steady_clock;

    // Called as the store is made: `path` names the file in the log lines, `file_is_ours` says
    // before each chunk whether the file at the path is still the one the journal was written
    // to, and fold failures are counted in `metrics`.
    ScoreJournal(std::string path, Metrics& metrics, std::function<bool()> file_is_ours);

    // Called by the store's start-up for each nickname's newest journal row it loads.
    void note_loaded(const std::string& nickname, std::int64_t achieved_us) { newest_[nickname] = achieved_us; }
    // Called by the store's start-up once it has counted the journal's rows.
    void count_loaded(std::size_t rows) { rows_ = rows; }
    // Called by the writer once a commit that appended `rows` to the journal is made.
    void note_committed(const std::vector<ScoreRow>& rows);
    // Called by the writer as it applies a ban, inside the change's transaction: the
    // nickname's journal rows go, so that an unban cannot bring them back.
    void drop_nickname(sqlite3* db, const std::string& nickname);

    bool empty() const { return rows_ == 0; }
    // When the writer may next fold, and copy the log in a pause: a while after the last
    // submission, and not before the pause that follows a failed fold.
    Clock::time_point fold_may_start(Clock::time_point last_submission) const;
    // Whether the journal is long enough to be folded after every commit, however busy, at `now`.
    bool past_bound(Clock::time_point now) const;

    // Called by the writer after a commit while the journal is past its bound: one chunk.
    void fold_chunk(sqlite3* db, sqlite_util::StatementCache& statements);
    // Called by the writer in a pause: what a short slice of time folds.
    void fold_in_pause(sqlite3* db, sqlite_util::StatementCache& statements);
    // At a clean stop, so that the file holds its whole board in `scores` for whoever reads it next.
    void fold_whole(sqlite3* db, sqlite_util::StatementCache& statements);

private:
    // What one chunk of a fold takes out of the journal: how many rows, up to which key, and
    // whether that was the journal's end. The rows that go into `scores` are in the order of
    // their nicknames, so that the fold walks the table's index of nicknames in order rather
    // than back and forth; a nickname's own rows keep their order.
    struct Chunk {
        std::size_t taken = 0;
        std::int64_t cut = 0;
        bool emptied = false;
        std::vector<ScoreRow> into_scores;
    };

    std::size_t fold(sqlite3* db, sqlite_util::StatementCache& statements, std::size_t rows,
                     std::optional<Clock::duration> slice = std::nullopt);
    void take_oldest(sqlite3* db, sqlite_util::StatementCache& statements, std::size_t rows, Clock::time_point started,
                     std::optional<Clock::duration> slice, Chunk& chunk);
    void write_chunk(sqlite3* db, sqlite_util::StatementCache& statements, const Chunk& chunk);

    std::string path_;
    Metrics& metrics_;
    std::function<bool()> file_is_ours_;
    // Rows in score_journal.
    std::size_t rows_ = 0;
    // Each nickname's newest row in score_journal, by its key, so that a fold writes to `scores`
    // only the rows that no newer one of theirs replaces: a player's repeated submissions cost the
    // fold one row of `scores`, not one each. A nickname missing here has all its rows folded in
    // turn, as they come, which is never wrong, only slower.
    struct NicknameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view nickname) const { return std::hash<std::string_view>{}(nickname); }
    };
    std::unordered_map<std::string, std::int64_t, NicknameHash, std::equal_to<>> newest_;
    // When the writer may next try to fold some in after a failure.
    Clock::time_point not_before_{};
    bool failing_ = false;
};
