#include <gtest/gtest.h>

#include "playfield/motion.h"
#include "tests/game/game_fixture.h"

using PaddleMotion = GameFixture;
using BallMotion = GameFixture;

TEST_F(PaddleMotion, ArrowsSteerWithinBounds) {
    struct Case {
        double start_x;
        std::initializer_list<Key> keys;
        double end_x;
    };
    const Case cases[] = {
        {400, {Key::Left}, 385},
        {400, {Key::Right}, 415},
        {400, {Key::Left, Key::Right}, 385},  // Left wins
        {400, {}, 400},
        {5, {Key::Left}, 0},
        {700, {Key::Right}, 710},
        {0, {}, 0},
        {710, {}, 710},
        {0, {Key::Left}, 0},
        {710, {Key::Right}, 710},
    };
    for (const Case& c : cases) {
        game.paddle->X = c.start_x;
        game.keys = held(c.keys);
        move_paddle(game);
        EXPECT_EQ(game.paddle->X, c.end_x) << "from " << c.start_x;
        EXPECT_EQ(game.paddle->Y, 540);
    }
}

TEST_F(PaddleMotion, SpaceKeepsThePreviousVelocity) {
    game.paddle->X = 400;
    frame({}, held({Key::Left}));
    EXPECT_EQ(game.paddle->X, 385);
    EXPECT_FALSE(!game.waiting);
    // Space launches and the paddle keeps moving left, though Left is let go and Right held.
    frame({}, held({Key::Space, Key::Right}));
    EXPECT_FALSE(game.waiting);
    EXPECT_EQ(game.paddle->X, 370);
    frame({}, held({Key::Space}));
    EXPECT_EQ(game.paddle->X, 355);
    frame({}, held({}));
    EXPECT_EQ(game.paddle->X, 355);
    // A paddle at rest stays at rest while Space is held, whatever arrows are pressed.
    frame({}, held({Key::Space, Key::Left}));
    EXPECT_EQ(game.paddle->X, 355);
}

TEST_F(BallMotion, SpaceLaunchesFromWhereTheLastFrameLeftTheBall) {
    frame();  // riding: X = 400 + 40 plus the new sprite's zero velocity
    EXPECT_EQ(game.ball->X, 440);
    EXPECT_EQ(game.ball->Y, 520);
    frame({}, held({Key::Space}));
    EXPECT_FALSE(game.waiting);
    EXPECT_DOUBLE_EQ(game.ball->X, 444.5);
    EXPECT_DOUBLE_EQ(game.ball->Y, 513);
    EXPECT_EQ(game.ball->velocity.x, 4.5);
    EXPECT_EQ(game.ball->velocity.y, -7.0);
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
        game.waiting = false;
        game.lives = 8;
        game.ball->position(c.x, c.y);
        game.ball->velocity = Point(c.vx, c.vy);
        move_ball(game);
        EXPECT_DOUBLE_EQ(game.ball->X, c.want_x) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(game.ball->Y, c.want_y) << c.x << "," << c.y;
        EXPECT_EQ(game.ball->velocity.x, c.want_vx) << c.x << "," << c.y;
        EXPECT_EQ(game.ball->velocity.y, c.want_vy) << c.x << "," << c.y;
        EXPECT_EQ(game.waiting, c.lost);
        EXPECT_EQ(game.lives, c.lost ? 7 : 8);
    }
}

TEST_F(BallMotion, LostBallRidesThePaddleShiftedByItsVelocity) {
    game.waiting = false;
    game.ball->position(300, 578);
    game.ball->velocity = Point(-4.5, 7.0);
    frame();
    EXPECT_TRUE(game.waiting);
    EXPECT_EQ(game.lives, 7);
    EXPECT_DOUBLE_EQ(game.ball->Y, 585);  // stays where the move put it
    game.paddle->X = 200;
    move_ball(game);
    EXPECT_DOUBLE_EQ(game.ball->X, 240 - 4.5);
    EXPECT_DOUBLE_EQ(game.ball->Y, 520 + 7.0);
}

TEST_F(BallMotion, EighthLostBallEndsTheGameForGood) {
    for (int lost = 1; lost <= 8; ++lost) {
        game.waiting = false;
        game.ball->position(300, 578);
        game.ball->velocity = Point(4.5, 7.0);
        frame();
        EXPECT_EQ(game.lives, 8 - lost);
        EXPECT_EQ(game.game_over, lost == 8);
    }
    EXPECT_TRUE(game.waiting);
    const double x = game.ball->X, y = game.ball->Y, paddle_x = game.paddle->X;
    EXPECT_GT(y, 580);
    // Nothing moves on the game-over picture, not even after a launch by mouse.
    frame({mouse_up()}, held({Key::Left}));
    EXPECT_FALSE(game.waiting);
    EXPECT_EQ(game.ball->velocity.y, -7.0);
    frame({}, held({Key::Left, Key::Space}));
    EXPECT_EQ(game.ball->X, x);
    EXPECT_EQ(game.ball->Y, y);
    EXPECT_EQ(game.paddle->X, paddle_x);
    EXPECT_EQ(game.lives, 0);
    EXPECT_TRUE(game.game_over);
}
