#pragma once
// The sizes of the pictures whose rectangles collide: they move the ball as much as the level
// table does, so a replay's fingerprint covers them. The game takes them from the pictures it
// loaded; a headless field has the game's own without reading them.

struct PictureSizes {
    int paddle_width = 0;
    int paddle_height = 0;
    int ball_width = 0;
    int ball_height = 0;
    int block_sheet_width = 0;  // cut into BLOCK_WIDTH x BLOCK_HEIGHT frames: one per cell code
    int block_sheet_height = 0;
};

inline constexpr PictureSizes HEADLESS_PICTURE_SIZES{90, 16, 20, 20, 580, 28};
