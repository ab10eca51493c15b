/*
 * Turns a level's cell codes into the blocks on the field and moves play on when none are left.
 * update_blocks sees the empty field, goto_next_level advances state.level, and load_level
 * rebuilds state.blocks from that number. The size of the block sheet decides which codes become
 * blocks.
 */
#include "playfield/levels.h"

// clang-format off
const std::array<Level, LEVEL_COUNT> levels = {{
    {
        8, 10, 1, 1, 1, 1, 1, 1, 1, 1, 10, 8,
        1,  1, 1, 1, 1, 1, 1, 1, 1, 1,  1, 1,
        1,  1, 0, 1, 1, 1, 1, 1, 1, 0,  1, 1,
        1,  1, 1, 1, 2, 1, 1, 2, 1, 1,  1, 1,
        1,  1, 1, 1, 1, 0, 0, 1, 1, 1,  1, 1,
        1,  1, 1, 1, 1, 0, 0, 1, 1, 1,  1, 1,
        1,  1, 1, 1, 2, 1, 1, 2, 1, 1,  1, 1,
        1,  1, 0, 1, 1, 1, 1, 1, 1, 0,  1, 1,
        1,  1, 1, 1, 1, 1, 1, 1, 1, 1,  1, 1,
        8, 10, 1, 1, 1, 1, 1, 1, 1, 1, 10, 8,
    },
    {
        2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
        2, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 2,
        2, 0, 0, 2, 2, 5, 5, 2, 2, 0, 0, 2,
        2, 2, 2, 2, 2, 5, 5, 2, 2, 2, 2, 2,
        2, 2, 2, 2, 2, 0, 0, 2, 2, 2, 2, 2,
        2, 2, 6, 2, 2, 0, 0, 2, 2, 7, 2, 2,
        2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
        2, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 2,
        2, 0, 0, 2, 8, 0, 0, 8, 2, 0, 0, 2,
        2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    },
    {
        3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
        3, 3, 0, 0, 0, 3, 3, 0, 0, 0, 3, 3,
        3, 3, 0, 0, 0, 3, 3, 0, 0, 0, 3, 3,
        3, 3, 0, 0, 0, 3, 3, 0, 0, 0, 3, 3,
        3, 3, 3, 3, 3, 0, 0, 3, 3, 3, 3, 3,
        3, 3, 3, 3, 3, 0, 0, 3, 3, 3, 3, 3,
        3, 3, 0, 0, 0, 3, 3, 0, 0, 0, 3, 3,
        3, 3, 0, 0, 0, 3, 3, 0, 0, 0, 3, 3,
        3, 3, 0, 0, 0, 3, 3, 0, 0, 0, 3, 3,
        3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    },
}};
// clang-format on

void load_level(PlayState& state) {
    // The reader runs before the blocks are cleared, so if it throws, the old blocks and sheet
    // size stay.
    if (state.read_block_sheet) {
        const SheetSize sheet = state.read_block_sheet();
        state.block_sheet_width = sheet.width;
        state.block_sheet_height = sheet.height;
    }
    state.blocks.clear();

    // Only whole frames count: a sheet of 580 by 28 gives 10 columns and 1 row, so 10 frames.
    const int columns = state.block_sheet_width / BLOCK_WIDTH;
    const int rows = state.block_sheet_height / BLOCK_HEIGHT;
    const int frame_count = columns * rows;
    // The index is unchecked, so state.level must lie in 0 to LEVEL_COUNT - 1.
    const Level& cells = levels[static_cast<std::size_t>(state.level)];

    // Column by column, top-down within a column: the collision code relies on this order.
    for (int bx = 0; bx < LEVEL_COLUMNS; ++bx) {
        for (int by = 0; by < LEVEL_ROWS; ++by) {
            // Cells are stored by rows: bx 2, by 1 reads cell 14.
            const int code = cells[static_cast<std::size_t>(by * LEVEL_COLUMNS + bx)];
            if (code <= 0 || code > frame_count) continue;
            Block block;
            block.frame_width = BLOCK_WIDTH;
            block.frame_height = BLOCK_HEIGHT;
            // One pixel separates neighbours: bx 1 starts at 40 + 59 = 99, while the block before
            // it ends at pixel 97.
            block.position(FIELD_LEFT + bx * (BLOCK_WIDTH + 1), FIELD_TOP + by * (BLOCK_HEIGHT + 1));
            block.block_type = code;
            block.frame = code - 1;
            state.blocks.push_back(block);
        }
    }
}

void goto_next_level(PlayState& state) {
    state.level += 1;
    // Level 2 steps to 3, which wraps to 0.
    if (state.level > LEVEL_COUNT - 1) state.level = 0;
    load_level(state);
}

void update_blocks(PlayState& state) {
    if (state.blocks.empty()) {
        goto_next_level(state);
        // The ball goes back to riding the paddle in this same frame's move_ball, unless Space
        // launches it first.
        state.waiting = true;
    }
}
