#pragma once
// Puts a benchmark in a fresh folder beside the repository's images and fills the leaderboard
// with `rows` made-up rows, so that no benchmark touches the network or the player's files.

#include <string>

void enter_bench_folder();
void fill_leaderboard(int rows, const std::string& player);
