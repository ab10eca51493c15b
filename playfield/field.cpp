/*
 * Sets up a field and drives it through one frame of play by calling the steps for blocks, motion
 * and collisions. All of it works on the PlayState passed in, whose paddle and ball must exist
 * before start_field or play_frame runs.
 */
#include "playfield/field.h"

#include <memory>

#include "playfield/collisions.h"
#include "playfield/levels.h"
#include "playfield/motion.h"

namespace {
SpritePtr make_sized_sprite(int width, int height, double x, double y, SpriteGroup& group) {
    auto sprite = std::make_shared<MySprite>();
    sprite->frame_width = width;
    sprite->frame_height = height;
    sprite->position(x, y);
    group.add(sprite);
    return sprite;
}
}  // namespace

void make_headless_sprites(PlayState& state) {
    const PictureSizes& sizes = HEADLESS_PICTURE_SIZES;
    // Clearing both groups first keeps a second call from leaving the old paddle and ball in them.
    state.paddle_group.empty();
    state.ball_group.empty();
    state.paddle = make_sized_sprite(sizes.paddle_width, sizes.paddle_height, PADDLE_START_X, PADDLE_START_Y,
                                     state.paddle_group);
    state.ball = make_sized_sprite(sizes.ball_width, sizes.ball_height, BALL_START_X, BALL_START_Y, state.ball_group);
}

void start_field(PlayState& state) {
    state.level = 0;
    state.score = 0;
    state.lives = BALLS_PER_GAME;
    state.waiting = true;
    state.game_over = false;
    state.paddle->position(PADDLE_START_X, PADDLE_START_Y);
    state.paddle->velocity = Point();
    state.ball->position(BALL_START_X, BALL_START_Y);
    state.ball->velocity = Point();
    // Comes after level is set to 0, because load_level picks the cells by state.level.
    load_level(state);
}

void launch_ball(PlayState& state) {
    state.waiting = false;
    reset_ball(state);
}

void play_frame(PlayState& state) {
    update_blocks(state);
    move_paddle(state);
    move_ball(state);
    // The collisions test the positions that this frame's moves have just produced, so they must
    // follow both moves.
    collision_ball_paddle(state);
    collision_ball_blocks(state);
}
