#include "playfield/collisions.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
// The gold and the gem blocks, the two worth most, have a brighter sound.
bool is_precious_block(int block_type) { return block_type == 5 || block_type == 10; }

SoundEffect block_sound(const PlayState& state, int block_type) {
    if (state.blocks.empty()) return SoundEffect::LevelCleared;
    return is_precious_block(block_type) ? SoundEffect::PreciousBlockHit : SoundEffect::BlockHit;
}
}  // namespace

int block_points(int block_type) {
    switch (block_type) {
    case 5: return 50;
    case 10: return 67;
    default: return block_type;
    }
}

void collision_ball_paddle(PlayState& state) {
    Body& ball = state.ball;
    const Body& paddle = state.paddle;
    if (!collide(ball, paddle)) return;

    // Only a ball in flight coming down bounces audibly: the waiting ball touches the paddle
    // after a lost ball, and a rising ball that grazes it keeps its course.
    if (!state.waiting && ball.velocity.y > 0) state.sound_requests.add(SoundEffect::PaddleBounce);
    ball.velocity.y = -std::fabs(ball.velocity.y);
    const double centre_x = ball.X + BALL_CENTRE_OFFSET;
    const double paddle_centre = paddle.X + paddle.frame_width / 2.0;
    ball.velocity.x = centre_x < paddle_centre ? -std::fabs(ball.velocity.x) : std::fabs(ball.velocity.x);
}

void collision_ball_blocks(PlayState& state) {
    Body& ball = state.ball;
    const auto overlapped = [&ball](const Block& block) { return collide(ball, block); };
    const auto first = std::find_if(state.blocks.begin(), state.blocks.end(), overlapped);
    if (first == state.blocks.end()) return;

    // The first in the field's order is the one hit; the further blocks the ball overlaps go
    // with it, without points and without a bounce.
    const Block hit = *first;
    std::erase_if(state.blocks, overlapped);
    state.score += block_points(hit.block_type);

    const double cx = ball.X + BALL_CENTRE_OFFSET;
    const double cy = ball.Y + BALL_CENTRE_OFFSET;
    const double band_left = hit.X + BLOCK_SIDE_MARGIN;
    const double band_right = hit.X + hit.frame_width - BLOCK_SIDE_MARGIN;
    const double middle = hit.Y + hit.frame_height / 2.0;

    if (cx > band_left && cx < band_right) {
        ball.velocity.y = cy < middle ? -std::fabs(ball.velocity.y) : std::fabs(ball.velocity.y);
    } else if (cx < band_left) {
        ball.velocity.x = -std::fabs(ball.velocity.x);
    } else if (cx > band_right) {
        ball.velocity.x = std::fabs(ball.velocity.x);
    } else {
        ball.velocity.y = -ball.velocity.y;
    }

    state.sound_requests.add(block_sound(state, hit.block_type));
}
