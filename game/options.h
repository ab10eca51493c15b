#pragma once
// Command-line options and the environment they fall back on.

#include <optional>
#include <string>

struct Options {
    std::string server_url;      // empty: the game plays offline
    std::string font_path;       // empty: the default typeface
    std::string data_dir;        // empty: data/ in the working folder
    std::string save_dir;        // empty: the working folder
    bool mute = false;           // start with sound off
    bool fullscreen = false;     // start in full screen
    bool windowed = false;       // start in a window, however the last run ended
    bool integer_scale = false;  // scale the picture by whole multiples only
    // At most one of these: watch a game instead of playing one.
    std::string replay_file;     // a replay file to watch
    std::string watch_nickname;  // a nickname whose verified game the service hands out
    bool help = false;
    bool version = false;
};

// Parses argv; VANTRIQ_SERVER_URL and VANTRIQ_FONT stand in for absent options, and
// VANTRIQ_MUTE=1 mutes as --mute does. A later option wins over an earlier one, so a launcher's
// defaults may come first (also between --replay and --watch). Returns no value and sets
// `error` for an unknown option, a missing value, an empty folder, file or nickname, or --watch
// without a service to ask. Called by main.
std::optional<Options> parse_options(int argc, const char* const argv[], std::string& error);

// The line that --version prints. Called by main.
std::string version_text();

// The text that --help prints. Called by main for --help and after a bad option.
std::string usage_text();
