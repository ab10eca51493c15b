#pragma once
// Paddle steering, the ball's flight, wall reflections and lost balls.

#include "playfield/play_state.h"

inline constexpr double PADDLE_SPEED = 15.0;
inline constexpr double PADDLE_MIN_X = 0.0;
inline constexpr double PADDLE_MAX_X = 710.0;
inline constexpr double LAUNCH_VELOCITY_X = 4.5;
inline constexpr double LAUNCH_VELOCITY_Y = -7.0;
inline constexpr double BALL_RIDE_DX = 40.0;
inline constexpr double BALL_RIDE_DY = -20.0;
inline constexpr double BALL_MIN_X = 0.0;
inline constexpr double BALL_MAX_X = 780.0;
inline constexpr double BALL_MIN_Y = 0.0;
inline constexpr double LOSS_LINE_Y = 580.0;
inline constexpr unsigned ANIMATION_RATE_MS = 50;

// Called in every frame of play after update_blocks: arrows steer, Space launches.
void move_paddle(PlayState& state);

// Gives the ball its launch velocity. Called by launch_ball, which clears `waiting` just before.
void reset_ball(PlayState& state);

// Called in every frame of play after move_paddle.
void move_ball(PlayState& state);
