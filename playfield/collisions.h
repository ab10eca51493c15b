#pragma once
// Bounces off the paddle and the blocks, and the points that blocks are worth.

#include "playfield/play_state.h"

// The ball's centre is taken 8 pixels right of and below its top-left corner.
inline constexpr double BALL_CENTRE_OFFSET = 8.0;
// A block's face band leaves this margin at each side.
inline constexpr double BLOCK_SIDE_MARGIN = 5.0;

// Points for a block of the given cell code.
int block_points(int block_type);

// Called in every frame of play after move_ball.
void collision_ball_paddle(PlayState& state);

// Called in every frame of play after collision_ball_paddle: every overlapped block leaves the
// field, the first of them scores and decides the bounce.
void collision_ball_blocks(PlayState& state);
