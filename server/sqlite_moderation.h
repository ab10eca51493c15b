#pragma once
// The SQLite side of moderation: its tables, and what the service's writer reads of them.

#include "server/moderation.h"

#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace sqlite_moderation {

// Called at start-up by the store and by the admin commands.
void create_tables(sqlite3* db);
// Called by the store at start-up: every banned nickname.
std::vector<std::string> banned_nicknames(sqlite3* db);
// Called by the store at start-up: the newest audit row's id, 0 without one.
std::int64_t last_change_id(sqlite3* db);
// Called by the writer about four times a second: the audit rows after `id`, oldest first.
std::vector<ModerationChange> changes_after(sqlite3* db, std::int64_t id);
// Called by the writer after a change: the nickname's row as stored now.
std::optional<ScoreRow> row_of(sqlite3* db, const std::string& nickname);

}  // namespace sqlite_moderation
