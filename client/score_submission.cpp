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
#include "common/score_answers.h"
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

std::optional<std::int64_t> ScoreManager::board_score_after(const CallResult& result, const std::string& nickname,
                                                            std::int64_t score) const {
    if (result.outcome != CallOutcome::declined || result.message != SCORE_NOT_BEATEN_MESSAGE) return std::nullopt;
    try {
        // The rank says whether the board holds the nickname at all, and whether its row is in
        // the top list, the one answer that carries a nickname's score.
        const CallResult rank = call_rank(settings.server_url, nickname, settings.rank_timeout);
        if (rank.outcome != CallOutcome::success) return std::nullopt;
        const auto position = whole_number(rank.payload);
        if (!position || *position < 1 || *position > static_cast<std::int64_t>(TOP_LIST_SIZE)) return std::nullopt;
        const CallResult top = call_top_list(settings.server_url, settings.top_timeout);
        if (top.outcome != CallOutcome::success || !top.payload.is_array()) return std::nullopt;
        // The row is looked for by its nickname rather than taken at the rank, as a score
        // stored in between may have moved it.
        for (const ScoreEntry& row : top.payload) {
            if (!row.is_object() || entry_nickname(row) != nickname) continue;
            const auto member = row.find("score");
            const auto held = member != row.end() ? whole_number(*member) : std::nullopt;
            if (held && *held >= score) return held;
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // The board could not say: the score stays unsaved and is tried again.
    }
    return std::nullopt;
}

SubmissionEnd::Kind ScoreManager::take_answer(const CallResult& result, std::int64_t score,
                                              std::optional<std::int64_t> board_best) {
    switch (result.outcome) {
    case CallOutcome::success:
        player_best_score = score;
        if (auto error = write_player_file()) {
            diagnostic_line("Error submitting score: " + *error);
            return SubmissionEnd::Kind::failed;
        }
        fetch_in_background();
        diagnostic_line("Score " + std::to_string(score) + " submitted and replaced old score");
        return SubmissionEnd::Kind::saved;
    case CallOutcome::declined: return board_best ? take_board_best(*board_best) : SubmissionEnd::Kind::failed;
    case CallOutcome::status_failure:
        diagnostic_line("Server error when submitting score: " + std::to_string(result.status));
        return SubmissionEnd::Kind::failed;
    case CallOutcome::transport_failure:
        diagnostic_line("Network error submitting score: " + result.error);
        return SubmissionEnd::Kind::failed;
    case CallOutcome::malformed_answer:
        diagnostic_line("Error submitting score: " + result.error);
        return SubmissionEnd::Kind::failed;
    }
    return SubmissionEnd::Kind::failed;
}

SubmissionEnd::Kind ScoreManager::take_board_best(std::int64_t board_best) {
    player_best_score = board_best;
    // The board has the score either way, so a profile that cannot be written does not send it
    // again: the best stays in memory, and standard error says why the file lags behind.
    if (auto error = write_player_file()) {
        problem_line("the best score the board holds, " + std::to_string(board_best) +
                     ", was not written to the player file: " + *error);
    }
    return SubmissionEnd::Kind::held;
}

bool ScoreManager::submit_score(std::int64_t score, std::int64_t level) {
    if (!may_submit(score)) return false;
    try {
        const CallResult result = call_submit(settings.server_url, player_nickname, score, level,
                                              settings.submit_timeout);
        return take_answer(result, score, board_score_after(result, player_nickname, score)) !=
               SubmissionEnd::Kind::failed;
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
        board_score.reset();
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
    std::optional<std::int64_t> held;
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
            held = board_score_after(result, sent.nickname, sent.score);
        } catch (const std::exception& e) {
            // Reported by take_answer as the waiting submission reported it.
            result.outcome = CallOutcome::malformed_answer;
            result.error = e.what();
        }
    }
    std::lock_guard guard(data_lock);
    submission_answer = std::move(result);
    upload_problem = std::move(problem);
    board_score = held;
}

std::optional<SubmissionEnd> ScoreManager::finish_submission(double now) {
    if (!submission_started) return std::nullopt;
    std::optional<CallResult> answer;
    SubmissionEnd end;
    std::string problem;
    std::optional<std::int64_t> board_best;
    {
        std::lock_guard guard(data_lock);
        if (!submission_answer) return std::nullopt;
        answer = std::move(submission_answer);
        submission_answer.reset();
        end = submission;
        submission_replay.clear();
        problem = std::move(upload_problem);
        upload_problem.clear();
        board_best = board_score;
        board_score.reset();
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
    const SubmissionEnd::Kind kind = take_answer(*answer, end.score, board_best);
    std::lock_guard guard(data_lock);
    if (kind != SubmissionEnd::Kind::failed) {
        end.kind = kind;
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
