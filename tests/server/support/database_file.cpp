/*
 * Opens an SQLite file, runs SQL on it and turns result rows into plain text that a test can
 * compare. SQLite errors become test failures instead of exceptions, and one owned handle serves
 * each call until the object goes.
 */
#include "tests/server/support/database_file.h"

#include <gtest/gtest.h>

DatabaseFile::DatabaseFile(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // SQLite usually hands back a handle even when the open fails, and that one must be closed
    // too, so ownership is taken whatever the result.
    db_.reset(raw);
    // Waits up to 5000 ms for a lock that another connection holds, instead of failing with
    // SQLITE_BUSY at once.
    sqlite3_busy_timeout(raw, 5000);
}

void DatabaseFile::run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n"
                                                                                         << sql.substr(0, 200);
    sqlite3_free(error);
}

std::string DatabaseFile::query(const std::string& sql) {
    std::string text;
    char* error = nullptr;
    int status = sqlite3_exec(
        db_.get(), sql.c_str(),
        [](void* into, int columns, char** values, char**) {
            auto& out = *static_cast<std::string*>(into);
            if (!out.empty()) out += ",";
            // Rows (1, a) and (2, null) come out as "1 a,2 NULL"; the null check matters because
            // SQLite passes a null pointer for SQL NULL.
            for (int i = 0; i < columns; ++i) out += (i ? " " : "") + std::string(values[i] ? values[i] : "NULL");
            return 0;
        },
        &text, &error);
    EXPECT_EQ(status, SQLITE_OK) << (error ? error : "") << "\n" << sql;
    sqlite3_free(error);
    return text;
}

long long DatabaseFile::count(const std::string& table) { return std::stoll(query("SELECT COUNT(*) FROM " + table)); }

void DatabaseFile::back_up_to(const std::filesystem::path& into) {
    DatabaseFile target(into);
    sqlite3_backup* backup = sqlite3_backup_init(target.db_.get(), "main", db_.get(), "main");
    ASSERT_NE(backup, nullptr);
    // -1 copies all remaining pages in a single step, so success is SQLITE_DONE and not SQLITE_OK.
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
}
