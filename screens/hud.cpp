#include "screens/hud.h"

#include <string>
#include <utility>
#include <vector>

#include "game/game_state.h"
#include "game/watching.h"
#include "client/score_manager.h"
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

struct Fill {
    SDL_Rect area;
    SDL_Color colour;
};

std::vector<Fill> mute_mark_fills() {
    const int x = MUTE_MARK_X;
    const int y = MUTE_MARK_Y;
    std::vector<Fill> fills{{{x, y + 5, 4, 6}, HINT_GREY}};                                 // the speaker's back
    for (int i = 0; i < 5; ++i) fills.push_back({{x + 4 + i, y + 4 - i, 1, 8 + 2 * i}, HINT_GREY});  // its cone
    for (int i = 0; i < 9; ++i) {  // the stroke through it
        fills.push_back({{x + 7 + i, y + 3 + i, 2, 2}, OFFLINE_RED});
        fills.push_back({{x + 15 - i, y + 3 + i, 2, 2}, OFFLINE_RED});
    }
    return fills;
}

void draw_mute_mark() {
    for (const Fill& fill : mute_mark_fills()) {
        SDL_FillRect(game.screen, &fill.area, SDL_MapRGB(game.screen->format, fill.colour.r, fill.colour.g, fill.colour.b));
    }
}

SDL_Rect mute_mark_area() {
    SDL_Rect area{};
    for (const Fill& fill : mute_mark_fills()) SDL_UnionRect(&area, &fill.area, &area);
    return area;
}

// Where the server's state and the hint stand in play.
constexpr int WATCH_LINE_X = 10;
constexpr int WATCH_LINE_Y = 30;

std::string watch_line(const HudInputs& in) {
    if (in.watch_over) return "WATCHED TO THE END   Esc: end";
    std::string line = "WATCHING";
    if (in.watch_speed > 1) line += " x" + std::to_string(in.watch_speed);
    line += "   Space: pause   F: faster   Esc: end";
    return line;
}

void add_text(std::vector<HudPart>& parts, SDL_Color colour, int x, int y, std::string text) {
    parts.push_back({game.font.get(), colour, x, y, std::move(text)});
}

void add_counters(std::vector<HudPart>& parts, const HudInputs& in) {
    add_text(parts, WHITE, 0, 0, "SCORE " + std::to_string(in.score));
    add_text(parts, WHITE, 200, 0, "LEVEL " + std::to_string(in.level + 1));
    add_text(parts, WHITE, 400, 0, "BLOCKS " + std::to_string(in.blocks));
    add_text(parts, WHITE, 670, 0, "BALLS " + std::to_string(in.lives));
}
}  // namespace

HudInputs hud_inputs() {
    HudInputs in;
    in.score = game.score;
    in.level = game.level;
    in.blocks = static_cast<int>(game.blocks.size());
    in.lives = game.lives;
    // Read afresh every frame: a background read may have just changed it.
    in.offline = score_manager.fetch_error || score_manager.offline_on_purpose();
    in.best_unsaved = score_manager.best_score_unsaved();
    in.hint = !game.input_active && !game.show_leaderboard;
    in.game_over = game.game_over;
    in.paused = game.paused;
    in.muted = game.muted;
    if (is_watching()) {
        // Neither the leaderboard's keys nor the player's own scores concern a watched game.
        const WatchHud watch = watch_hud();
        in.offline = false;
        in.best_unsaved = false;
        in.hint = false;
        in.paused = watch.paused;
        in.watching = true;
        in.watch_speed = watch.speed;
        in.watch_over = watch.over;
    }
    return in;
}

std::vector<HudPart> hud_parts(const HudInputs& in) {
    std::vector<HudPart> parts;
    add_counters(parts, in);
    if (in.watching) {
        add_text(parts, HINT_GREY, WATCH_LINE_X, WATCH_LINE_Y, watch_line(in));
    } else if (in.offline) {
        add_text(parts, OFFLINE_RED, 10, 30, "SERVER: OFFLINE");
    } else {
        add_text(parts, ONLINE_GREEN, 10, 30, "SERVER: ONLINE");
    }
    if (in.hint) add_text(parts, HINT_GREY, 350, 30, "Press L for Leaderboard, R to Refresh");
    if (in.best_unsaved) add_text(parts, UNSAVED_ORANGE, UNSAVED_X, UNSAVED_Y, "BEST SCORE NOT SAVED YET");
    if (in.game_over) add_text(parts, WHITE, 300, 380, "G A M E   O V E R");
    // N works where the hint shows: with no screen open.
    if (in.game_over && in.hint) add_text(parts, HINT_GREY, HudPart::CENTRED, NEW_GAME_LINE_Y, "Press N for a new game");
    if (in.paused) {
        add_text(parts, WHITE, HudPart::CENTRED, (WINDOW_HEIGHT - TTF_FontHeight(game.font.get())) / 2, "PAUSED");
    }
    if (in.muted) parts.push_back({});
    return parts;
}

SDL_Rect hud_part_area(const HudPart& part) {
    if (!part.font) return mute_mark_area();
    if (part.x == HudPart::CENTRED) {
        return centred_text_area(game.screen, game.text_cache, part.font, part.colour, part.y, part.text);
    }
    return text_area(game.screen, game.text_cache, part.font, part.colour, part.x, part.y, part.text);
}

void draw_hud_parts(const std::vector<HudPart>& parts) {
    for (const HudPart& part : parts) {
        if (!part.font) {
            draw_mute_mark();
        } else if (part.x == HudPart::CENTRED) {
            draw_centred_screen_text(part.font, part.colour, part.y, part.text);
        } else {
            draw_screen_text(part.font, part.colour, part.x, part.y, part.text);
        }
    }
}

void draw_hud(const HudInputs& inputs) { draw_hud_parts(hud_parts(inputs)); }
