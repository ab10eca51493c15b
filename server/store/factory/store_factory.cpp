/*
 * Each public call hands its database string to backend_for, which picks one of two constant
 * tables of function pointers, and calls through that table's entry; no choice is kept between
 * calls.
 */
#include "server/store/factory/store_factory.h"

#include "server/store/moderation.h"
#include "server/store/postgres/postgres_moderation.h"
#include "server/store/postgres/postgres_store.h"
#include "server/store/sqlite/sqlite_moderation.h"
#include "server/store/sqlite/sqlite_restore.h"
#include "server/store/sqlite/sqlite_store.h"

namespace {

// What each back-end opens, so that the choice between them is made in one place.
struct Backend {
    std::unique_ptr<ScoreStore> (*open_scores)(const std::string& db, Ranking& ranking, Metrics& metrics,
                                               ReplayMode replays);
    std::unique_ptr<ModerationStore> (*open_moderation)(const std::string& db);
    // Null for a back-end restored with its own tools.
    std::size_t (*restore)(const std::string& db, const std::string& backup);
};

// Gives every store's constructor the one function type that a Backend pointer can hold; Store
// must derive from ScoreStore and take these four arguments.
template <typename Store>
std::unique_ptr<ScoreStore> open_as(const std::string& db, Ranking& ranking, Metrics& metrics, ReplayMode replays) {
    return std::make_unique<Store>(db, ranking, metrics, replays);
}

// Values match Backend's fields by position, so a field added or moved there must change in both
// tables.
const Backend SQLITE{open_as<SqliteStore>, open_sqlite_moderation, restore_sqlite_board};
const Backend POSTGRES{open_as<PostgresStore>, open_postgres_moderation, nullptr};

const Backend& backend_for(const std::string& db) { return is_postgres_uri(db) ? POSTGRES : SQLITE; }

}  // namespace

bool is_postgres_uri(std::string_view db) { return db.starts_with("postgresql://") || db.starts_with("postgres://"); }

std::unique_ptr<ScoreStore> open_score_store(const std::string& db, Ranking& ranking, Metrics& metrics,
                                             ReplayMode replays) {
    return backend_for(db).open_scores(db, ranking, metrics, replays);
}

std::unique_ptr<ModerationStore> open_moderation_store(const std::string& db) {
    return backend_for(db).open_moderation(db);
}

std::optional<std::size_t> restore_board(const std::string& db, const std::string& backup) {
    auto restore = backend_for(db).restore;
    // An empty result, unlike a count of 0, tells the caller that no restore ran.
    if (!restore) return std::nullopt;
    return restore(db, backup);
}
