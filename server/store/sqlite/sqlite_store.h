#pragma once
// The sqlite/ room holds the SQLite back-end: this store, the journal of accepted scores and its
// fold (sqlite_journal), the file's layout and moderation (sqlite_moderation), and the helpers over SQLite's C interface (sqlite_util); whatever speaks
// to SQLite belongs here, and nothing else does.
//
// The SQLite store: one database file, locked for the service's life, and the one thread that
// writes to it. Submissions that arrive together are committed in one transaction, and each is
// answered only once its transaction is durable. Only this process writes scores to the file,
// so the ranking in memory decides which scores beat the best on record, and a commit only
// appends the accepted ones to the journal; the same thread folds the journal into `scores`
// when submissions pause, follows the moderators' changes and watches the file (its path, and
// before each commit its mark, which only checkpoints may change), and the store's health says
// what is wrong when something is. A commit only writes its pages to the write-ahead log; a
// thread of its own makes the log durable while the writer decides and writes the next batch,
// and the writer answers a batch, and shows it in the ranking, once the log holds it on disk.
// The writer also copies the log into the file, in pauses and each time the log passes a
// bound, so that the log starts again from its beginning and its writes land on space the
// file already has. Replays are kept and read on a thread and connection of their own; the
// writer reads in its batch's transaction whether a submission matches the nickname's kept
// replay.

#include "server/store/ban_list.h"
#include "server/store/moderation.h"
#include "server/store/replay_tasks.h"
#include "server/store/score_store.h"
#include "server/store/sqlite/sqlite_file.h"
#include "server/store/sqlite/sqlite_journal.h"
#include "server/store/sqlite/sqlite_util.h"
#include "server/store/submission_queue.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class SqliteStore final : public ScoreStore {
public:
    // Called through open_score_store at start-up: takes the database file's lock (one service per file),
    // opens or creates it, checks that it can be written and loads every valid row into
    // `ranking`; throws std::runtime_error with the reason when the database cannot be used.
    SqliteStore(const std::string& path, Ranking& ranking, Metrics& metrics, ReplayMode replays = ReplayMode::accept);
    // Drains the submissions still queued, then closes the database.
    ~SqliteStore() override;

    // Called by the submit handler on a network thread; `done` runs on the writer thread once
    // the outcome is durable (or has failed), after `ranking` shows it.
    void submit(Submission submission, Done done) override;
    void keep_replay(VerifiedReplay replay, KeepDone done) override;
    void find_replay(std::string nickname, FindDone done) override;
    std::string description() const override { return path_; }
    // A submission is unavailable here only once the file was removed, replaced or overwritten.
    std::string unavailable_reason() const override;
    // Called by the submit handler: banned nicknames are refused before they queue.
    bool is_banned(const std::string& nickname) const override;
    // Called by /healthz from any thread.
    StoreHealth health() const override;

private:
    // A committed batch waiting for the log to be durable: whom to answer what, the rows the
    // ranking then shows, the best scores it raised (which the next batch decides against while
    // this one waits), and how many of the writer's commits the log must hold on disk first.
    struct Unsynced {
        std::vector<Pending> batch;
        std::vector<SubmitResult> results;
        std::vector<ScoreRow> committed;
        std::unordered_map<std::string, std::int64_t> raised;
        std::uint64_t commits = 0;
    };
    struct CloseDatabase {
        void operator()(sqlite3* db) const;
    };

    void lock_file();
    void check_writable();
    void load_rows();
    void write_loop();
    Unsynced write_batch(std::vector<Pending>& batch);
    SubmitResult write_submission(const Submission& s, sqlite3_stmt* insert, sqlite3_stmt* match, Unsynced& written);
    void publish(Unsynced& done);
    void settle(std::optional<Unsynced> next = std::nullopt);
    void want_sync(std::uint64_t commits);
    bool wait_for_sync(std::uint64_t commits);
    int sync_error();
    void sync_loop();
    std::optional<std::int64_t> best_on_record(const std::unordered_map<std::string, std::int64_t>& raised,
                                               const std::string& nickname) const;
    void follow_moderation();
    void apply_changes();
    void apply(const ModerationChange& change);
    void copy_log_if_due(bool idle);
    bool checkpoint(sqlite3* db, int mode);
    static int on_commit(void* store, sqlite3* db, const char* name, int frames);
    bool file_is_ours();
    bool content_is_ours();
    void lose_file(const std::string& how);
    void set_log_aside();
    void watch();
    void fail_episode(const std::string& what);
    void end_episode();
    std::int64_t next_timestamp();
    bool shown_on_board(const ScoreRow& row) const;
    bool matches_replay(sqlite3_stmt* match, const Submission& submission);
    bool file_is_gone() const;

    std::string path_;
    Ranking& ranking_;
    Metrics& metrics_;
    const ReplayMode replays_;
    int lock_fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The file as the service last saw it settled, with the log's state then (nothing until it
    // first was); whoever holds the lock is the one writing it (the checkpoints), or compares it
    // with the file before writing to the log.
    std::mutex mark_lock_;
    std::optional<sqlite_file::FileReading> reading_;
    // The log and its index as this service opened them, so that only these are set aside; the
    // index stays open for the checkpoints' state.
    struct stat log_identity_ {};
    struct stat index_identity_ {};
    int index_fd_ = -1;
    std::unique_ptr<sqlite3, CloseDatabase> db_;
    // The writer's statements on db_, reset before it closes.
    std::unique_ptr<sqlite_util::StatementCache> statements_;
    std::int64_t last_timestamp_ = 0;
    std::int64_t last_change_ = 0;
    ScoreJournal journal_;

    BanList bans_;
    mutable std::shared_mutex state_lock_;
    bool file_lost_ = false;  // removed, replaced or overwritten: until a restart
    std::string failing_;     // the store's own error while an episode lasts, else empty

    SubmissionQueue queue_;
    std::thread writer_;

    // The log's own descriptor, which the syncer makes durable: fdatasync of any descriptor of
    // the file covers every write to it. `commits_` counts the writer's commits that wrote to
    // the log, `synced_` those known durable; the syncer's failure, if any, is `sync_error_`.
    int log_fd_ = -1;
    std::uint64_t commits_ = 0;
    std::mutex sync_lock_;
    std::condition_variable sync_wanted_;
    std::condition_variable sync_done_;
    std::uint64_t sync_target_ = 0;
    std::uint64_t synced_ = 0;
    int sync_error_ = 0;
    bool syncer_stopping_ = false;
    std::thread syncer_;
    // The batch whose commit waits for the log to be durable, at most one.
    std::optional<Unsynced> unsynced_;
    // Pages in the log at its last commit by either connection, and past how many the writer
    // next copies it into the file.
    std::atomic<int> log_frames_{0};
    int copy_log_at_ = 0;

    // The replays' own connection and thread; stopped first, as the store goes.
    std::unique_ptr<sqlite3, CloseDatabase> replay_db_;
    std::optional<ReplayTasks> replay_tasks_;
};
