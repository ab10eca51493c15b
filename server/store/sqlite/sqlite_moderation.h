#pragma once
// The SQLite file's layout, shared by the store and the admin commands, and the SQLite side of
// moderation: what the service's writer reads of it.
//
// Layout 1: the best scores are `scores`; the scores the service accepted since it last folded
// them in wait in `score_journal`, one row per accepted submission keyed by its achieved_us, so
// that a commit appends a row instead of rewriting pages of the table and its two indexes. A
// nickname's newest journal row is its best; `scores` holds it for nicknames without one.
// Layout 0, the one before the journal, has no `score_journal` and is upgraded in place.
// Layout 2 marks each row verified or not, and keeps each nickname's best verified replay in
// `replays` (score, level, the replay's bytes, when it was kept).

#include "server/store/moderation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// Called by open_moderation_store: the SQLite file's moderation, beside any running service;
// throws std::runtime_error with the reason when the database cannot be used.
std::unique_ptr<ModerationStore> open_sqlite_moderation(const std::string& path);

namespace sqlite_moderation {

// The layout this build writes, kept in the file's user_version.
constexpr int LAYOUT_VERSION = 2;

// Called at start-up by the store and by the admin commands: makes the tables of a new file, or
// upgrades an older layout, in one transaction; throws when the file is of a newer layout.
void make_layout(sqlite3* db);
// Called by the store at start-up: every banned nickname.
std::vector<std::string> banned_nicknames(sqlite3* db);
// Called by the store at start-up: the newest audit row's id, 0 without one.
std::int64_t last_change_id(sqlite3* db);
// Called by the writer about four times a second when idle, and inside each batch's
// transaction: the audit rows after `id`, oldest first.
std::vector<ModerationChange> changes_after(sqlite3* db, std::int64_t id);
// Called by the writer after a change: the nickname's row as stored now, its newest journal
// row before its row in `scores`.
std::optional<ScoreRow> row_of(sqlite3* db, const std::string& nickname);

}  // namespace sqlite_moderation
