#pragma once

#include <cstdint>
#include <string>

#include "screens/input.h"
#include "screens/screen_parts.h"

// Everything the dialog's texts are drawn from, taken once per frame: two equal values draw the
// same pixels over the same darkened picture.
struct NicknameInputInputs {
    std::int64_t score = 0;
    int level = 0;
    std::int64_t best_score = 0;
    std::int64_t threshold = 0;
    bool fetching = false;
    bool failed = false;
    std::string typed;  // the text typed, with the caret when it shows (see typed_with_caret)
    bool operator==(const NicknameInputInputs&) const = default;
};

// The text typed as the box shows it at `ticks`: with the caret in the first half of each
// second. Called by the game when it fills the dialog's inputs.
std::string typed_with_caret(const std::string& typed, std::uint32_t ticks);

// Draws the dialog over a picture already darkened. Called by the drawing steps and by
// show_nickname_input.
void draw_nickname_input_texts(ScreenCanvas& canvas, const NicknameInputInputs& inputs);

// What a key press did to the open dialog: it stays open, or it closes with no nickname (Esc, or
// Enter on a text that gives none the service would take), or it closes with the nickname
// confirmed, its ends trimmed.
struct NicknameKeyAnswer {
    enum class Kind { stays_open, closed, confirmed };
    Kind kind = Kind::stays_open;
    std::string nickname;  // when confirmed: one that the common nickname rule accepts
    bool operator==(const NicknameKeyAnswer&) const = default;
};

// Applies one input event to `typed`, the text of the open dialog: a character is taken only
// while the text could still begin a nickname, Backspace takes the last character back.
// Called by the game for every event it takes while the dialog is open, which then acts on the
// answer.
NicknameKeyAnswer take_nickname_key(std::string& typed, const InputEvent& event);

// Draws the dialog: the dimming layer, then the rest. Called by the game's drawing of a whole
// picture while the dialog is open and the overlay is shut; a frame draws the two parts apart,
// through its kept picture.
void show_nickname_input(ScreenCanvas& canvas, const NicknameInputInputs& inputs);
