#pragma once
// leaderboard/ is the game's client of the leaderboard service and the player's own files: the
// HTTP layer (http_client) and the one outcome per call (service_client), the JSON form of
// files and bodies (json_form), whole-file reads and replacements (file_store), the diagnostic
// lines, the score manager below, and the high-score trigger that hands a finished game to it.
// What belongs here talks to the service or keeps the player's records; nothing here draws, and
// only the trigger reads the game's state. The manager's work is split by job: score_rows
// (reading rows), score_cache, score_profile, score_tasks (the background reads) and
// score_submission, behind the one class declared here.
//
// The leaderboard client: the top-30 list, the threshold, the player's rank and profile, and
// the background reads that keep them current.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One leaderboard row, held whole with any further members, in the order received.
using ScoreEntry = nlohmann::ordered_json;
using ScoreList = std::vector<ScoreEntry>;

// A row's members as drawn and compared; a missing member or one of the wrong type reads as
// its default (empty text, 0). Called by the overlay and the threshold fallback, on any
// thread.
std::string entry_nickname(const ScoreEntry& row);
std::int64_t entry_score(const ScoreEntry& row);
std::int64_t entry_level(const ScoreEntry& row);

// Where the manager finds the service and its files, and how long each call may take. Filled by
// main (or a test) before initialize; the background tasks read it without a lock, so it is
// never changed while a task may run.
struct ScoreManagerSettings {
    std::string server_url;  // base URL; empty makes every call a transport failure
    std::string cache_file = "scores_cache.json";
    std::string player_file = "player_info.json";
    double top_timeout = 10.0;  // seconds, per call
    double threshold_timeout = 5.0;
    double rank_timeout = 5.0;
    double submit_timeout = 10.0;
    std::function<double()> wall_clock;  // seconds since the epoch; the system clock when empty
    // Run on the main thread about every 20 ms while a submission waits for its answer, so
    // that the window keeps answering; set by game_init. Never run by the background tasks.
    std::function<void()> while_submitting;
};

// The leaderboard client. Construction only sets the fields below; no file or network work.
class ScoreManager {
public:
    // Set before initialize; see ScoreManagerSettings.
    ScoreManagerSettings settings;

    // Guarded by data_lock; replaced whole, never edited in place.
    std::shared_ptr<const ScoreList> top_scores = std::make_shared<const ScoreList>();
    std::int64_t score_threshold = 0;      // guarded by data_lock
    std::optional<std::int64_t> player_rank;  // guarded by data_lock
    std::string player_nickname;           // written by the main thread under data_lock
    std::int64_t player_best_score = 0;    // main thread only
    bool is_initialized = false;           // main thread only
    std::atomic<bool> is_fetching{false};
    std::atomic<bool> fetch_error{false};
    mutable std::mutex data_lock;

    // Called once by game_init, last: reads the player file, then the cache or starts a read.
    void initialize();
    // Called by initialize.
    void load_cache_async();
    // Main thread only: starts the fetch task unless one runs.
    void fetch_in_background();
    // The fetch task's body.
    void fetch_scores_from_server();
    // Starts a detached rank task. Called by the fetch task and by the high-score trigger.
    void update_player_rank_in_background();
    // The rank task's body.
    void update_player_rank();
    // Called by the fetch task after a successful read.
    void save_cache();
    // Called by the frame loop every 30 seconds and on an R release.
    void refresh_scores();

    // Called by initialize, before the cache is read.
    void load_player_info();
    // Called by load_player_info and the nickname dialog; an absent argument keeps the current
    // value.
    void save_player_info(std::optional<std::string> nickname, std::optional<std::int64_t> best_score);
    // Called by the high-score trigger.
    bool check_score_qualifies(std::int64_t score);
    // Called by the high-score trigger and the nickname dialog, on the main thread.
    bool submit_score(std::int64_t score, std::int64_t level);
    // Called by the leaderboard overlay while a nickname is set.
    std::string get_formatted_rank();

    // The current list and threshold, each taken under data_lock. Called by the overlay, the
    // dialog and any other reader, once per frame.
    std::shared_ptr<const ScoreList> scores_snapshot() const;
    std::int64_t threshold_snapshot() const;
    // The current rank, taken under data_lock; no value when the player has none yet. Called by
    // get_formatted_rank and by tests.
    std::optional<std::int64_t> rank_snapshot() const;

    // Waits until no fetch or rank task of this manager is running, at most timeout; true when
    // none is. Called by tests before a manager goes away; the game never waits for its tasks.
    bool wait_for_tasks(std::chrono::milliseconds timeout) const;

private:
    // Starts body on a detached thread counted in running_tasks; false (with error set) when
    // the thread cannot be started.
    bool start_task(void (ScoreManager::*body)(), std::string& error);
    // Writes the player file from the current profile; the error when it cannot be written.
    std::optional<std::string> write_player_file();
    double now() const;

    mutable std::mutex task_lock;
    mutable std::condition_variable task_done;
    int running_tasks = 0;  // guarded by task_lock
};

// The one instance; never destroyed, so detached tasks can always reach it.
extern ScoreManager& score_manager;
