// Whether a score may enter the list, and its submission: waited for on the calling thread, or
// on a task of its own with a pause after each failure.
#include "client/score_manager.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "client/diagnostics.h"
#include "client/file_store.h"
#include "client/score_rows.h"
#include "client/service_client.h"
#include "common/top_list.h"

namespace {
// The pause before a failed score goes out again: the first, and the longest after doubling.
constexpr double FIRST_RETRY_PAUSE = 1.0;
constexpr double LONGEST_RETRY_PAUSE = 30.0;

// Why the service did not take a replay, in words for a problem line; empty when it took it or
// has no replay call at all (an older service answers 404 or 405), which is nothing to report.
std::string upload_problem_of(const CallResult& upload) {
    switch (upload.outcome) {
    case CallOutcome::success: return "";
    case CallOutcome::declined: return "the service declined it";
    case CallOutcome::status_failure:
        if (upload.status == 404 || upload.status == 405) return "";
        return "the service answered " + std::to_string(upload.status);
    case CallOutcome::transport_failure:
    case CallOutcome::malformed_answer: return upload.error;
    }
    return "";
}
}  // namespace

bool ScoreManager::check_score_qualifies(std::int64_t score) {
    if (is_fetching || fetch_error) return true;
    std::lock_guard guard(data_lock);
    if (top_scores->size() < TOP_LIST_SIZE) return true;
    return score > score_threshold;
}

bool ScoreManager::may_submit(std::int64_t score) {
    if (player_nickname.empty()) return false;
    if (!beats_best_score(score)) {
        diagnostic_line("Score " + std::to_string(score) + " is not higher than best score " +
                        std::to_string(player_best_score) + ", not submitting");
        return false;
    }
    return true;
}

bool ScoreManager::take_answer(const CallResult& result, std::int64_t score) {
    switch (result.outcome) {
    case CallOutcome::success:
        player_best_score = score;
        if (auto error = write_player_file()) {
            diagnostic_line("Error submitting score: " + *error);
            return false;
        }
        fetch_in_background();
        diagnostic_line("Score " + std::to_string(score) + " submitted and replaced old score");
        return true;
    case CallOutcome::declined: return false;
    case CallOutcome::status_failure:
        diagnostic_line("Server error when submitting score: " + std::to_string(result.status));
        return false;
    case CallOutcome::transport_failure:
        diagnostic_line("Network error submitting score: " + result.error);
        return false;
    case CallOutcome::malformed_answer: diagnostic_line("Error submitting score: " + result.error); return false;
    }
    return false;
}

bool ScoreManager::submit_score(std::int64_t score, std::int64_t level) {
    if (!may_submit(score)) return false;
    try {
        return take_answer(call_submit(settings.server_url, player_nickname, score, level, settings.submit_timeout),
                           score);
    } catch (const std::exception& e) {
        diagnostic_line(std::string("Error submitting score: ") + e.what());
    }
    return false;
}

bool ScoreManager::submission_due(std::int64_t score, double now) const {
    if (submission_started) return false;
    if (score != unsaved_score) return true;
    std::lock_guard guard(data_lock);
    return now >= retry_at;
}

bool ScoreManager::start_submission(std::int64_t score, std::int64_t level, std::string replay) {
    if (submission_started || !may_submit(score)) return false;
    {
        std::lock_guard guard(data_lock);
        submission = SubmissionEnd{SubmissionEnd::Kind::failed, player_nickname, score};
        submission_level = level;
        submission_replay = std::move(replay);
        submission_answer.reset();
        upload_problem.clear();
    }
    submission_abandoned = false;
    submission_started = true;
    std::string error;
    if (!start_task(&ScoreManager::run_submission, error)) {
        // Taken by the next frame's follow-up like any other failure, so that it pauses too.
        CallResult failed;
        failed.outcome = CallOutcome::malformed_answer;
        failed.error = error;
        std::lock_guard guard(data_lock);
        submission_answer = failed;
    }
    return true;
}

void ScoreManager::run_submission() {
    SubmissionEnd sent;
    std::int64_t level = 0;
    std::string replay;
    {
        std::lock_guard guard(data_lock);
        sent = submission;
        level = submission_level;
        replay = submission_replay;
    }
    const auto keep_waiting = [this] { return !submission_abandoned; };
    const auto started = std::chrono::steady_clock::now();
    std::string problem;
    if (!replay.empty()) {
        try {
            problem = upload_problem_of(call_upload_replay(settings.server_url, sent.nickname, sent.score, level,
                                                           replay, settings.submit_timeout * UPLOAD_SHARE,
                                                           keep_waiting));
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    CallResult result;
    if (submission_abandoned) {
        // The ball was launched during the upload: the submission is given up as a whole.
        result.error = "given up";
    } else {
        try {
            const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            result = call_submit(settings.server_url, sent.nickname, sent.score, level, settings.submit_timeout - spent,
                                 keep_waiting);
            // Kept here rather than on the main thread, so that the frame does not wait for the
            // disk and the lines of a saved score follow one another as they always did.
            if (result.outcome == CallOutcome::success && !replay.empty()) keep_replay(replay);
        } catch (const std::exception& e) {
            // Reported by take_answer as the waiting submission reported it.
            result.outcome = CallOutcome::malformed_answer;
            result.error = e.what();
        }
    }
    std::lock_guard guard(data_lock);
    submission_answer = std::move(result);
    upload_problem = std::move(problem);
}

std::optional<SubmissionEnd> ScoreManager::finish_submission(double now) {
    if (!submission_started) return std::nullopt;
    std::optional<CallResult> answer;
    SubmissionEnd end;
    std::string problem;
    {
        std::lock_guard guard(data_lock);
        if (!submission_answer) return std::nullopt;
        answer = std::move(submission_answer);
        submission_answer.reset();
        end = submission;
        submission_replay.clear();
        problem = std::move(upload_problem);
        upload_problem.clear();
    }
    submission_started = false;
    if (submission_abandoned && answer->outcome == CallOutcome::transport_failure) {
        // The player launched the ball: nothing failed, so nothing is said and nothing pauses.
        end.kind = SubmissionEnd::Kind::given_up;
        return end;
    }
    if (!problem.empty()) {
        problem_line("score " + std::to_string(end.score) + " went without its replay: " + problem);
    }
    const bool saved = take_answer(*answer, end.score);
    std::lock_guard guard(data_lock);
    if (saved) {
        end.kind = SubmissionEnd::Kind::saved;
        retry_pause = 0.0;
        retry_at = 0.0;
        return end;
    }
    // A score of its own starts the doubling afresh.
    if (end.score != unsaved_score) retry_pause = 0.0;
    retry_pause = retry_pause == 0.0 ? FIRST_RETRY_PAUSE : std::min(retry_pause * 2.0, LONGEST_RETRY_PAUSE);
    retry_at = now + retry_pause;
    unsaved_score = end.score;
    end.kind = SubmissionEnd::Kind::failed;
    return end;
}

void ScoreManager::keep_replay(const std::string& replay) {
    if (auto error = replace_file(settings.replay_file(), replay)) {
        problem_line("the replay of your best game was not kept: " + *error);
    }
}

void ScoreManager::give_up_submission() {
    if (submission_started) submission_abandoned = true;
}

void ScoreManager::end_submission_pause() {
    std::lock_guard guard(data_lock);
    retry_pause = 0.0;
    retry_at = 0.0;
}
