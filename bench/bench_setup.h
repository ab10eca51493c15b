#pragma once
// Puts a benchmark in a fresh folder beside the repository's images and fills the leaderboard
// with `rows` made-up rows, so that no benchmark touches the network or the player's files.

#include <string>
#include <vector>

#include "screens/input.h"

void enter_bench_folder();
void fill_leaderboard(int rows, const std::string& player);

// Play that goes on for the whole measurement: the paddle follows the ball, a waiting ball is
// launched and the balls never run out, so that the ball keeps moving and blocks keep going.
// Adds to the frame's events and keys.
void steer(std::vector<InputEvent>& events, KeyState& keys);
