#pragma once
// A started game in a temporary working folder with generated images, driven frame by frame.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/clock.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "game/drawing_steps.h"
#include "game/window.h"
#include "tests/sprites/test_pictures.h"
#include "tests/support/work_dir.h"

// Writes data/images/ into the current folder: a 90 x 16 paddle, a 20 x 20 ball and a block
// sheet of `columns` x `rows` frames of 58 x 28 (plus `extra_w`/`extra_h` spare pixels), frame f
// filled with the colour block_colour(f).
void write_test_images(int columns, int rows, int extra_w = 0, int extra_h = 0);

// The colour of the window's pixel at (x, y).
SDL_Color pixel_at(int x, int y);

class GameFixture : public ::testing::Test {
protected:
    void SetUp() override { start(10, 1); }

    // Starts a fresh game whose block sheet has columns x rows frames.
    void start(int columns, int rows, int extra_w = 0, int extra_h = 0);

    FrameResult frame(const std::vector<InputEvent>& events = {}, const KeyState& keys = {}) {
        return run_frame(events, keys);
    }

    static InputEvent key_down(Key key, std::string text = {}) { return {EventKind::KeyDown, key, std::move(text)}; }
    static InputEvent key_up(Key key) { return {EventKind::KeyUp, key, {}}; }
    static InputEvent mouse_up() { return {EventKind::MouseButtonUp, Key::Other, {}}; }
    static KeyState held(std::initializer_list<Key> keys);

    TempWorkDir dir;
    ManualClock clock;
};
