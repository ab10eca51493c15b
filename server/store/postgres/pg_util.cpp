#include "server/store/postgres/pg_util.h"

#include <charconv>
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

// libpq's messages end in a line feed and sometimes hold a second line; the log takes one.
std::string first_line(const char* message) {
    std::string text = message ? message : "";
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "unknown error" : text;
}

}  // namespace

DatabaseError libpq_error(PGconn* connection, const PGresult* result, bool broken) {
    return DatabaseError(first_line(PQerrorMessage(connection)), broken || is_connection_failure(connection, result));
}

// The URI comes last, so that whatever it sets wins over these defaults: a database host that
// vanishes must not hold a connection attempt or a follower waiting for ever.
Connection connect_to(const std::string& uri) {
    const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "10", "5", "3", "vantriq-leaderboard", uri.c_str(), nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) throw DatabaseError("out of memory", true);
    if (PQstatus(connection.get()) != CONNECTION_OK) throw libpq_error(connection.get());
    // The server's notices ("already exists, skipping", its warning before a shutdown) would
    // go to standard error past the logger; what they tell is in the errors that follow.
    PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

Result run(PGconn* connection, const char* sql, ExecStatusType expected, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    Result result(PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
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

void prepare(PGconn* connection, const Prepared& statement) {
    Result result(PQprepare(connection, statement.name, statement.sql, 0, nullptr));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) throw libpq_error(connection, result.get());
}

std::vector<Result> run_pipelined_transaction(PGconn* connection,
                                              const std::vector<std::pair<Prepared, std::vector<std::string>>>& statements,
                                              const std::function<void(const PGresult*)>& first_done) {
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
