/*
 * Lets an operator list, remove, ban and unban nicknames in the SQLite score database, and gives
 * code holding its own connection the layout, the bans and the trail of changes. Opening sets the
 * journal mode and brings the layout up to date before any query runs. Each change commits
 * together with an audit row, whose growing id lets changes_after resume where a reader left off.
 * Scores are read from two tables, where a nickname's newest journal row stands in front of its
 * row in `scores`.
 */
#include "server/store/sqlite/sqlite_moderation.h"

#include "server/store/clock.h"
#include "server/store/sqlite/sqlite_util.h"

#include <unistd.h>

using namespace sqlite_util;

namespace {

// Layout 1. IF NOT EXISTS lets it run over a file that already has `scores`. In the view, SQLite
// takes the columns beside MAX(achieved_us) from the row holding that maximum, so the newest
// journal row wins, not the highest: 900 at time 10 and 700 at time 20 show as 700. AUTOINCREMENT
// keeps an audit id from being given out twice, even after deletions, which readers that resume
// after an id depend on.
const char* const LAYOUT = R"sql(
CREATE TABLE IF NOT EXISTS scores (
    nickname    TEXT    NOT NULL PRIMARY KEY,
    score       INTEGER NOT NULL,
    level       INTEGER NOT NULL,
    achieved_us INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS scores_by_rank ON scores (score DESC, achieved_us ASC);
CREATE TABLE IF NOT EXISTS score_journal (
    achieved_us INTEGER PRIMARY KEY,
    nickname    TEXT    NOT NULL,
    score       INTEGER NOT NULL,
    level       INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bans (
    nickname TEXT    NOT NULL PRIMARY KEY,
    since_us INTEGER NOT NULL,
    by_user  TEXT    NOT NULL
);
CREATE TABLE IF NOT EXISTS moderation_audit (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    action   TEXT    NOT NULL,
    nickname TEXT    NOT NULL,
    at_us    INTEGER NOT NULL,
    by_user  TEXT    NOT NULL
);
-- The board as the service shows it, for an operator's queries: each nickname's newest
-- journal row, else its row in scores. A banned nickname's journal rows are never shown.
CREATE VIEW IF NOT EXISTS best_scores AS
    SELECT nickname, score, level, MAX(achieved_us) AS achieved_us FROM score_journal
        WHERE nickname NOT IN (SELECT nickname FROM bans) GROUP BY nickname
    UNION ALL
    SELECT nickname, score, level, achieved_us FROM scores
        WHERE nickname NOT IN (SELECT nickname FROM score_journal);
)sql";

// Layout 2: each row says whether a verified replay matched it, and each nickname keeps its best
// verified replay. The operator's view shows the mark.
const char* const LAYOUT_2 = R"sql(
ALTER TABLE scores ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;
ALTER TABLE score_journal ADD COLUMN verified INTEGER NOT NULL DEFAULT 0;
CREATE TABLE replays (
    nickname TEXT    NOT NULL PRIMARY KEY,
    score    INTEGER NOT NULL,
    level    INTEGER NOT NULL,
    replay   BLOB    NOT NULL,
    kept_us  INTEGER NOT NULL
);
DROP VIEW best_scores;
CREATE VIEW best_scores AS
    SELECT nickname, score, level, MAX(achieved_us) AS achieved_us, verified FROM score_journal
        WHERE nickname NOT IN (SELECT nickname FROM bans) GROUP BY nickname
    UNION ALL
    SELECT nickname, score, level, achieved_us, verified FROM scores
        WHERE nickname NOT IN (SELECT nickname FROM score_journal);
)sql";

// Each layout's step, run once in order from the file's own.
const char* const LAYOUT_STEPS[sqlite_moderation::LAYOUT_VERSION] = {LAYOUT, LAYOUT_2};

// The top of the board without reading all of `scores`: its rank index gives the best rows of
// nicknames without a journal row, and the journal, which is kept small, is read whole.
const char* const TOP = R"sql(
SELECT nickname, score, level, achieved_us, verified FROM (
    SELECT * FROM (SELECT nickname, score, level, achieved_us, verified FROM scores
                   WHERE nickname NOT IN (SELECT nickname FROM score_journal)
                   ORDER BY score DESC, achieved_us ASC LIMIT ?1)
    UNION ALL
    SELECT nickname, score, level, MAX(achieved_us), verified FROM score_journal
        WHERE nickname NOT IN (SELECT nickname FROM bans) GROUP BY nickname)
ORDER BY score DESC, achieved_us ASC LIMIT ?1
)sql";

// SQLite keeps user_version in the database header and starts it at 0, so a new file reads as
// layout 0 and goes through every step.
std::int64_t layout_version(sqlite3* db) {
    auto version = prepare(db, "PRAGMA user_version");
    if (sqlite3_step(version.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    return sqlite3_column_int64(version.get(), 0);
}

// Reads by position: the statement must stand on a row and select nickname, score, level,
// achieved_us and verified in that order.
ScoreRow read_row(sqlite3_stmt* statement) {
    ScoreRow row;
    row.nickname = column_text(statement, 0);
    row.score = sqlite3_column_int64(statement, 1);
    row.level = sqlite3_column_int64(statement, 2);
    row.achieved_us = sqlite3_column_int64(statement, 3);
    row.verified = sqlite3_column_int64(statement, 4) != 0;
    return row;
}

class SqliteModeration : public ModerationStore {
public:
    explicit SqliteModeration(const std::string& path) : db_(sqlite_util::open(path)) {
        // SQLite cannot switch to WAL inside a transaction, so this comes before make_layout,
        // which may open one.
        execute(db_.get(), "PRAGMA journal_mode = WAL");
        // In WAL mode, FULL syncs the log at each commit, so a ban reported as done survives a
        // power cut.
        execute(db_.get(), "PRAGMA synchronous = FULL");
        sqlite_moderation::make_layout(db_.get());
    }

    std::vector<ScoreRow> top(std::size_t limit) override {
        auto select = prepare(db_.get(), TOP);
        // One bind sets both limits in TOP. The inner one loses nothing: with a limit of 10, the
        // eleventh row taken from `scores` already has ten ahead of it, whatever the journal adds.
        sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(limit));
        std::vector<ScoreRow> rows;
        int step;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW) rows.push_back(read_row(select.get()));
        // The loop ends on an error as well as at the end of the rows; only SQLITE_DONE means the
        // list is whole, so a partial one is thrown away.
        if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
        return rows;
    }

    // No name comes twice: the view groups the journal by nickname, and its half from `scores`
    // skips nicknames that have a journal row.
    std::vector<std::string> nicknames() override {
        auto select = prepare(db_.get(), "SELECT nickname FROM best_scores");
        std::vector<std::string> names;
        int step;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW) names.push_back(column_text(select.get(), 0));
        if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
        return names;
    }

    // True when any of the three tables held a row, so a nickname with only a replay counts too.
    // Nothing is added to `bans`, so the nickname itself stays allowed.
    bool remove(const std::string& nickname, const std::string& actor) override {
        return change("remove", nickname, actor, [&] { return delete_rows(nickname) > 0; });
    }

    bool ban(const std::string& nickname, const std::string& actor) override {
        return change("ban", nickname, actor, [&] {
            auto insert = prepare(db_.get(),
                                  "INSERT OR IGNORE INTO bans (nickname, since_us, by_user) VALUES (?1, ?2, ?3)");
            bind_text(insert.get(), 1, nickname);
            sqlite3_bind_int64(insert.get(), 2, now_micros());
            bind_text(insert.get(), 3, actor);
            run(db_.get(), insert.get());
            // A nickname banned already is skipped by OR IGNORE and counts 0 changes; the first
            // ban's time and actor stay, and no second audit row is written. The count must be
            // read before delete_rows, whose own deletes replace it.
            if (sqlite3_changes(db_.get()) == 0) return false;
            // How many rows went does not matter here: banning a nickname that has no score yet is
            // still a change.
            delete_rows(nickname);
            return true;
        });
    }

    // Only the ban is lifted; the scores and the replay deleted by `ban` do not come back.
    bool unban(const std::string& nickname, const std::string& actor) override {
        return change("unban", nickname, actor, [&] {
            auto remove = prepare(db_.get(), "DELETE FROM bans WHERE nickname = ?1");
            bind_text(remove.get(), 1, nickname);
            run(db_.get(), remove.get());
            return sqlite3_changes(db_.get()) > 0;
        });
    }

    std::vector<BanRow> bans() override {
        auto select = prepare(db_.get(), "SELECT nickname, since_us, by_user FROM bans ORDER BY nickname");
        std::vector<BanRow> rows;
        int step;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
            rows.push_back(
                {column_text(select.get(), 0), sqlite3_column_int64(select.get(), 1), column_text(select.get(), 2)});
        }
        if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
        return rows;
    }

private:
    // The nickname's row in `scores`, any the service has journaled since it last folded them
    // in, and its replay: a removal leaves nothing that a restart or a fold could bring back.
    int delete_rows(const std::string& nickname) {
        int deleted = 0;
        for (const char* sql :
             {"DELETE FROM scores WHERE nickname = ?1", "DELETE FROM score_journal WHERE nickname = ?1",
              "DELETE FROM replays WHERE nickname = ?1"}) {
            auto remove = prepare(db_.get(), sql);
            bind_text(remove.get(), 1, nickname);
            run(db_.get(), remove.get());
            // sqlite3_changes tells of the latest statement only, so it is added up after each
            // one: one row in `scores`, three in the journal and one replay give 5.
            deleted += sqlite3_changes(db_.get());
        }
        return deleted;
    }

    // One transaction: the change, and its audit row when it changed something.
    template <typename Work>
    bool change(const char* action, const std::string& nickname, const std::string& actor, Work work) {
        // Opened before `work` runs, so that its writes and the audit row become visible together:
        // whoever reads the audit row finds the change already made.
        Transaction transaction(db_.get());
        // Leaves before both the audit row and the commit, so followers of the audit never hear of
        // a request that changed nothing.
        if (!work()) return false;
        auto audit = prepare(db_.get(),
                             "INSERT INTO moderation_audit (action, nickname, at_us, by_user) "
                             "VALUES (?1, ?2, ?3, ?4)");
        // SQLITE_STATIC has SQLite use the pointer without copying the text, so `action` must
        // outlive the statement; the callers pass string literals, which do.
        sqlite3_bind_text(audit.get(), 1, action, -1, SQLITE_STATIC);
        bind_text(audit.get(), 2, nickname);
        sqlite3_bind_int64(audit.get(), 3, now_micros());
        bind_text(audit.get(), 4, actor);
        run(db_.get(), audit.get());
        audit.reset();
        transaction.commit();
        return true;
    }

    Database db_;
};

}  // namespace

std::unique_ptr<ModerationStore> open_sqlite_moderation(const std::string& path) {
    // A mistyped path must not leave an empty database behind.
    if (access(path.c_str(), F_OK) != 0) throw std::runtime_error("no database at " + path);
    // Whatever fails during opening, be it SQLite itself or a layout newer than this build, is
    // rethrown with the path in front, so that the operator sees which file is meant.
    try {
        return std::make_unique<SqliteModeration>(path);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + path + ": " + e.what());
    }
}

namespace sqlite_moderation {

void make_layout(sqlite3* db) {
    // Read first, so that a file of the current layout is opened without a write (a backup
    // copy on a read-only disk can still be listed).
    std::int64_t version = layout_version(db);
    if (version == LAYOUT_VERSION) return;
    // The steps only lead upwards. Without this check a newer file would pass them all by and be
    // used with queries written for older tables.
    if (version > LAYOUT_VERSION) {
        throw std::runtime_error("the file has layout " + std::to_string(version) + ", newer than this build's " +
                                 std::to_string(LAYOUT_VERSION));
    }
    Transaction transaction(db);
    // Another process may have upgraded it while this one waited for the lock. Layout 0 has
    // `scores` alone, which the first step's tables leave as they are.
    version = layout_version(db);
    if (version < LAYOUT_VERSION) {
        // A step's index is the layout it starts from: a file at 0 runs LAYOUT and then LAYOUT_2,
        // a file at 1 only LAYOUT_2. That one must not run twice, as adding a column that exists
        // is an error.
        for (std::int64_t step = version; step < LAYOUT_VERSION; ++step) execute(db, LAYOUT_STEPS[step]);
        execute(db, ("PRAGMA user_version = " + std::to_string(LAYOUT_VERSION)).c_str());
    }
    transaction.commit();
}

std::vector<std::string> banned_nicknames(sqlite3* db) {
    auto select = prepare(db, "SELECT nickname FROM bans");
    std::vector<std::string> names;
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) names.push_back(column_text(select.get(), 0));
    // Throws rather than return the names read so far, since a name missing from the list would
    // pass for one that is not banned.
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return names;
}

// MAX over an empty table gives one row holding NULL, which COALESCE turns into 0; passed to
// changes_after, 0 gives the trail from its first row.
std::int64_t last_change_id(sqlite3* db) {
    auto select = prepare(db, "SELECT COALESCE(MAX(id), 0) FROM moderation_audit");
    if (sqlite3_step(select.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    return sqlite3_column_int64(select.get(), 0);
}

// Takes the last id already handled and returns what follows it, oldest first, so that a ban and a
// later unban are applied in that order. With ids 1 to 5 in the table, 3 gives 4 and 5, and 5
// gives an empty list.
std::vector<ModerationChange> changes_after(sqlite3* db, std::int64_t id) {
    auto select = prepare(db,
                          "SELECT id, action, nickname, at_us, by_user FROM moderation_audit "
                          "WHERE id > ?1 ORDER BY id");
    sqlite3_bind_int64(select.get(), 1, id);
    std::vector<ModerationChange> changes;
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        changes.push_back({sqlite3_column_int64(select.get(), 0), column_text(select.get(), 1),
                           column_text(select.get(), 2), sqlite3_column_int64(select.get(), 3),
                           column_text(select.get(), 4)});
    }
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return changes;
}

// Asks the journal first and returns its newest row even when `scores` holds a higher score, the
// same precedence as the view. `bans` is not consulted here.
std::optional<ScoreRow> row_of(sqlite3* db, const std::string& nickname) {
    for (const char* sql :
         {"SELECT nickname, score, level, achieved_us, verified FROM score_journal WHERE nickname = ?1 "
          "ORDER BY achieved_us DESC LIMIT 1",
          "SELECT nickname, score, level, achieved_us, verified FROM scores WHERE nickname = ?1"}) {
        auto select = prepare(db, sql);
        bind_text(select.get(), 1, nickname);
        int step = sqlite3_step(select.get());
        if (step == SQLITE_ROW) return read_row(select.get());
        // SQLITE_DONE only means that this table has no row for the nickname, so the search goes
        // on to the next one; nothing is returned once both came up empty.
        if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
    return std::nullopt;
}

}  // namespace sqlite_moderation
