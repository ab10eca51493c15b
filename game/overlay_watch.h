#pragma once
// The leaderboard overlay's way into watching: Up and Down pick a row, W fetches the picked
// row's verified game in the background, and the frame starts watching it once it has come.
// Until one of these keys is pressed the overlay shows nothing of it.

#include <string>

#include "screens/input.h"
#include "screens/leaderboard_screen.h"  // OverlayPick, what the overlay shows of the pick

// Takes Up, Down and W; true when `key` was one of them. Called by the frame's key dispatch
// while the overlay is open and the dialog is not.
bool on_overlay_key(Key key);

// Drops the pick once the overlay is closed (a fetch under way is let go unwatched), and starts
// watching a fetched game. Called by run_frame once a frame, after the events.
void follow_overlay_pick();

// Called by the overlay's inputs once a frame while it is open.
OverlayPick overlay_pick();
