#include <gtest/gtest.h>

#include "playfield/motion.h"
#include "tests/playfield/field_fixture.h"

using PaddleMotion = FieldFixture;
using BallMotion = FieldFixture;

TEST_F(PaddleMotion, ArrowsSteerWithinBounds) {
    struct Case {
        double start_x;
        Steer steer;
        double end_x;
    };
    const Case cases[] = {
        {400, Steer::Left, 385}, {400, Steer::Right, 415}, {400, Steer::None, 400},
        {5, Steer::Left, 0},     {700, Steer::Right, 710}, {0, Steer::None, 0},
        {710, Steer::None, 710}, {0, Steer::Left, 0},      {710, Steer::Right, 710},
    };
    for (const Case& c : cases) {
        state.paddle.X = c.start_x;
        state.steer = c.steer;
        move_paddle(state);
        EXPECT_EQ(state.paddle.X, c.end_x) << "from " << c.start_x;
        EXPECT_EQ(state.paddle.Y, 540);
    }
}

TEST_F(PaddleMotion, SpaceKeepsThePreviousVelocity) {
    state.paddle.X = 400;
    frame(Steer::Left);
    EXPECT_EQ(state.paddle.X, 385);
    EXPECT_FALSE(!state.waiting);
    // Space launches and the paddle keeps moving left, though Left is let go (the state makes
    // Space of Space with an arrow, see FrameLoop.HeldKeysBecomeOneSteer).
    frame(Steer::Space);
    EXPECT_FALSE(state.waiting);
    EXPECT_EQ(state.paddle.X, 370);
    frame(Steer::Space);
    EXPECT_EQ(state.paddle.X, 355);
    frame(Steer::None);
    EXPECT_EQ(state.paddle.X, 355);
    // A paddle at rest stays at rest while Space is held, whatever arrows are pressed.
    frame(Steer::Space);
    EXPECT_EQ(state.paddle.X, 355);
}

TEST_F(BallMotion, SpaceLaunchesFromWhereTheLastFrameLeftTheBall) {
    frame();  // riding: X = 400 + 40 plus the new ball's zero velocity
    EXPECT_EQ(state.ball.X, 440);
    EXPECT_EQ(state.ball.Y, 520);
    frame(Steer::Space);
    EXPECT_FALSE(state.waiting);
    EXPECT_DOUBLE_EQ(state.ball.X, 444.5);
    EXPECT_DOUBLE_EQ(state.ball.Y, 513);
    EXPECT_EQ(state.ball.velocity.x, 4.5);
    EXPECT_EQ(state.ball.velocity.y, -7.0);
}

TEST_F(BallMotion, WallsReflectStrictlyBeyondTheBounds) {
    struct Case {
        double x, y, vx, vy;
        double want_x, want_y, want_vx, want_vy;
        bool lost;
    };
    const Case cases[] = {
        {4.5, 100, -4.5, 7, 0, 107, -4.5, 7, false},    // lands on 0 exactly: no reflection
        {4, 100, -4.5, 7, 0, 107, 4.5, 7, false},       // past the left wall
        {775.5, 100, 4.5, 7, 780, 107, 4.5, 7, false},  // lands on 780 exactly
        {776, 100, 4.5, 7, 780, 107, -4.5, 7, false},   // past the right wall
        {100, 7, 4.5, -7, 104.5, 0, 4.5, -7, false},    // Y exactly 0
        {100, 6, 4.5, -7, 104.5, 0, 4.5, 7, false},     // past the top
        {2, 3, -4.5, -7, 0, 0, 4.5, 7, false},          // corner: both axes
        {100, 573, 4.5, 7, 104.5, 580, 4.5, 7, false},  // Y exactly 580 stays in play
        {100, 574, 4.5, 7, 104.5, 581, 4.5, 7, true},   // past the loss line
        {778, 575, 4.5, 7, 780, 582, -4.5, 7, true},    // side wall and loss line together
    };
    for (const Case& c : cases) {
        state.waiting = false;
        state.lives = 8;
        state.ball.position(c.x, c.y);
        state.ball.velocity = Point(c.vx, c.vy);
        move_ball(state);
        EXPECT_DOUBLE_EQ(state.ball.X, c.want_x) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(state.ball.Y, c.want_y) << c.x << "," << c.y;
        EXPECT_EQ(state.ball.velocity.x, c.want_vx) << c.x << "," << c.y;
        EXPECT_EQ(state.ball.velocity.y, c.want_vy) << c.x << "," << c.y;
        EXPECT_EQ(state.waiting, c.lost);
        EXPECT_EQ(state.lives, c.lost ? 7 : 8);
    }
}

TEST_F(BallMotion, LostBallRidesThePaddleShiftedByItsVelocity) {
    state.waiting = false;
    state.ball.position(300, 578);
    state.ball.velocity = Point(-4.5, 7.0);
    frame();
    EXPECT_TRUE(state.waiting);
    EXPECT_EQ(state.lives, 7);
    EXPECT_DOUBLE_EQ(state.ball.Y, 585);  // stays where the move put it
    state.paddle.X = 200;
    move_ball(state);
    EXPECT_DOUBLE_EQ(state.ball.X, 240 - 4.5);
    EXPECT_DOUBLE_EQ(state.ball.Y, 520 + 7.0);
}
