// The player's profile: the nickname and best score, read at start-up and written whenever
// either changes.
#include "client/score_manager.h"

#include <string>
#include <utility>

#include "client/diagnostics.h"
#include "client/file_store.h"
#include "client/json_form.h"
#include "client/score_rows.h"

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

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
