#pragma once

#include <cstdint>
#include <string>

#include "game/input.h"

// Everything the dialog's texts are drawn from, taken once per frame: two equal values draw the
// same pixels over the same darkened picture.
struct NicknameInputInputs {
    std::int64_t score = 0;
    int level = 0;
    std::int64_t best_score = 0;
    std::int64_t threshold = 0;
    bool fetching = false;
    bool failed = false;
    std::string typed;  // input_text with the caret when it shows
    bool operator==(const NicknameInputInputs&) const = default;
};

// Takes the dialog's inputs. Called by the drawing steps while input_active.
NicknameInputInputs nickname_input_inputs();

// Draws the dialog over a picture already darkened. Called by the drawing steps and by
// show_nickname_input.
void draw_nickname_input_texts(const NicknameInputInputs& inputs);

// Applies one input event to the open dialog. Called by the frame loop for every event taken
// while input_active, after its own handling of that event.
void handle_nickname_input(const InputEvent& event);

// Draws the dialog: the dimming layer, then the rest. Called by draw_picture_from_scratch while
// input_active and the overlay is shut; a frame draws the two parts apart, through its kept
// picture.
void show_nickname_input();
