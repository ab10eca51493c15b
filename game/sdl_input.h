#pragma once
// Turns SDL's queue into the game's input events and SDL's keyboard into its key state.

#include <vector>

#include "game/input.h"

// Drains SDL's event queue. Each key press carries the character of the SDL_TEXTINPUT that
// follows it; auto-repeated presses and the keypad's Enter are dropped; text with no key press
// before it becomes a press of Key::Other carrying that text. Called by main once per frame,
// after the wait.
std::vector<InputEvent> poll_input_events();

// The held keys, read after poll_input_events in the same frame. Called by main.
KeyState poll_key_state();
