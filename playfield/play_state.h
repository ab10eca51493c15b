#pragma once
// The state that the rules of play read and write, one field of it per game: the game's own
// (GameState derives from it) or a headless field that replays a recorded game, many of them at
// once on different threads. Nothing in playfield/ reaches for a field other than the one it is
// given.

#include <cstdint>
#include <functional>

#include "game/input.h"
#include "game/sound.h"
#include "playfield/picture_sizes.h"
#include "sprites/sprite.h"

inline constexpr int BALLS_PER_GAME = 8;

struct PlayState {
    int level = 0;
    std::int64_t score = 0;
    int lives = BALLS_PER_GAME;
    bool waiting = true;
    bool game_over = false;
    std::uint32_t ticks = 0;
    KeyState keys;

    SpritePtr paddle;
    SpritePtr ball;
    SpriteGroup paddle_group;
    SpriteGroup block_group;
    SpriteGroup ball_group;
    // The game's block pictures, none on a headless field; their size decides which codes stand.
    SharedSheet block_image;
    int block_sheet_width = HEADLESS_PICTURE_SIZES.block_sheet_width;
    int block_sheet_height = HEADLESS_PICTURE_SIZES.block_sheet_height;
    // The game reads the block sheet anew for every level, so that a sheet gone missing fails at
    // the level that needs it; a headless field has no reader and keeps its sheet size.
    std::function<SharedSheet()> read_block_sheet;

    SoundRequests sound_requests;  // the field's effects of this frame
};

// What the field's pictures measure now. Called when a recording starts, for its fingerprint.
PictureSizes picture_sizes(const PlayState& state);
