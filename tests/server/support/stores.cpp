/*
 * Makes a case's database ready: PostgreSQL gets a cluster owned by the object, while for SQLite
 * only the path is kept and cluster_ stays null.
 */
#include "tests/server/support/stores.h"

std::string store_name(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::sqlite ? "SQLite" : "PostgreSQL";
}

StoreUnderTest::StoreUnderTest(Store kind, const std::filesystem::path& file) : kind_(kind) {
    if (kind == Store::postgres) {
        cluster_ = std::make_unique<PgCluster>();
        dbname_ = cluster_->create_database();
        db_ = cluster_->uri(dbname_);
    } else {
        db_ = file.string();
    }
}
