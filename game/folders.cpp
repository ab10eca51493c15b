/*
 * Builds file paths from the data folder, the environment and a chosen save folder, without
 * checking that the files exist.
 */
#include "game/folders.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "game/game_state.h"
#include "client/score_manager.h"

std::string data_path(std::string_view relative) {
    std::string path = game.data_dir;
    // "data" becomes "data/", while an empty folder stays empty, since adding a slash would point
    // at the filesystem root.
    if (!path.empty() && path.back() != '/') path += '/';
    path += relative;
    return path;
}

std::string settings_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is invalid and to be ignored, as the base directory rules say.
    if (config && config[0] == '/') return (std::filesystem::path(config) / "vantriq" / "settings.json").string();
    const char* home = std::getenv("HOME");
    if (home && *home) return (std::filesystem::path(home) / ".config" / "vantriq" / "settings.json").string();
    return {};
}

std::string use_save_dir(const std::string& dir) {
    const std::filesystem::path folder = dir;
    // Both paths are set before the folder is made, so they stay on `dir` even when an error is
    // returned.
    score_manager.settings.player_file = (folder / "player_info.json").string();
    score_manager.settings.cache_file = (folder / "scores_cache.json").string();
    std::error_code error;
    // A folder that already exists is no error.
    std::filesystem::create_directories(folder, error);
    if (error) return dir + ": " + error.message();
    return {};
}
