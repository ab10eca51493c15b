#pragma once
// The postgres/ room holds the PostgreSQL back-end: this store's writers (here) and follower
// (postgres_follower.cpp), the admin commands' moderation (postgres_moderation), the tables'
// layout steps (pg_layout), the COPY reader (pg_copy), the URI in words (pg_uri), the guard
// against a former primary (pg_timeline) and the helpers over libpq (pg_util); whatever speaks to
// libpq belongs here, and nothing else does.
//
// The PostgreSQL store: one board in one database, served by any number of service processes on
// any machines. Each keeps its own ranking current from the database rather than from its own
// writes alone: every row carries a sequence number given in commit order, every commit sends a
// notification, and a follower thread re-reads by sequence whatever it has not seen, also after
// the database or this process comes back; what this process's own commits numbered, without
// another's between, is in its ranking already and is not read back.
//
// Three connections, each owned by one thread: two writers take turns committing the queued
// submissions, one transaction per batch, each answering its batch once it is committed; the
// follower listens and catches up. While one writer's batch holds the database's clock row up
// to its commit, the other takes and sends the next batch, which the database runs the moment
// the clock row is free, so that the board's one serial step is only the database's own work.
// While the database cannot be reached, reads go on from the ranking, submissions are answered
// `unavailable`, one line goes to the log, and every thread reconnects by itself.
//
// Whatever the database does, a submission is answered within ANSWER_BOUND of reaching the
// store: the writers wait on libpq's socket only up to the deadline of their batch's oldest
// submission, and give up a connection that missed it. A writer that finds its connection
// closed (a restart) takes a new one and sends the batch again once; a higher score winning, a
// batch sent twice leaves what it would have left once. Once a batch has missed its deadline
// the database counts as stalled: health says so, and until a commit succeeds again one batch
// or probe at a time goes to the database and the rest are answered at once. Idle writers look
// at their connections and, when nothing has committed for a while, probe with a commit, so
// that health tells the truth without traffic too.

#include "server/store/ban_list.h"
#include "server/store/postgres/pg_timeline.h"
#include "server/store/postgres/pg_uri.h"
#include "server/store/postgres/pg_util.h"
#include "server/store/replay_tasks.h"
#include "server/store/score_store.h"
#include "server/store/submission_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PostgresStore final : public ScoreStore {
public:
    // Called through open_score_store (and by the store's own tests and probe): connects, makes
    // or upgrades the tables in one transaction (safe when several processes start at once),
    // loads every row into `ranking` and starts following; throws std::runtime_error with the
    // reason when the database cannot be used. Every failure the database deals it is counted
    // in `metrics`.
    PostgresStore(const std::string& uri, Ranking& ranking, Metrics& metrics, ReplayMode replays = ReplayMode::accept);
    ~PostgresStore() override;

    void submit(Submission submission, Done done) override;
    // Kept and read on a thread and connection of their own; a submission reads, in its batch's
    // transaction, whether the kept replay matches, whichever process kept it.
    void keep_replay(VerifiedReplay replay, KeepDone done) override;
    void find_replay(std::string nickname, FindDone done) override;
    std::string description() const override { return description_; }
    // A submission is unavailable here while the database cannot be reached.
    std::string unavailable_reason() const override;
    // As of the last moderation change this process applied; the writer's own check in the
    // database decides the rest.
    bool is_banned(const std::string& nickname) const override;
    StoreHealth health() const override;

private:
    using Connection = pg_util::Connection;

    static constexpr int WRITERS = 2;
    // Bits of the outage bookkeeping: the follower's connection, then each writer's.
    static constexpr int FOLLOWER = 0;
    static constexpr int FIRST_WRITER = 1;
    // A thread whose connection is lost tries again after the first pause, then after twice the
    // last, up to the longest.
    static constexpr std::chrono::milliseconds FIRST_RETRY{100};
    static constexpr std::chrono::milliseconds LAST_RETRY{3000};
    // As long as SQLite's busy time-out, well inside the game's own time-out.
    static constexpr std::chrono::seconds ANSWER_BOUND{5};
    // The writers' statements end in the database's own error a second before the bound, so
    // that a batch sent at once into a held lock keeps its connection, and a connection given up
    // does not leave the server waiting on the lock for long; the deadline is for a server that
    // runs nothing at all.
    static constexpr const char* WRITER_SETTINGS = "SET statement_timeout = '4s'; SET lock_timeout = '4s'";
    // How often an idle writer looks at its connection, how long without a commit before one
    // of them probes, and how often a stalled database is tried again.
    static constexpr std::chrono::seconds LOOK_EVERY{1};

    using Clock = pg_util::Clock;
    // A writer's connection and when it may next try to make one.
    struct WriterConnection {
        Connection connection;
        std::chrono::milliseconds retry_in = FIRST_RETRY;
        Clock::time_point next_try{};
    };
    // What became of a batch's attempt.
    enum class Attempt { committed, refused, lost, stalled };
    // Each submission's answer, and the batch's numbers once ticked.
    struct BatchOutcome {
        std::vector<SubmitResult> results;
        std::optional<std::int64_t> after;  // the number before this batch's own, once ticked
        bool shown = false;
    };
    using Statements = std::vector<std::pair<pg_util::Prepared, std::vector<std::string>>>;

    // A connection the timeline guard let in; with a deadline, in libpq's nonblocking mode.
    Connection connect(std::optional<Clock::time_point> deadline = std::nullopt);
    Connection connect_writer(Clock::time_point deadline);
    bool reconnect(int writer, Clock::time_point deadline);
    void connection_broke(int writer);
    void drop_connection(int writer);
    bool ready_to_send(int writer, Clock::time_point deadline);
    void look_after(int writer);
    void probe(int writer);
    void start_following(PGconn* connection);
    void catch_up(PGconn* connection);
    void follow_moderation(PGconn* connection);
    void write_loop(int writer);
    void write_batch(int writer, std::vector<Pending>& batch, std::uint64_t ticket);
    Attempt send_batch(int writer, const std::vector<Pending>& batch, const Statements& statements,
                       std::uint64_t ticket, Clock::time_point deadline, BatchOutcome& outcome);
    void pass_turn(std::uint64_t ticket);
    void pass_commit(std::uint64_t ticket);
    bool may_take(std::size_t queued, bool stopping) const;
    void own_commit(std::uint64_t ticket, std::int64_t after, std::int64_t last, bool shown);
    bool own_writes_cover(std::int64_t seq);
    void note_followed();
    void chain_own_commits();
    bool enter_writing(Clock::time_point deadline);
    void leave_writing();
    void enter_moderating();
    void leave_moderating();
    void follow_loop();
    bool wait_for_notification(PGconn* connection);
    bool shown_on_board(bool verified) const { return replays_ != ReplayMode::require || verified; }
    PGconn* replay_connection(Clock::time_point deadline);
    ReplayResult replay_failure(const std::exception& e);

    // Outage bookkeeping shared by both threads, so that an outage logs one line however many
    // connections it breaks and however many requests meet it.
    void connection_lost(int which, const std::string& reason);
    void connection_back(int which);
    bool outage_is_young(Clock::time_point now) const;
    // Whether the writers commit: a batch or probe that missed its time stalls the database,
    // any commit ends the stall. While it lasts, `may_send` lets one batch or probe at a time
    // through, one per LOOK_EVERY, and says so in `testing`; `tested` ends that one's turn.
    void stalled(const std::string& reason);
    void committed();
    bool may_send(bool& testing);
    bool probe_due();
    void tested();

    std::string uri_;
    std::string description_;
    pg_uri::Redaction redacted_;
    Ranking& ranking_;
    Metrics& metrics_;
    const ReplayMode replays_;
    pg_timeline::Guard timeline_guard_;  // sees every connection before it is used

    WriterConnection writer_connections_[WRITERS];  // each its writer thread's only
    Connection follower_connection_;
    std::int64_t followed_seq_ = 0;  // follower thread only, after start-up
    std::int64_t notified_seq_ = 0;  // likewise: the highest number the notifications named
    std::int64_t last_change_ = 0;   // likewise: the last audit id applied
    bool bans_loaded_ = false;       // likewise
    bool moderation_noted_ = false;  // likewise

    BanList bans_;
    // Writers pass it from their statement to their ranking update, any number at once; the
    // follower passes it alone while it applies a moderation change, and once it waits, no
    // writer enters before it has been.
    std::mutex gate_lock_;
    std::condition_variable gate_moved_;
    int writing_ = 0;
    bool moderating_ = false;

    // What this process's own commits have put in the ranking, so that the follower need not
    // read it back: every row numbered up to `applied_` is shown. `own_in_flight_` holds, by
    // ticket, the number after which each batch sent numbers its rows, until its commit is
    // known; `own_done_` the ranges (after, last] of commits shown past a gap that another
    // process's commit leaves until the follower has read it.
    std::mutex own_lock_;
    std::condition_variable own_moved_;
    std::int64_t applied_ = 0;
    std::map<std::uint64_t, std::int64_t> own_in_flight_;
    std::map<std::int64_t, std::int64_t> own_done_;

    mutable std::mutex health_lock_;
    unsigned down_ = 0;  // one bit per connection
    bool in_outage_ = false;
    Clock::time_point outage_began_{};
    bool stalled_ = false;
    bool testing_ = false;  // a batch or probe is finding out whether the writers commit
    Clock::time_point last_test_{};
    Clock::time_point last_commit_{};

    SubmissionQueue queue_;
    // Under the queue's lock: batches are numbered as they leave the queue; the next leaves only
    // once the last one holds the clock row (or has given up), so that the database runs them
    // in queue order and a batch takes whatever queued while the one before it waited.
    std::uint64_t issued_ = 0;
    std::uint64_t locked_ = 0;
    std::uint64_t committed_ = 0;  // the last batch whose commit (or failure) is known
    std::size_t last_size_ = 0;    // the size of the last batch that left
    int wake_follower_ = -1;       // an eventfd that a stop writes to
    std::thread writers_[WRITERS];
    std::thread follower_;

    Connection replay_connection_;  // the replays' thread's only
    std::optional<ReplayTasks> replay_tasks_;
};
