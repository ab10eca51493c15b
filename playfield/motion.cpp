/*
 * Moves the paddle from the key state and the ball by its velocity, both in pixels per frame. The
 * paddle goes first, since a waiting ball takes its place from the paddle's new position. A launch
 * clears waiting, so move_ball in that same frame already lets the ball fly.
 */
#include "playfield/motion.h"

#include "playfield/field.h"

void move_paddle(PlayState& state) {
    state.paddle_group.update(state.ticks, ANIMATION_RATE_MS);
    MySprite& paddle = *state.paddle;

    if (state.keys[Key::Space]) {
        // Space keeps the paddle's previous velocity; the arrows are not looked at.
        if (state.waiting) launch_ball(state);
    } else if (state.keys[Key::Left]) {
        // Left is tested before Right, so it wins when both are held.
        paddle.velocity.x = -PADDLE_SPEED;
    } else if (state.keys[Key::Right]) {
        paddle.velocity.x = PADDLE_SPEED;
    } else {
        paddle.velocity.x = 0.0;
    }

    paddle.X += paddle.velocity.x;
    // Clamping follows the step: from 705 a move right reaches 720 and is set back to 710.
    if (paddle.X < PADDLE_MIN_X) {
        paddle.X = PADDLE_MIN_X;
    } else if (paddle.X > PADDLE_MAX_X) {
        paddle.X = PADDLE_MAX_X;
    }
}

void reset_ball(PlayState& state) { state.ball->velocity = Point(LAUNCH_VELOCITY_X, LAUNCH_VELOCITY_Y); }

void move_ball(PlayState& state) {
    state.ball_group.update(state.ticks, ANIMATION_RATE_MS);
    MySprite& ball = *state.ball;

    if (state.waiting) {
        // The place is set afresh each frame, so the velocity added below never builds up while
        // waiting.
        ball.X = state.paddle->X + BALL_RIDE_DX;
        ball.Y = state.paddle->Y + BALL_RIDE_DY;
    }
    // The waiting ball moves too, so it is drawn one frame's velocity off its riding place.
    ball.X += ball.velocity.x;
    ball.Y += ball.velocity.y;

    if (ball.X < BALL_MIN_X) {
        // Back on the limit before the velocity flips, so the next step leads inward: 778 + 4.5 =
        // 782.5 becomes 780, then 775.5.
        ball.X = BALL_MIN_X;
        ball.velocity.x = -ball.velocity.x;
        state.sound_requests.add(SoundEffect::WallBounce);
    } else if (ball.X > BALL_MAX_X) {
        ball.X = BALL_MAX_X;
        ball.velocity.x = -ball.velocity.x;
        state.sound_requests.add(SoundEffect::WallBounce);
    }

    // Tested apart from the side walls, so a ball in a top corner reflects on both axes in one
    // frame.
    if (ball.Y < BALL_MIN_Y) {
        ball.Y = BALL_MIN_Y;
        ball.velocity.y = -ball.velocity.y;
        state.sound_requests.add(SoundEffect::WallBounce);
    } else if (ball.Y > LOSS_LINE_Y) {
        state.waiting = true;
        state.lives -= 1;
        // Must follow the decrement and precede the sound: losing the last ball takes lives from 1
        // to 0 and requests GameOver instead of BallLost.
        if (state.lives < 1) state.game_over = true;
        state.sound_requests.add(state.game_over ? SoundEffect::GameOver : SoundEffect::BallLost);
    }
}
