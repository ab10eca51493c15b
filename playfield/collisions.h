#pragma once
// Bounces off the paddle and the blocks, and the points that blocks are worth.

// Points for a block of the given cell code.
int block_points(int block_type);

// Called in every frame of play after move_ball.
void collision_ball_paddle();

// Called in every frame of play after collision_ball_paddle: every overlapped block leaves the
// field, the first of them scores and decides the bounce.
void collision_ball_blocks();
