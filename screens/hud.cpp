#include "screens/hud.h"

#include <string>

#include "game/game_state.h"
#include "leaderboard/score_manager.h"
#include "screens/screen_parts.h"

namespace {
constexpr SDL_Color OFFLINE_RED{255, 0, 0, 255};
constexpr SDL_Color ONLINE_GREEN{0, 255, 0, 255};
constexpr SDL_Color HINT_GREY{200, 200, 200, 255};
constexpr SDL_Color UNSAVED_ORANGE{255, 165, 0, 255};
// Below the paddle, where no block stands and the counters' rows stay clear.
constexpr int UNSAVED_X = 10;
constexpr int UNSAVED_Y = 565;
// The new-game line stands under "G A M E   O V E R", centred like the screens' lines.
constexpr int NEW_GAME_LINE_Y = 430;

// A speaker struck through, below the paddle's line where neither text nor play reaches.
constexpr int MUTE_MARK_X = 768;
constexpr int MUTE_MARK_Y = 574;

void fill(int x, int y, int w, int h, SDL_Color colour) { fill_screen_area({x, y, w, h}, colour); }

void draw_mute_mark() {
    const int x = MUTE_MARK_X;
    const int y = MUTE_MARK_Y;
    fill(x, y + 5, 4, 6, HINT_GREY);                                                  // the speaker's back
    for (int i = 0; i < 5; ++i) fill(x + 4 + i, y + 4 - i, 1, 8 + 2 * i, HINT_GREY);  // its cone
    for (int i = 0; i < 9; ++i) {                                                     // the stroke through it
        fill(x + 7 + i, y + 3 + i, 2, 2, OFFLINE_RED);
        fill(x + 15 - i, y + 3 + i, 2, 2, OFFLINE_RED);
    }
}

void draw_counters(const HudInputs& in) {
    TTF_Font* font = game.font.get();
    draw_screen_text(font, WHITE, 0, 0, "SCORE " + std::to_string(in.score));
    draw_screen_text(font, WHITE, 200, 0, "LEVEL " + std::to_string(in.level + 1));
    draw_screen_text(font, WHITE, 400, 0, "BLOCKS " + std::to_string(in.blocks));
    draw_screen_text(font, WHITE, 670, 0, "BALLS " + std::to_string(in.lives));
}

void draw_server_indicator(bool offline) {
    if (offline) {
        draw_screen_text(game.font.get(), OFFLINE_RED, 10, 30, "SERVER: OFFLINE");
    } else {
        draw_screen_text(game.font.get(), ONLINE_GREEN, 10, 30, "SERVER: ONLINE");
    }
}
}  // namespace

HudInputs hud_inputs() {
    HudInputs in;
    in.score = game.score;
    in.level = game.level;
    in.blocks = game.block_group.count();
    in.lives = game.lives;
    // Read afresh every frame: a background read may have just changed it.
    in.offline = score_manager.fetch_error || score_manager.offline_on_purpose();
    in.best_unsaved = score_manager.best_score_unsaved();
    in.hint = !game.input_active && !game.show_leaderboard;
    in.game_over = game.game_over;
    in.paused = game.paused;
    in.muted = game.muted;
    return in;
}

void draw_hud(const HudInputs& in) {
    draw_counters(in);
    draw_server_indicator(in.offline);
    if (in.hint) {
        draw_screen_text(game.font.get(), HINT_GREY, 350, 30, "Press L for Leaderboard, R to Refresh");
    }
    if (in.best_unsaved)
        draw_screen_text(game.font.get(), UNSAVED_ORANGE, UNSAVED_X, UNSAVED_Y, "BEST SCORE NOT SAVED YET");
    if (in.game_over) draw_screen_text(game.font.get(), WHITE, 300, 380, "G A M E   O V E R");
    // N works where the hint shows: with no screen open.
    if (in.game_over && in.hint)
        draw_centred_screen_text(game.font.get(), HINT_GREY, NEW_GAME_LINE_Y, "Press N for a new game");
    if (in.paused) {
        TTF_Font* font = game.font.get();
        draw_centred_screen_text(font, WHITE, (WINDOW_HEIGHT - TTF_FontHeight(font)) / 2, "PAUSED");
    }
    if (in.muted) draw_mute_mark();
}
