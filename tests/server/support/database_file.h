#pragma once
// A connection of the test's own to an SQLite database file, beside the service or without it.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

class DatabaseFile {
public:
    explicit DatabaseFile(const std::filesystem::path& path);
    // Runs `sql`; a failure fails the test with SQLite's message and the start of the SQL.
    void run(const std::string& sql);
    // The rows of `sql`, each as its columns joined by spaces, joined by commas.
    std::string query(const std::string& sql);
    long long count(const std::string& table);
    // SQLite's online backup into `into`, as an operator takes one beside the running service.
    void back_up_to(const std::filesystem::path& into);

private:
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, sqlite3_close};
};
