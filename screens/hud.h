#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

#include "screens/screen_parts.h"

// Everything the HUD is drawn from: two equal values draw the same pixels.
struct HudInputs {
    std::int64_t score = 0;
    int level = 0;
    int blocks = 0;
    int lives = 0;
    bool offline = false;
    bool best_unsaved = false;
    bool hint = false;
    bool game_over = false;
    bool paused = false;
    // While paused: P plays on, as no dialog takes the keys, and a line under "PAUSED" says so.
    bool play_on_line = false;
    bool muted = false;
    // While a replay is watched: its line stands where the server's and the hint's do.
    bool watching = false;
    int watch_speed = 1;
    bool watch_over = false;
    std::string watch_whose;  // whose game, with its score and level on the board; empty: not said
    bool operator==(const HudInputs&) const = default;
};

// One part of the HUD: a text, or the mute mark. Two equal parts draw the same pixels in the
// same place.
struct HudPart {
    static constexpr int CENTRED = -1;  // as x: centred across the picture
    TTF_Font* font = nullptr;           // nullptr: the mute mark
    SDL_Color colour{};
    int x = 0;
    int y = 0;
    std::string text;
    bool operator==(const HudPart& o) const {
        return font == o.font && colour.r == o.colour.r && colour.g == o.colour.g && colour.b == o.colour.b &&
               colour.a == o.colour.a && x == o.x && y == o.y && text == o.text;
    }
};

// The status texts over the playfield in the canvas's fonts, and the mute mark in the
// bottom-right corner while sound is off, in the order drawn; while a replay is watched, the
// watching's line and keys instead of the server's state, the hint and what concerns the
// player's own scores. Called by draw_hud, and by the drawing steps when the inputs changed, to
// tell the parts that came and went.
std::vector<HudPart> hud_parts(const ScreenCanvas& canvas, const HudInputs& inputs);

// The rectangle of the canvas's picture that `part` covers. Called by the drawing steps for the
// parts they keep.
SDL_Rect hud_part_area(ScreenCanvas& canvas, const HudPart& part);

// Draws `parts` in their order. Called by the drawing steps, within the areas they draw anew.
void draw_hud_parts(ScreenCanvas& canvas, const std::vector<HudPart>& parts);

// Draws the whole HUD. Called by the drawing steps after the groups, whenever the playfield is
// drawn anew.
void draw_hud(ScreenCanvas& canvas, const HudInputs& inputs);
