/*
 * Checks how load_level fills the field for a level and a given block sheet, and how play goes on
 * to the next level once no block is left. Levels count from 0 and wrap from 2 back to 0. The
 * fixture's start lays out a field with a chosen sheet size, and frame plays one frame on it.
 */
#include <gtest/gtest.h>

#include <map>

#include "playfield/levels.h"
#include "tests/playfield/field_fixture.h"

using Levels = FieldFixture;

namespace {
// Only codes that occur get an entry, so comparing whole maps also catches a code that should not
// be there.
std::map<int, int> codes_in_field(const PlayState& state) {
    std::map<int, int> counts;
    for (const Block& b : state.blocks) counts[b.block_type] += 1;
    return counts;
}
}  // namespace

TEST_F(Levels, FullSheetGivesEveryCell) {
    const std::map<int, int> want[] = {
        {{1, 100}, {2, 4}, {8, 4}, {10, 4}},
        {{2, 90}, {5, 4}, {6, 1}, {7, 1}, {8, 2}},
        {{3, 80}},
    };
    const int totals[] = {112, 98, 80};
    for (int level = 0; level < 3; ++level) {
        state.level = level;
        // The exact counts also show that loading replaces the previous level's blocks instead of
        // adding to them.
        load_level(state);
        EXPECT_EQ(blocks(), totals[level]) << "level " << level;
        EXPECT_EQ(codes_in_field(state), want[level]) << "level " << level;
    }
}

TEST_F(Levels, SheetSizeDecidesWhichCodesStand) {
    struct Case {
        int columns, rows, extra_w, extra_h;
        int level0_blocks;
    };
    // Frames are counted over the whole sheet, so 2 by 5 serves code 10 as well as a single row of
    // ten. With eight frames the four blocks of code 10 drop out: 112 - 4 = 108.
    const Case cases[] = {
        {8, 1, 0, 0, 108},    // code 10 needs a tenth frame
        {4, 2, 57, 27, 108},  // spare pixels beyond the last whole frame make no frame
        {0, 1, 57, 0, 0},     // narrower than one frame
        {1, 0, 0, 27, 0},     // lower than one frame
        {2, 5, 0, 0, 112},
    };
    for (const Case& c : cases) {
        start(c.columns, c.rows, c.extra_w, c.extra_h);
        EXPECT_EQ(blocks(), c.level0_blocks) << c.columns << "x" << c.rows;
    }
}

TEST_F(Levels, BlocksStandInCreationOrderOnTheGrid) {
    const std::vector<Block>& blocks = state.blocks;
    ASSERT_EQ(blocks.size(), 112u);
    struct Want {
        std::size_t index;
        double x, y;
        int code;
    };
    // Blocks run down a column before the next begins, with steps of 59 across and 29 down, one
    // more than a block's size. Block 111 is in column 11, row 9: 40 + 11 * 59 = 689 and 60 + 9 *
    // 29 = 321.
    const Want wants[] = {{0, 40, 60, 8}, {1, 40, 89, 1}, {10, 99, 60, 10}, {111, 689, 321, 8}};
    for (const Want& w : wants) {
        const Block& b = blocks[w.index];
        EXPECT_EQ(b.X, w.x) << w.index;
        EXPECT_EQ(b.Y, w.y) << w.index;
        EXPECT_EQ(b.block_type, w.code) << w.index;
        EXPECT_EQ(b.frame, w.code - 1);
        EXPECT_EQ(b.frame_width, 58);
        EXPECT_EQ(b.frame_height, 28);
    }
}

TEST_F(Levels, ClearedFieldBringsTheNextLevelOneFrameLater) {
    const int totals[] = {112, 98, 80};
    for (int expected_level : {1, 2, 0, 1}) {
        state.waiting = false;
        state.ball.position(400, 450);
        state.ball.velocity = Point(4.5, -7.0);
        // Emptying the list stands in for breaking the last block.
        state.blocks.clear();
        frame();
        EXPECT_EQ(state.level, expected_level);
        EXPECT_EQ(blocks(), totals[expected_level]);
        EXPECT_TRUE(state.waiting);
        // The same frame's move_ball already put the ball back on the paddle.
        EXPECT_DOUBLE_EQ(state.ball.X, state.paddle.X + 40 + 4.5);
        EXPECT_EQ(state.lives, 8);
    }
}

TEST_F(Levels, TooSmallSheetMovesOnEveryFrame) {
    // 40 by 20 is smaller than one 58 by 28 frame, so every level loads empty and counts as
    // cleared at once.
    start(0, 0, 40, 20);
    EXPECT_EQ(blocks(), 0);
    frame();
    EXPECT_EQ(state.level, 1);
    frame();
    EXPECT_EQ(state.level, 2);
    frame();
    EXPECT_EQ(state.level, 0);
}
