#pragma once
// The one factory of the stores: which back-end a database names, and the board, moderation
// and restore of that back-end, so that the choice between them is made in one place and no
// caller includes a back-end's header.

#include "server/store/score_store.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Called by the factories below, and by the replay probe, the one test of which back-end `db`
// names: true for a PostgreSQL connection URI ("postgresql://..." or "postgres://..."), false
// for a path to an SQLite file.
bool is_postgres_uri(std::string_view db);

// Called once by main at start-up, and by the benchmark seeder: opens the store that `db` names,
// makes or upgrades its tables, loads every row into `ranking` and keeps it current; throws
// std::runtime_error with the reason when the database cannot be used. Store errors are counted
// in `metrics`; `replays` decides which rows are marked and which are shown.
std::unique_ptr<ScoreStore> open_score_store(const std::string& db, Ranking& ranking, Metrics& metrics,
                                             ReplayMode replays = ReplayMode::accept);

// Called once by the admin command: the moderation of the database `db` names, beside any
// running service; throws std::runtime_error with the reason when the database cannot be used.
std::unique_ptr<ModerationStore> open_moderation_store(const std::string& db);

// Called by `admin restore`, with the service stopped: puts the backup file `backup` in place of
// the board `db` names, whole or not at all, and returns the rows of the board restored; throws
// std::runtime_error with the reason, leaving the database as it was. Nothing, and nothing
// touched, when the back-end has no restore of its own (PostgreSQL is restored with its own
// tools).
std::optional<std::size_t> restore_board(const std::string& db, const std::string& backup);
