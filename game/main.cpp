// The program's entry: options, start-up, then the paced frame loop until the player quits.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "game/fatal.h"
#include "game/folders.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "game/mixer_sound.h"
#include "game/options.h"
#include "game/sdl_input.h"
#include "game/watching.h"
#include "game/window.h"
#include "game/window_settings.h"
#include "client/file_store.h"
#include "client/http_client.h"
#include "client/replay_fetch.h"
#include "client/score_manager.h"

namespace {
// The window's place from the last run; a broken file is said once and the defaults are used,
// until the first change of place writes a good one.
void read_settings_file() {
    game.settings_file = settings_path();
    if (game.settings_file.empty()) return;
    std::string problem;
    game.window_place = read_window_settings(game.settings_file, problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "vantriq: the window opens as by default, ignoring %s\n", problem.c_str());
    }
    game.settings_written = game.window_place;
    game.settings_last_frame = game.window_place;
}

// What --replay or --watch names, said in the program's lines about it.
std::string what_to_watch(const Options& options) {
    return options.replay_file.empty() ? "the game of " + options.watch_nickname : options.replay_file;
}

// The game that --replay or --watch asks for: its bytes, and for --watch whose game it is as
// the service lists it, when its answer says the score and level. The program ends with one
// line on standard error and status 1 when there are no bytes.
struct GameToWatch {
    std::string bytes;
    std::optional<WatchedGame> whose;
};
GameToWatch game_to_watch(const Options& options) {
    if (!options.replay_file.empty()) {
        FileRead file = read_whole_file(options.replay_file);
        if (file.missing) fatal_error("cannot watch " + options.replay_file + ": no such file");
        if (!file.content) fatal_error("cannot watch " + file.error);
        return {std::move(*file.content), std::nullopt};
    }
    FetchedReplay fetched = fetch_replay(options.server_url, options.watch_nickname);
    if (!fetched.bytes) fatal_error("cannot watch " + what_to_watch(options) + ": " + fetched.problem);
    GameToWatch game_to_watch{std::move(*fetched.bytes), std::nullopt};
    if (fetched.score && fetched.level) {
        game_to_watch.whose = WatchedGame{options.watch_nickname, *fetched.score, *fetched.level};
    }
    return game_to_watch;
}
}  // namespace

int main(int argc, char* argv[]) {
    std::string error;
    const auto options = parse_options(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "vantriq: %s\n\n%s", error.c_str(), usage_text().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::fputs(version_text().c_str(), stdout);
        return 0;
    }

    http_global_init();  // before any thread starts
    score_manager.settings.server_url = options->server_url;
    if (!options->font_path.empty()) game.font_path = options->font_path;
    if (!options->data_dir.empty()) game.data_dir = options->data_dir;
    // Without a display nothing is made, the save folder included.
    try {
        start_graphics();
    } catch (const std::exception& e) {
        fatal_error(e.what());
    }
    if (!options->save_dir.empty()) {
        // Not fatal: the player files' own reads and writes report and carry on as usual.
        const std::string problem = use_save_dir(options->save_dir);
        if (!problem.empty()) std::fprintf(stderr, "vantriq: cannot make the save folder %s\n", problem.c_str());
    }
    const bool only_watching = !options->replay_file.empty() || !options->watch_nickname.empty();
    const GameToWatch watched = only_watching ? game_to_watch(*options) : GameToWatch{};
    read_settings_file();
    // The command line wins over the last run.
    game.full_screen_at_start = options->fullscreen || (!options->windowed && game.window_place.full_screen);
    game.integer_scale = options->integer_scale;
    game.muted = options->mute;

    SystemClock clock;
    game.clock = &clock;
    try {
        game_init(only_watching ? PlayerFiles::untouched : PlayerFiles::used);
        // Lives as long as the loop: quitting ends the process at once.
        const std::unique_ptr<SoundOutput> sound = open_mixer_sound(data_path(SOUND_FOLDER));
        if (sound) {
            sound->set_muted(game.muted);
            game.sound = sound.get();
        }
        start_game();
        if (only_watching) {
            // Checked against the pictures just loaded, which the recording's fingerprint covers.
            std::string problem;
            std::optional<Replay> replay = watchable_replay(watched.bytes, rules_of_this_game(), problem);
            if (!replay) fatal_error("cannot watch " + what_to_watch(*options) + ": " + problem);
            // Esc ends the program, as there is no game of the player's to go back to.
            start_watching(std::move(*replay), WatchEnd::quit, watched.whose);
        }
        for (;;) {
            game.timer.wait();
            const auto events = poll_input_events();
            const auto keys = poll_key_state();
            if (run_frame(events, keys) == FrameResult::Quit) quit_program();
            present_frame();
            keep_window_settings();
        }
    } catch (const std::exception& e) {
        fatal_error(e.what());
    }
}
