#pragma once
// The SQLite database of best scores and the one thread that writes to it. Submissions that
// arrive together are committed in one transaction, and each is answered only once its
// transaction is durable.

#include "server/ranking.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

// A checked score from the submit call, made by the submit handler for `submit`.
struct Submission {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
};

// What became of a submission, given to its `Done`: stored (it beat the best on record, or
// was the first), declined (equal or lower), failed (the database refused the transaction).
enum class SubmitResult { stored, declined, failed };

class ScoreStore {
public:
    using Done = std::function<void(SubmitResult)>;

    // Called once by main at start-up: opens or creates the database and loads every row into
    // `ranking`; throws std::runtime_error with the reason when the database cannot be used.
    ScoreStore(const std::string& path, Ranking& ranking);
    // Drains the submissions still queued, then closes the database.
    ~ScoreStore();
    ScoreStore(const ScoreStore&) = delete;
    ScoreStore& operator=(const ScoreStore&) = delete;

    // Called by the submit handler on a network thread; `done` runs on the writer thread once
    // the outcome is committed (or has failed), after `ranking` shows it.
    void submit(Submission submission, Done done);

private:
    struct Pending {
        Submission submission;
        Done done;
    };
    struct CloseDatabase {
        void operator()(sqlite3* db) const;
    };

    void load_rows();
    void write_loop();
    void write_batch(std::vector<Pending>& batch);
    std::int64_t next_timestamp();

    Ranking& ranking_;
    std::unique_ptr<sqlite3, CloseDatabase> db_;
    std::int64_t last_timestamp_ = 0;

    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    std::thread writer_;
};
