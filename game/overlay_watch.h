#pragma once
// The leaderboard overlay's way through the top list and into watching: Up, Down, Page Up, Page
// Down, Home and End pick a row, the list scrolling to keep it in sight, and the wheel scrolls;
// W fetches the picked row's verified game in the background, and the frame starts watching it
// once it has come. Until one of these keys is pressed, or the wheel turned, the overlay shows
// nothing of it.

#include <string>

#include "screens/input.h"
#include "screens/leaderboard_screen.h"  // OverlayPick, what the overlay shows of the pick

// Takes the picking keys and W; true when `key` was one of them. W fetches nothing for a row the
// service marks unverified. Called by the frame's key dispatch while the overlay is open and the
// dialog is not.
bool on_overlay_key(Key key);

// Scrolls the list by the wheel's `notches` (above 0: towards the top), a picked row dragged
// along at the edge. Called by the frame's dispatch at the same moments as on_overlay_key.
void on_overlay_wheel(int notches);

// Drops the pick once the overlay is closed (a fetch under way is let go unwatched), and starts
// watching a fetched game. Called by run_frame once a frame, after the events.
void follow_overlay_pick();

// What the overlay shows of the pick, and the row (from 0) at the top of its list. Called by the
// overlay's inputs once a frame while it is open.
OverlayPick overlay_pick();
int overlay_first_row();
