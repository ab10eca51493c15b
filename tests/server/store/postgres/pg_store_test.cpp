// The PostgreSQL store driven directly from many threads on a real cluster: its writers' batches
// overlap, yet the database's commit order stays the board's tie order on every process that
// follows it; a batch the database refuses midway answers nothing as stored; a stop answers
// everything still queued.

#include "server/store/postgres/postgres_store.h"
#include "common/nickname_skeleton.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/store_calls.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Only catches a hang.
constexpr auto SETTLE_DEADLINE = 20s;

std::vector<std::string> order_of(const Ranking& ranking) {
    std::vector<std::string> names;
    for (const ScoreRow& row : ranking.top(ranking.size())) names.push_back(row.nickname);
    return names;
}

class PostgresStoreWriters : public ::testing::Test {
protected:
    void SetUp() override { dbname_ = cluster_.create_database(); }
    std::string uri() const { return cluster_.uri(dbname_); }
    std::string sql(const std::string& statement) { return cluster_.query(dbname_, statement); }

    PgCluster cluster_;
    std::string dbname_;
    Metrics metrics_;
};

// Many equal scores through two stores at once, so that batches of both overlap and interleave.
TEST_F(PostgresStoreWriters, OverlappingBatchesKeepOneTieOrderOnEveryFollower) {
    Ranking first_ranking, second_ranking;
    PostgresStore first(uri(), first_ranking, metrics_);
    PostgresStore second(uri(), second_ranking, metrics_);
    constexpr int THREADS = 16;
    constexpr int EACH = 40;
    std::atomic<int> not_stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                PostgresStore& via = (t + i) % 2 ? first : second;
                // Four scores only: almost every row ties with many others.
                if (submit_and_wait(via, "t" + std::to_string(t) + "_" + std::to_string(i), 100 + (i % 4) * 10) !=
                    SubmitResult::stored) {
                    ++not_stored;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(not_stored.load(), 0);
    constexpr std::size_t ALL = THREADS * EACH;
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return first_ranking.size() == ALL && second_ranking.size() == ALL; }));
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return order_of(first_ranking) == order_of(second_ranking); }));

    // The database's own order, and its times handed out in the order of the sequence numbers,
    // that is of the commits.
    std::string in_database = sql("SELECT string_agg(nickname, ',' ORDER BY score DESC, achieved_us) FROM scores");
    std::string shown;
    for (const std::string& name : order_of(first_ranking)) shown += (shown.empty() ? "" : ",") + name;
    EXPECT_EQ(shown, in_database);
    EXPECT_EQ(sql("SELECT count(*) FROM (SELECT achieved_us, lag(achieved_us) OVER (ORDER BY seq) AS before "
                  "FROM scores) s WHERE achieved_us <= before"),
              "0");

    // A score answered before the next was sent was reached first, whichever store took each.
    std::map<std::string, std::int64_t> reached;
    for (const ScoreRow& row : second_ranking.top(ALL)) reached[row.nickname] = row.achieved_us;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 1; i < EACH; ++i) {
            std::string before = "t" + std::to_string(t) + "_" + std::to_string(i - 1);
            std::string after = "t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_LT(reached[before], reached[after]) << before << " then " << after;
        }
    }
}

// Equal scores queued one after another without waiting for answers, as requests arriving in
// turn on many connections are: however the writers share them out, they tie in arrival order.
TEST_F(PostgresStoreWriters, EqualScoresQueuedInTurnTieInTheirOrder) {
    Ranking ranking;
    PostgresStore store(uri(), ranking, metrics_);
    constexpr int COUNT = 3000;
    std::atomic<int> stored{0};
    std::promise<void> all_answered;
    std::vector<std::string> sent;
    for (int i = 0; i < COUNT; ++i) {
        sent.push_back("in_turn_" + std::to_string(i));
        store.submit({sent.back(), 777, 1}, [&](SubmitResult result) {
            if (result == SubmitResult::stored && ++stored == COUNT) all_answered.set_value();
        });
        // Now and then a pause, so that the writers take many batches of many sizes.
        if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_EQ(all_answered.get_future().wait_for(SETTLE_DEADLINE), std::future_status::ready) << stored.load();
    EXPECT_EQ(order_of(ranking), sent);
}

// Submissions for one nickname from many threads at once: each batch takes it at most once, the
// rest wait in order, and the best is what stays.
TEST_F(PostgresStoreWriters, OneNicknameFromManyThreadsAtOnceKeepsItsBest) {
    Ranking ranking;
    PostgresStore store(uri(), ranking, metrics_);
    constexpr int THREADS = 12;
    constexpr int EACH = 25;
    std::mutex lock;
    std::map<std::int64_t, SubmitResult> answers;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                std::int64_t score = (t * 7919 + i * 104729) % 100000 + 1;  // distinct
                SubmitResult result = submit_and_wait(store, "solo", score);
                std::lock_guard guard(lock);
                answers[score] = result;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(THREADS * EACH));
    const std::int64_t best = answers.rbegin()->first;
    EXPECT_EQ(answers.rbegin()->second, SubmitResult::stored);
    for (const auto& [score, result] : answers) {
        EXPECT_TRUE(result == SubmitResult::stored || result == SubmitResult::declined) << score;
    }
    EXPECT_EQ(sql("SELECT score FROM scores WHERE nickname = 'solo'"), std::to_string(best));
    ASSERT_EQ(ranking.size(), 1u);
    EXPECT_EQ(ranking.top(1).at(0).score, best);
}

// A trigger refuses one nickname, so that the database fails whichever batch holds it, midway
// through the batch's rows: nobody in that batch is told "stored", and nothing of it is kept.
TEST_F(PostgresStoreWriters, ABatchRefusedMidwayAnswersNothingAsStored) {
    Ranking ranking;
    PostgresStore store(uri(), ranking, metrics_);
    sql("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.nickname = 'boom' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse_boom BEFORE INSERT OR UPDATE ON scores FOR EACH ROW EXECUTE FUNCTION refuse_boom()");
    constexpr int THREADS = 12;
    constexpr int EACH = 30;
    std::mutex lock;
    std::map<std::string, SubmitResult> answers;
    std::vector<SubmitResult> boom_answers;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                bool boom = t % 4 == 0 && i % 5 == 2;
                std::string nickname = boom ? "boom" : "n" + std::to_string(t) + "_" + std::to_string(i);
                SubmitResult result = submit_and_wait(store, nickname, 1000 + i);
                std::lock_guard guard(lock);
                if (boom) {
                    boom_answers.push_back(result);
                } else {
                    answers[nickname] = result;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (SubmitResult result : boom_answers) EXPECT_EQ(result, SubmitResult::failed);
    std::set<std::string> kept;
    int failed = 0;
    for (const ScoreRow& row : ranking.top(ranking.size())) kept.insert(row.nickname);
    for (const auto& [nickname, result] : answers) {
        ASSERT_TRUE(result == SubmitResult::stored || result == SubmitResult::failed) << nickname;
        bool in_table = sql("SELECT count(*) FROM scores WHERE nickname = '" + nickname + "'") == "1";
        if (result == SubmitResult::stored) {
            EXPECT_TRUE(in_table) << nickname;
            EXPECT_TRUE(kept.count(nickname)) << nickname;
        } else {
            ++failed;
            EXPECT_FALSE(in_table) << nickname << " was answered failed but kept";
            EXPECT_FALSE(kept.count(nickname)) << nickname << " was answered failed but shown";
        }
    }
    EXPECT_EQ(sql("SELECT count(*) FROM scores"), std::to_string(answers.size() - failed));
    EXPECT_EQ(submit_and_wait(store, "after", 5), SubmitResult::stored) << "the writers go on";
}

// The database itself refuses a look-alike of a banned nickname, also one the store's own list
// has not heard of (a ban written straight into the table, without its audit row): the writer
// sends each nickname's skeleton, the ban holds its own, and one written without one still
// covers its own nickname.
TEST_F(PostgresStoreWriters, TheDatabaseRefusesLookAlikesOfABan) {
    Ranking ranking;
    PostgresStore store(uri(), ranking, metrics_);
    sql("INSERT INTO bans (nickname, since_us, by_user, skeleton) VALUES ('Ann', 1, 'test', '" +
        nickname_skeleton("Ann") + "'), ('Bob', 1, 'test', NULL)");
    struct Case {
        const char* nickname;
        SubmitResult result;
    };
    const std::vector<Case> cases{
        {"Ann", SubmitResult::banned},      {"ANN", SubmitResult::banned}, {"\u0410nn", SubmitResult::banned},
        {"An\u0144", SubmitResult::banned}, {"Bob", SubmitResult::banned}, {"Anna", SubmitResult::stored},
    };
    for (const Case& c : cases) EXPECT_EQ(submit_and_wait(store, c.nickname, 10), c.result) << c.nickname;
    EXPECT_EQ(sql("SELECT string_agg(nickname, ',') FROM scores"), "Anna");
}

// Hundreds queued at once and the store closed at once: every one is answered, and each one
// answered stored is in the table.
TEST_F(PostgresStoreWriters, AStopAnswersEverySubmissionStillQueued) {
    constexpr int COUNT = 600;
    std::atomic<int> stored{0}, other{0};
    {
        Ranking ranking;
        PostgresStore store(uri(), ranking, metrics_);
        for (int i = 0; i < COUNT; ++i) {
            store.submit({"q" + std::to_string(i % 450), 10 + i, 1},
                         [&](SubmitResult result) { ++(result == SubmitResult::stored ? stored : other); });
        }
    }
    EXPECT_EQ(stored + other, COUNT);
    EXPECT_EQ(sql("SELECT count(*) FROM scores"), "450");
    EXPECT_EQ(stored.load(), COUNT) << "each later submission of a nickname is higher than the one before";
}

}  // namespace
