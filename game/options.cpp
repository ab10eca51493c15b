/*
 * Turns the command line and a few environment variables into an Options value, and builds the
 * help and version texts. Arguments are read first, left to right; the environment is consulted
 * after them, so that it fills in a server URL or font that was not given and can switch sound
 * off. Failure is reported through the return value and an error text, and nothing is printed
 * here: main writes the messages and chooses the exit status. The helpers keep no state between
 * calls.
 */
#include "game/options.h"

#include <cstdlib>
#include <string_view>

namespace {
// An unset variable and an empty one both come back as an empty string. The null check matters,
// since getenv returns null for an unset name and a std::string must not be built from null.
std::string from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// 1 mutes, as do the usual words for yes; 0, an empty value or anything else does not.
bool is_set(const std::string& value) {
    // Only ASCII capitals are folded, whatever the locale: "Yes" becomes "yes" and counts, while "
    // yes" with its leading space does not.
    std::string lower;
    for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}
}  // namespace

// Returns nullopt with the reason in `error` at the first argument it cannot accept. `error` must
// come in empty, because the unknown-option branch keeps any text already there. Help and version
// are merely recorded, so a bad argument after --help is still refused.
std::optional<Options> parse_options(int argc, const char* const argv[], std::string& error) {
    Options options;
    // These tell "given but empty" from "not given": --server-url= leaves the URL empty and also
    // keeps VANTRIQ_SERVER_URL from replacing it.
    bool url_given = false;
    bool font_given = false;
    const auto refuse = [&](std::string message) -> std::optional<Options> {
        error = std::move(message);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Matches both --name=value and --name value; the second form moves `i` on, so the loop
        // skips the value, and takes the next argument even if it starts with dashes. False means
        // either another option or a missing value, and only the latter sets `error`.
        const auto value_of = [&](std::string_view name, std::string& out) {
            // With --font=a.ttf the name is 6 long, arg[6] is '=' and the value starts at 7. The
            // size test comes first so that arg[name.size()] stays within the argument.
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
                out = arg.substr(name.size() + 1);
                return true;
            }
            if (arg == name) {
                if (i + 1 >= argc) {
                    error = std::string(name) + " needs a value";
                    return false;
                }
                out = argv[++i];
                return true;
            }
            return false;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--mute") {
            options.mute = true;
        } else if (arg == "--fullscreen") {
            options.fullscreen = true;
            // The later of --fullscreen and --windowed wins. With neither, both stay false and
            // main goes by the saved window settings.
            options.windowed = false;
        } else if (arg == "--windowed") {
            options.windowed = true;
            options.fullscreen = false;
        } else if (arg == "--integer-scale") {
            options.integer_scale = true;
        } else if (value_of("--server-url", options.server_url)) {
            url_given = true;
        } else if (value_of("--font", options.font_path)) {
            font_given = true;
        } else if (value_of("--data-dir", options.data_dir)) {
            // Empty would quietly mean the working folder itself: a slip, not a choice.
            if (options.data_dir.empty()) return refuse("--data-dir needs a folder");
        } else if (value_of("--save-dir", options.save_dir)) {
            if (options.save_dir.empty()) return refuse("--save-dir needs a folder");
        } else if (value_of("--replay", options.replay_file)) {
            if (options.replay_file.empty()) return refuse("--replay needs a file");
            // One game at most is watched: the later of --replay and --watch clears the other.
            options.watch_nickname.clear();
        } else if (value_of("--watch", options.watch_nickname)) {
            if (options.watch_nickname.empty()) return refuse("--watch needs a nickname");
            options.replay_file.clear();
        } else {
            // An option lacking its value also ends up here, as no later name matches it; its
            // "needs a value" message is kept.
            if (error.empty()) error = "unknown option " + std::string(arg);
            return std::nullopt;
        }
    }
    if (!url_given) options.server_url = from_environment("VANTRIQ_SERVER_URL");
    if (!font_given) options.font_path = from_environment("VANTRIQ_FONT");
    // The variable can only add muting: VANTRIQ_MUTE=0 does not undo --mute.
    if (is_set(from_environment("VANTRIQ_MUTE"))) options.mute = true;
    // Must follow the environment lookup, which may have supplied the URL.
    if (!options.watch_nickname.empty() && options.server_url.empty()) {
        return refuse("--watch needs a leaderboard service: give --server-url");
    }
    return options;
}

// VANTRIQ_VERSION has to be a string literal macro, since the compiler joins it to its neighbours.
std::string version_text() { return "vantriq " VANTRIQ_VERSION "\n"; }

std::string usage_text() {
    // One literal in adjacent pieces; $VANTRIQ_FONT and ${XDG_DATA_HOME:-...} are printed as they
    // stand, not expanded. Nothing ties this text to parse_options, so a new option or changed
    // default must be entered in both.
    return "Usage: vantriq [--server-url URL] [--font PATH] [--data-dir DIR] [--save-dir DIR]\n"
           "              [--mute] [--fullscreen | --windowed] [--integer-scale]\n"
           "              [--replay FILE | --watch NICKNAME] [--help] [--version]\n"
           "\n"
           "A block-breaking game with an online top-30 leaderboard.\n"
           "\n"
           "Options:\n"
           "  --server-url URL  base URL of the leaderboard service, e.g. http://127.0.0.1:8080\n"
           "                    (default: $VANTRIQ_SERVER_URL; without one the game plays offline,\n"
           "                    but the installed vantriq command plays against the player's\n"
           "                    own bundled service, started for the first of their games)\n"
           "  --font PATH       TrueType font for all text (default: $VANTRIQ_FONT, else FreeSans Bold)\n"
           "  --data-dir DIR    folder that holds the game's images/ and sounds/ (default: data in\n"
           "                    the working folder; the installed vantriq command: PREFIX/share/vantriq)\n"
           "  --save-dir DIR    folder for player_info.json and scores_cache.json, made if missing\n"
           "                    (default: the working folder; the installed vantriq command:\n"
           "                    ${XDG_DATA_HOME:-~/.local/share}/vantriq)\n"
           "  --mute            start with sound off (also: VANTRIQ_MUTE=1)\n"
           "  --fullscreen      start in full screen\n"
           "  --windowed        start in a window (default: as the window was when the game\n"
           "                    last ended, kept in ${XDG_CONFIG_HOME:-~/.config}/vantriq/settings.json)\n"
           "  --integer-scale   scale the picture by whole multiples only, so that every game\n"
           "                    pixel keeps the same size (in full screen, black bars all round)\n"
           "  --replay FILE     watch the game kept in FILE (e.g. SAVE/player_info.json.replay)\n"
           "                    instead of playing; Esc ends it\n"
           "  --watch NICKNAME  watch NICKNAME's verified best game, fetched from the service\n"
           "  --help            show this text\n"
           "  --version         show the version\n"
           "\n"
           "Keys: Left/Right move the paddle, Space or a mouse click launches the ball,\n"
           "      P pauses and plays on, N starts a new game on the game-over picture,\n"
           "      L or Enter shows the leaderboard, R refreshes it, Esc closes it or quits,\n"
           "      M turns sound off and on (a mark shows while it is off), F11 or Alt+Enter\n"
           "      toggles full screen. The window may be resized; the picture keeps its shape.\n"
           "      On the leaderboard, Up/Down, Page Up/Page Down and Home/End pick a row\n"
           "      (the wheel scrolls) and W watches its verified game. While watching: Space\n"
           "      or P pauses, F plays faster (up to 16x, then 1x again), J skips the ball's\n"
           "      waits, Esc ends. On a gamepad: the d-pad or left stick steers, A launches\n"
           "      (on the game-over picture A or Start starts a new game), Start pauses,\n"
           "      Back is Esc.\n"
           "\n"
           "Files:\n"
           "  DATA/images/blocks.png, paddle.png, ball.png  the game's images (read)\n"
           "  DATA/sounds/*.wav       the game's sound effects (read; without them it plays silently)\n"
           "  SAVE/player_info.json   your nickname and best score (read and written)\n"
           "  SAVE/scores_cache.json  the last leaderboard read, kept for an hour (read and written)\n"
           "  SAVE/player_info.json.replay  the game of your best saved score (written)\n"
           "  CONFIG/vantriq/settings.json  the window's place, size and full screen (read and written)\n";
}
