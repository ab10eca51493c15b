#pragma once
// The drawing steps of a frame and the kept picture they start from: a frame draws only what
// changed since the last one, and notes where in game.picture_changes.

// Draws the playfield and the HUD, runs the game-over check, then draws the open screen, each
// only where its inputs differ from those of the picture kept. Called by run_frame after the
// steps of play.
void draw_steps();

// The next frame draws its whole picture, and it is shown whole: the window's surface, or the
// picture in its place, may have lost what was drawn, or the desktop what was shown. Called by
// the window on a new size or an exposure, and when it makes a new picture.
void forget_kept_picture();

// Draws the whole picture from the current state as the drawing steps would, without the
// game-over check and without the kept picture. Called by tests to compare with what the frame
// drew, and by the frame benchmark.
void draw_picture_from_scratch();
