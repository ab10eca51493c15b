#include "screens/hud.h"

#include <string>
#include <utility>
#include <vector>

#include "screens/screen_parts.h"

namespace {
constexpr SDL_Color OFFLINE_RED{255, 0, 0, 255};
constexpr SDL_Color ONLINE_GREEN{0, 255, 0, 255};
constexpr SDL_Color HINT_GREY{200, 200, 200, 255};
constexpr SDL_Color UNSAVED_ORANGE{255, 165, 0, 255};
// Below the paddle, where no block stands and the counters' rows stay clear.
constexpr int UNSAVED_X = 10;
constexpr int UNSAVED_Y = 565;
constexpr int GAME_OVER_LINE_Y = 380;
// The new-game line stands under "G A M E   O V E R", centred like the screens' lines.
constexpr int NEW_GAME_LINE_Y = 430;
// The play-on line stands as far under "PAUSED" as the new-game line under "G A M E   O V E R".
constexpr int PLAY_ON_LINE_DROP = NEW_GAME_LINE_Y - GAME_OVER_LINE_Y;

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
    std::vector<Fill> fills{{{x, y + 5, 4, 6}, HINT_GREY}};  // the speaker's back
    for (int i = 0; i < 5; ++i) fills.push_back({{x + 4 + i, y + 4 - i, 1, 8 + 2 * i}, HINT_GREY});  // its cone
    for (int i = 0; i < 9; ++i) {  // the stroke through it
        fills.push_back({{x + 7 + i, y + 3 + i, 2, 2}, OFFLINE_RED});
        fills.push_back({{x + 15 - i, y + 3 + i, 2, 2}, OFFLINE_RED});
    }
    return fills;
}

void draw_mute_mark(SDL_Surface* screen) {
    for (const Fill& fill : mute_mark_fills()) {
        SDL_FillRect(screen, &fill.area, SDL_MapRGB(screen->format, fill.colour.r, fill.colour.g, fill.colour.b));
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
// Whose game is watched stands where the player's unsaved best would: neither concerns the other.
constexpr int WATCH_WHOSE_X = UNSAVED_X;
constexpr int WATCH_WHOSE_Y = UNSAVED_Y;

std::string watch_line(const HudInputs& in) {
    if (in.watch_over) return "WATCHED TO THE END   Esc: end";
    std::string line = "WATCHING";
    if (in.watch_speed > 1) line += " x" + std::to_string(in.watch_speed);
    line += "   Space: pause   F: faster   Esc: end";
    return line;
}

// The HUD's parts in the order drawn, all in one font.
class HudPartList {
public:
    explicit HudPartList(TTF_Font* font) : font_(font) {}
    void add_text(SDL_Color colour, int x, int y, std::string text) {
        parts_.push_back({font_, colour, x, y, std::move(text)});
    }
    void add_mute_mark() { parts_.push_back({}); }
    std::vector<HudPart> take() { return std::move(parts_); }

private:
    TTF_Font* font_;
    std::vector<HudPart> parts_;
};

void add_counters(HudPartList& parts, const HudInputs& in) {
    parts.add_text(WHITE, 0, 0, "SCORE " + std::to_string(in.score));
    parts.add_text(WHITE, 200, 0, "LEVEL " + std::to_string(in.level + 1));
    parts.add_text(WHITE, 400, 0, "BLOCKS " + std::to_string(in.blocks));
    parts.add_text(WHITE, 670, 0, "BALLS " + std::to_string(in.lives));
}
}  // namespace

std::vector<HudPart> hud_parts(const ScreenCanvas& canvas, const HudInputs& in) {
    TTF_Font* font = canvas.font.get();
    HudPartList parts(font);
    add_counters(parts, in);
    if (in.watching) {
        parts.add_text(HINT_GREY, WATCH_LINE_X, WATCH_LINE_Y, watch_line(in));
        if (!in.watch_whose.empty()) parts.add_text(HINT_GREY, WATCH_WHOSE_X, WATCH_WHOSE_Y, in.watch_whose);
    } else if (in.offline) {
        parts.add_text(OFFLINE_RED, 10, 30, "SERVER: OFFLINE");
    } else {
        parts.add_text(ONLINE_GREEN, 10, 30, "SERVER: ONLINE");
    }
    if (in.hint) parts.add_text(HINT_GREY, 350, 30, "Press L for Leaderboard, R to Refresh");
    if (in.best_unsaved) parts.add_text(UNSAVED_ORANGE, UNSAVED_X, UNSAVED_Y, "BEST SCORE NOT SAVED YET");
    if (in.game_over) parts.add_text(WHITE, 300, GAME_OVER_LINE_Y, "G A M E   O V E R");
    // N works where the hint shows: with no screen open.
    if (in.game_over && in.hint) parts.add_text(HINT_GREY, HudPart::CENTRED, NEW_GAME_LINE_Y, "Press N for a new game");
    if (in.paused) {
        const int paused_y = (canvas.screen->h - TTF_FontHeight(font)) / 2;
        parts.add_text(WHITE, HudPart::CENTRED, paused_y, "PAUSED");
        if (in.play_on_line) parts.add_text(HINT_GREY, HudPart::CENTRED, paused_y + PLAY_ON_LINE_DROP, "P to play on");
    }
    if (in.muted) parts.add_mute_mark();
    return parts.take();
}

SDL_Rect hud_part_area(ScreenCanvas& canvas, const HudPart& part) {
    if (!part.font) return mute_mark_area();
    if (part.x == HudPart::CENTRED) {
        return centred_text_area(canvas.screen, canvas.text_cache, part.font, part.colour, part.y, part.text);
    }
    return text_area(canvas.screen, canvas.text_cache, part.font, part.colour, part.x, part.y, part.text);
}

void draw_hud_parts(ScreenCanvas& canvas, const std::vector<HudPart>& parts) {
    for (const HudPart& part : parts) {
        if (!part.font) {
            draw_mute_mark(canvas.screen);
        } else if (part.x == HudPart::CENTRED) {
            draw_centred_screen_text(canvas, part.font, part.colour, part.y, part.text);
        } else {
            draw_screen_text(canvas, part.font, part.colour, part.x, part.y, part.text);
        }
    }
}

void draw_hud(ScreenCanvas& canvas, const HudInputs& inputs) { draw_hud_parts(canvas, hud_parts(canvas, inputs)); }
