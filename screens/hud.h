#pragma once

#include <cstdint>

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
    bool muted = false;
    // While a replay is watched: its line stands where the server's and the hint's do.
    bool watching = false;
    int watch_speed = 1;
    bool watch_over = false;
    bool operator==(const HudInputs&) const = default;
};

// Takes the HUD's inputs. Called by the drawing steps once a frame, then given to draw_hud.
HudInputs hud_inputs();

// Writes the status texts over the playfield, and the mute mark in the bottom-right corner
// while sound is off; while a replay is watched, the watching's line and keys instead of the
// server's state, the hint and what concerns the player's own scores. Called by the drawing steps after the groups,
// whenever the playfield is drawn anew.
void draw_hud(const HudInputs& inputs);
