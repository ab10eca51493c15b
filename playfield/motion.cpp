#include "playfield/motion.h"

#include "game/game_state.h"
#include "game/sound.h"

void move_paddle() {
    game.paddle_group.update(game.ticks, ANIMATION_RATE_MS);
    MySprite& paddle = *game.paddle;

    if (game.keys[Key::Space]) {
        // Space keeps the paddle's previous velocity; the arrows are not looked at.
        if (game.waiting) {
            game.waiting = false;
            reset_ball();
        }
    } else if (game.keys[Key::Left]) {
        paddle.velocity.x = -PADDLE_SPEED;
    } else if (game.keys[Key::Right]) {
        paddle.velocity.x = PADDLE_SPEED;
    } else {
        paddle.velocity.x = 0.0;
    }

    paddle.X += paddle.velocity.x;
    if (paddle.X < PADDLE_MIN_X) {
        paddle.X = PADDLE_MIN_X;
    } else if (paddle.X > PADDLE_MAX_X) {
        paddle.X = PADDLE_MAX_X;
    }
}

void reset_ball() { game.ball->velocity = Point(LAUNCH_VELOCITY_X, LAUNCH_VELOCITY_Y); }

void move_ball() {
    game.ball_group.update(game.ticks, ANIMATION_RATE_MS);
    MySprite& ball = *game.ball;

    if (game.waiting) {
        ball.X = game.paddle->X + BALL_RIDE_DX;
        ball.Y = game.paddle->Y + BALL_RIDE_DY;
    }
    // The waiting ball moves too, so it is drawn one frame's velocity off its riding place.
    ball.X += ball.velocity.x;
    ball.Y += ball.velocity.y;

    if (ball.X < BALL_MIN_X) {
        ball.X = BALL_MIN_X;
        ball.velocity.x = -ball.velocity.x;
        play_sound(SoundEffect::WallBounce);
    } else if (ball.X > BALL_MAX_X) {
        ball.X = BALL_MAX_X;
        ball.velocity.x = -ball.velocity.x;
        play_sound(SoundEffect::WallBounce);
    }

    if (ball.Y < BALL_MIN_Y) {
        ball.Y = BALL_MIN_Y;
        ball.velocity.y = -ball.velocity.y;
        play_sound(SoundEffect::WallBounce);
    } else if (ball.Y > LOSS_LINE_Y) {
        game.waiting = true;
        game.lives -= 1;
        if (game.lives < 1) game.game_over = true;
        play_sound(game.game_over ? SoundEffect::GameOver : SoundEffect::BallLost);
    }
}
