#pragma once
// The leaderboard overlay's way into watching: Up and Down pick a row, W fetches the picked
// row's verified game in the background, and the frame starts watching it once it has come.
// Until one of these keys is pressed the overlay shows nothing of it.

#include <string>

#include "game/input.h"

// What the overlay shows of the pick: the picked row (from 0; -1 before any pick) and the line
// that stands in place of the rank line, with its kind.
struct OverlayPick {
    enum class Line { none, prompt, fetching, problem };
    int row = -1;
    Line kind = Line::none;
    std::string line;
    bool operator==(const OverlayPick&) const = default;
};

// Takes Up, Down and W; true when `key` was one of them. Called by the frame's key dispatch
// while the overlay is open and the dialog is not.
bool on_overlay_key(Key key);

// Drops the pick once the overlay is closed (a fetch under way is let go unwatched), and starts
// watching a fetched game. Called by run_frame once a frame, after the events.
void follow_overlay_pick();

// Called by the overlay's inputs once a frame while it is open.
OverlayPick overlay_pick();
