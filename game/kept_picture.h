#pragma once
// The drawing steps of a frame and the kept picture they start from: while the overlay or the
// dialog is open, a frame draws only what changed since the last one.

// Draws the playfield and the HUD, runs the game-over check, then draws the open screen, each
// only when its inputs differ from those of the picture kept. Called by run_frame after the
// steps of play.
void draw_steps();

// Draws the whole picture from the current state as the drawing steps would, without the
// game-over check and without the kept picture. Called by tests to compare with what the frame
// drew, and by the frame benchmark.
void draw_picture_from_scratch();
