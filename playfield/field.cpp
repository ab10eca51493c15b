/*
 * Sets a field up for a game and plays it frame by frame; start_field leaves the bodies' sizes
 * alone, so they must be set before play.
 */
#include "playfield/field.h"

#include "playfield/collisions.h"
#include "playfield/levels.h"
#include "playfield/motion.h"

void make_headless_field(PlayState& state) {
    const PictureSizes& sizes = HEADLESS_PICTURE_SIZES;
    state.paddle = Body{};
    state.paddle.frame_width = sizes.paddle_width;
    state.paddle.frame_height = sizes.paddle_height;
    state.paddle.position(PADDLE_START_X, PADDLE_START_Y);
    state.ball = Body{};
    state.ball.frame_width = sizes.ball_width;
    state.ball.frame_height = sizes.ball_height;
    state.ball.position(BALL_START_X, BALL_START_Y);
    state.block_sheet_width = sizes.block_sheet_width;
    state.block_sheet_height = sizes.block_sheet_height;
}

void start_field(PlayState& state) {
    state.level = 0;
    state.score = 0;
    state.lives = BALLS_PER_GAME;
    state.waiting = true;
    state.game_over = false;
    state.paddle.position(PADDLE_START_X, PADDLE_START_Y);
    state.paddle.velocity = Point();
    state.ball.position(BALL_START_X, BALL_START_Y);
    // With no velocity the waiting ball rides in place until the first launch.
    state.ball.velocity = Point();
    // Comes last because it builds the level that state.level, reset above, selects.
    load_level(state);
}

void launch_ball(PlayState& state) {
    state.waiting = false;
    reset_ball(state);
}

void play_frame(PlayState& state) {
    // Comes first so that a field emptied by the last frame's collisions is refilled before
    // anything moves.
    update_blocks(state);
    move_paddle(state);
    move_ball(state);
    collision_ball_paddle(state);
    collision_ball_blocks(state);
}
