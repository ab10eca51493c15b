#include "server/store/postgres/pg_layout.h"

#include "common/nickname_skeleton.h"
#include "server/store/postgres/pg_util.h"

#include <stdexcept>
#include <string>

using namespace pg_util;

namespace {

// The layouts this service has used, each step run once in order. Layout 1 is the SQLite
// store's own table, which an operator moving a board from a file can copy across as it is.
constexpr int LAYOUT_VERSION = 5;
// Any number that no other program on the same database is likely to lock.
constexpr long long LAYOUT_LOCK = 0x56616e7472697131LL;

const char* const LAYOUT_STEPS[LAYOUT_VERSION] = {
    R"sql(
CREATE TABLE IF NOT EXISTS scores (
    nickname    text   NOT NULL PRIMARY KEY,
    score       bigint NOT NULL,
    level       bigint NOT NULL,
    achieved_us bigint NOT NULL
);
CREATE INDEX IF NOT EXISTS scores_by_rank ON scores (score DESC, achieved_us ASC);
)sql",
    // One row, locked by every write until it commits, so that sequence numbers and times are
    // handed out in commit order; its trigger tells every follower of the new last number.
    R"sql(
ALTER TABLE scores ADD COLUMN seq bigint;
UPDATE scores SET seq = o.n
    FROM (SELECT nickname, row_number() OVER (ORDER BY achieved_us, nickname) AS n FROM scores) o
    WHERE scores.nickname = o.nickname;
ALTER TABLE scores ALTER COLUMN seq SET NOT NULL;
CREATE UNIQUE INDEX scores_by_seq ON scores (seq);
CREATE TABLE score_clock (
    only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
    last_seq bigint  NOT NULL,
    last_us  bigint  NOT NULL
);
INSERT INTO score_clock (last_seq, last_us)
    SELECT coalesce(max(seq), 0), coalesce(max(achieved_us), 0) FROM scores;
CREATE FUNCTION score_clock_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('vantriq_scores', NEW.last_seq::text);
    RETURN NULL;
END $$;
CREATE TRIGGER score_clock_moved AFTER UPDATE ON score_clock
    FOR EACH ROW EXECUTE FUNCTION score_clock_notify();
)sql",
    // The moderators' bans and their audit, which every follower reads past the last id it
    // applied: a removal leaves no sequence number behind for the catch-up to find.
    R"sql(
CREATE TABLE bans (
    nickname text   NOT NULL PRIMARY KEY,
    since_us bigint NOT NULL,
    by_user  text   NOT NULL
);
CREATE TABLE moderation_audit (
    id       bigserial PRIMARY KEY,
    action   text   NOT NULL,
    nickname text   NOT NULL,
    at_us    bigint NOT NULL,
    by_user  text   NOT NULL
);
CREATE FUNCTION moderation_audit_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('vantriq_moderation', NEW.id::text);
    RETURN NULL;
END $$;
CREATE TRIGGER moderation_audit_added AFTER INSERT ON moderation_audit
    FOR EACH ROW EXECUTE FUNCTION moderation_audit_notify();
)sql",
    // A ban covers every nickname that looks the same: each ban keeps its nickname's skeleton,
    // which the service computes (the database has no confusable mapping), so that a write
    // finds a look-alike's ban through the index. Rows without one are given theirs below.
    R"sql(
ALTER TABLE bans ADD COLUMN skeleton text;
CREATE INDEX bans_by_skeleton ON bans (skeleton);
)sql",
    // Verified games: each row says whether a verified replay matched it when it was written,
    // and each nickname keeps its best verified replay, written by whichever process verified it
    // and read by whichever process the submission reaches.
    R"sql(
ALTER TABLE scores ADD COLUMN verified boolean NOT NULL DEFAULT false;
CREATE TABLE replays (
    nickname text   NOT NULL PRIMARY KEY,
    score    bigint NOT NULL,
    level    bigint NOT NULL,
    replay   bytea  NOT NULL,
    kept_us  bigint NOT NULL
);
)sql",
};

// Bans from before the skeletons, or written by hand without one, are given theirs, inside the
// layout's transaction, so that no write sees a ban it cannot match.
void give_bans_their_skeletons(PGconn* connection) {
    Result missing = run(connection, "SELECT nickname FROM bans WHERE skeleton IS NULL", PGRES_TUPLES_OK);
    for (int r = 0; r < PQntuples(missing.get()); ++r) {
        std::string nickname = PQgetvalue(missing.get(), r, 0);
        run(connection, "UPDATE bans SET skeleton = $2 WHERE nickname = $1", PGRES_COMMAND_OK,
            {nickname, nickname_skeleton(nickname)});
    }
}

}  // namespace

namespace pg_layout {

// Several processes may start at once on an empty database: the first to take the lock makes
// the tables, the others wait for it and then find them made.
void make_layout(PGconn* connection) {
    Transaction transaction(connection);
    run(connection, "SELECT pg_advisory_xact_lock($1::bigint)", PGRES_TUPLES_OK, {std::to_string(LAYOUT_LOCK)});
    run_script(connection, "CREATE TABLE IF NOT EXISTS score_layout (version integer NOT NULL)");
    Result found = run(connection, "SELECT coalesce(max(version), 0) FROM score_layout", PGRES_TUPLES_OK);
    auto version = static_cast<int>(number_at(found.get(), 0, 0));
    if (version > LAYOUT_VERSION) {
        throw std::runtime_error("its tables have layout " + std::to_string(version) +
                                 ", newer than this service knows (" + std::to_string(LAYOUT_VERSION) + ")");
    }
    for (int step = version; step < LAYOUT_VERSION; ++step) run_script(connection, LAYOUT_STEPS[step]);
    // Without its one row the clock would let every write store nothing, and say so as if each
    // score were declined.
    run_script(connection,
               "INSERT INTO score_clock (last_seq, last_us) "
               "SELECT coalesce(max(seq), 0), coalesce(max(achieved_us), 0) FROM scores "
               "ON CONFLICT (only_row) DO NOTHING");
    give_bans_their_skeletons(connection);
    if (version < LAYOUT_VERSION) {
        run(connection, "DELETE FROM score_layout", PGRES_COMMAND_OK);
        run(connection, "INSERT INTO score_layout (version) VALUES ($1::integer)", PGRES_COMMAND_OK,
            {std::to_string(LAYOUT_VERSION)});
    }
    transaction.commit();
}

}  // namespace pg_layout
