#pragma once
// client/ is the game's client of the leaderboard service and the player's own files: the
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

#include "client/service_client.h"

// One leaderboard row, held whole with any further members, in the order received.
using ScoreEntry = nlohmann::ordered_json;
using ScoreList = std::vector<ScoreEntry>;

// A row's members as drawn and compared; a missing member or one of the wrong type reads as
// its default (empty text, 0). Called by the overlay and the threshold fallback, on any
// thread.
std::string entry_nickname(const ScoreEntry& row);
std::int64_t entry_score(const ScoreEntry& row);
std::int64_t entry_level(const ScoreEntry& row);

// Whether the service holds a verified game of the row, as it says in its `verified` member; no
// value when the row has no such member (a service that keeps no games, or one from before
// them) or holds it with another type than true or false. Called by the overlay and its watch
// pick, on any thread.
std::optional<bool> entry_verified(const ScoreEntry& row);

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
    // The submission's whole budget: its replay's upload takes at most UPLOAD_SHARE of it and
    // the submit call has what the upload left.
    double submit_timeout = 10.0;
    std::function<double()> wall_clock;  // seconds since the epoch; the system clock when empty

    // Where the replay of the best saved game is kept: beside the player file.
    std::string replay_file() const { return player_file + ".replay"; }
};

// The share of submit_timeout that a replay's upload may take: the submit call keeps the rest.
inline constexpr double UPLOAD_SHARE = 0.4;

// How a submission started by start_submission ended, and what it sent. `held`: the service
// declined it because the board already holds the nickname's score at or above it, and the
// profile's best is now what the board holds; the score is handled, not saved by this call.
struct SubmissionEnd {
    enum class Kind { saved, held, failed, given_up };
    Kind kind = Kind::failed;
    std::string nickname;
    std::int64_t score = 0;
};

// The leaderboard client. Construction only sets the fields below; no file or network work.
class ScoreManager {
public:
    // Set before initialize; see ScoreManagerSettings.
    ScoreManagerSettings settings;

    // Guarded by data_lock; replaced whole, never edited in place.
    std::shared_ptr<const ScoreList> top_scores = std::make_shared<const ScoreList>();
    std::int64_t score_threshold = 0;         // guarded by data_lock
    std::optional<std::int64_t> player_rank;  // guarded by data_lock
    std::string player_nickname;              // written by the main thread under data_lock
    std::int64_t player_best_score = 0;       // main thread only
    bool is_initialized = false;              // main thread only
    std::atomic<bool> is_fetching{false};
    std::atomic<bool> fetch_error{false};
    mutable std::mutex data_lock;

    // The game's submission, one at a time; see start_submission.
    SubmissionEnd submission;                     // what the running one sends; guarded by data_lock
    std::int64_t submission_level = 0;            // guarded by data_lock
    std::string submission_replay;                // the encoded game so far; guarded by data_lock
    std::optional<CallResult> submission_answer;  // published by its task; guarded by data_lock
    std::string upload_problem;                   // why the replay was not taken; published with the answer
    std::optional<std::int64_t> board_score;      // what the board holds after a decline; published with the answer
    bool submission_started = false;              // main thread only: started, its end not yet taken
    std::atomic<bool> submission_abandoned{false};
    std::int64_t unsaved_score = 0;  // main thread only: the score whose last submission failed
    double retry_at = 0.0;           // guarded by data_lock: that score waits until then
    double retry_pause = 0.0;        // guarded by data_lock: the last pause, 0 when none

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
    // Called by load_player_info and by the game for a nickname the dialog confirmed; an absent
    // argument keeps the current value.
    void save_player_info(std::optional<std::string> nickname, std::optional<std::int64_t> best_score);
    // Called by the high-score trigger.
    bool check_score_qualifies(std::int64_t score);
    // Whether `score` beats the player's best: above it, or any score while there is none yet (a
    // best of 0 or below). The one test of it, asked by the high-score trigger and by every
    // submission; main thread only, like the best score.
    bool beats_best_score(std::int64_t score) const { return score > player_best_score || player_best_score <= 0; }
    // Submits and waits for the answer on the calling thread: true when the score was saved, or
    // when the board declined it as it already holds the nickname at or above it.
    // Called on the main thread by the service's tests, which play the game's part.
    bool submit_score(std::int64_t score, std::int64_t level);

    // The game's submissions run on a task of their own, one at a time, so that no frame waits
    // for the service. All of these are called on the main thread only.
    //
    // Whether score may go out at now (seconds on the caller's steady clock): no submission
    // runs, and after a failed one the same score waits out its pause (1 s, doubling to 30 s)
    // unless a read has succeeded since. Called by the high-score trigger while the ball waits.
    bool submission_due(std::int64_t score, double now) const;
    // Starts the submission of score at level for the current nickname, after the same checks
    // and lines as submit_score; false when they stop it or a submission already runs. The
    // replay (the encoded inputs of the game so far; empty: none) is uploaded first, so that the
    // service can verify the score; a service that has no such call takes the submission as
    // before. Called by the high-score trigger, also for the score of a confirmed nickname.
    bool start_submission(std::int64_t score, std::int64_t level, std::string replay);
    // Once the submission task has ended: how it ended, after the same work and lines as
    // submit_score, with the next pause reckoned from now; a replay that was not taken is told
    // in one problem line (a saved score's replay the task has kept in settings.replay_file()).
    // No value while it runs or when none was started. Called by the trigger's follow-up, once
    // a frame.
    std::optional<SubmissionEnd> finish_submission(double now);
    // Asks the running submission to stop waiting for its answer; it ends given up, unsaved
    // and with no line, within about 20 ms. Called by the high-score trigger once the ball is
    // launched.
    void give_up_submission();
    // Whether a submission was started and its end not yet taken. Called by the high-score
    // trigger.
    bool is_submitting() const { return submission_started; }
    // A score above the best on record whose last submission failed: it is not saved yet.
    // Called by the HUD once a frame.
    bool best_score_unsaved() const { return unsaved_score > player_best_score; }
    // No server URL: the player runs the game offline on purpose. Called by the HUD and the
    // high-score trigger.
    bool offline_on_purpose() const { return settings.server_url.empty(); }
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
    // The nickname and best-score checks of a submission, with their line; true when it may go.
    bool may_submit(std::int64_t score);
    // Asked right after the service's answer to a submission of score for nickname, on the
    // thread that sent it: for a decline that says the board's best is not beaten, the
    // nickname's score on the board, found by its rank and the top list (each call within its
    // own time-out, rank_timeout and top_timeout), when it is at or above score. No value for
    // any other answer, or when the board cannot say (the score is then tried again as any
    // failed one).
    std::optional<std::int64_t> board_score_after(const CallResult& result, const std::string& nickname,
                                                  std::int64_t score) const;
    // The main thread's part once the service's answer to a submission of score is known, with
    // what board_score_after found: the profile, the read it starts, and the lines. saved,
    // held or failed.
    SubmissionEnd::Kind take_answer(const CallResult& result, std::int64_t score,
                                    std::optional<std::int64_t> board_best);
    // take_answer's part for a score the board already holds at board_best: the profile's best.
    SubmissionEnd::Kind take_board_best(std::int64_t board_best);
    // The submission task's body.
    void run_submission();
    // Keeps a saved score's replay beside the player file; a problem line when it cannot.
    // Called by the submission task once the service has saved the score.
    void keep_replay(const std::string& replay);
    // Called by the fetch task after a successful read: the next submission may go at once.
    void end_submission_pause();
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
