#pragma once
// The sizes of the pictures whose rectangles collide: they move the ball as much as the level
// table does, so a replay's fingerprint covers them. The game takes them from the pictures it
// loaded; a headless field has the game's own without reading them.

// The width of the field the ball and the paddle move in: the game's whole picture.
inline constexpr int FIELD_WIDTH = 800;

// A block, one frame of the block sheet.
inline constexpr int BLOCK_WIDTH = 58;
inline constexpr int BLOCK_HEIGHT = 28;
// The frames of the game's own block sheet, one per cell code, in a row.
inline constexpr int BLOCK_TYPES = 10;

struct PictureSizes {
    int paddle_width = 0;
    int paddle_height = 0;
    int ball_width = 0;
    int ball_height = 0;
    int block_sheet_width = 0;  // cut into BLOCK_WIDTH x BLOCK_HEIGHT frames: one per cell code
    int block_sheet_height = 0;
};

// The game's own pictures: the image tool draws them at these sizes.
inline constexpr PictureSizes HEADLESS_PICTURE_SIZES{
    .paddle_width = 90,
    .paddle_height = 16,
    .ball_width = 20,
    .ball_height = 20,
    .block_sheet_width = BLOCK_TYPES * BLOCK_WIDTH,
    .block_sheet_height = BLOCK_HEIGHT,
};
