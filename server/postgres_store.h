#pragma once
// The PostgreSQL store: one board in one database, served by any number of service processes on
// any machines. Each keeps its own ranking current from the database rather than from its own
// writes alone: every row carries a sequence number given in commit order, every commit sends a
// notification, and a follower thread re-reads by sequence whatever it has not seen, also after
// the database or this process comes back.
//
// Two connections, each owned by one thread: the writer commits the queued submissions in one
// statement per batch and answers each once it is committed; the follower listens and catches
// up. While the database cannot be reached, reads go on from the ranking, submissions are
// answered `unavailable`, one line goes to the log, and both threads reconnect by themselves.

#include "server/score_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <thread>
#include <vector>

struct pg_conn;

class PostgresStore final : public ScoreStore {
public:
    // Called through open_score_store: connects, makes or upgrades the tables in one transaction
    // (safe when several processes start at once), loads every row into `ranking` and starts
    // following; throws std::runtime_error with the reason when the database cannot be used.
    PostgresStore(const std::string& uri, Ranking& ranking);
    ~PostgresStore() override;

    void submit(Submission submission, Done done) override;
    std::string description() const override { return description_; }
    // As of the last moderation change this process applied; the writer's own check in the
    // database decides the rest.
    bool is_banned(const std::string& nickname) const override;
    StoreHealth health() const override;

    struct CloseConnection {
        void operator()(pg_conn* connection) const;
    };
    using Connection = std::unique_ptr<pg_conn, CloseConnection>;

private:
    struct Pending {
        Submission submission;
        Done done;
    };

    Connection connect();
    void start_following(pg_conn* connection);
    void catch_up(pg_conn* connection);
    void follow_moderation(pg_conn* connection);
    void write_loop();
    void write_batch(std::vector<Pending>& batch);
    void follow_loop();
    bool wait_for_notification(pg_conn* connection);
    std::string redacted(std::string message) const;

    // Outage bookkeeping shared by both threads, so that an outage logs one line however many
    // connections it breaks and however many requests meet it.
    void connection_lost(int which, const std::string& reason);
    void connection_back(int which);

    std::string uri_;
    std::string description_;
    std::vector<std::string> secrets_;
    Ranking& ranking_;

    Connection writer_connection_;
    Connection follower_connection_;
    std::int64_t followed_seq_ = 0;  // follower thread only, after start-up
    std::int64_t last_change_ = 0;   // likewise: the last audit id applied
    bool bans_loaded_ = false;       // likewise
    bool moderation_noted_ = false;  // likewise

    mutable std::shared_mutex banned_lock_;
    std::unordered_set<std::string> banned_;
    // Held by the writer from its statement to its ranking update, and by the follower while
    // it applies a moderation change.
    std::mutex moderation_lock_;

    mutable std::mutex health_lock_;
    unsigned down_ = 0;  // one bit per connection
    bool in_outage_ = false;

    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    int wake_follower_ = -1;  // an eventfd that a stop writes to
    std::thread writer_;
    std::thread follower_;
};
