/*
 * Gathers the field's current sizes into one PictureSizes; the values must follow its members'
 * order.
 */
#include "playfield/play_state.h"

PictureSizes picture_sizes(const PlayState& state) {
    return PictureSizes{state.paddle.frame_width, state.paddle.frame_height, state.ball.frame_width,
                        state.ball.frame_height,  state.block_sheet_width,   state.block_sheet_height};
}
