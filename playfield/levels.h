#pragma once
// playfield/ holds the rules of play, one step of the frame each: the levels and the block
// field (this file), the paddle's and the ball's motion (motion.h), and the bounces and points
// of collisions (collisions.h). What belongs here moves or scores something on the field, in
// pixels per frame, from the state of the field it is given (play_state.h) and that field's
// steer; it draws nothing, reads no file and knows nothing of SDL: the game draws the field.
//
// The built-in level table and the block field built from it.

#include <array>

#include "playfield/play_state.h"

inline constexpr int LEVEL_COLUMNS = 12;
inline constexpr int LEVEL_ROWS = 10;
inline constexpr int LEVEL_COUNT = 3;
inline constexpr int FIELD_LEFT = 40;
inline constexpr int FIELD_TOP = 60;

using Level = std::array<int, LEVEL_COLUMNS * LEVEL_ROWS>;

// Cell codes row after row: 0 is empty, n shows frame n - 1 of the block sheet.
extern const std::array<Level, LEVEL_COUNT> levels;

// Builds the field of state.level from scratch, reading the block sheet anew where the field has
// a reader (the game's). Called by start_field, goto_next_level and the game's start-up. Throws
// what the reader throws: std::runtime_error when the game's sheet cannot be loaded.
void load_level(PlayState& state);

// Moves to the next level, wrapping after the last, and loads it. Called by update_blocks.
void goto_next_level(PlayState& state);

// Called first among the steps of every frame of play: an empty field brings the next level.
void update_blocks(PlayState& state);
