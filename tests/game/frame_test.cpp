#include <gtest/gtest.h>

#include "tests/game/game_fixture.h"

using FrameLoop = GameFixture;

TEST_F(FrameLoop, OnlyFramesOfPlayAdvanceThePlayfield) {
    struct Case {
        const char* name;
        bool game_over, input_active, show_leaderboard;
        bool advances;
    };
    const Case cases[] = {
        {"play", false, false, false, true},
        {"overlay", false, false, true, false},
        {"dialog", false, true, false, false},
        {"both screens", false, true, true, false},
        {"game over", true, false, false, false},
    };
    for (const Case& c : cases) {
        start(10, 1);
        game.waiting = false;
        game.ball->position(400, 400);
        game.ball->velocity = Point(4.5, -7);
        game.game_over = c.game_over;
        game.input_active = c.input_active;
        game.show_leaderboard = c.show_leaderboard;
        frame({}, held({Key::Right}));
        EXPECT_EQ(game.ball->X, c.advances ? 404.5 : 400) << c.name;
        EXPECT_EQ(game.paddle->X, c.advances ? 415 : 400) << c.name;
    }
}

TEST_F(FrameLoop, EnterOrLReleaseTogglesTheOverlayUnlessTheDialogIsOpen) {
    struct Case {
        Key key;
        bool dialog_open;
        bool overlay_after;
    };
    const Case cases[] = {
        {Key::Return, false, true}, {Key::L, false, true}, {Key::Return, true, false},
        {Key::L, true, false},      {Key::R, false, false}, {Key::Space, false, false},
    };
    for (const Case& c : cases) {
        game.show_leaderboard = false;
        game.input_active = c.dialog_open;
        frame({key_up(c.key)});
        EXPECT_EQ(game.show_leaderboard, c.overlay_after) << static_cast<int>(c.key) << " " << c.dialog_open;
    }
    // A press alone does nothing; a second release closes it again.
    game.input_active = false;
    game.show_leaderboard = false;
    frame({key_down(Key::L, "l")});
    EXPECT_FALSE(game.show_leaderboard);
    frame({key_up(Key::L)});
    frame({key_up(Key::Return)});
    EXPECT_FALSE(game.show_leaderboard);
}

TEST_F(FrameLoop, OverlayOpenedInPlayStopsThePlayfieldThatFrame) {
    game.waiting = false;
    game.ball->position(400, 400);
    game.ball->velocity = Point(4.5, -7);
    frame({key_up(Key::L)});
    EXPECT_TRUE(game.show_leaderboard);
    EXPECT_EQ(game.ball->X, 400);
}

TEST_F(FrameLoop, EscapeRule) {
    struct Case {
        const char* name;
        bool dialog_open, overlay_open;
        FrameResult result;
        bool overlay_after;
    };
    const Case cases[] = {
        {"in play it quits", false, false, FrameResult::Quit, false},
        {"it closes the overlay", false, true, FrameResult::Continue, false},
        {"the dialog takes it", true, false, FrameResult::Continue, false},
        {"the dialog takes it over the overlay", true, true, FrameResult::Continue, true},
    };
    for (const Case& c : cases) {
        game.input_active = c.dialog_open;
        game.show_leaderboard = c.overlay_open;
        EXPECT_EQ(frame({key_down(Key::Escape)}), c.result) << c.name;
        EXPECT_EQ(game.show_leaderboard, c.overlay_after) << c.name;
    }
    // An Esc release does nothing.
    game.input_active = false;
    game.show_leaderboard = false;
    EXPECT_EQ(frame({key_up(Key::Escape)}), FrameResult::Continue);
}

TEST_F(FrameLoop, WindowCloseQuitsInEveryStateAndStopsTheFrame) {
    for (bool dialog : {false, true}) {
        for (bool overlay : {false, true}) {
            game.input_active = dialog;
            game.show_leaderboard = overlay;
            const bool before = game.show_leaderboard;
            EXPECT_EQ(frame({{EventKind::WindowClose, Key::Other, {}}, key_up(Key::L)}), FrameResult::Quit);
            EXPECT_EQ(game.show_leaderboard, before);  // the later events were not taken
        }
    }
}

TEST_F(FrameLoop, MouseReleaseLaunchesOnlyAWaitingBallInPlay) {
    struct Case {
        const char* name;
        bool dialog_open, overlay_open;
        bool launched;
    };
    const Case cases[] = {
        {"in play", false, false, true},
        {"overlay open", false, true, false},
        {"dialog open", true, false, false},
    };
    for (const Case& c : cases) {
        start(10, 1);
        game.input_active = c.dialog_open;
        game.show_leaderboard = c.overlay_open;
        frame({mouse_up(), {EventKind::MouseMotion, Key::Other, {}}, {EventKind::MouseButtonDown, Key::Other, {}}});
        EXPECT_EQ(game.waiting, !c.launched) << c.name;
        EXPECT_EQ(game.ball->velocity.x, c.launched ? 4.5 : 0.0) << c.name;
    }
    // A ball in flight is not launched again.
    start(10, 1);
    game.waiting = false;
    game.ball->position(400, 300);
    game.ball->velocity = Point(-4.5, 7);
    frame({mouse_up()});
    EXPECT_EQ(game.ball->velocity.x, -4.5);
}

TEST_F(FrameLoop, RefreshClockRestartsOnRAndAfterMoreThanThirtySeconds) {
    const double start_wall = game.last_leaderboard_refresh;
    EXPECT_EQ(start_wall, clock.now_wall);
    clock.now_wall = start_wall + 30.0;
    frame();
    EXPECT_EQ(game.last_leaderboard_refresh, start_wall);  // exactly 30 s: not yet
    clock.now_wall = start_wall + 30.5;
    frame();
    EXPECT_EQ(game.last_leaderboard_refresh, start_wall + 30.5);
    clock.now_wall = start_wall + 40;
    frame({key_up(Key::R)});
    EXPECT_EQ(game.last_leaderboard_refresh, start_wall + 40);
    game.input_active = true;  // R typed into the dialog is only a letter
    clock.now_wall = start_wall + 45;
    frame({key_up(Key::R)});
    EXPECT_EQ(game.last_leaderboard_refresh, start_wall + 40);
}

TEST_F(FrameLoop, TicksComeFromTheClockEachFrame) {
    clock.now_ticks = 12345;
    frame();
    EXPECT_EQ(game.ticks, 12345u);
}

TEST_F(FrameLoop, PictureIsBackgroundThenBlocksBallPaddle) {
    frame();
    const SDL_Color background = pixel_at(5, 590);
    EXPECT_EQ(background.r, 50);
    EXPECT_EQ(background.g, 50);
    EXPECT_EQ(background.b, 100);
    const SDL_Color first_block = pixel_at(60, 70);  // cell (0, 0) holds code 8: frame 7
    EXPECT_EQ(first_block.r, block_colour(7).r);
    EXPECT_EQ(first_block.g, block_colour(7).g);
    const SDL_Color gap = pixel_at(98, 70);  // the 1-pixel gap between columns 0 and 1
    EXPECT_EQ(gap.b, 100);
    const SDL_Color paddle = pixel_at(445, 550);
    EXPECT_EQ(paddle.b, 220);
    const SDL_Color ball = pixel_at(450, 530);
    EXPECT_EQ(ball.r, 250);
}
