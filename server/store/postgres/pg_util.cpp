#include "server/store/postgres/pg_util.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

namespace pg_util {

namespace {

// A failure of the connection rather than of the statement: the server went away, is shutting
// down or starting up, or the connection broke.
bool is_connection_failure(PGconn* connection, const PGresult* result) {
    if (PQstatus(connection) == CONNECTION_BAD) return true;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0);
}

// The server's own time-outs: a statement cancelled by statement_timeout (or by hand), a lock
// not granted within lock_timeout.
bool is_time_out(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && (std::strcmp(state, "57014") == 0 || std::strcmp(state, "55P03") == 0);
}

// libpq's messages end in a line feed and sometimes hold a second line; the log takes one.
std::string first_line(const char* message) {
    std::string text = message ? message : "";
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "unknown error" : text;
}

// Past a caller's deadline the connection is in the middle of something and of no more use.
DatabaseError too_late() { return DatabaseError("the database did not answer in time", true, true); }

// Waits until the socket is ready for `events`, or `deadline` passes (false). A failed poll
// counts as ready, so that libpq's own next call finds the error.
bool wait_for_socket(PGconn* connection, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd socket{PQsocket(connection), events, 0};
        int ready = poll(&socket, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

// Sends what libpq still holds, taking in what arrives meanwhile, so that a server busy
// answering cannot leave both sides waiting for the other to read.
void flush(PGconn* connection, Clock::time_point deadline) {
    for (;;) {
        int unsent = PQflush(connection);
        if (unsent == 0) return;
        if (unsent < 0 || !wait_for_socket(connection, POLLIN | POLLOUT, deadline)) {
            throw unsent < 0 ? libpq_error(connection, nullptr, true) : too_late();
        }
        if (PQconsumeInput(connection) == 0) throw libpq_error(connection, nullptr, true);
    }
}

// The next result of what was sent, or the null that ends one statement's results.
Result next_result(PGconn* connection, Clock::time_point deadline) {
    flush(connection, deadline);
    while (PQisBusy(connection)) {
        if (!wait_for_socket(connection, POLLIN, deadline)) throw too_late();
        if (PQconsumeInput(connection) == 0) throw libpq_error(connection, nullptr, true);
    }
    return Result(PQgetResult(connection));
}

// Every result of the one query sent, up to its null; throws unless each is `expected`, else
// gives the last.
Result finish_query(PGconn* connection, ExecStatusType expected, Clock::time_point deadline) {
    std::optional<DatabaseError> error;
    Result last;
    while (Result result = next_result(connection, deadline)) {
        if (PQresultStatus(result.get()) != expected && !error) error.emplace(libpq_error(connection, result.get()));
        last = std::move(result);
    }
    if (error) throw *error;
    if (!last) throw libpq_error(connection, nullptr, true);
    return last;
}

void await_connection(PGconn* connection, Clock::time_point deadline) {
    // As libpq asks: at first as if the last poll had said "writing".
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(connection) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (!wait_for_socket(connection, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) throw too_late();
        state = PQconnectPoll(connection);
    }
}

// The parameters as libpq takes them: pointers to their texts, which outlive the call.
std::vector<const char*> texts_of(const std::vector<std::string>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    return values;
}

}  // namespace

DatabaseError libpq_error(PGconn* connection, const PGresult* result, bool broken) {
    return DatabaseError(first_line(PQerrorMessage(connection)), broken || is_connection_failure(connection, result),
                         is_time_out(result));
}

// Every parameter of the service's connections is here. The URI comes last, so that whatever it
// sets wins over these defaults: a database host that vanishes must not hold a connection
// attempt or a follower waiting for ever, and data it never acknowledges ends the connection
// after tcp_user_timeout. A server that takes connections but never answers is no vanished
// host to TCP: against it only a deadline helps.
Connection connect_to(const std::string& uri, std::optional<Clock::time_point> deadline) {
    const char* keywords[] = {"connect_timeout",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "application_name",
                              "dbname",
                              nullptr};
    const char* values[] = {"5", "10", "5", "3", "10000", "vantriq-leaderboard", uri.c_str(), nullptr};
    Connection connection(deadline ? PQconnectStartParams(keywords, values, 1)
                                   : PQconnectdbParams(keywords, values, 1));
    if (!connection) throw DatabaseError("out of memory", true);
    if (deadline) await_connection(connection.get(), *deadline);
    if (PQstatus(connection.get()) != CONNECTION_OK) throw libpq_error(connection.get());
    // The server's notices ("already exists, skipping", its warning before a shutdown) would
    // go to standard error past the logger; what they tell is in the errors that follow.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    if (deadline && PQsetnonblocking(connection.get(), 1) != 0) throw libpq_error(connection.get(), nullptr, true);
    return connection;
}

bool is_closed(PGconn* connection) { return PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK; }

Result run(PGconn* connection, const char* sql, ExecStatusType expected, const std::vector<std::string>& params) {
    std::vector<const char*> values = texts_of(params);
    Result result(
        PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != expected) throw libpq_error(connection, result.get());
    return result;
}

void run_script(PGconn* connection, const char* sql, ExecStatusType expected) {
    Result result(PQexec(connection, sql));
    if (!result || PQresultStatus(result.get()) != expected) throw libpq_error(connection, result.get());
}

Transaction::Transaction(PGconn* connection, const char* begin, ExecStatusType begun) : connection_(connection) {
    try {
        run_script(connection_, begin, begun);
    } catch (...) {
        // A `begin` that began and then failed to lock leaves a transaction to end.
        roll_back();
        throw;
    }
}

Transaction::~Transaction() {
    if (open_) roll_back();
}

void Transaction::commit() {
    run(connection_, "COMMIT", PGRES_COMMAND_OK);
    open_ = false;
}

void Transaction::roll_back() {
    open_ = false;
    if (PQstatus(connection_) != CONNECTION_OK) return;
    // Also in the middle of a COPY, which libpq drains before it sends the ROLLBACK.
    if (PQtransactionStatus(connection_) != PQTRANS_IDLE) Result ignored(PQexec(connection_, "ROLLBACK"));
}

void prepare(PGconn* connection, const Prepared& statement, Clock::time_point deadline) {
    if (!PQsendPrepare(connection, statement.name, statement.sql, 0, nullptr)) throw libpq_error(connection);
    finish_query(connection, PGRES_COMMAND_OK, deadline);
}

void run_script(PGconn* connection, const char* sql, Clock::time_point deadline) {
    if (!PQsendQuery(connection, sql)) throw libpq_error(connection);
    finish_query(connection, PGRES_COMMAND_OK, deadline);
}

Result run(PGconn* connection, const char* sql, ExecStatusType expected, const std::vector<std::string>& params,
           Clock::time_point deadline) {
    std::vector<const char*> values = texts_of(params);
    if (!PQsendQueryParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0)) {
        throw libpq_error(connection);
    }
    return finish_query(connection, expected, deadline);
}

std::vector<Result> run_pipelined_transaction(
    PGconn* connection, const std::vector<std::pair<Prepared, std::vector<std::string>>>& statements,
    const std::function<void(const PGresult*)>& first_done, Clock::time_point deadline) {
    // A connection left in the middle of a pipeline is of no more use: it is replaced.
    auto broken = [&] { return libpq_error(connection, nullptr, true); };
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
        std::vector<const char*> values = texts_of(params);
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
        Result result = next_result(connection, deadline);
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
            error.emplace(status == PGRES_PIPELINE_ABORTED
                              ? DatabaseError("a statement of the batch was not run", false)
                              : libpq_error(connection, result.get()));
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

void append_array_element(std::string& literal, const std::string& text) {
    literal += literal.size() > 1 ? ",\"" : "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    literal += '"';
}

}  // namespace pg_util
