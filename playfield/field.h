#pragma once
// A field's life: its bodies, the start of a game, a launch, and one frame of play's steps in
// their order. The frame loop and the headless player both go through here, so the two cannot
// play a game differently.

#include "playfield/play_state.h"

// Where the paddle and the ball stand when a game begins.
inline constexpr double PADDLE_START_X = 400;
inline constexpr double PADDLE_START_Y = 540;
inline constexpr double BALL_START_X = 400;
inline constexpr double BALL_START_Y = 300;

// Gives a field without pictures its paddle and ball, sized as HEADLESS_PICTURE_SIZES, at their
// places of a game's start, and the headless sheet size. Called by the headless player, the
// tests and the benchmarks that script games.
void make_headless_field(PlayState& state);

// The counters, the paddle, the ball and the first level as a game begins. Called by the frame
// loop's new game and by the headless player; throws what load_level throws.
void start_field(PlayState& state);

// Clears `waiting` and sends the ball off. Called by move_paddle on Space, by the frame loop on
// a mouse release or the pad's A at a waiting ball, and by the headless player's launches.
void launch_ball(PlayState& state);

// The steps of a frame of play, in order: blocks, paddle, ball, then the two collisions, on
// state.steer as its player set it. Called by the frame loop in every frame of play and by the
// headless player for every recorded frame.
void play_frame(PlayState& state);
