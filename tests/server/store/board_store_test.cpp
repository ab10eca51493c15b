// The board's store under the service, on each store: scores survive a restart and a kill, reads
// go on while a write waits for the database, and concurrent submissions leave each nickname its
// best.

#include "tests/server/support/concurrent_submissions.h"
#include "tests/server/support/leaderboard_service.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Another connection to the database holds what every write needs, so that the service's
// next submission waits in its writer until `release`.
class WriteLock {
public:
    // Destroying a lock through the base pointer must reach the derived destructor, which closes
    // the connection. That also ends the transaction if a test stops before `release`.
    virtual ~WriteLock() = default;
    virtual void release() = 0;
};

class SqliteWriteLock : public WriteLock {
public:
    explicit SqliteWriteLock(const std::string& path) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // SQLite usually hands back a handle even when opening fails, so it is owned whatever the
        // result was.
        db_.reset(raw);
        // IMMEDIATE takes the write lock now. A plain BEGIN would take it only at the first write,
        // and the service could get in first.
        EXPECT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() override { EXPECT_EQ(sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }

private:
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, sqlite3_close};
};

class PostgresWriteLock : public WriteLock {
public:
    explicit PostgresWriteLock(const std::string& uri) : connection_(PQconnectdb(uri.c_str()), PQfinish) {
        EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK);
        run("BEGIN");
        // The row lock lasts until the transaction ends. Plain SELECTs on other connections are
        // not held up by it.
        run("SELECT * FROM score_clock FOR UPDATE");
    }
    void release() override { run("ROLLBACK"); }

private:
    void run(const char* sql) {
        PGresult* result = PQexec(connection_.get(), sql);
        // BEGIN and ROLLBACK answer with COMMAND_OK, the SELECT with TUPLES_OK, so either one
        // counts as success.
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << sql << ": " << PQerrorMessage(connection_.get());
        PQclear(result);
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// `store.db()` is a file path for SQLite and a connection URI for PostgreSQL, which is why each
// lock takes the same string differently.
std::unique_ptr<WriteLock> hold_write_lock(const StoreUnderTest& store) {
    if (store.kind() == Store::postgres) return std::make_unique<PostgresWriteLock>(store.db());
    return std::make_unique<SqliteWriteLock>(store.db());
}

INSTANTIATE_TEST_SUITE_P(Stores, LeaderboardService, ::testing::Values(Store::sqlite, Store::postgres), store_name);

TEST_P(LeaderboardService, ScoresSurviveARestart) {
    expect_stored("first", 100, 2);
    expect_stored("second", 100, 3);
    expect_stored("top", 500, 1);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    start();

    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), 3u);
    // Score decides first, then who got there earlier: "top" was sent last but has 500, while
    // "first" and "second" tie at 100 and keep their order.
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"top", "first", "second"}));
    EXPECT_EQ(top["scores"][1]["level"], 2);
    // The best on record still decides after the restart, and a new tie still ranks last.
    EXPECT_EQ(submit("top", 500)["success"], false);
    expect_stored("third", 100);
    // "top" is 1, "first" and "second" hold 2 and 3 with the same 100, so the newcomer gets 4.
    EXPECT_EQ(rank_of("third"), 4);
}

TEST_P(LeaderboardService, AnAnsweredSubmissionSurvivesKillNine) {
    expect_stored("before", 40);
    expect_stored("durable", 77, 3);
    // SIGKILL leaves the process no chance to flush or close anything, so what is found afterwards
    // was stored before the answers went out. There is no exit status to report, hence -1.
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    start();

    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), 2u);
    EXPECT_EQ(top["scores"][0]["nickname"], "durable");
    EXPECT_EQ(top["scores"][0]["score"], 77);
    EXPECT_EQ(top["scores"][0]["level"], 3);
}

TEST_P(LeaderboardService, ReadsAreAnsweredWhileAWriteWaits) {
    expect_stored("first", 10);

    // "first" has to be stored before this line, as its write would wait on the lock too.
    auto lock = hold_write_lock(*store_);

    // The request goes out on a raw connection because its answer cannot come before the release,
    // and the reads below must run in between.
    Connection waiting(port());
    std::string body = submit_body("waiting", 20, 1);
    waiting.send(
        "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);

    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 0);
    EXPECT_EQ(rank_of("first"), 1);
    // A nickname that is not on the board has the rank null, so the waiting score is not visible
    // yet.
    EXPECT_EQ(rank_of("waiting"), nullptr);

    lock->release();
    // The same request now completes. Its 20 beats the 10 of "first", which puts it at rank 1.
    EXPECT_EQ(parse_answer(waiting.read_to_end()).json()["success"], true);
    EXPECT_EQ(rank_of("waiting"), 1);
}

TEST_P(LeaderboardService, ConcurrentSubmissionsLeaveEachNicknameItsBest) {
    const std::vector<std::string> nicknames{"alpha", "beta", "gamma", "delta"};
    ConcurrentSubmissions sent = submit_concurrently(16, 12, nicknames, [&](int, int, std::size_t) { return port(); });

    EXPECT_EQ(sent.bad_answers, 0);
    json top = get("/api/scores/top");
    // Checked before the loop, which looks just at rows that exist and would not notice a missing
    // nickname. Four rows for four nicknames also rules out duplicates.
    ASSERT_EQ(top["scores"].size(), nicknames.size());
    for (const json& row : top["scores"]) {
        EXPECT_EQ(row["score"], sent.best[row["nickname"]]) << row["nickname"];
    }
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

}  // namespace
