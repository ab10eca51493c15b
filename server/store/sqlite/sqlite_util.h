#pragma once
// Small helpers over the SQLite C interface, shared by the store and its moderation.

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sqlite_util {

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

inline Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    return Statement(raw);
}

// Statements of one connection, each prepared at its first use and reset at every later one:
// the writer runs the same few in every batch, and parsing them anew cost a batch more than
// writing its rows. Dropped before the connection closes.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    sqlite3* db() const { return db_; }
    // Called for each run of `sql`, a literal: the statement, reset, its parameters unbound.
    sqlite3_stmt* use(const char* sql) {
        for (auto& [text, statement] : statements_) {
            if (text == sql) {
                sqlite3_reset(statement.get());
                sqlite3_clear_bindings(statement.get());
                return statement.get();
            }
        }
        statements_.emplace_back(sql, prepare(db_, sql));
        return statements_.back().second.get();
    }
    // Called once a use is over, so that a statement left part-way holds no read of the file.
    static void done(sqlite3_stmt* statement) { sqlite3_reset(statement); }

private:
    sqlite3* db_;
    std::vector<std::pair<const char*, Statement>> statements_;
};

// A statement from the cache reset on every way out of a scope, so that a failed row leaves no
// statement under way for the rollback.
struct ResetAtExit {
    sqlite3_stmt* statement;
    ~ResetAtExit() { StatementCache::done(statement); }
};

inline void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error(reason);
    }
}

inline void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

inline std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Steps a statement that returns no rows; throws with the database's words on failure.
inline void run(sqlite3* db, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// A transaction for the life of this object: `begin` at once, COMMIT at `commit()`, ROLLBACK
// at the end of the scope unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db, const char* begin = "BEGIN IMMEDIATE") : db_(db) { execute(db_, begin); }
    ~Transaction() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        execute(db_, "COMMIT");
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

// Opens the file for reading and writing, creating it if need be.
inline Database open(const std::string& path) {
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

}  // namespace sqlite_util
