// The SQLite store's writer driven directly from many threads: each submission is answered
// once, only after the ranking shows it, even at a stop; a batch is decided against the one
// still waiting for the log; a commit that fails answers every submission of its batch; and
// the log is copied into the file while submissions go on, so that it stays small.

#include "server/store/sqlite/sqlite_store.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "tests/server/support/database_file.h"
#include "tests/server/support/store_calls.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SqliteWriter : public ::testing::Test {
protected:
    std::string db() const { return (dir_.path() / "board.db").string(); }
    // Runs `work(t)` for t in [0, threads) on as many threads at once, and waits for them all.
    static void on_threads(int threads, const std::function<void(int)>& work) {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) running.emplace_back(work, t);
        for (auto& thread : running) thread.join();
    }

    TempWorkDir dir_;
    Metrics metrics_;
};

// Submissions queued faster than batches commit, then the store goes at once: the stop answers
// every one, each once, and a stored one only once the ranking shows it; a restart shows them all.
TEST_F(SqliteWriter, EverySubmissionIsAnsweredOnceAfterTheRankingShowsItEvenAtAStop) {
    constexpr int THREADS = 8;
    constexpr int EACH = 300;
    std::vector<std::atomic<int>> answers(THREADS * EACH);
    std::atomic<int> shown_late{0};
    std::vector<std::string> stored;
    std::mutex stored_lock;
    {
        Ranking ranking;
        SqliteStore store(db(), ranking, metrics_);
        on_threads(THREADS, [&](int t) {
            for (int i = 0; i < EACH; ++i) {
                int id = t * EACH + i;
                std::string nickname = "n" + std::to_string(id);
                store.submit({nickname, 100 + id, 1}, [&, id, nickname](SubmitResult result) {
                    ++answers[id];
                    if (result != SubmitResult::stored) return;
                    if (ranking.score_of(nickname) != 100 + id) ++shown_late;
                    std::lock_guard guard(stored_lock);
                    stored.push_back(nickname);
                });
            }
        });
    }
    for (int id = 0; id < THREADS * EACH; ++id) ASSERT_EQ(answers[id].load(), 1) << "submission " << id;
    EXPECT_EQ(shown_late.load(), 0) << "answered stored before the ranking showed it";
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(THREADS * EACH));

    Ranking reopened;
    SqliteStore again(db(), reopened, metrics_);
    EXPECT_EQ(reopened.size(), stored.size());
    for (const std::string& nickname : stored) EXPECT_TRUE(reopened.score_of(nickname)) << nickname;
}

// A few nicknames, each raised and lowered from many threads at once, so that a batch is often
// decided while the one before it still waits for the log: a stored answer always beats every
// score stored before it for that nickname, and the board and the file end on each one's best.
TEST_F(SqliteWriter, ABatchIsDecidedAgainstTheOneWaitingForTheLog) {
    constexpr int THREADS = 16;
    constexpr int EACH = 150;
    constexpr int NICKNAMES = 4;
    std::map<std::string, std::vector<std::int64_t>> stored_in_order;
    std::map<std::string, std::int64_t> best_sent;
    std::mutex lock;
    Ranking ranking;
    {
        SqliteStore store(db(), ranking, metrics_);
        on_threads(THREADS, [&](int t) {
            for (int i = 0; i < EACH; ++i) {
                std::string nickname = "p" + std::to_string((t + i) % NICKNAMES);
                // Rising on the whole, with every other one below the last.
                std::int64_t score = 1000 + i * 10 + (i % 2 ? -15 : t);
                std::promise<void> answered;
                store.submit({nickname, score, 1}, [&, nickname, score](SubmitResult result) {
                    if (result == SubmitResult::stored) {
                        std::lock_guard guard(lock);
                        stored_in_order[nickname].push_back(score);
                    }
                    answered.set_value();
                });
                {
                    std::lock_guard guard(lock);
                    best_sent[nickname] = std::max(best_sent[nickname], score);
                }
                answered.get_future().wait();
            }
        });
    }
    for (const auto& [nickname, scores] : stored_in_order) {
        for (std::size_t i = 1; i < scores.size(); ++i) {
            EXPECT_GT(scores[i], scores[i - 1]) << nickname << " stored a score no better than one before it";
        }
        EXPECT_EQ(ranking.score_of(nickname), best_sent[nickname]) << nickname;
    }
    DatabaseFile file(db());
    for (const auto& [nickname, best] : best_sent) {
        EXPECT_EQ(file.query("SELECT score FROM scores WHERE nickname = '" + nickname + "'"), std::to_string(best));
    }
}

// A row the database refuses fails its whole transaction: every submission of that batch is
// answered failed, once, none shows on the board, and the batches after it store as ever.
TEST_F(SqliteWriter, ACommitThatFailsAnswersEverySubmissionOfItsBatch) {
    Ranking ranking;
    SqliteStore store(db(), ranking, metrics_);
    ASSERT_EQ(submit_and_wait(store, "before", 50), SubmitResult::stored);
    DatabaseFile file(db());
    file.run("CREATE TRIGGER refuse_bad BEFORE INSERT ON score_journal WHEN NEW.nickname = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");

    // The writer is held in the commit of a first submission, so that all the others queue
    // behind it and go into one batch once it is let go.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::promise<SubmitResult> first;
    store.submit({"first", 70, 1}, [&first](SubmitResult result) { first.set_value(result); });
    std::this_thread::sleep_for(100ms);  // time for the writer to take it and wait for the lock
    const std::vector<std::string> batch{"good1", "good2", "bad", "good3", "good4"};
    std::vector<std::atomic<int>> answered(batch.size());
    std::vector<std::atomic<int>> failed(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        store.submit({batch[i], 100, 1}, [&, i](SubmitResult result) {
            ++answered[i];
            if (result == SubmitResult::failed) ++failed[i];
        });
    }
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_EQ(first.get_future().get(), SubmitResult::stored);

    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto all_answered = [&] {
        return std::all_of(answered.begin(), answered.end(), [](const std::atomic<int>& n) { return n.load() > 0; });
    };
    while (!all_answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // a second answer, if any, would come by now
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(answered[i].load(), 1) << batch[i];
        EXPECT_EQ(failed[i].load(), 1) << batch[i];
        EXPECT_FALSE(ranking.score_of(batch[i])) << batch[i];
    }
    EXPECT_EQ(submit_and_wait(store, "after", 60), SubmitResult::stored);
    EXPECT_EQ(ranking.score_of("after"), 60);
}

// Each commit adds pages to the log; copied into the file as it passes its bound, the log
// starts again from its beginning rather than growing for as long as submissions come.
TEST_F(SqliteWriter, TheLogIsCopiedIntoTheFileWhileSubmissionsGoOn) {
    Ranking ranking;
    SqliteStore store(db(), ranking, metrics_);
    std::uintmax_t largest = 0;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(submit_and_wait(store, "w" + std::to_string(i % 50), 100 + i), SubmitResult::stored);
        if (i % 100 == 99) largest = std::max(largest, fs::file_size(db() + "-wal"));
    }
    // A commit of one row writes a page or more: 3000 of them, never copied, pass 12 MiB; the
    // bound is a thousand pages, 4 MiB.
    EXPECT_LT(largest, 6u << 20) << "the log grew to " << largest << " bytes";
}

}  // namespace
