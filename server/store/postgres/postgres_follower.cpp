#include "server/store/postgres/postgres_store.h"

#include "server/store/postgres/pg_copy.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

using namespace pg_util;

namespace {

constexpr const char* CHANNEL = "vantriq_scores";
constexpr const char* MODERATION_CHANNEL = "vantriq_moderation";

struct FreeCopyData {
    void operator()(char* data) const { PQfreemem(data); }
};

}  // namespace

// Listening starts before the catch-up, so that a commit between the two is still announced.
// The bans and the last change are read once, before the rows: a change made after that read
// is then applied after the rows are loaded.
void PostgresStore::start_following(PGconn* connection) {
    run(connection, (std::string("LISTEN ") + CHANNEL).c_str(), PGRES_COMMAND_OK);
    run(connection, (std::string("LISTEN ") + MODERATION_CHANNEL).c_str(), PGRES_COMMAND_OK);
    if (!bans_loaded_) {
        Transaction snapshot(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        Result names = run(connection, "SELECT nickname FROM bans", PGRES_TUPLES_OK);
        Result last = run(connection, "SELECT coalesce(max(id), 0) FROM moderation_audit", PGRES_TUPLES_OK);
        snapshot.commit();
        std::vector<std::string> banned;
        for (int r = 0; r < PQntuples(names.get()); ++r) banned.emplace_back(PQgetvalue(names.get(), r, 0));
        bans_.add_all(std::move(banned));
        last_change_ = number_at(last.get(), 0, 0);
        bans_loaded_ = true;
    }
    catch_up(connection);
    follow_moderation(connection);
}

// The audit ids are handed out under the clock's lock, so in commit order: nothing committed
// later can carry an id below the last one applied.
void PostgresStore::follow_moderation(PGconn* connection) {
    Result changes = run(connection,
                         "SELECT id, action, nickname, by_user FROM moderation_audit "
                         "WHERE id > $1::bigint ORDER BY id",
                         PGRES_TUPLES_OK, {std::to_string(last_change_)});
    for (int r = 0; r < PQntuples(changes.get()); ++r) {
        ModerationChange change{number_at(changes.get(), r, 0), PQgetvalue(changes.get(), r, 1),
                                PQgetvalue(changes.get(), r, 2), 0, PQgetvalue(changes.get(), r, 3)};
        bans_.apply(change);
        // The row as it stands now, which a submission committed after the change may have made.
        enter_moderating();
        struct Leave {
            PostgresStore* store;
            ~Leave() { store->leave_moderating(); }
        } leave{this};
        Result row = run(connection,
                         "SELECT nickname, score, level, achieved_us, verified FROM scores WHERE nickname = $1",
                         PGRES_TUPLES_OK, {change.nickname});
        bool verified = PQntuples(row.get()) == 1 && std::strcmp(PQgetvalue(row.get(), 0, 4), "t") == 0;
        if (PQntuples(row.get()) == 1 && shown_on_board(verified)) {
            ranking_.put({PQgetvalue(row.get(), 0, 0), number_at(row.get(), 0, 1), number_at(row.get(), 0, 2),
                          number_at(row.get(), 0, 3), verified});
        } else {
            ranking_.remove(change.nickname);
        }
        last_change_ = change.id;
        log_applied(change);
    }
}

// Every row with a sequence number past the last one seen. The numbers are given in commit
// order, so whatever one snapshot shows, it shows every number below its highest: the rows
// need no order, and the highest is the next starting point.
void PostgresStore::catch_up(PGconn* connection) {
    Transaction snapshot(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    // One stream of rows in PostgreSQL's binary copy format, and no count beforehand: the
    // ranking sizes a board loaded whole once it has every row. The number is this process's
    // own, written into the statement as digits; the casts fix the form of each column whatever
    // an operator may have altered. Where replays are required, only verified rows are shown;
    // the others still move the last number seen on.
    const std::string copy =
        "COPY (SELECT nickname::text, score::bigint, level::bigint, achieved_us::bigint, seq::bigint, "
        "verified::boolean FROM scores WHERE seq > " +
        std::to_string(followed_seq_) + ") TO STDOUT (FORMAT binary)";
    Result started(PQexec(connection, copy.c_str()));
    if (!started || PQresultStatus(started.get()) != PGRES_COPY_OUT) throw libpq_error(connection, started.get());
    // The rows go to the ranking as they are read; the last number seen moves on only once all
    // of them are in, so that a catch-up cut short is read again from where it began.
    Ranking::Loader loader = ranking_.load();
    std::int64_t last_seq = followed_seq_;
    pg_copy::CopyRows rows;
    for (;;) {
        char* data = nullptr;
        int size = PQgetCopyData(connection, &data, 0);
        if (size == -1) break;
        if (size < 0) throw libpq_error(connection, nullptr, true);
        std::unique_ptr<char, FreeCopyData> message(data);
        rows.read(message.get(), static_cast<std::size_t>(size), [&](const pg_copy::CopiedRow& row) {
            if (shown_on_board(row.verified))
                loader.add(row.nickname, row.score, row.level, row.achieved_us, row.verified);
            last_seq = std::max(last_seq, row.seq);
        });
    }
    Result copied(PQgetResult(connection));
    if (!copied || PQresultStatus(copied.get()) != PGRES_COMMAND_OK || !rows.ended()) {
        throw libpq_error(connection, copied.get());
    }
    while (Result rest{PQgetResult(connection)}) {
    }
    snapshot.commit();
    loader.finish();
    followed_seq_ = last_seq;
}

// True when a notification names a sequence number not yet seen; false on a stop. Throws on a
// broken connection.
bool PostgresStore::wait_for_notification(PGconn* connection) {
    for (;;) {
        bool unseen = false;
        while (PGnotify* note = PQnotifies(connection)) {
            std::int64_t seq = 0;
            const char* extra = note->extra ? note->extra : "";
            auto [end, error] = std::from_chars(extra, extra + std::strlen(extra), seq);
            if (note->relname && std::strcmp(note->relname, MODERATION_CHANNEL) == 0) {
                moderation_noted_ = true;
                unseen = true;
            }
            // A payload that is not a number (sent by hand, say) still means "look".
            if (error != std::errc()) seq = std::numeric_limits<std::int64_t>::max();
            notified_seq_ = std::max(notified_seq_, seq);
            if (seq > followed_seq_) unseen = true;
            PQfreemem(note);
        }
        if (unseen) return true;
        pollfd fds[2] = {{PQsocket(connection), POLLIN, 0}, {wake_follower_, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (fds[1].revents) return false;
        if (PQconsumeInput(connection) == 0) {
            throw libpq_error(connection, nullptr, true);
        }
    }
}

void PostgresStore::follow_loop() {
    auto retry_in = FIRST_RETRY;
    for (;;) {
        try {
            if (!follower_connection_) {
                follower_connection_ = connect();
                start_following(follower_connection_.get());
                note_followed();
                retry_in = FIRST_RETRY;
                connection_back(FOLLOWER);
            }
            if (!wait_for_notification(follower_connection_.get())) return;
            // A commit of this process's own is in the ranking already: its rows need not
            // come back, unless another process's commit came between.
            if (notified_seq_ > followed_seq_ && !own_writes_cover(notified_seq_)) {
                catch_up(follower_connection_.get());
                note_followed();
            }
            notified_seq_ = 0;
            if (moderation_noted_) {
                moderation_noted_ = false;
                follow_moderation(follower_connection_.get());
            }
        } catch (const std::exception& e) {
            follower_connection_.reset();
            connection_lost(FOLLOWER, e.what());
            pollfd stop{wake_follower_, POLLIN, 0};
            if (poll(&stop, 1, static_cast<int>(retry_in.count())) > 0) return;
            retry_in = std::min(retry_in * 2, LAST_RETRY);
        }
    }
}
