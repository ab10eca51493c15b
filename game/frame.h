#pragma once
// Start-up and one frame of the loop, apart from the pacing and from SDL's queue.

#include <vector>

#include <SDL.h>

#include "game/input.h"

// Starts SDL on a display, and its image and font libraries; a second call does nothing.
// Throws std::runtime_error, naming the missing display when there is none. Called by main
// before anything is written, and by game_init.
void start_graphics();

// Opens the window, makes fonts, groups, paddle and ball, then initialises the score manager.
// Throws std::runtime_error when the window, a font or an image cannot be made.
void game_init();

// The rest of start-up after game_init: the first level and the refresh clock.
void start_game();

enum class FrameResult { Continue, Quit };

// One frame after the wait: ticks, periodic refresh, `events` oldest first, `keys`, the steps
// of play, and every drawing step into game.screen. Presenting is left to the caller.
FrameResult run_frame(const std::vector<InputEvent>& events, const KeyState& keys);

// Points game.screen at the window's own surface while the window is 800 x 600, else at the
// picture that present_frame scales. Called by game_init and by every frame before it draws.
void fit_picture_to_window();

// Where the 800 x 600 picture stands in a window of the given size: as large as fits, its
// aspect kept, centred; the rest are black bars.
SDL_Rect letterbox(int window_w, int window_h);

// Shows game.screen in the window: as it is at 800 x 600, else scaled into letterbox(), with the
// bars filled black. Called by the program after every frame.
void present_frame();

// Draws the whole picture from the current state as the drawing steps would, without the
// game-over check and without the kept picture. Called by tests to compare with what the frame
// drew.
void draw_picture_from_scratch();

// Quitting: standard output is flushed and the process ends at once with status 0; nothing is
// saved and background reads are abandoned. Called by main and while a submission waits.
[[noreturn]] void quit_program();

// Keeps the window answering while a submission waits: the desktop's messages are handled, the
// last picture stays, and a window close or an Esc press with nothing open quits at once.
// Every other event stays queued for the frame after the wait. Set by game_init as the score
// manager's while_submitting.
void keep_window_answering();
