/*
 * Lets an operator list scores and bans, and remove, ban or unban a nickname, straight in the
 * PostgreSQL tables over one connection. The reads are single statements outside any explicit
 * transaction. The three changes go through one template, which takes the clock row's lock, runs
 * the caller's work and adds an audit row only if that work reports an effect. The audit row is
 * what a running service's follower reads to bring its in-memory bans and ranking in line.
 */
#include "server/store/postgres/postgres_moderation.h"

#include "common/nickname_skeleton.h"
#include "server/store/postgres/pg_layout.h"
#include "server/store/postgres/pg_uri.h"
#include "server/store/postgres/pg_util.h"

#include <cstring>
#include <stdexcept>

using namespace pg_util;

namespace {

// Now in microseconds since the epoch, as the audit and the bans keep it.
#define NOW_US "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint"

// Every write of a score and every moderation change holds the clock row until it commits, so
// a ban and a submission for the same nickname never overlap.
const char* const LOCK_CLOCK = "BEGIN; SELECT 1 FROM score_clock FOR UPDATE";

class PostgresModeration : public ModerationStore {
public:
    // No deadline is given, so the connection stays in libpq's blocking mode, as the calls of
    // `run` without a deadline expect.
    explicit PostgresModeration(const std::string& uri) : connection_(connect_to(uri)) {
        pg_layout::make_layout(connection_.get());
    }

    std::vector<ScoreRow> top(std::size_t limit) override {
        // Equal scores rank by the earlier time. Unverified rows are listed too, also where the
        // services show only verified ones.
        Result rows = run(connection_.get(),
                          "SELECT nickname, score, level, achieved_us, verified FROM scores "
                          "ORDER BY score DESC, achieved_us ASC LIMIT $1::bigint",
                          PGRES_TUPLES_OK, {std::to_string(limit)});
        std::vector<ScoreRow> result;
        for (int r = 0; r < PQntuples(rows.get()); ++r) {
            result.push_back({PQgetvalue(rows.get(), r, 0), number_at(rows.get(), r, 1), number_at(rows.get(), r, 2),
                              number_at(rows.get(), r, 3), std::strcmp(PQgetvalue(rows.get(), r, 4), "t") == 0});
        }
        return result;
    }

    bool remove(const std::string& nickname, const std::string& actor) override {
        // No ban is written, so the nickname may submit again afterwards.
        return change("remove", nickname, actor, [&] { return delete_rows(nickname); });
    }

    bool ban(const std::string& nickname, const std::string& actor) override {
        return change("ban", nickname, actor, [&] {
            // A nickname already banned inserts no row, so the work answers false: the first ban's
            // time and author stay, and nothing is audited. The skeleton stored here is what the
            // writers' upsert compares to refuse look-alikes.
            if (!changed(run(connection_.get(),
                             "INSERT INTO bans (nickname, since_us, by_user, skeleton) VALUES ($1, " NOW_US ", $2, $3) "
                             "ON CONFLICT (nickname) DO NOTHING",
                             PGRES_COMMAND_OK, {nickname, actor, nickname_skeleton(nickname)}))) {
                return false;
            }
            // The result is ignored because a ban counts even when the nickname had no score. Rows
            // of look-alikes stay.
            delete_rows(nickname);
            return true;
        });
    }

    bool unban(const std::string& nickname, const std::string& actor) override {
        return change("unban", nickname, actor, [&] {
            // Only the ban goes; the score and replay deleted with it do not come back.
            return changed(
                run(connection_.get(), "DELETE FROM bans WHERE nickname = $1", PGRES_COMMAND_OK, {nickname}));
        });
    }

    std::vector<std::string> nicknames() override {
        Result rows = run(connection_.get(), "SELECT nickname FROM scores", PGRES_TUPLES_OK);
        std::vector<std::string> result;
        result.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
        for (int r = 0; r < PQntuples(rows.get()); ++r) result.emplace_back(PQgetvalue(rows.get(), r, 0));
        return result;
    }

    std::vector<BanRow> bans() override {
        Result rows = run(connection_.get(), "SELECT nickname, since_us, by_user FROM bans ORDER BY nickname",
                          PGRES_TUPLES_OK);
        std::vector<BanRow> result;
        for (int r = 0; r < PQntuples(rows.get()); ++r) {
            result.push_back({PQgetvalue(rows.get(), r, 0), number_at(rows.get(), r, 1), PQgetvalue(rows.get(), r, 2)});
        }
        return result;
    }

private:
    // libpq gives the number of affected rows as text, so "0" means that the statement matched
    // nothing.
    static bool changed(const Result& result) { return std::strcmp(PQcmdTuples(result.get()), "0") != 0; }

    // The nickname's row and its replay; true when either was there.
    bool delete_rows(const std::string& nickname) {
        // Both deletes run before the results are combined; joined directly by ||, a deleted score
        // would skip the replay.
        bool row = changed(
            run(connection_.get(), "DELETE FROM scores WHERE nickname = $1", PGRES_COMMAND_OK, {nickname}));
        bool replay = changed(
            run(connection_.get(), "DELETE FROM replays WHERE nickname = $1", PGRES_COMMAND_OK, {nickname}));
        return row || replay;
    }

    // One transaction: the change, and its audit row when it changed something.
    template <typename Work>
    bool change(const char* action, const std::string& nickname, const std::string& actor, Work work) {
        // The string's last statement is a SELECT, hence the expected tuples status.
        Transaction transaction(connection_.get(), LOCK_CLOCK, PGRES_TUPLES_OK);
        // Leaving here, or by an exception below, rolls back and frees the clock row.
        if (!work()) return false;
        // Written while the clock row is held, so audit ids follow commit order, which the
        // follower relies on when it reads only ids above its last.
        run(connection_.get(),
            "INSERT INTO moderation_audit (action, nickname, at_us, by_user) VALUES ($1, $2, " NOW_US ", $3)",
            PGRES_COMMAND_OK, {action, nickname, actor});
        transaction.commit();
        return true;
    }

    Connection connection_;
};

}  // namespace

std::unique_ptr<ModerationStore> open_postgres_moderation(const std::string& uri) {
    try {
        return std::make_unique<PostgresModeration>(uri);
    } catch (const std::exception& e) {
        throw std::runtime_error(pg_uri::cannot_use(uri, e.what()));
    }
}
