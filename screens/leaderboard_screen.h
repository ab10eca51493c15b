#pragma once

#include <memory>
#include <string>

#include "client/score_manager.h"
#include "screens/screen_parts.h"

// How many rows of the top list the overlay shows at once; the others are scrolled to.
inline constexpr int LEADERBOARD_ROWS_SHOWN = 14;

// What the overlay shows of the pick of a row to watch: the picked row (from 0; -1 before any
// pick) and the line that stands in place of the rank line, with its kind.
struct OverlayPick {
    enum class Line { none, prompt, fetching, problem };
    int row = -1;
    Line kind = Line::none;
    std::string line;
    bool operator==(const OverlayPick&) const = default;
};

// Everything the overlay's texts are drawn from, taken once per frame: two equal values draw
// the same pixels over the same darkened picture.
struct LeaderboardScreenInputs {
    std::shared_ptr<const ScoreList> rows;  // replaced whole, never edited, so its identity tells a new list
    bool fetching = false;
    bool failed = false;
    std::string player;
    std::string rank_line;  // empty without a nickname
    OverlayPick pick;       // the row picked to watch, and its line in place of the rank line
    int first_row = 0;      // the row (from 0) shown at the top: 0 until the list is scrolled
    bool operator==(const LeaderboardScreenInputs&) const = default;
};

// Draws the overlay's texts over a picture already darkened. Called by the drawing steps and by
// show_leaderboard_screen.
void draw_leaderboard_texts(ScreenCanvas& canvas, const LeaderboardScreenInputs& inputs);

// Draws the full-window leaderboard: the dimming layer, then the texts. Called by the game's
// drawing of a whole picture while the overlay is open; a frame draws the two parts apart,
// through its kept picture.
void show_leaderboard_screen(ScreenCanvas& canvas, const LeaderboardScreenInputs& inputs);
