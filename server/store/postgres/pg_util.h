#pragma once
// Small helpers over libpq, shared by the PostgreSQL store and its moderation: connections and
// results that free themselves, the one way a failure of libpq becomes an exception, a
// transaction that rolls back unless committed, and the batch pipeline, which like every call a
// writer makes waits on libpq's socket only up to a deadline.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pg_util {

struct CloseConnection {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, CloseConnection>;

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

using Clock = std::chrono::steady_clock;

// What every helper here throws. `connection_failure`: the server went away, is shutting down
// or starting up, or the connection broke, rather than the statement being refused.
// `timed_out`: the server did not finish in time, by its own statement or lock time-out or by
// the caller's deadline (then the connection is of no more use as well).
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& what, bool connection_failure, bool timed_out = false)
        : std::runtime_error(what), connection_failure(connection_failure), timed_out(timed_out) {}
    bool connection_failure;
    bool timed_out;
};

// libpq's last failure on `connection` in one line, as the error to throw; a failure of the
// connection when `result` or the connection's state says so, or always when `broken` (the
// caller knows the connection is of no more use).
DatabaseError libpq_error(PGconn* connection, const PGresult* result = nullptr, bool broken = false);

// Called by the store for each of its connections and by the admin commands: connects with
// time-outs and keepalives under whatever the URI sets; throws DatabaseError. With a
// `deadline` (the writers'), libpq's socket is waited on only until then, also when the server
// takes the connection and never answers (its processes stopped, say), and the connection is
// left in libpq's nonblocking mode, as the calls below that take a deadline need it.
Connection connect_to(const std::string& uri, std::optional<Clock::time_point> deadline = std::nullopt);

// True when the server has closed `connection` or broken it, as a look at what has arrived
// shows without waiting; for a connection that sat idle.
bool is_closed(PGconn* connection);

// One statement with text parameters; throws unless its status is `expected`.
Result run(PGconn* connection, const char* sql, ExecStatusType expected, const std::vector<std::string>& params = {});
// Several statements in one string, without parameters; throws unless the last one's status is
// `expected`.
void run_script(PGconn* connection, const char* sql, ExecStatusType expected = PGRES_COMMAND_OK);

// A transaction on `connection` for the life of this object: `begin` (which may go on to take
// locks, answering `begun`) at once, COMMIT at `commit()`, ROLLBACK at the end of the scope
// unless committed, on a connection still good.
class Transaction {
public:
    explicit Transaction(PGconn* connection, const char* begin = "BEGIN", ExecStatusType begun = PGRES_COMMAND_OK);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    void roll_back();

    PGconn* connection_;
    bool open_ = true;
};

// A statement prepared once on each writer's connection, by name.
struct Prepared {
    const char* name;
    const char* sql;
};
// Called by the store for each new writer connection, which is in nonblocking mode; throws
// DatabaseError, timed out past `deadline`.
void prepare(PGconn* connection, const Prepared& statement, Clock::time_point deadline);
// Several statements in one string without parameters, on a connection in nonblocking mode;
// throws like `prepare`.
void run_script(PGconn* connection, const char* sql, Clock::time_point deadline);
// One statement with text parameters on a connection in nonblocking mode, as `run` above but
// waiting only until `deadline`; past it, a timed-out DatabaseError, the connection of no more use.
Result run(PGconn* connection, const char* sql, ExecStatusType expected, const std::vector<std::string>& params,
           Clock::time_point deadline);

// Called by the writers for each batch: the statements sent in one round trip. In a pipeline the
// statements before the sync are one implicit transaction, committed when the server reaches the
// sync: the clock row is locked first, so the upsert's snapshot, taken after it, sees every ban
// committed before it, and the lock is held to the commit. The results come back in order; the
// call returns only after the commit. Whether it returns or throws, no transaction is left open
// on a connection that is still of use: the sync ends a failed one too.
// `first_done` is called once the first statement's result is in, with that result, or with
// none when it failed. The connection is in nonblocking mode; past `deadline` the call throws a
// timed-out DatabaseError and the connection is of no more use: the server may still run and
// commit what was sent, once it goes on.
std::vector<Result> run_pipelined_transaction(
    PGconn* connection, const std::vector<std::pair<Prepared, std::vector<std::string>>>& statements,
    const std::function<void(const PGresult*)>& first_done, Clock::time_point deadline);

// A bigint column's value.
std::int64_t number_at(const PGresult* result, int row, int column);

// An element of a text[] literal: always quoted, so that no nickname (commas, braces, quotes,
// backslashes, "NULL") can be read as anything but itself.
void append_array_element(std::string& literal, const std::string& text);

}  // namespace pg_util
