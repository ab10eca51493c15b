#pragma once

#include "game/input.h"

// Applies one input event to the open dialog. Called by the frame loop for every event taken
// while input_active, after its own handling of that event.
void handle_nickname_input(const InputEvent& event);

// Draws the dialog. Called last in the drawing steps while input_active and the overlay is shut.
void show_nickname_input();
