#include "playfield/levels.h"

#include "game/folders.h"
#include "game/game_state.h"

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

void load_level() {
    game.block_image = load_sheet(data_path(BLOCK_SHEET_FILE));
    game.block_group.empty();

    const int columns = game.block_image->width() / BLOCK_WIDTH;
    const int rows = game.block_image->height() / BLOCK_HEIGHT;
    const int frame_count = columns * rows;
    const Level& cells = levels[static_cast<std::size_t>(game.level)];

    // Column by column, top-down within a column: the collision code relies on this order.
    for (int bx = 0; bx < LEVEL_COLUMNS; ++bx) {
        for (int by = 0; by < LEVEL_ROWS; ++by) {
            const int code = cells[static_cast<std::size_t>(by * LEVEL_COLUMNS + bx)];
            if (code <= 0 || code > frame_count) continue;
            auto block = std::make_shared<MySprite>();
            block->set_image(game.block_image, BLOCK_WIDTH, BLOCK_HEIGHT, columns);
            block->position(FIELD_LEFT + bx * (BLOCK_WIDTH + 1), FIELD_TOP + by * (BLOCK_HEIGHT + 1));
            block->first_frame = code - 1;
            block->last_frame = code - 1;
            block->block_type = code;
            game.block_group.add(std::move(block));
        }
    }
}

void goto_next_level() {
    game.level += 1;
    if (game.level > LEVEL_COUNT - 1) game.level = 0;
    load_level();
}

void update_blocks() {
    if (game.block_group.count() == 0) {
        goto_next_level();
        game.waiting = true;
    }
    game.block_group.update(game.ticks, 50);
}
