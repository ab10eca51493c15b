#pragma once

#include <memory>
#include <string>

#include "game/overlay_watch.h"
#include "client/score_manager.h"

// How many rows of the 30 the overlay shows, and so how many can be picked to watch.
inline constexpr int LEADERBOARD_ROWS_SHOWN = 14;

// Everything the overlay's texts are drawn from, taken once per frame: two equal values draw
// the same pixels over the same darkened picture.
struct LeaderboardScreenInputs {
    std::shared_ptr<const ScoreList> rows;  // replaced whole, never edited, so its identity tells a new list
    bool fetching = false;
    bool failed = false;
    std::string player;
    std::string rank_line;  // empty without a nickname
    OverlayPick pick;       // the row picked to watch, and its line in place of the rank line
    bool operator==(const LeaderboardScreenInputs&) const = default;
};

// Takes the overlay's inputs. Called by the drawing steps while show_leaderboard.
LeaderboardScreenInputs leaderboard_screen_inputs();

// Draws the overlay's texts over a picture already darkened. Called by the drawing steps and by
// show_leaderboard_screen.
void draw_leaderboard_texts(const LeaderboardScreenInputs& inputs);

// Draws the full-window leaderboard: the dimming layer, then the texts. Called by
// draw_picture_from_scratch while show_leaderboard; a frame draws the two parts apart, through
// its kept picture.
void show_leaderboard_screen();
