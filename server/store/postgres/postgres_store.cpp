#include "server/store/postgres/postgres_store.h"

#include "server/observe/log.h"
#include "server/store/moderation.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::size_t MAX_BATCH = 512;
constexpr auto FIRST_RETRY = std::chrono::milliseconds(100);
constexpr auto LAST_RETRY = std::chrono::milliseconds(3000);
// How long the follower waits for one of this process's own batches to show the rows that a
// notification announces, before it reads them from the database after all.
constexpr auto OWN_COMMIT_WAIT = std::chrono::milliseconds(100);
constexpr const char* CHANNEL = "vantriq_scores";
constexpr const char* MODERATION_CHANNEL = "vantriq_moderation";

// Now in microseconds since the epoch, as the audit and the bans keep it.
#define NOW_US "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint"

// Bits of the outage bookkeeping: the follower's connection, then each writer's.
constexpr int FOLLOWER = 0;
constexpr int FIRST_WRITER = 1;

// The layouts this service has used, each step run once in order. Layout 1 is the SQLite
// store's own table, which an operator moving a board from a file can copy across as it is.
constexpr int LAYOUT_VERSION = 3;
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
};

// Every write of a score and every moderation change holds the clock row until it commits, so
// a ban and a submission for the same nickname never overlap: the upsert's snapshot, taken
// once the lock is held, sees every ban committed before it.
const char* const LOCK_CLOCK = "BEGIN; SELECT 1 FROM score_clock FOR UPDATE";
const char* const FIND_BANS = "SELECT nickname FROM bans WHERE nickname = ANY($1::text[])";

// A batch's first statement: the clock row is locked and moved on by the batch's size, and the
// sequence number before the batch's own comes back, so that the writer knows which numbers
// its commit holds.
const char* const TICK = R"sql(
UPDATE score_clock
   SET last_seq = last_seq + $1::bigint,
       last_us = greatest(last_us, (extract(epoch FROM clock_timestamp()) * 1000000)::bigint) + $1::bigint
RETURNING last_seq - $1::bigint
)sql";

// The rule of the board, so that it holds whichever process sends it: run after the tick in the
// same transaction, it numbers the batch's rows from the clock as the tick left it; each
// nickname's row is replaced only by a higher score, and what was stored comes back with its
// time.
const char* const UPSERT = R"sql(
WITH input AS (
    SELECT * FROM unnest($1::text[], $2::bigint[], $3::bigint[])
        WITH ORDINALITY AS i (nickname, score, level, n)
    WHERE NOT EXISTS (SELECT 1 FROM bans b WHERE b.nickname = i.nickname)
), tick AS (
    SELECT last_seq - $4::bigint AS seq0, last_us - $4::bigint AS us0 FROM score_clock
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

// A writer's statements, prepared once on each of its connections: planned at every batch,
// the upsert alone would spend longer than it runs, and inside the clock row's lock.
struct Prepared {
    const char* name;
    const char* sql;
};
const Prepared TICK_STATEMENT{"vantriq_tick", TICK};
const Prepared UPSERT_STATEMENT{"vantriq_upsert", UPSERT};
const Prepared BANS_STATEMENT{"vantriq_find_bans", FIND_BANS};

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

// A nickname as it may stand in a log line, whatever bytes it holds.
std::string shown(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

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

// Opens a transaction holding the clock row.
void lock_clock(PGconn* connection) {
    Result result(PQexec(connection, LOCK_CLOCK));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        throw DatabaseError(first_line(PQerrorMessage(connection)),
                            is_connection_failure(connection, result.get()));
    }
}

// The statements of one batch of submissions, sent in one round trip. In a pipeline the
// statements before the sync are one implicit transaction, committed when the server reaches the
// sync: the clock row is locked first, so the upsert's snapshot, taken after it, sees every ban
// committed before it, and the lock is held to the commit. The results come back in order; the
// call returns only after the commit.
// `first_done` is called once the first statement's result is in, with that result, or with
// none when it failed.
std::vector<Result> run_pipelined_transaction(PGconn* connection,
                                              const std::vector<std::pair<Prepared, std::vector<std::string>>>& statements,
                                              const std::function<void(const PGresult*)>& first_done) {
    auto failure = [&](const PGresult* result) {
        return DatabaseError(first_line(PQerrorMessage(connection)), is_connection_failure(connection, result));
    };
    // A connection left in the middle of a pipeline is of no more use: it is replaced.
    auto broken = [&] { return DatabaseError(first_line(PQerrorMessage(connection)), true); };
    struct FirstDone {
        const std::function<void(const PGresult*)>& call;
        bool called = false;
        void operator()(const PGresult* result) {
            if (!called) call(result);
            called = true;
        }
        ~FirstDone() { (*this)(nullptr); }
    } first{first_done};
    if (!PQenterPipelineMode(connection)) throw broken();
    for (const auto& [statement, params] : statements) {
        std::vector<const char*> values;
        for (const auto& value : params) values.push_back(value.c_str());
        if (!PQsendQueryPrepared(connection, statement.name, static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0)) {
            throw broken();
        }
        // The server holds its answers until the sync unless asked: the first comes at once.
        if (&statement == &statements.front().first && !PQsendFlushRequest(connection)) throw broken();
    }
    if (!PQpipelineSync(connection)) throw broken();
    std::vector<Result> results;
    std::optional<DatabaseError> error;
    // Every statement's result is followed by a null; the sync's own result ends the pipeline.
    for (;;) {
        Result result(PQgetResult(connection));
        if (!result) {
            if (PQstatus(connection) == CONNECTION_BAD) throw broken();
            first(results.empty() || error ? nullptr : results.front().get());
            continue;
        }
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC) break;
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            results.push_back(std::move(result));
        } else if (!error) {
            error.emplace(status == PGRES_PIPELINE_ABORTED ? DatabaseError("a statement of the batch was not run", false)
                                                           : failure(result.get()));
        }
        if (PQstatus(connection) == CONNECTION_BAD) throw broken();
    }
    if (!PQexitPipelineMode(connection)) throw broken();
    if (error) throw *error;
    return results;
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

struct FreeCopyData {
    void operator()(char* data) const { PQfreemem(data); }
};

struct CopiedRow {
    std::string_view nickname;
    std::int64_t score;
    std::int64_t level;
    std::int64_t achieved_us;
    std::int64_t seq;
};

// The rows of a binary COPY of (nickname, score, level, achieved_us, seq): the server sends a
// header, one message per row, and a trailer. Anything else is a fault of the stream.
class CopyRows {
public:
    template <typename Each>
    void read(const char* data, std::size_t size, Each&& each) {
        const char* at = data;
        const char* end = data + size;
        if (!header_seen_) {
            static constexpr char SIGNATURE[] = "PGCOPY\n\377\r\n";
            if (size < 19 || std::memcmp(at, SIGNATURE, 11) != 0) malformed();
            std::uint32_t extension = number32(at + 15);
            if (extension > size - 19) malformed();
            at += 19 + extension;
            header_seen_ = true;
        }
        while (at < end) {
            if (ended_ || end - at < 2) malformed();
            auto fields = static_cast<std::int16_t>(number16(at));
            at += 2;
            if (fields == -1) {
                ended_ = true;
                continue;
            }
            if (fields != 5) malformed();
            CopiedRow row{};
            std::string_view text = field(at, end);
            row.nickname = text;
            std::int64_t* numbers[] = {&row.score, &row.level, &row.achieved_us, &row.seq};
            for (std::int64_t* number : numbers) {
                std::string_view bytes = field(at, end);
                if (bytes.size() != 8) malformed();
                std::uint64_t value = 0;
                for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
                *number = static_cast<std::int64_t>(value);
            }
            each(row);
        }
    }
    bool ended() const { return ended_; }

private:
    static std::uint32_t number32(const char* at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
        return value;
    }
    static std::uint16_t number16(const char* at) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(at[0]) << 8) | static_cast<unsigned char>(at[1]));
    }
    // A field's bytes; none of these columns is ever NULL.
    static std::string_view field(const char*& at, const char* end) {
        if (end - at < 4) malformed();
        std::uint32_t length = number32(at);
        at += 4;
        if (length > static_cast<std::uint32_t>(end - at)) malformed();
        std::string_view bytes(at, length);
        at += length;
        return bytes;
    }
    [[noreturn]] static void malformed() {
        throw DatabaseError("the rows of the scores table came back in an unexpected form", false);
    }

    bool header_seen_ = false;
    bool ended_ = false;
};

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

// The URI comes last, so that whatever it sets wins over these defaults: a database host that
// vanishes must not hold a connection attempt or a follower waiting for ever.
PostgresStore::Connection connect_to(const std::string& uri) {
    const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "10", "5", "3", "vantriq-leaderboard", uri.c_str(), nullptr};
    PostgresStore::Connection connection(PQconnectdbParams(keywords, values, 1));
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
void make_layout(PGconn* connection) {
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

}  // namespace

bool is_postgres_uri(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

void PostgresStore::CloseConnection::operator()(pg_conn* connection) const { PQfinish(connection); }

PostgresStore::Connection PostgresStore::connect() { return connect_to(uri_); }

PostgresStore::Connection PostgresStore::connect_writer() {
    Connection connection = connect();
    for (const Prepared& statement : {TICK_STATEMENT, UPSERT_STATEMENT, BANS_STATEMENT}) {
        Result result(PQprepare(connection.get(), statement.name, statement.sql, 0, nullptr));
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            throw DatabaseError(first_line(PQerrorMessage(connection.get())),
                                is_connection_failure(connection.get(), result.get()));
        }
    }
    return connection;
}

void PostgresStore::enter_writing() {
    std::unique_lock guard(gate_lock_);
    gate_moved_.wait(guard, [this] { return !moderating_; });
    ++writing_;
}

void PostgresStore::leave_writing() {
    {
        std::lock_guard guard(gate_lock_);
        --writing_;
    }
    gate_moved_.notify_all();
}

void PostgresStore::enter_moderating() {
    std::unique_lock guard(gate_lock_);
    gate_moved_.wait(guard, [this] { return !moderating_; });
    moderating_ = true;
    gate_moved_.wait(guard, [this] { return writing_ == 0; });
}

void PostgresStore::leave_moderating() {
    {
        std::lock_guard guard(gate_lock_);
        moderating_ = false;
    }
    gate_moved_.notify_all();
}

PostgresStore::PostgresStore(const std::string& uri, Ranking& ranking)
    : uri_(uri), description_(describe(uri)), secrets_(secrets_of(uri)), ranking_(ranking) {
    wake_follower_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_follower_ < 0) throw std::runtime_error("eventfd failed");
    try {
        make_layout(connect().get());
        for (auto& connection : writer_connections_) connection = connect_writer();
        follower_connection_ = connect();
        start_following(follower_connection_.get());
        note_followed();
    } catch (const std::exception& e) {
        close(wake_follower_);
        throw std::runtime_error("cannot use " + description_ + ": " + redacted(e.what()));
    }
    for (int w = 0; w < WRITERS; ++w) writers_[w] = std::thread([this, w] { write_loop(w); });
    follower_ = std::thread([this] { follow_loop(); });
}

PostgresStore::~PostgresStore() {
    {
        std::lock_guard guard(queue_lock_);
        stopping_ = true;
    }
    queue_ready_.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_follower_, &one, sizeof one);
    for (auto& writer : writers_) writer.join();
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


// Listening starts before the catch-up, so that a commit between the two is still announced.
// The bans and the last change are read once, before the rows: a change made after that read
// is then applied after the rows are loaded.
void PostgresStore::start_following(pg_conn* connection) {
    run(connection, (std::string("LISTEN ") + CHANNEL).c_str(), PGRES_COMMAND_OK);
    run(connection, (std::string("LISTEN ") + MODERATION_CHANNEL).c_str(), PGRES_COMMAND_OK);
    if (!bans_loaded_) {
        run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK);
        try {
            Result names = run(connection, "SELECT nickname FROM bans", PGRES_TUPLES_OK);
            Result last = run(connection, "SELECT coalesce(max(id), 0) FROM moderation_audit", PGRES_TUPLES_OK);
            run(connection, "COMMIT", PGRES_COMMAND_OK);
            std::unique_lock guard(banned_lock_);
            for (int r = 0; r < PQntuples(names.get()); ++r) banned_.insert(PQgetvalue(names.get(), r, 0));
            last_change_ = number_at(last.get(), 0, 0);
        } catch (...) {
            if (PQstatus(connection) == CONNECTION_OK) Result ignored(PQexec(connection, "ROLLBACK"));
            throw;
        }
        bans_loaded_ = true;
    }
    catch_up(connection);
    follow_moderation(connection);
}

bool PostgresStore::is_banned(const std::string& nickname) const {
    std::shared_lock guard(banned_lock_);
    return banned_.count(nickname) > 0;
}

// The audit ids are handed out under the clock's lock, so in commit order: nothing committed
// later can carry an id below the last one applied.
void PostgresStore::follow_moderation(pg_conn* connection) {
    Result changes = run(connection,
                         "SELECT id, action, nickname, by_user FROM moderation_audit "
                         "WHERE id > $1::bigint ORDER BY id",
                         PGRES_TUPLES_OK, {std::to_string(last_change_)});
    for (int r = 0; r < PQntuples(changes.get()); ++r) {
        std::string action = PQgetvalue(changes.get(), r, 1);
        std::string nickname = PQgetvalue(changes.get(), r, 2);
        {
            std::unique_lock guard(banned_lock_);
            if (action == "ban") banned_.insert(nickname);
            if (action == "unban") banned_.erase(nickname);
        }
        // The row as it stands now, which a submission committed after the change may have made.
        enter_moderating();
        struct Leave {
            PostgresStore* store;
            ~Leave() { store->leave_moderating(); }
        } leave{this};
        Result row = run(connection,
                         "SELECT nickname, score, level, achieved_us FROM scores WHERE nickname = $1",
                         PGRES_TUPLES_OK, {nickname});
        if (PQntuples(row.get()) == 1) {
            ranking_.put({PQgetvalue(row.get(), 0, 0), number_at(row.get(), 0, 1), number_at(row.get(), 0, 2),
                          number_at(row.get(), 0, 3)});
        } else {
            ranking_.remove(nickname);
        }
        last_change_ = number_at(changes.get(), r, 0);
        log_line("moderation: " + action + " " + shown(nickname) + " by " + shown(PQgetvalue(changes.get(), r, 3)));
    }
}

// Every row with a sequence number past the last one seen. The numbers are given in commit
// order, so whatever one snapshot shows, it shows every number below its highest: the rows
// need no order, and the highest is the next starting point.
void PostgresStore::catch_up(pg_conn* connection) {
    run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK);
    try {
        // One stream of rows in PostgreSQL's binary copy format, read while the server still
        // sends: no round trip per batch of rows, no result holding many of them, no digits to
        // parse, and no count beforehand: the ranking sizes a board loaded whole once it has
        // every row. The number is this process's own, written into the statement as digits;
        // the casts fix the form of each column whatever an operator may have altered.
        const std::string copy =
            "COPY (SELECT nickname::text, score::bigint, level::bigint, achieved_us::bigint, seq::bigint "
            "FROM scores WHERE seq > " + std::to_string(followed_seq_) + ") TO STDOUT (FORMAT binary)";
        Result started(PQexec(connection, copy.c_str()));
        if (!started || PQresultStatus(started.get()) != PGRES_COPY_OUT) {
            throw DatabaseError(first_line(PQerrorMessage(connection)), is_connection_failure(connection, started.get()));
        }
        // The rows go to the ranking as they are read; the last number seen moves on only once
        // all of them are in, so that a catch-up cut short is read again from where it began.
        Ranking::Loader loader = ranking_.load();
        std::int64_t last_seq = followed_seq_;
        CopyRows rows;
        for (;;) {
            char* data = nullptr;
            int size = PQgetCopyData(connection, &data, 0);
            if (size == -1) break;
            if (size < 0) throw DatabaseError(first_line(PQerrorMessage(connection)), true);
            std::unique_ptr<char, FreeCopyData> message(data);
            rows.read(message.get(), static_cast<std::size_t>(size), [&](const CopiedRow& row) {
                loader.add(row.nickname, row.score, row.level, row.achieved_us);
                last_seq = std::max(last_seq, row.seq);
            });
        }
        Result copied(PQgetResult(connection));
        if (!copied || PQresultStatus(copied.get()) != PGRES_COMMAND_OK || !rows.ended()) {
            throw DatabaseError(first_line(PQerrorMessage(connection)), is_connection_failure(connection, copied.get()));
        }
        while (Result rest{PQgetResult(connection)}) {
        }
        run(connection, "COMMIT", PGRES_COMMAND_OK);
        loader.finish();
        followed_seq_ = last_seq;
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

void PostgresStore::pass_turn(std::uint64_t ticket) {
    {
        std::lock_guard guard(queue_lock_);
        locked_ = std::max(locked_, ticket);
    }
    queue_ready_.notify_all();
}

// Under queue_lock_: the next batch leaves once the last one holds the clock row, and either the
// last one has committed or as many wait as it took, so that batches do not shrink to the few
// that arrive while one waits for the clock row.
bool PostgresStore::may_take() const {
    return locked_ == issued_ && (committed_ == issued_ || queue_.size() >= last_size_ || stopping_);
}

void PostgresStore::pass_commit(std::uint64_t ticket) {
    {
        std::lock_guard guard(queue_lock_);
        committed_ = std::max(committed_, ticket);
    }
    queue_ready_.notify_all();
}

void PostgresStore::own_commit(std::uint64_t ticket, std::int64_t after, std::int64_t last, bool shown) {
    {
        std::lock_guard guard(own_lock_);
        own_in_flight_.erase(ticket);
        if (shown) {
            own_done_[after] = last;
            chain_own_commits();
        }
    }
    own_moved_.notify_all();
}

// Under own_lock_: a commit numbered right after what is shown extends it.
void PostgresStore::chain_own_commits() {
    for (auto it = own_done_.begin(); it != own_done_.end() && it->first <= applied_; it = own_done_.erase(it)) {
        applied_ = std::max(applied_, it->second);
    }
}

// Called by the follower after it has read up to followed_seq_.
void PostgresStore::note_followed() {
    {
        std::lock_guard guard(own_lock_);
        applied_ = std::max(applied_, followed_seq_);
        chain_own_commits();
    }
    own_moved_.notify_all();
}

// True when everything numbered up to `seq` is shown already by this process's own commits,
// waiting a little for a batch of its own that was sent before the notification came.
bool PostgresStore::own_writes_cover(std::int64_t seq) {
    std::unique_lock guard(own_lock_);
    auto deadline = std::chrono::steady_clock::now() + OWN_COMMIT_WAIT;
    auto covered = [&] { return applied_ >= seq; };
    auto pending = [&] {
        return std::any_of(own_in_flight_.begin(), own_in_flight_.end(),
                           [&](const auto& entry) { return entry.second < seq; });
    };
    own_moved_.wait_until(guard, deadline, [&] { return covered() || !pending(); });
    if (!covered()) return false;
    followed_seq_ = std::max(followed_seq_, applied_);
    return true;
}

void PostgresStore::write_loop(int writer) {
    Connection& connection = writer_connections_[writer];
    const int bit = FIRST_WRITER + writer;
    auto retry_in = FIRST_RETRY;
    auto next_try = std::chrono::steady_clock::now();
    std::vector<Pending> batch;
    batch.reserve(MAX_BATCH);
    for (;;) {
        std::uint64_t ticket = 0;
        {
            std::unique_lock guard(queue_lock_);
            auto ready = [this] { return queue_.empty() ? stopping_ : may_take(); };
            if (connection) {
                queue_ready_.wait(guard, ready);
            } else {
                queue_ready_.wait_until(guard, next_try, ready);
            }
            if (stopping_ && queue_.empty()) return;
            if (!queue_.empty() && may_take()) {
                ticket = ++issued_;
                // A nickname at most once per batch: a second submission for it stays queued, in
                // its place, for a later batch, which sees the first as the best on record.
                std::unordered_set<std::string_view> in_batch;
                auto kept = queue_.begin();
                for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                    if (batch.size() < MAX_BATCH && !in_batch.count(it->submission.nickname)) {
                        batch.push_back(std::move(*it));
                        in_batch.insert(batch.back().submission.nickname);  // no reallocation: reserved
                    } else {
                        if (kept != it) *kept = std::move(*it);
                        ++kept;
                    }
                }
                queue_.erase(kept, queue_.end());
                last_size_ = batch.size();
            }
        }
        // A connection the server closed while it sat idle (a restart, say) shows it on a look
        // at what has arrived; nothing was sent on it, so a new one may take the batch at once.
        if (connection && !batch.empty() &&
            (PQconsumeInput(connection.get()) == 0 || PQstatus(connection.get()) != CONNECTION_OK)) {
            connection.reset();
            next_try = std::chrono::steady_clock::now();
        }
        if (!connection && std::chrono::steady_clock::now() >= next_try) {
            try {
                connection = connect_writer();
                retry_in = FIRST_RETRY;
                connection_back(bit);
            } catch (const std::exception& e) {
                connection_lost(bit, e.what());
                next_try = std::chrono::steady_clock::now() + retry_in;
                retry_in = std::min(retry_in * 2, LAST_RETRY);
            }
        }
        if (batch.empty()) continue;
        if (!connection) {
            pass_turn(ticket);
            pass_commit(ticket);
            for (auto& pending : batch) pending.done(SubmitResult::unavailable);
        } else {
            write_batch(writer, batch, ticket);
            if (!connection) next_try = std::chrono::steady_clock::now() + retry_in;
        }
        batch.clear();
    }
}

void PostgresStore::write_batch(int writer, std::vector<Pending>& batch, std::uint64_t ticket) {
    PGconn* connection = writer_connections_[writer].get();
    std::vector<SubmitResult> results(batch.size(), SubmitResult::failed);
    std::string names = "{", scores = "{", levels = "{";
    for (const Pending& pending : batch) {
        const Submission& s = pending.submission;
        append_array_element(names, s.nickname);
        if (scores.size() > 1) scores += ',';
        scores += std::to_string(s.score);
        if (levels.size() > 1) levels += ',';
        levels += std::to_string(s.level);
    }
    names += '}';
    scores += '}';
    levels += '}';
    bool passed = false;
    std::optional<std::int64_t> after;  // the number before this batch's own, once ticked
    auto pass = [&](const PGresult* ticked) {
        if (passed) return;
        passed = true;
        if (ticked && PQntuples(ticked) == 1) {
            after = number_at(ticked, 0, 0);
            std::lock_guard guard(own_lock_);
            own_in_flight_[ticket] = *after;
        }
        pass_turn(ticket);
    };
    bool shown = false;
    {
        // The follower applies a moderation change while no writer is inside, so that a row
        // this commit stored cannot reach the ranking after a ban that followed it was applied.
        enter_writing();
        struct Leave {
            PostgresStore* store;
            ~Leave() { store->leave_writing(); }
        } leave{this};
        try {
            std::vector<Result> answers = run_pipelined_transaction(
                connection,
                {{TICK_STATEMENT, {std::to_string(batch.size())}},
                 {UPSERT_STATEMENT, {names, scores, levels, std::to_string(batch.size())}},
                 {BANS_STATEMENT, {names}}},
                pass);
            const PGresult* stored = answers.at(1).get();
            const PGresult* found = answers.at(2).get();
            std::unordered_set<std::string> changed, banned;
            std::vector<ScoreRow> rows;
            rows.reserve(static_cast<std::size_t>(PQntuples(stored)));
            for (int r = 0; r < PQntuples(stored); ++r) {
                rows.push_back({PQgetvalue(stored, r, 0), number_at(stored, r, 1), number_at(stored, r, 2),
                                number_at(stored, r, 3)});
                changed.insert(rows.back().nickname);
            }
            for (int r = 0; r < PQntuples(found); ++r) banned.insert(PQgetvalue(found, r, 0));
            ranking_.put_all(std::move(rows));
            shown = true;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const std::string& nickname = batch[i].submission.nickname;
                results[i] = changed.count(nickname)  ? SubmitResult::stored
                             : banned.count(nickname) ? SubmitResult::banned
                                                      : SubmitResult::declined;
            }
        } catch (const DatabaseError& e) {
            pass(nullptr);
            if (PQstatus(connection) == CONNECTION_OK) Result ignored(PQexec(connection, "ROLLBACK"));
            // Whether a statement that lost its connection was committed is not known; it is
            // not acknowledged, and the follower will show it if it was.
            std::fill(results.begin(), results.end(),
                      e.connection_failure ? SubmitResult::unavailable : SubmitResult::failed);
            if (e.connection_failure) {
                writer_connections_[writer].reset();
                connection_lost(FIRST_WRITER + writer, e.what());
            } else {
                log_line("a submission could not be stored: " + redacted(e.what()));
            }
        }
    }
    pass(nullptr);
    pass_commit(ticket);
    if (after) own_commit(ticket, *after, *after + static_cast<std::int64_t>(batch.size()), shown);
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

namespace {

// The admin commands' side: each change and its audit row are one transaction holding the
// clock row, the same lock every write of a score takes.
class PostgresModeration : public ModerationStore {
public:
    explicit PostgresModeration(const std::string& uri) : connection_(connect_to(uri)) {
        make_layout(connection_.get());
    }

    std::vector<ScoreRow> top(std::size_t limit) override {
        Result rows = run(connection_.get(),
                          "SELECT nickname, score, level, achieved_us FROM scores "
                          "ORDER BY score DESC, achieved_us ASC LIMIT $1::bigint",
                          PGRES_TUPLES_OK, {std::to_string(limit)});
        std::vector<ScoreRow> result;
        for (int r = 0; r < PQntuples(rows.get()); ++r) {
            result.push_back({PQgetvalue(rows.get(), r, 0), number_at(rows.get(), r, 1),
                              number_at(rows.get(), r, 2), number_at(rows.get(), r, 3)});
        }
        return result;
    }

    bool remove(const std::string& nickname, const std::string& actor) override {
        return change("remove", nickname, actor,
                      [&] { return changed(run(connection_.get(), "DELETE FROM scores WHERE nickname = $1",
                                               PGRES_COMMAND_OK, {nickname})); });
    }

    bool ban(const std::string& nickname, const std::string& actor) override {
        return change("ban", nickname, actor, [&] {
            if (!changed(run(connection_.get(),
                             "INSERT INTO bans (nickname, since_us, by_user) VALUES ($1, " NOW_US ", $2) "
                             "ON CONFLICT (nickname) DO NOTHING",
                             PGRES_COMMAND_OK, {nickname, actor}))) {
                return false;
            }
            run(connection_.get(), "DELETE FROM scores WHERE nickname = $1", PGRES_COMMAND_OK, {nickname});
            return true;
        });
    }

    bool unban(const std::string& nickname, const std::string& actor) override {
        return change("unban", nickname, actor,
                      [&] { return changed(run(connection_.get(), "DELETE FROM bans WHERE nickname = $1",
                                               PGRES_COMMAND_OK, {nickname})); });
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
    static bool changed(const Result& result) { return std::strcmp(PQcmdTuples(result.get()), "0") != 0; }

    template <typename Work>
    bool change(const char* action, const std::string& nickname, const std::string& actor, Work work) {
        PGconn* connection = connection_.get();
        lock_clock(connection);
        try {
            if (!work()) {
                run(connection, "ROLLBACK", PGRES_COMMAND_OK);
                return false;
            }
            run(connection,
                "INSERT INTO moderation_audit (action, nickname, at_us, by_user) VALUES ($1, $2, " NOW_US ", $3)",
                PGRES_COMMAND_OK, {action, nickname, actor});
            run(connection, "COMMIT", PGRES_COMMAND_OK);
            return true;
        } catch (...) {
            if (PQstatus(connection) == CONNECTION_OK) Result ignored(PQexec(connection, "ROLLBACK"));
            throw;
        }
    }

    PostgresStore::Connection connection_;
};

}  // namespace

std::unique_ptr<ModerationStore> open_postgres_moderation(const std::string& uri) {
    try {
        return std::make_unique<PostgresModeration>(uri);
    } catch (const std::exception& e) {
        std::string message = "cannot use " + describe(uri) + ": " + e.what();
        for (const auto& secret : secrets_of(uri)) {
            for (std::size_t at; (at = message.find(secret)) != std::string::npos;) message.replace(at, secret.size(), "***");
        }
        throw std::runtime_error(message);
    }
}
