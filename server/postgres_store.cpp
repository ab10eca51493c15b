#include "server/postgres_store.h"

#include "server/log.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::size_t MAX_BATCH = 512;
// Rows taken per round trip while catching up, so that loading a million rows never holds
// them all in one result at once.
constexpr int CATCH_UP_ROWS = 20000;
constexpr auto FIRST_RETRY = std::chrono::milliseconds(100);
constexpr auto LAST_RETRY = std::chrono::milliseconds(3000);
constexpr const char* CHANNEL = "vantriq_scores";

constexpr int WRITER = 0;
constexpr int FOLLOWER = 1;

// The layouts this service has used, each step run once in order. Layout 1 is the SQLite
// store's own table, which an operator moving a board from a file can copy across as it is.
constexpr int LAYOUT_VERSION = 2;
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
};

// The whole rule of the board in one statement, so that it holds whichever process sends it:
// the clock row is locked and moved on by the batch's size, each nickname's row is replaced only
// by a higher score, and what was stored comes back with its sequence number and time.
const char* const UPSERT = R"sql(
WITH input AS (
    SELECT * FROM unnest($1::text[], $2::bigint[], $3::bigint[])
        WITH ORDINALITY AS i (nickname, score, level, n)
), tick AS (
    UPDATE score_clock
       SET last_seq = last_seq + $4::bigint,
           last_us = greatest(last_us, (extract(epoch FROM clock_timestamp()) * 1000000)::bigint)
                     + $4::bigint
    RETURNING last_seq - $4::bigint AS seq0, last_us - $4::bigint AS us0
)
INSERT INTO scores (nickname, score, level, achieved_us, seq)
SELECT i.nickname, i.score, i.level, tick.us0 + i.n, tick.seq0 + i.n
    FROM input i CROSS JOIN tick ORDER BY i.n
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level,
        achieved_us = excluded.achieved_us, seq = excluded.seq
    WHERE excluded.score > scores.score
RETURNING nickname, score, level, achieved_us
)sql";

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A failure of the connection rather than of the statement: the server went away, is shutting
// down or starting up, or the connection broke.
bool is_connection_failure(PGconn* connection, const PGresult* result) {
    if (PQstatus(connection) == CONNECTION_BAD) return true;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0);
}

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& what, bool connection_failure)
        : std::runtime_error(what), connection_failure(connection_failure) {}
    bool connection_failure;
};

// libpq's messages end in a line feed and sometimes hold a second line; the log takes one.
std::string first_line(const char* message) {
    std::string text = message ? message : "";
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "unknown error" : text;
}

Result run(PGconn* connection, const char* sql, ExecStatusType expected,
           const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    Result result(PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != expected) {
        throw DatabaseError(first_line(PQerrorMessage(connection)),
                            is_connection_failure(connection, result.get()));
    }
    return result;
}

// Several statements in one string, for the layout steps; only without parameters.
void run_script(PGconn* connection, const char* sql) {
    Result result(PQexec(connection, sql));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        throw DatabaseError(first_line(PQerrorMessage(connection)),
                            is_connection_failure(connection, result.get()));
    }
}

std::int64_t number_at(const PGresult* result, int row, int column) {
    const char* text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

// An element of a text[] literal: always quoted, so that no nickname (commas, braces, quotes,
// backslashes, "NULL") can be read as anything but itself.
void append_array_element(std::string& literal, const std::string& text) {
    literal += literal.size() > 1 ? ",\"" : "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    literal += '"';
}

// The URI's parts that may appear in the log, read the way libpq reads them.
std::string describe(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        return "PostgreSQL";
    }
    std::unordered_map<std::string, std::string> given;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (o->val && *o->val) given[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    std::string text = "PostgreSQL database " + (given.count("dbname") ? given["dbname"] : "(default)");
    if (given.count("host")) text += " on " + given["host"];
    if (given.count("port")) text += " port " + given["port"];
    if (given.count("user")) text += " as " + given["user"];
    return text;
}

// What would give a password away if a message of libpq's echoed a piece of the URI: the
// password as written and as libpq decodes it.
std::vector<std::string> secrets_of(const std::string& uri) {
    std::vector<std::string> secrets;
    char* error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error)) {
        for (PQconninfoOption* o = options; o->keyword; ++o) {
            if (o->val && *o->val && std::strcmp(o->keyword, "password") == 0) {
                secrets.emplace_back(o->val);
            }
        }
        PQconninfoFree(options);
    }
    PQfreemem(error);
    std::size_t authority = uri.find("://");
    if (authority != std::string::npos) {
        authority += 3;
        std::size_t end = uri.find_first_of("/?", authority);
        std::size_t at = uri.rfind('@', end);
        if (at != std::string::npos && at >= authority) {
            std::size_t colon = uri.find(':', authority);
            if (colon != std::string::npos && colon < at) secrets.push_back(uri.substr(colon + 1, at - colon - 1));
        }
    }
    for (std::size_t at = uri.find("password="); at != std::string::npos; at = uri.find("password=", at + 1)) {
        std::size_t start = at + 9;
        secrets.push_back(uri.substr(start, uri.find('&', start) - start));
    }
    secrets.erase(std::remove(secrets.begin(), secrets.end(), ""), secrets.end());
    return secrets;
}

}  // namespace

bool is_postgres_uri(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

void PostgresStore::CloseConnection::operator()(pg_conn* connection) const { PQfinish(connection); }

PostgresStore::PostgresStore(const std::string& uri, Ranking& ranking)
    : uri_(uri), description_(describe(uri)), secrets_(secrets_of(uri)), ranking_(ranking) {
    wake_follower_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_follower_ < 0) throw std::runtime_error("eventfd failed");
    try {
        writer_connection_ = connect();
        make_layout(writer_connection_.get());
        follower_connection_ = connect();
        start_following(follower_connection_.get());
    } catch (const std::exception& e) {
        close(wake_follower_);
        throw std::runtime_error("cannot use " + description_ + ": " + redacted(e.what()));
    }
    writer_ = std::thread([this] { write_loop(); });
    follower_ = std::thread([this] { follow_loop(); });
}

PostgresStore::~PostgresStore() {
    {
        std::lock_guard guard(queue_lock_);
        stopping_ = true;
    }
    queue_ready_.notify_one();
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_follower_, &one, sizeof one);
    writer_.join();
    follower_.join();
    close(wake_follower_);
}

std::string PostgresStore::redacted(std::string message) const {
    for (const auto& secret : secrets_) {
        for (std::size_t at; (at = message.find(secret)) != std::string::npos;) {
            message.replace(at, secret.size(), "***");
        }
    }
    return message;
}

// The URI comes last, so that whatever it sets wins over these defaults: a database host that
// vanishes must not hold a connection attempt or a follower waiting for ever.
PostgresStore::Connection PostgresStore::connect() {
    const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "10", "5", "3", "vantriq-leaderboard", uri_.c_str(), nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) throw DatabaseError("out of memory", true);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw DatabaseError(first_line(PQerrorMessage(connection.get())), true);
    }
    // The server's notices ("already exists, skipping", its warning before a shutdown) would
    // go to standard error past the logger; what they tell is in the errors that follow.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

// Several processes may start at once on an empty database: the first to take the lock makes
// the tables, the others wait for it and then find them made.
void PostgresStore::make_layout(pg_conn* connection) {
    run(connection, "BEGIN", PGRES_COMMAND_OK);
    try {
        run(connection, "SELECT pg_advisory_xact_lock($1::bigint)", PGRES_TUPLES_OK,
            {std::to_string(LAYOUT_LOCK)});
        run_script(connection, "CREATE TABLE IF NOT EXISTS score_layout (version integer NOT NULL)");
        Result found = run(connection, "SELECT coalesce(max(version), 0) FROM score_layout", PGRES_TUPLES_OK);
        auto version = static_cast<int>(number_at(found.get(), 0, 0));
        if (version > LAYOUT_VERSION) {
            throw std::runtime_error("its tables have layout " + std::to_string(version) +
                                     ", newer than this service knows (" +
                                     std::to_string(LAYOUT_VERSION) + ")");
        }
        for (int step = version; step < LAYOUT_VERSION; ++step) run_script(connection, LAYOUT_STEPS[step]);
        // Without its one row the clock would let every write store nothing, and say so as
        // if each score were declined.
        run_script(connection,
                   "INSERT INTO score_clock (last_seq, last_us) "
                   "SELECT coalesce(max(seq), 0), coalesce(max(achieved_us), 0) FROM scores "
                   "ON CONFLICT (only_row) DO NOTHING");
        if (version < LAYOUT_VERSION) {
            run(connection, "DELETE FROM score_layout", PGRES_COMMAND_OK);
            run(connection, "INSERT INTO score_layout (version) VALUES ($1::integer)", PGRES_COMMAND_OK,
                {std::to_string(LAYOUT_VERSION)});
        }
        run(connection, "COMMIT", PGRES_COMMAND_OK);
    } catch (...) {
        Result ignored(PQexec(connection, "ROLLBACK"));
        throw;
    }
}

// Listening starts before the catch-up, so that a commit between the two is still announced.
void PostgresStore::start_following(pg_conn* connection) {
    run(connection, (std::string("LISTEN ") + CHANNEL).c_str(), PGRES_COMMAND_OK);
    catch_up(connection);
}

// Every row with a sequence number past the last one seen. The numbers are given in commit
// order, so whatever one snapshot shows, it shows every number below its highest: the rows
// need no order, and the highest is the next starting point.
void PostgresStore::catch_up(pg_conn* connection) {
    run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK);
    try {
        if (followed_seq_ == 0) {
            Result count = run(connection, "SELECT count(*) FROM scores", PGRES_TUPLES_OK);
            if (PQntuples(count.get()) == 1) ranking_.reserve(static_cast<std::size_t>(number_at(count.get(), 0, 0)));
        }
        run(connection,
            "DECLARE unseen NO SCROLL CURSOR FOR SELECT nickname, score, level, achieved_us, seq "
            "FROM scores WHERE seq > $1::bigint",
            PGRES_COMMAND_OK, {std::to_string(followed_seq_)});
        const std::string fetch = "FETCH " + std::to_string(CATCH_UP_ROWS) + " FROM unseen";
        for (;;) {
            Result rows = run(connection, fetch.c_str(), PGRES_TUPLES_OK);
            int count = PQntuples(rows.get());
            if (count == 0) break;
            std::vector<ScoreRow> batch;
            batch.reserve(static_cast<std::size_t>(count));
            for (int r = 0; r < count; ++r) {
                batch.push_back({PQgetvalue(rows.get(), r, 0), number_at(rows.get(), r, 1),
                                 number_at(rows.get(), r, 2), number_at(rows.get(), r, 3), {}});
            }
            for (int r = 0; r < count; ++r) followed_seq_ = std::max(followed_seq_, number_at(rows.get(), r, 4));
            ranking_.put_all(std::move(batch));
        }
        run(connection, "COMMIT", PGRES_COMMAND_OK);
    } catch (...) {
        if (PQstatus(connection) == CONNECTION_OK) Result ignored(PQexec(connection, "ROLLBACK"));
        throw;
    }
}

void PostgresStore::connection_lost(int which, const std::string& reason) {
    std::lock_guard guard(health_lock_);
    down_ |= 1u << which;
    if (!in_outage_) {
        in_outage_ = true;
        log_line("database unreachable: " + redacted(reason) +
                 "; answering reads from memory and refusing submissions until it is back");
    }
}

StoreHealth PostgresStore::health() const {
    std::lock_guard guard(health_lock_);
    if (in_outage_) return {false, "the database cannot be reached"};
    return {};
}

void PostgresStore::connection_back(int which) {
    std::lock_guard guard(health_lock_);
    down_ &= ~(1u << which);
    if (in_outage_ && down_ == 0) {
        in_outage_ = false;
        log_line("database reachable again");
    }
}

void PostgresStore::submit(Submission submission, Done done) {
    {
        std::lock_guard guard(queue_lock_);
        queue_.push_back({std::move(submission), std::move(done)});
    }
    queue_ready_.notify_one();
}

void PostgresStore::write_loop() {
    auto retry_in = FIRST_RETRY;
    auto next_try = std::chrono::steady_clock::now();
    std::vector<Pending> batch;
    for (;;) {
        {
            std::unique_lock guard(queue_lock_);
            auto ready = [this] { return stopping_ || !queue_.empty(); };
            if (writer_connection_) {
                queue_ready_.wait(guard, ready);
            } else {
                queue_ready_.wait_until(guard, next_try, ready);
            }
            if (stopping_ && queue_.empty()) return;
            std::size_t take = std::min(queue_.size(), MAX_BATCH);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.begin() + static_cast<long>(take)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(take));
        }
        // A connection the server closed while it sat idle (a restart, say) shows it on a look
        // at what has arrived; nothing was sent on it, so a new one may take the batch at once.
        if (writer_connection_ && (PQconsumeInput(writer_connection_.get()) == 0 ||
                                   PQstatus(writer_connection_.get()) != CONNECTION_OK)) {
            writer_connection_.reset();
            next_try = std::chrono::steady_clock::now();
        }
        if (!writer_connection_ && std::chrono::steady_clock::now() >= next_try) {
            try {
                writer_connection_ = connect();
                retry_in = FIRST_RETRY;
                connection_back(WRITER);
            } catch (const std::exception& e) {
                connection_lost(WRITER, e.what());
                next_try = std::chrono::steady_clock::now() + retry_in;
                retry_in = std::min(retry_in * 2, LAST_RETRY);
            }
        }
        if (!writer_connection_) {
            for (auto& pending : batch) pending.done(SubmitResult::unavailable);
        } else if (!batch.empty()) {
            write_batch(batch);
            if (!writer_connection_) {
                next_try = std::chrono::steady_clock::now() + retry_in;
            }
        }
        batch.clear();
    }
}

void PostgresStore::write_batch(std::vector<Pending>& batch) {
    std::vector<SubmitResult> results(batch.size(), SubmitResult::failed);
    std::vector<bool> sent(batch.size(), false);
    // A nickname at most once per statement; a second submission for it waits for the next
    // round, which sees the first as the best on record.
    while (std::find(sent.begin(), sent.end(), false) != sent.end()) {
        std::vector<std::size_t> round;
        std::unordered_set<std::string_view> in_round;
        std::string names = "{", scores = "{", levels = "{";
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Submission& s = batch[i].submission;
            if (sent[i] || !in_round.insert(s.nickname).second) continue;
            sent[i] = true;
            round.push_back(i);
            append_array_element(names, s.nickname);
            scores += (scores.size() > 1 ? "," : "") + std::to_string(s.score);
            levels += (levels.size() > 1 ? "," : "") + std::to_string(s.level);
        }
        names += '}';
        scores += '}';
        levels += '}';
        try {
            Result stored = run(writer_connection_.get(), UPSERT, PGRES_TUPLES_OK,
                                {names, scores, levels, std::to_string(round.size())});
            std::unordered_set<std::string> changed;
            std::vector<ScoreRow> rows;
            for (int r = 0; r < PQntuples(stored.get()); ++r) {
                rows.push_back({PQgetvalue(stored.get(), r, 0), number_at(stored.get(), r, 1),
                                number_at(stored.get(), r, 2), number_at(stored.get(), r, 3), {}});
                changed.insert(rows.back().nickname);
            }
            ranking_.put_all(std::move(rows));
            for (std::size_t i : round) {
                results[i] = changed.count(batch[i].submission.nickname) ? SubmitResult::stored
                                                                          : SubmitResult::declined;
            }
        } catch (const DatabaseError& e) {
            // Whether a statement that lost its connection was committed is not known; it is
            // not acknowledged, and the follower will show it if it was.
            SubmitResult outcome = e.connection_failure ? SubmitResult::unavailable : SubmitResult::failed;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (!sent[i] || std::find(round.begin(), round.end(), i) != round.end()) results[i] = outcome;
            }
            if (e.connection_failure) {
                writer_connection_.reset();
                connection_lost(WRITER, e.what());
            } else {
                log_line("a submission could not be stored: " + redacted(e.what()));
            }
            break;
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
}

// True when a notification names a sequence number not yet seen; false on a stop. Throws on a
// broken connection.
bool PostgresStore::wait_for_notification(pg_conn* connection) {
    for (;;) {
        bool unseen = false;
        while (PGnotify* note = PQnotifies(connection)) {
            std::int64_t seq = 0;
            const char* extra = note->extra ? note->extra : "";
            auto [end, error] = std::from_chars(extra, extra + std::strlen(extra), seq);
            // A payload that is not a number (sent by hand, say) still means "look".
            if (error != std::errc() || seq > followed_seq_) unseen = true;
            PQfreemem(note);
        }
        if (unseen) return true;
        pollfd fds[2] = {{PQsocket(connection), POLLIN, 0}, {wake_follower_, POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (fds[1].revents) return false;
        if (PQconsumeInput(connection) == 0) {
            throw DatabaseError(first_line(PQerrorMessage(connection)), true);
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
                retry_in = FIRST_RETRY;
                connection_back(FOLLOWER);
            }
            if (!wait_for_notification(follower_connection_.get())) return;
            catch_up(follower_connection_.get());
        } catch (const std::exception& e) {
            follower_connection_.reset();
            connection_lost(FOLLOWER, e.what());
            pollfd stop{wake_follower_, POLLIN, 0};
            if (poll(&stop, 1, static_cast<int>(retry_in.count())) > 0) return;
            retry_in = std::min(retry_in * 2, LAST_RETRY);
        }
    }
}
