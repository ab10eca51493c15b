#pragma once
// The SQLite database of best scores and the one thread that writes to it. Submissions that
// arrive together are committed in one transaction, and each is answered only once its
// transaction is durable. The same thread follows the moderators' changes and watches the
// database file, and the store's health says what is wrong when something is.

#include "server/moderation.h"
#include "server/ranking.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct sqlite3;
class Metrics;

// A checked score from the submit call, made by the submit handler for `submit`.
struct Submission {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
};

// What became of a submission, given to its `Done`: stored (it beat the best on record, or
// was the first), declined (equal or lower), banned (the nickname is banned), failed (the
// database refused the transaction), unavailable (the database file is gone or replaced).
enum class SubmitResult { stored, declined, banned, failed, unavailable };

// Whether the store answers, for /healthz; `reason` says why not.
struct StoreHealth {
    bool ok = true;
    std::string reason;
};

class ScoreStore {
public:
    using Done = std::function<void(SubmitResult)>;

    // Called once by main at start-up: takes the database file's lock (one service per file),
    // opens or creates it, checks that it can be written and loads every valid row into
    // `ranking`; throws std::runtime_error with the reason when the database cannot be used.
    ScoreStore(const std::string& path, Ranking& ranking, Metrics& metrics);
    // Drains the submissions still queued, then closes the database.
    ~ScoreStore();
    ScoreStore(const ScoreStore&) = delete;
    ScoreStore& operator=(const ScoreStore&) = delete;

    // Called by the submit handler on a network thread; `done` runs on the writer thread once
    // the outcome is committed (or has failed), after `ranking` shows it.
    void submit(Submission submission, Done done);
    // Called by the submit handler: banned nicknames are refused before they queue.
    bool is_banned(const std::string& nickname) const;
    // Called by /healthz and the submit handler from any thread.
    StoreHealth health() const;

private:
    struct Pending {
        Submission submission;
        Done done;
    };
    struct CloseDatabase {
        void operator()(sqlite3* db) const;
    };

    void lock_file();
    void check_writable();
    void load_rows();
    void write_loop();
    void write_batch(std::vector<Pending>& batch);
    void follow_moderation();
    void apply(const ModerationChange& change);
    bool file_is_ours();
    void watch();
    void fail_episode(const std::string& what);
    void end_episode();
    std::int64_t next_timestamp();

    std::string path_;
    Ranking& ranking_;
    Metrics& metrics_;
    int lock_fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<sqlite3, CloseDatabase> db_;
    std::int64_t last_timestamp_ = 0;
    std::int64_t last_change_ = 0;

    mutable std::shared_mutex state_lock_;
    std::unordered_set<std::string> banned_;
    bool file_lost_ = false;     // removed or replaced: until a restart
    std::string failing_;        // the store's own error while an episode lasts, else empty

    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    std::thread writer_;
};
