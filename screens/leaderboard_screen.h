#pragma once

// Draws the full-window leaderboard. Called last in the drawing steps while show_leaderboard.
void show_leaderboard_screen();
