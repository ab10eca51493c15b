/*
 * Chooses the back-end by the string's prefix alone; whatever is not a PostgreSQL URI goes to
 * SQLite.
 */
#include "server/store/score_store.h"

#include "server/store/postgres/postgres_store.h"
#include "server/store/sqlite/sqlite_store.h"

bool is_postgres_uri(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::unique_ptr<ScoreStore> open_score_store(const std::string& db, Ranking& ranking, Metrics& metrics) {
    // No replay mode is passed, so this store runs with `accept`.
    if (is_postgres_uri(db)) return std::make_unique<PostgresStore>(db, ranking, metrics);
    return std::make_unique<SqliteStore>(db, ranking, metrics);
}
