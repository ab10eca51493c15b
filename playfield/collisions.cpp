#include "playfield/collisions.h"

#include <cmath>

#include "game/game_state.h"
#include "game/sound.h"

namespace {
// The ball's centre is taken 8 pixels right of and below its top-left corner.
constexpr double BALL_CENTRE_OFFSET = 8.0;
// A block's face band leaves this margin at each side.
constexpr double BLOCK_SIDE_MARGIN = 5.0;

// The gold and the gem blocks, the two worth most, have a brighter sound.
bool is_precious_block(int block_type) { return block_type == 5 || block_type == 10; }

SoundEffect block_sound(int block_type) {
    if (game.block_group.count() == 0) return SoundEffect::LevelCleared;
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

void collision_ball_paddle() {
    MySprite& ball = *game.ball;
    const MySprite& paddle = *game.paddle;
    if (!collide_sprites(ball, paddle)) return;

    // Only a ball in flight coming down bounces audibly: the waiting ball touches the paddle
    // after a lost ball, and a rising ball that grazes it keeps its course.
    if (!game.waiting && ball.velocity.y > 0) play_sound(SoundEffect::PaddleBounce);
    ball.velocity.y = -std::fabs(ball.velocity.y);
    const double centre_x = ball.X + BALL_CENTRE_OFFSET;
    const double paddle_centre = paddle.X + paddle.frame_width / 2.0;
    ball.velocity.x = centre_x < paddle_centre ? -std::fabs(ball.velocity.x) : std::fabs(ball.velocity.x);
}

void collision_ball_blocks() {
    MySprite& ball = *game.ball;
    const std::vector<SpritePtr> hits = collide_group(ball, game.block_group);
    if (hits.empty()) return;

    const MySprite& hit = *hits.front();
    game.score += block_points(hit.block_type);
    game.block_group.remove(hits.front());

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

    // The further blocks go without points and without a bounce.
    for (std::size_t i = 1; i < hits.size(); ++i) game.block_group.remove(hits[i]);
    play_sound(block_sound(hit.block_type));
}
