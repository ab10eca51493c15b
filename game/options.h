#pragma once
// Command-line options and the environment they fall back on.

#include <optional>
#include <string>

struct Options {
    std::string server_url;  // empty: the game plays offline
    std::string font_path;   // empty: the default typeface
    bool mute = false;        // start with sound off
    bool fullscreen = false;  // start in full screen
    bool help = false;
};

// Parses argv; VANTRIQ_SERVER_URL and VANTRIQ_FONT stand in for absent options, and
// VANTRIQ_MUTE=1 mutes as --mute does. Returns no
// value and sets `error` for an unknown option or a missing value. Called by main.
std::optional<Options> parse_options(int argc, const char* const argv[], std::string& error);

// The text that --help prints.
std::string usage_text();
