#pragma once
// The state that the rules of play read and write, one field of it per game: the game's own
// (GameState derives from it) or a headless field that replays a recorded game, many of them at
// once on different threads. Nothing in playfield/ reaches for a field other than the one it is
// given. It is plain data, positions, sizes and counters: the pictures that show it are the
// game's, which draws the field after the rules have played.

#include <cstdint>
#include <functional>
#include <vector>

#include "playfield/picture_sizes.h"
#include "playfield/sound_requests.h"
#include "playfield/steering.h"
#include "sprites/geometry.h"

inline constexpr int BALLS_PER_GAME = 8;

// Something on the field that collides: its place (the top-left corner, fractional), its
// velocity in pixels per frame and its size, that of the picture that shows it.
struct Body {
    double X = 0.0;
    double Y = 0.0;
    Point velocity;
    int frame_width = 0;
    int frame_height = 0;

    void position(double x, double y) {
        X = x;
        Y = y;
    }
    // The whole pixels it covers, which the collisions test and the game draws.
    Box box() const { return whole_pixel_box(X, Y, frame_width, frame_height); }
};

// A block of the level: its cell code, and the frame of the block sheet that shows it.
struct Block : Body {
    int block_type = 0;
    int frame = 0;
};

// A block sheet's size, which decides the codes that stand.
struct SheetSize {
    int width = 0;
    int height = 0;
};

struct PlayState {
    int level = 0;
    std::int64_t score = 0;
    int lives = BALLS_PER_GAME;
    bool waiting = true;
    bool game_over = false;
    Steer steer = Steer::None;  // this frame's, set by whoever plays the field before its steps

    Body paddle;
    Body ball;
    std::vector<Block> blocks;  // column by column, top-down within a column
    int block_sheet_width = HEADLESS_PICTURE_SIZES.block_sheet_width;
    int block_sheet_height = HEADLESS_PICTURE_SIZES.block_sheet_height;
    // The game reads the block sheet anew for every level, so that a sheet gone missing fails at
    // the level that needs it: load_level asks this for the size of the sheet it read, and it
    // throws what the reading throws. A headless field has none and keeps its sheet size.
    std::function<SheetSize()> read_block_sheet;

    SoundRequests sound_requests;  // the field's effects of this frame
};

// What the field's pictures measure now. Called when a recording starts, for its fingerprint.
PictureSizes picture_sizes(const PlayState& state);

// True when the two share at least one pixel. Called by the collisions.
inline bool collide(const Body& a, const Body& b) { return boxes_overlap(a.box(), b.box()); }
