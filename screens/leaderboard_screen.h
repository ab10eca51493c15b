#pragma once

#include <memory>
#include <string>

#include "leaderboard/score_manager.h"

// Everything the overlay's texts are drawn from, taken once per frame: two equal values draw
// the same pixels over the same darkened picture.
struct LeaderboardScreenInputs {
    std::shared_ptr<const ScoreList> rows;  // replaced whole, never edited, so its identity tells a new list
    bool fetching = false;
    bool failed = false;
    std::string player;
    std::string rank_line;  // empty without a nickname
    bool operator==(const LeaderboardScreenInputs&) const = default;
};

// Takes the overlay's inputs. Called by the frame loop while show_leaderboard.
LeaderboardScreenInputs leaderboard_screen_inputs();

// Draws the overlay's texts over a picture already darkened. Called by the frame loop.
void draw_leaderboard_texts(const LeaderboardScreenInputs& inputs);

// Draws the full-window leaderboard: the dimming layer, then the texts. Called last in the
// drawing steps while show_leaderboard (through the frame loop's kept picture).
void show_leaderboard_screen();
