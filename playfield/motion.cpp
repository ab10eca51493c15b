/*
 * Moves the paddle by the frame's steer and the ball by its velocity, turning the ball back at
 * three walls and taking a life below the loss line.
 */
#include "playfield/motion.h"

#include "playfield/field.h"

void move_paddle(PlayState& state) {
    Body& paddle = state.paddle;

    switch (state.steer) {
    // A launch here clears waiting before move_ball runs, so the ball flies from where the last
    // frame left it.
    case Steer::Space:
        // Space keeps the paddle's previous velocity.
        if (state.waiting) launch_ball(state);
        break;
    case Steer::Left: paddle.velocity.x = -PADDLE_SPEED; break;
    case Steer::Right: paddle.velocity.x = PADDLE_SPEED; break;
    case Steer::None: paddle.velocity.x = 0.0; break;
    }

    // From X 700 a step right gives 715, which is cut to 710.
    paddle.X += paddle.velocity.x;
    if (paddle.X < PADDLE_MIN_X) {
        paddle.X = PADDLE_MIN_X;
    } else if (paddle.X > PADDLE_MAX_X) {
        paddle.X = PADDLE_MAX_X;
    }
}

void reset_ball(PlayState& state) { state.ball.velocity = Point(LAUNCH_VELOCITY_X, LAUNCH_VELOCITY_Y); }

void move_ball(PlayState& state) {
    Body& ball = state.ball;

    if (state.waiting) {
        ball.X = state.paddle.X + BALL_RIDE_DX;
        ball.Y = state.paddle.Y + BALL_RIDE_DY;
    }
    // The waiting ball moves too, so it is drawn one frame's velocity off its riding place.
    ball.X += ball.velocity.x;
    ball.Y += ball.velocity.y;

    // Putting the ball back on the edge keeps the next frame from turning it again: X 2 at -4.5
    // gives -2.5, then 0 and +4.5.
    if (ball.X < BALL_MIN_X) {
        ball.X = BALL_MIN_X;
        ball.velocity.x = -ball.velocity.x;
        state.sound_requests.add(SoundEffect::WallBounce);
    } else if (ball.X > BALL_MAX_X) {
        ball.X = BALL_MAX_X;
        ball.velocity.x = -ball.velocity.x;
        state.sound_requests.add(SoundEffect::WallBounce);
    }

    if (ball.Y < BALL_MIN_Y) {
        ball.Y = BALL_MIN_Y;
        ball.velocity.y = -ball.velocity.y;
        state.sound_requests.add(SoundEffect::WallBounce);
    } else if (ball.Y > LOSS_LINE_Y) {
        // The ball keeps its place and velocity here; while waiting is set, the next move_ball
        // puts it on the paddle.
        state.waiting = true;
        state.lives -= 1;
        if (state.lives < 1) state.game_over = true;
        state.sound_requests.add(state.game_over ? SoundEffect::GameOver : SoundEffect::BallLost);
    }
}
