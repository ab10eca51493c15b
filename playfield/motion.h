#pragma once
// Paddle steering, the ball's flight, wall reflections and lost balls.

#include "playfield/picture_sizes.h"
#include "playfield/play_state.h"

inline constexpr double PADDLE_SPEED = 15.0;
inline constexpr double PADDLE_MIN_X = 0.0;
// The paddle and the ball stop where the game's own pictures meet the field's right edge.
inline constexpr double PADDLE_MAX_X = FIELD_WIDTH - HEADLESS_PICTURE_SIZES.paddle_width;
inline constexpr double LAUNCH_VELOCITY_X = 4.5;
inline constexpr double LAUNCH_VELOCITY_Y = -7.0;
inline constexpr double BALL_RIDE_DX = 40.0;
inline constexpr double BALL_RIDE_DY = -20.0;
inline constexpr double BALL_MIN_X = 0.0;
inline constexpr double BALL_MAX_X = FIELD_WIDTH - HEADLESS_PICTURE_SIZES.ball_width;
inline constexpr double BALL_MIN_Y = 0.0;
inline constexpr double LOSS_LINE_Y = 580.0;

// Called in every frame of play after update_blocks: the arrows' steers move the paddle, Space
// launches a waiting ball.
void move_paddle(PlayState& state);

// Gives the ball its launch velocity. Called by launch_ball, which clears `waiting` just before.
void reset_ball(PlayState& state);

// Called in every frame of play after move_paddle.
void move_ball(PlayState& state);
