#pragma once
// The SQLite store: one database file and the one thread that writes to it. Submissions that
// arrive together are committed in one transaction, and each is answered only once its
// transaction is durable. Only this process writes the file, so its own commits keep the
// ranking current.

#include "server/score_store.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;

class SqliteStore final : public ScoreStore {
public:
    // Called through open_score_store: opens or creates the database and loads every row into
    // `ranking`; throws std::runtime_error with the reason when the database cannot be used.
    SqliteStore(const std::string& path, Ranking& ranking);
    ~SqliteStore() override;

    void submit(Submission submission, Done done) override;
    std::string description() const override { return path_; }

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

    std::string path_;
    Ranking& ranking_;
    std::unique_ptr<sqlite3, CloseDatabase> db_;
    std::int64_t last_timestamp_ = 0;

    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    std::thread writer_;
};
