#pragma once
// Start-up and one frame of the loop, apart from the pacing and from SDL's queue.

#include <vector>

#include <SDL.h>

#include "game/input.h"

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
