// Whether a score may enter the list, and its submission while the window keeps answering.
#include "leaderboard/score_manager.h"

#include <string>

#include "leaderboard/diagnostics.h"
#include "leaderboard/score_rows.h"
#include "leaderboard/service_client.h"

bool ScoreManager::check_score_qualifies(std::int64_t score) {
    // Either flag lets the score through before the list or the lock is touched, leaving the
    // decision to the submission.
    if (is_fetching || fetch_error) return true;
    std::lock_guard guard(data_lock);
    // A list with free rows takes any score, whatever score_threshold holds.
    if (top_scores->size() < FULL_LIST_ROWS) return true;
    // A score equal to the threshold stays out.
    return score > score_threshold;
}

bool ScoreManager::submit_score(std::int64_t score, std::int64_t level) {
    if (player_nickname.empty()) return false;
    // A best of 0 sets no bar. With a best of 500, a score of 500 stops here and 501 goes on.
    if (score <= player_best_score && player_best_score > 0) {
        diagnostic_line("Score " + std::to_string(score) + " is not higher than best score " +
                        std::to_string(player_best_score) + ", not submitting");
        return false;
    }
    try {
        CallResult result = call_submit(settings.server_url, player_nickname, score, level, settings.submit_timeout,
                                        settings.while_submitting);
        switch (result.outcome) {
        case CallOutcome::success:
            // Only a success raises the best, so after the other outcomes the same score gets past
            // the check above again.
            player_best_score = score;
            if (auto error = write_player_file()) {
                diagnostic_line("Error submitting score: " + *error);
                return false;
            }
            // Reached only once the player file is written.
            fetch_in_background();
            diagnostic_line("Score " + std::to_string(score) + " submitted and replaced old score");
            return true;
        // The one failed outcome that leaves no diagnostic line.
        case CallOutcome::declined: return false;
        case CallOutcome::status_failure:
            diagnostic_line("Server error when submitting score: " + std::to_string(result.status));
            return false;
        case CallOutcome::transport_failure:
            diagnostic_line("Network error submitting score: " + result.error);
            return false;
        case CallOutcome::malformed_answer:
            diagnostic_line("Error submitting score: " + result.error);
            return false;
        }
    } catch (const std::exception& e) {
        diagnostic_line(std::string("Error submitting score: ") + e.what());
    }
    // Exceptions caught above end here, so the caller gets the same false as for a failed call.
    return false;
}
