#include <gtest/gtest.h>

#include <vector>

#include "playfield/collisions.h"
#include "playfield/levels.h"
#include "tests/playfield/field_fixture.h"

using BlockCollision = FieldFixture;
using PaddleCollision = FieldFixture;

TEST_F(BlockCollision, BounceRulesAtTheirBoundaries) {
    // One block at (100, 100); the ball's centre is its top-left corner + 8.
    struct Case {
        double cx, cy, vx, vy;
        double want_vx, want_vy;
    };
    const Case cases[] = {
        {105.5, 105, 4.5, 7, 4.5, -7},                                // over the face band, above the middle: up
        {105.5, 105, 4.5, -7, 4.5, -7}, {130, 114, 4.5, -7, 4.5, 7},  // on the middle line: down
        {130, 120, -4.5, -7, -4.5, 7},  {152.5, 120, 4.5, 7, 4.5, 7},
        {105, 110, 4.5, 7, 4.5, -7},                                    // exactly block X + 5: vertical sign flips
        {105, 110, 4.5, -7, 4.5, 7},    {153, 110, -4.5, 7, -4.5, -7},  // exactly block X + 53
        {104.5, 110, 4.5, 7, -4.5, 7},                                  // left margin: to the left
        {104.5, 110, -4.5, 7, -4.5, 7}, {153.5, 110, -4.5, 7, 4.5, 7},  // right margin: to the right
        {153.5, 110, 4.5, -7, 4.5, -7},
    };
    for (const Case& c : cases) {
        state.blocks.clear();
        place_block(100, 100, 1);
        state.ball.position(c.cx - 8, c.cy - 8);
        state.ball.velocity = Point(c.vx, c.vy);
        collision_ball_blocks(state);
        EXPECT_EQ(blocks(), 0) << c.cx << "," << c.cy;
        EXPECT_EQ(state.ball.velocity.x, c.want_vx) << c.cx << "," << c.cy;
        EXPECT_EQ(state.ball.velocity.y, c.want_vy) << c.cx << "," << c.cy;
    }
}

TEST_F(BlockCollision, FirstOverlappedBlockScoresAndAllVanish) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> blocks;  // in creation order
        double ball_x, ball_y;
        int scoring_index;
    };
    const Case cases[] = {
        {"side by side", {{100, 100}, {159, 100}}, 150, 105, 0},
        {"one column", {{100, 100}, {100, 129}}, 120, 120, 0},
        {"four", {{100, 100}, {100, 129}, {159, 100}, {159, 129}}, 150, 120, 0},
    };
    for (const Case& c : cases) {
        state.blocks.clear();
        state.score = 0;
        std::vector<int> placed;  // the codes
        int code = 2;
        for (auto [x, y] : c.blocks) placed.push_back(place_block(x, y, code++).block_type);
        state.ball.position(c.ball_x, c.ball_y);
        state.ball.velocity = Point(4.5, -7);
        collision_ball_blocks(state);
        EXPECT_EQ(state.score, block_points(placed[static_cast<std::size_t>(c.scoring_index)])) << c.name;
        EXPECT_EQ(blocks(), 0) << c.name;
    }
}

TEST_F(BlockCollision, PointsByCode) {
    const std::pair<int, int> table[] = {{1, 1}, {2, 2}, {3, 3}, {5, 50}, {6, 6}, {7, 7}, {8, 8}, {10, 67}};
    for (auto [code, points] : table) EXPECT_EQ(block_points(code), points) << code;
}

TEST_F(BlockCollision, EachLevelClearedBlockByBlockSumsItsPoints) {
    const int sums[] = {408, 409, 240};
    for (int level = 0; level < 3; ++level) {
        state.level = level;
        load_level(state);
        state.score = 0;
        while (blocks() > 0) {
            const Block next = state.blocks.front();
            // Inside the block, clear of its neighbours.
            state.ball.position(next.X + 19, next.Y + 4);
            collision_ball_blocks(state);
        }
        EXPECT_EQ(state.score, sums[level]) << "level " << level;
    }
}

TEST_F(PaddleCollision, DirectionFollowsTheCentreLine) {
    // Paddle at X 300, 90 wide: centre line 345, the ball's centre is X + 8.
    struct Case {
        double ball_x, ball_y, vx, vy;
        double want_vx, want_vy;
    };
    const Case cases[] = {
        {337, 530, 4.5, 7, 4.5, -7},     // centre exactly on the line: right
        {336.5, 530, 4.5, 7, -4.5, -7},  // just left of it
        {337.5, 530, -4.5, 7, 4.5, -7},
        {300, 530, 4.5, -7, -4.5, -7},  // already rising: keeps rising, direction set again
        {337, 520, 4.5, 7, 4.5, 7},     // touching the paddle's top edge only: no bounce
    };
    for (const Case& c : cases) {
        state.paddle.X = 300;
        state.ball.position(c.ball_x, c.ball_y);
        state.ball.velocity = Point(c.vx, c.vy);
        collision_ball_paddle(state);
        EXPECT_EQ(state.ball.velocity.x, c.want_vx) << c.ball_x << "," << c.ball_y;
        EXPECT_EQ(state.ball.velocity.y, c.want_vy) << c.ball_x << "," << c.ball_y;
        EXPECT_EQ(state.ball.X, c.ball_x);
    }
}

TEST_F(BlockCollision, LastBlockEmptiesTheFieldUntilTheNextFrame) {
    state.blocks.clear();
    place_block(100, 100, 3);
    state.waiting = false;
    state.ball.position(120, 120);
    state.ball.velocity = Point(0, 0);
    frame();
    EXPECT_EQ(blocks(), 0);
    EXPECT_EQ(state.score, 3);
    EXPECT_EQ(state.level, 0);
    EXPECT_FALSE(state.waiting);
    frame();
    EXPECT_EQ(state.level, 1);
    EXPECT_TRUE(state.waiting);
}
