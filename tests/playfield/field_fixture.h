#pragma once
// A headless field at the start of a game, played step by step through the rules library alone:
// no window, no pictures, no game around it.

#include <gtest/gtest.h>

#include <algorithm>

#include "playfield/field.h"
#include "playfield/levels.h"
#include "playfield/play_state.h"

class FieldFixture : public ::testing::Test {
protected:
    void SetUp() override { start(10, 1); }

    // Starts a fresh game on a field whose block sheet has columns x rows frames of
    // BLOCK_WIDTH x BLOCK_HEIGHT, plus `extra_w`/`extra_h` spare pixels, as the game's would.
    void start(int columns, int rows, int extra_w = 0, int extra_h = 0) {
        state = PlayState{};
        make_headless_field(state);
        state.block_sheet_width = std::max(columns * BLOCK_WIDTH + extra_w, 1);
        state.block_sheet_height = std::max(rows * BLOCK_HEIGHT + extra_h, 1);
        start_field(state);
    }

    // One frame of play, its steps run as the game's frame of play runs them.
    void frame(Steer steer = Steer::None) {
        state.steer = steer;
        play_frame(state);
    }

    // Places a block of `code` with its top-left corner at (x, y), after those standing.
    Block& place_block(double x, double y, int code) {
        Block block;
        block.frame_width = BLOCK_WIDTH;
        block.frame_height = BLOCK_HEIGHT;
        block.position(x, y);
        block.block_type = code;
        block.frame = code - 1;
        state.blocks.push_back(block);
        return state.blocks.back();
    }

    int blocks() const { return static_cast<int>(state.blocks.size()); }

    PlayState state;
};
