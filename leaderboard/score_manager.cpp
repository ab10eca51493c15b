#include "leaderboard/score_manager.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "leaderboard/diagnostics.h"
#include "leaderboard/file_store.h"
#include "leaderboard/json_form.h"
#include "leaderboard/service_client.h"

ScoreManager& score_manager = *new ScoreManager;

namespace {

using Json = nlohmann::ordered_json;

constexpr double CACHE_DURATION = 3600.0;   // seconds a cache file stays fresh
constexpr std::size_t FULL_LIST_ROWS = 30;  // rows of a full top list

// A whole number that fits the game's counters, however the JSON wrote it: 1500, 1500.0 and
// 1.5e3 are all 1500. Anything else (text, a fraction, beyond 64 bits) has no value.
std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(v);
        }
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // -2^63 is a double and an int64; 2^63 is the first double beyond the range.
        constexpr double LOWEST = -9223372036854775808.0;
        constexpr double BEYOND = 9223372036854775808.0;
        if (std::isfinite(v) && v == std::trunc(v) && v >= LOWEST && v < BEYOND) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

const Json* row_member(const ScoreEntry& row, const char* name) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(name);
    return it == row.end() ? nullptr : &*it;
}

// The score the threshold falls back to when the service cannot tell it: the last row of a
// full list, else 0.
std::int64_t fallback_threshold(const ScoreList& rows) {
    return rows.size() >= FULL_LIST_ROWS ? entry_score(rows.back()) : 0;
}

}  // namespace

// A row that lacks a member, or holds it with the wrong type, keeps its place in the list and
// is drawn and compared with that member's default.
std::string entry_nickname(const ScoreEntry& row) {
    const Json* value = row_member(row, "nickname");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t entry_score(const ScoreEntry& row) {
    const Json* value = row_member(row, "score");
    return value ? whole_number(*value).value_or(0) : 0;
}

std::int64_t entry_level(const ScoreEntry& row) {
    const Json* value = row_member(row, "level");
    return value ? whole_number(*value).value_or(0) : 0;
}

double ScoreManager::now() const {
    if (settings.wall_clock) return settings.wall_clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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

std::shared_ptr<const ScoreList> ScoreManager::scores_snapshot() const {
    std::lock_guard guard(data_lock);
    // Copies only the pointer; the reader's list survives a later replacement.
    return top_scores;
}

std::int64_t ScoreManager::threshold_snapshot() const {
    std::lock_guard guard(data_lock);
    return score_threshold;
}

std::optional<std::int64_t> ScoreManager::rank_snapshot() const {
    std::lock_guard guard(data_lock);
    return player_rank;
}

void ScoreManager::initialize() {
    if (is_initialized) return;
    // The profile goes first, so a fetch started next finds the nickname and asks for its rank.
    load_player_info();
    load_cache_async();
    is_initialized = true;
}

void ScoreManager::load_cache_async() {
    FileRead file = read_whole_file(settings.cache_file);
    if (file.missing) {
        fetch_in_background();
        return;
    }
    if (!file.content) {
        diagnostic_line("Error loading cache: " + file.error);
        return;
    }
    Json cache;
    try {
        cache = parse_json_text(*file.content);
    } catch (const JsonTextError&) {
        fetch_in_background();
        return;
    }
    if (!cache.is_object()) {
        diagnostic_line("Error loading cache: the cache is not a JSON object");
        return;
    }
    double timestamp = 0.0;
    if (auto it = cache.find("timestamp"); it != cache.end()) {
        if (!it->is_number()) {
            diagnostic_line("Error loading cache: \"timestamp\" is not a number");
            return;
        }
        timestamp = it->get<double>();
    }
    if (!(now() - timestamp < CACHE_DURATION)) {
        fetch_in_background();
        return;
    }

    auto rows = std::make_shared<ScoreList>();
    if (auto it = cache.find("scores"); it != cache.end()) {
        // A fresh cache of the wrong shape is treated like any other unusable cache: one line,
        // nothing adopted, and the next periodic read fills the list.
        if (!it->is_array()) {
            diagnostic_line("Error loading cache: \"scores\" is not a list");
            return;
        }
        rows->assign(it->begin(), it->end());
    }
    std::int64_t threshold = 0;
    if (auto it = cache.find("threshold"); it != cache.end()) {
        auto value = whole_number(*it);
        if (!value) {
            diagnostic_line("Error loading cache: \"threshold\" is not a whole number");
            return;
        }
        threshold = *value;
    }
    {
        std::lock_guard guard(data_lock);
        top_scores = std::move(rows);
        score_threshold = threshold;
    }
    diagnostic_line("Loaded scores from cache");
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

void ScoreManager::save_cache() {
    std::shared_ptr<const ScoreList> rows;
    std::int64_t threshold = 0;
    {
        std::lock_guard guard(data_lock);
        rows = top_scores;
        threshold = score_threshold;
    }
    std::string text = "{\"timestamp\": " + shortest_double(now()) + ", \"scores\": [";
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i > 0) text += ", ";
        text += write_json((*rows)[i]);
    }
    text += "], \"threshold\": " + std::to_string(threshold) + "}";
    if (auto error = replace_file(settings.cache_file, text)) {
        diagnostic_line("Error saving cache: " + *error);
    } else {
        diagnostic_line("Cache saved successfully");
    }
}

void ScoreManager::refresh_scores() {
    if (!is_fetching) fetch_in_background();
}

void ScoreManager::load_player_info() {
    auto use_defaults = [this] {
        std::lock_guard guard(data_lock);
        player_nickname.clear();
        player_best_score = 0;
    };
    FileRead file = read_whole_file(settings.player_file);
    if (file.missing) {
        use_defaults();
        save_player_info(std::string(), 0);
        return;
    }
    if (!file.content) {
        // A profile that exists but cannot be read is left as it is, not overwritten.
        use_defaults();
        diagnostic_line("Error loading player info: " + file.error);
        return;
    }
    Json profile;
    try {
        profile = parse_json_text(*file.content);
    } catch (const JsonTextError& e) {
        use_defaults();
        // An empty file holds nothing to lose. Any other bytes may still hold the player's
        // nickname and best score, so they are kept beside the new file first; when they cannot
        // be kept, the old file stays as it is.
        if (!file.content->empty()) {
            const std::string kept = settings.player_file + ".bad";
            if (auto error = replace_file(kept, *file.content)) {
                diagnostic_line("Error loading player info: " + std::string(e.what()) +
                                "; the old file could not be kept, so it is left as it is: " + *error);
                return;
            }
            diagnostic_line("Error loading player info: " + std::string(e.what()) + "; the old file is kept as " +
                            kept);
        }
        save_player_info(std::string(), 0);
        return;
    }
    if (!profile.is_object()) {
        // Valid JSON of another shape holds no profile; it is replaced once a nickname is set.
        use_defaults();
        diagnostic_line("Error loading player info: the profile is not a JSON object");
        return;
    }
    std::string nickname;
    std::int64_t best_score = 0;
    std::string problems;
    // A member of the wrong type counts as missing, and one line says so.
    if (auto it = profile.find("nickname"); it != profile.end()) {
        if (it->is_string()) {
            nickname = it->get<std::string>();
        } else {
            problems = "\"nickname\" is not text";
        }
    }
    if (auto it = profile.find("best_score"); it != profile.end()) {
        if (auto value = whole_number(*it)) {
            best_score = *value;
        } else {
            problems += (problems.empty() ? "" : "; ") + std::string("\"best_score\" is not a whole number");
        }
    }
    if (!problems.empty()) diagnostic_line("Error loading player info: " + problems);
    {
        std::lock_guard guard(data_lock);
        player_nickname = nickname;
    }
    player_best_score = best_score;
    diagnostic_line("Loaded player nickname: " + nickname + ", best score: " + std::to_string(best_score));
}

std::optional<std::string> ScoreManager::write_player_file() {
    Json profile = Json::object();
    profile["nickname"] = player_nickname;
    profile["best_score"] = player_best_score;
    return replace_file(settings.player_file, write_json(profile));
}

void ScoreManager::save_player_info(std::optional<std::string> nickname, std::optional<std::int64_t> best_score) {
    if (nickname) {
        std::lock_guard guard(data_lock);
        player_nickname = std::move(*nickname);
    }
    if (best_score) player_best_score = *best_score;
    // A profile that cannot be written costs only the record on disk: one line, the values stay
    // in memory and the game goes on.
    if (auto error = write_player_file()) diagnostic_line("Error saving player info: " + *error);
}

bool ScoreManager::check_score_qualifies(std::int64_t score) {
    if (is_fetching || fetch_error) return true;
    std::lock_guard guard(data_lock);
    if (top_scores->size() < FULL_LIST_ROWS) return true;
    return score > score_threshold;
}

bool ScoreManager::submit_score(std::int64_t score, std::int64_t level) {
    if (player_nickname.empty()) return false;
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
        case CallOutcome::malformed_answer:
            diagnostic_line("Error submitting score: " + result.error);
            return false;
        }
    } catch (const std::exception& e) {
        diagnostic_line(std::string("Error submitting score: ") + e.what());
    }
    return false;
}

std::string ScoreManager::get_formatted_rank() {
    if (player_nickname.empty()) return "Your rank: Not ranked (set nickname first)";
    // Tested before fetch_error, which stays set from a failed read until one succeeds.
    if (is_fetching) return "Your rank: Loading...";
    if (fetch_error) return "Your rank: Network error - try refreshing";
    std::optional<std::int64_t> rank = rank_snapshot();
    // A rank of 0 counts as not found.
    if (rank && *rank != 0) return "Your rank: " + std::to_string(*rank);
    return "Your rank: Not found in database";
}
