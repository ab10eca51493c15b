// The manager's background tasks: the fetch of the list and threshold, and the rank read, each
// on a detached thread counted so that tests can wait for them.
#include "client/score_manager.h"

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "client/diagnostics.h"
#include "client/score_rows.h"
#include "client/service_client.h"

bool ScoreManager::start_task(void (ScoreManager::*body)(), std::string& error) {
    {
        std::lock_guard guard(task_lock);
        ++running_tasks;
    }
    try {
        std::thread([this, body] {
            try {
                (this->*body)();
            } catch (...) {
                // The bodies report their own failures; nothing may escape a detached thread.
            }
            std::lock_guard guard(task_lock);
            --running_tasks;
            task_done.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        std::lock_guard guard(task_lock);
        --running_tasks;
        task_done.notify_all();
        error = e.what();
        return false;
    }
}
bool ScoreManager::wait_for_tasks(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(task_lock);
    return task_done.wait_for(guard, timeout, [this] { return running_tasks == 0; });
}

void ScoreManager::fetch_in_background() {
    if (is_fetching) return;
    is_fetching = true;
    std::string error;
    if (!start_task(&ScoreManager::fetch_scores_from_server, error)) {
        // No task will clear the flag, so it is cleared here; the next refresh tries again.
        is_fetching = false;
        diagnostic_line("Error fetching scores: " + error);
    }
}

void ScoreManager::fetch_scores_from_server() {
    try {
        diagnostic_line("Fetching scores from server: " + settings.server_url);
        CallResult top = call_top_list(settings.server_url, settings.top_timeout);
        switch (top.outcome) {
        case CallOutcome::status_failure:
            diagnostic_line("Server returned error: " + std::to_string(top.status));
            fetch_error = true;
            break;
        case CallOutcome::transport_failure:
            diagnostic_line("Network error fetching scores: " + top.error);
            fetch_error = true;
            break;
        case CallOutcome::malformed_answer:
            diagnostic_line("Error fetching scores: " + top.error);
            fetch_error = true;
            break;
        case CallOutcome::declined: break;
        case CallOutcome::success: {
            // A "scores" that is not a list is a malformed answer.
            if (!top.payload.is_array()) {
                diagnostic_line("Error fetching scores: \"scores\" is not a list");
                fetch_error = true;
                break;
            }
            auto rows = std::make_shared<ScoreList>();
            rows->reserve(top.payload.size());
            for (auto& row : top.payload) rows->push_back(std::move(row));
            std::shared_ptr<const ScoreList> published = rows;
            {
                std::lock_guard guard(data_lock);
                top_scores = published;
            }

            CallResult threshold = call_threshold(settings.server_url, settings.threshold_timeout);
            std::optional<std::int64_t> new_threshold;
            if (threshold.outcome == CallOutcome::success) {
                // A "threshold" that is not a whole number takes the fallback.
                new_threshold = whole_number(threshold.payload);
                if (!new_threshold) new_threshold = fallback_threshold(*published);
            } else if (threshold.outcome == CallOutcome::transport_failure ||
                       threshold.outcome == CallOutcome::malformed_answer) {
                new_threshold = fallback_threshold(*published);
            }
            if (new_threshold) {
                std::lock_guard guard(data_lock);
                score_threshold = *new_threshold;
            }

            save_cache();
            diagnostic_line("Successfully fetched scores from server");
            fetch_error = false;
            end_submission_pause();
            bool has_nickname = false;
            {
                std::lock_guard guard(data_lock);
                has_nickname = !player_nickname.empty();
            }
            if (has_nickname) update_player_rank_in_background();
            break;
        }
        }
    } catch (const std::exception& e) {
        diagnostic_line(std::string("Error fetching scores: ") + e.what());
        fetch_error = true;
    }
    is_fetching = false;
}

void ScoreManager::update_player_rank_in_background() {
    std::string error;
    if (!start_task(&ScoreManager::update_player_rank, error)) {
        // The rank stays as it was; the next successful read or submission asks again.
        diagnostic_line("Error updating player rank: " + error);
    }
}

void ScoreManager::update_player_rank() {
    try {
        std::string nickname;
        {
            std::lock_guard guard(data_lock);
            nickname = player_nickname;
        }
        CallResult result = call_rank(settings.server_url, nickname, settings.rank_timeout);
        if (result.outcome == CallOutcome::malformed_answer) {
            diagnostic_line("Error updating player rank: " + result.error);
            return;
        }
        if (result.outcome != CallOutcome::success) return;
        std::optional<std::int64_t> rank;
        if (!result.payload.is_null()) {
            rank = whole_number(result.payload);
            // A "rank" of another type is a malformed answer: the rank stays as it was.
            if (!rank) {
                diagnostic_line("Error updating player rank: \"rank\" is not a whole number");
                return;
            }
        }
        {
            std::lock_guard guard(data_lock);
            player_rank = rank;
        }
        // A null rank is shown as the service sent it.
        diagnostic_line("Player rank updated: " + (rank ? std::to_string(*rank) : std::string("null")));
    } catch (const std::exception& e) {
        diagnostic_line(std::string("Error updating player rank: ") + e.what());
    }
}

void ScoreManager::refresh_scores() {
    if (!is_fetching) fetch_in_background();
}
