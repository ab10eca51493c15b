#pragma once
// The two stores a parameterised case of the service runs on: an SQLite file in the test's
// folder, or a new database on a PostgreSQL cluster of the test's own.

#include "tests/server/support/pg_cluster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

enum class Store { sqlite, postgres };

// Called by INSTANTIATE_TEST_SUITE_P to name each case after its store: "SQLite", "PostgreSQL".
std::string store_name(const ::testing::TestParamInfo<Store>& info);

// The board's database for one case, made in a fixture's SetUp.
class StoreUnderTest {
public:
    // `file` is the SQLite file's path; a PostgreSQL store starts a cluster instead.
    StoreUnderTest(Store kind, const std::filesystem::path& file);

    Store kind() const { return kind_; }
    // What --db takes: the file's path or the database's URI.
    const std::string& db() const { return db_; }
    // The cluster and the database's name on it; PostgreSQL only.
    const PgCluster& cluster() const { return *cluster_; }
    const std::string& dbname() const { return dbname_; }

private:
    Store kind_;
    std::unique_ptr<PgCluster> cluster_;
    std::string dbname_;
    std::string db_;
};
