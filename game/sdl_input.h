#pragma once
// Turns SDL's queue into the game's input events, and SDL's keyboard and gamepads into its key
// state.

#include <vector>

#include "screens/input.h"

// Starts SDL's game controllers, so that every gamepad plugged in now or later is announced in
// the queue; without them the game plays on the keyboard alone. A second call does nothing.
// Called by game_init, after the window is open.
void start_gamepads();

// Drains SDL's event queue. Each key press carries the character of the SDL_TEXTINPUT that
// follows it; auto-repeated presses and the keypad's Enter are dropped; text with no key press
// before it becomes a press of Key::Other carrying that text. A window losing focus or being
// minimised becomes WindowAway. A gamepad is opened when it arrives and closed when it leaves;
// its A, Start and Back buttons give presses (no releases) of PadA, PadStart and Escape.
// Called by main once per frame, after the wait.
std::vector<InputEvent> poll_input_events();

// The held keys, read after poll_input_events in the same frame: Left and Right also while an
// open gamepad's d-pad or its left stick past the dead zone points that way. Called by main.
KeyState poll_key_state();
