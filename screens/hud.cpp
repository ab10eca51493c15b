#include "screens/hud.h"

#include <string>

#include "game/game_state.h"
#include "leaderboard/score_manager.h"

namespace {
constexpr SDL_Color OFFLINE_RED{255, 0, 0, 255};
constexpr SDL_Color ONLINE_GREEN{0, 255, 0, 255};
constexpr SDL_Color HINT_GREY{200, 200, 200, 255};

void draw_counters() {
    TTF_Font* font = game.font.get();
    print_text(font, 0, 0, "SCORE " + std::to_string(game.score));
    print_text(font, 200, 0, "LEVEL " + std::to_string(game.level + 1));
    print_text(font, 400, 0, "BLOCKS " + std::to_string(game.block_group.count()));
    print_text(font, 670, 0, "BALLS " + std::to_string(game.lives));
}

void draw_server_indicator() {
    // Read afresh every frame: a background read may have just changed it.
    if (score_manager.fetch_error) {
        draw_text(game.screen, game.text_cache, game.font.get(), OFFLINE_RED, 10, 30, "SERVER: OFFLINE");
    } else {
        draw_text(game.screen, game.text_cache, game.font.get(), ONLINE_GREEN, 10, 30, "SERVER: ONLINE");
    }
}
}  // namespace

void draw_hud() {
    draw_counters();
    draw_server_indicator();
    if (!game.input_active && !game.show_leaderboard) {
        draw_text(game.screen, game.text_cache, game.font.get(), HINT_GREY, 350, 30,
                  "Press L for Leaderboard, R to Refresh");
    }
    if (game.game_over) print_text(game.font.get(), 300, 380, "G A M E   O V E R");
}
