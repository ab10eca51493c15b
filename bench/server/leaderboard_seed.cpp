// vantriq-leaderboard-seed DB COUNT: fills a new leaderboard database with COUNT nicknames
// ("player000000" has the lowest score, the last one the highest), then times the service's
// reads and a durable one-row write made directly with SQL, for comparison with the service.
// With VANTRIQ_SEED_ONLY set it only seeds.

#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "server/store/factory/store_factory.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

// sqlite3_close refuses while statements are unfinalized, so a Statement must die before its
// Database: declare it later or in an inner scope.
struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// std::exit runs no destructors of locals, so a failure during seeding leaves the transaction
// uncommitted and its rows are not kept.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "vantriq-leaderboard-seed: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return Statement(raw);
}

void execute(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

// Padded to six digits, so 42 gives player000042; a larger number just widens the name, and any
// int fits the buffer.
std::string nickname_of(int i) {
    char text[24];
    std::snprintf(text, sizeof text, "player%06d", i);
    return text;
}

// Runs `query` for about a second and prints how many it made per second.
void time_query(const std::string& what, const std::function<void(int)>& query) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    int done = 0;
    while (clock::now() - start < std::chrono::seconds(1)) query(done++);
    // Taken after the last query ends, so a query that overruns the second is counted together
    // with its time.
    std::chrono::duration<double> took = clock::now() - start;
    std::printf("  %-40s %10.0f per second\n", what.c_str(), done / took.count());
}

// Fetches and discards every row, so the whole result is paid for, then resets the statement so
// that it can be bound and run again.
void step_all(sqlite3_stmt* statement) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
}

int parse_count(std::string_view text) {
    int count = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The end check refuses trailing text such as 12x, from_chars itself reports overflow, and 0
    // or a negative number fails the last test.
    if (error != std::errc() || end != text.data() + text.size() || count < 1) {
        fail("COUNT must be a whole number above 0");
    }
    return count;
}

void time_direct_queries(sqlite3* db, int count, std::int64_t base_us) {
    std::printf("the same queries made directly on the storage (one connection, one thread):\n");
    auto top = prepare(db,
                       "SELECT nickname, score, level, achieved_us FROM scores "
                       "ORDER BY score DESC, achieved_us ASC LIMIT 30");
    time_query("top 30", [&](int) { step_all(top.get()); });
    // Skipping 29 rows leaves the score in place 30, the last of the top 30; with fewer rows there
    // is no result.
    auto threshold = prepare(db,
                             "SELECT score FROM scores ORDER BY score DESC, achieved_us ASC "
                             "LIMIT 1 OFFSET 29");
    time_query("threshold", [&](int) { step_all(threshold.get()); });

    // A rank is one more than the number of rows ahead: those with a higher score, or the same
    // score reached earlier.
    auto rank = prepare(db,
                        "SELECT COUNT(*) + 1 FROM scores, (SELECT score AS s, achieved_us AS a "
                        "FROM scores WHERE nickname = ?1) AS me "
                        "WHERE score > me.s OR (score = me.s AND achieved_us < me.a)");
    for (int place : {1, count / 2, count}) {
        // Seeded scores rise with the index, so places count back from the end: of 1000 names,
        // place 1 is player000999 and place 1000 is player000000.
        std::string name = nickname_of(count - place);
        time_query("rank of the nickname in place " + std::to_string(place), [&](int) {
            sqlite3_bind_text(rank.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
            step_all(rank.get());
        });
    }

    auto upsert = prepare(db,
                          "INSERT INTO scores (nickname, score, level, achieved_us) "
                          "VALUES (?1, ?2, 1, ?3) ON CONFLICT (nickname) DO UPDATE "
                          "SET score = excluded.score, level = excluded.level, "
                          "achieved_us = excluded.achieved_us WHERE excluded.score > scores.score");
    // No transaction is open here, so each step commits by itself. The 20000 names come round
    // again with a higher n: direct0 is inserted with score 0 and later updated to 20000, so the
    // upsert's WHERE lets the repeat write too.
    time_query("submission, one commit each", [&](int n) {
        std::string name = "direct" + std::to_string(n % 20000);
        sqlite3_bind_text(upsert.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert.get(), 2, n);
        sqlite3_bind_int64(upsert.get(), 3, base_us + count + n);
        step_all(upsert.get());
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: vantriq-leaderboard-seed DB COUNT");
    std::string path = argv[1];
    int count = parse_count(argv[2]);
    // The write-ahead log and shared-memory files go with the database, so nothing of an old one
    // is left beside the new; remove accepts a missing file.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    {
        // The service's own start-up makes the schema, so the seeder cannot drift from it.
        Metrics metrics;
        Ranking ranking;
        // The store goes at the end of this block, before the direct connection opens, and ahead
        // of the ranking and metrics it was given.
        auto store = open_score_store(path, ranking, metrics);
    }

    sqlite3* raw = nullptr;
    int opened = sqlite3_open(path.c_str(), &raw);
    Database db(raw);
    if (opened != SQLITE_OK) fail("cannot open " + path);
    execute(db.get(), "PRAGMA journal_mode = WAL");
    // In WAL mode, FULL syncs the log at every commit, which makes the timed one-row writes
    // durable.
    execute(db.get(), "PRAGMA synchronous = FULL");
    // One transaction around all the inserts means one sync for the whole load instead of one per
    // row.
    execute(db.get(), "BEGIN");
    auto insert = prepare(db.get(),
                          "INSERT INTO scores (nickname, score, level, achieved_us) "
                          "VALUES (?, ?, ?, ?)");
    const std::int64_t base_us = 1'700'000'000'000'000;
    for (int i = 0; i < count; ++i) {
        std::string name = nickname_of(i);
        sqlite3_bind_text(insert.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        // Widened before multiplying, so a large index can't overflow int. Row 5 gets score 50,
        // level 3 and a time 5 microseconds after the base; no two seeded scores are equal.
        sqlite3_bind_int64(insert.get(), 2, std::int64_t{i} * 10);
        sqlite3_bind_int64(insert.get(), 3, 1 + i % 3);
        sqlite3_bind_int64(insert.get(), 4, base_us + i);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) fail(sqlite3_errmsg(db.get()));
        // A statement that has been stepped must be reset before it takes new bindings.
        sqlite3_reset(insert.get());
    }
    insert.reset();
    execute(db.get(), "COMMIT");
    std::printf("seeded %d nicknames into %s\n", count, path.c_str());
    if (!std::getenv("VANTRIQ_SEED_ONLY")) time_direct_queries(db.get(), count, base_us);
    return EXIT_SUCCESS;
}
