// The program's entry: options, start-up, then the paced frame loop until the player quits.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "game/fatal.h"
#include "game/folders.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "game/mixer_sound.h"
#include "game/options.h"
#include "game/sdl_input.h"
#include "game/window.h"
#include "leaderboard/http_client.h"
#include "leaderboard/score_manager.h"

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
    game.full_screen_at_start = options->fullscreen;
    game.muted = options->mute;

    SystemClock clock;
    game.clock = &clock;
    try {
        game_init();
        // Lives as long as the loop: quitting ends the process at once.
        const std::unique_ptr<SoundOutput> sound = open_mixer_sound(data_path(SOUND_FOLDER));
        if (sound) {
            sound->set_muted(game.muted);
            game.sound = sound.get();
        }
        start_game();
        for (;;) {
            game.timer.wait();
            const auto events = poll_input_events();
            const auto keys = poll_key_state();
            if (run_frame(events, keys) == FrameResult::Quit) quit_program();
            present_frame();
        }
    } catch (const std::exception& e) {
        fatal_error(e.what());
    }
}
