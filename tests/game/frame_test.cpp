/*
 * Drives the game one frame at a time with made-up input events, held keys and a clock set by
 * hand, then reads the outcome from the global game state and the drawn picture. A frame takes its
 * events before it moves the playfield, so a key that pauses or opens the overlay already counts
 * in that frame. The nickname dialog, the overlay, a pause and game over each hold ball and paddle
 * still. Tables of cases share that one state, so the loops call start or set the flags again
 * before a case to keep the last one from leaking in.
 */
#include <chrono>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "client/score_manager.h"
#include "playfield/levels.h"
#include "tests/game/game_fixture.h"

using FrameLoop = GameFixture;

TEST_F(FrameLoop, OnlyFramesOfPlayAdvanceThePlayfield) {
    struct Case {
        const char* name;
        bool game_over, input_active, show_leaderboard, paused;
        bool advances;
    };
    // Apart from the two screens together, a stopping case sets one flag alone, which shows that
    // this flag is enough by itself.
    const Case cases[] = {
        {"play", false, false, false, false, true},      {"overlay", false, false, true, false, false},
        {"dialog", false, true, false, false, false},    {"both screens", false, true, true, false, false},
        {"game over", true, false, false, false, false}, {"paused", false, false, false, true, false},
    };
    for (const Case& c : cases) {
        start(10, 1);
        // A waiting ball rides the paddle, so it must be in flight for its own velocity to show in
        // its position.
        game.waiting = false;
        game.ball.position(400, 400);
        game.ball.velocity = Point(4.5, -7);
        game.game_over = c.game_over;
        game.paused = c.paused;
        game.input_active = c.input_active;
        game.show_leaderboard = c.show_leaderboard;
        frame({}, held({Key::Right}));
        // One step adds the velocity once: 400 + 4.5 = 404.5. A ball left at 400 means the frame
        // skipped the move altogether.
        EXPECT_EQ(game.ball.X, c.advances ? 404.5 : 400) << c.name;
        EXPECT_EQ(game.paddle.X, c.advances ? 415 : 400) << c.name;
    }
}

TEST_F(FrameLoop, EnterOrLReleaseTogglesTheOverlayUnlessTheDialogIsOpen) {
    struct Case {
        Key key;
        bool dialog_open;
        bool overlay_after;
    };
    const Case cases[] = {
        {Key::Return, false, true}, {Key::L, false, true},  {Key::Return, true, false},
        {Key::L, true, false},      {Key::R, false, false}, {Key::Space, false, false},
    };
    for (const Case& c : cases) {
        // Closed before each case, since the key toggles: an overlay left open by the last case
        // would be closed by the next and turn the expected value round.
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
    // Two releases, two toggles: L opens the overlay and Return closes it, so either key undoes
    // the other.
    frame({key_up(Key::L)});
    frame({key_up(Key::Return)});
    EXPECT_FALSE(game.show_leaderboard);
}

// The release is handled before the move, so the ball stays at 400 in the very frame that opens
// the overlay instead of reaching 404.5 first.
TEST_F(FrameLoop, OverlayOpenedInPlayStopsThePlayfieldThatFrame) {
    game.waiting = false;
    game.ball.position(400, 400);
    game.ball.velocity = Point(4.5, -7);
    frame({key_up(Key::L)});
    EXPECT_TRUE(game.show_leaderboard);
    EXPECT_EQ(game.ball.X, 400);
}

// Esc goes to one taker only, in the order dialog, overlay, program. With both screens open the
// overlay therefore stays open, and the program quits only when neither is there.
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
            // The L release queued behind the close would toggle the overlay if it were still
            // handled, which makes the unchanged flag proof that the frame ended at the close.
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
        // The motion and the button press after the release must neither launch a ball nor undo
        // the launch.
        frame({mouse_up(), {EventKind::MouseMotion, Key::Other, {}}, {EventKind::MouseButtonDown, Key::Other, {}}});
        EXPECT_EQ(game.waiting, !c.launched) << c.name;
        // A launch gives the ball 4.5 to the right; one still waiting has no speed of its own.
        EXPECT_EQ(game.ball.velocity.x, c.launched ? 4.5 : 0.0) << c.name;
    }
    // A ball in flight is not launched again.
    start(10, 1);
    game.waiting = false;
    game.ball.position(400, 300);
    // Flying left on purpose: a second launch would set the horizontal speed to +4.5, so the sign
    // tells whether it happened.
    game.ball.velocity = Point(-4.5, 7);
    frame({mouse_up()});
    EXPECT_EQ(game.ball.velocity.x, -4.5);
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
    // Only 9.5 seconds after the last restart at 30.5, too soon for the timer, so R alone must
    // account for the new value.
    clock.now_wall = start_wall + 40;
    frame({key_up(Key::R)});
    EXPECT_EQ(game.last_leaderboard_refresh, start_wall + 40);
    game.input_active = true;  // R typed into the dialog is only a letter
    // Again inside the thirty seconds (45 - 40 = 5), so neither the timer nor the typed R may move
    // the clock.
    clock.now_wall = start_wall + 45;
    frame({key_up(Key::R)});
    EXPECT_EQ(game.last_leaderboard_refresh, start_wall + 40);
}

TEST_F(FrameLoop, TicksComeFromTheClockEachFrame) {
    clock.now_ticks = 12345;
    frame();
    EXPECT_EQ(game.ticks, 12345u);
}

// Samples one pixel for each layer. A colour channel that tells the layer from the background of
// (50, 50, 100) is enough to show that it was drawn there.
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
    // The ball starts at (440, 520), so this point lies 10 pixels inside it both ways.
    const SDL_Color ball = pixel_at(450, 530);
    EXPECT_EQ(ball.r, 250);
}

TEST_F(FrameLoop, WhatPausesAndWhatResumes) {
    const InputEvent away{EventKind::WindowAway, Key::Other, {}};
    const InputEvent p = key_down(Key::P, "p");
    const InputEvent start_button = key_down(Key::PadStart);
    struct Case {
        const char* name;
        bool dialog_open, game_over;
        // One inner list holds the events of one frame, and paused_after[i] is the state once
        // frames[i] has run, so both lists need the same length.
        std::vector<std::vector<InputEvent>> frames;
        std::vector<bool> paused_after;
    };
    // P and Start toggle, which is why both in one frame cancel out. The window going away only
    // ever sets the pause, so a repeat of it cannot resume the game.
    const Case cases[] = {
        {"P pauses, P resumes", false, false, {{p}, {}, {p}}, {true, true, false}},
        {"Start pauses, Start resumes", false, false, {{start_button}, {start_button}}, {true, false}},
        {"twice in one frame", false, false, {{p, start_button}}, {false}},
        {"the window going away pauses; P resumes", false, false, {{away}, {p}}, {true, false}},
        {"the window going away pauses; Start resumes", false, false, {{away}, {start_button}}, {true, false}},
        {"going away again keeps the pause", false, false, {{p}, {away}, {away}}, {true, true, true}},
        {"launching, N, a click and other keys do not resume",
         false,
         false,
         {{p},
          {key_down(Key::Space, " "), key_up(Key::Space), key_down(Key::PadA), mouse_up()},
          {key_down(Key::N, "n"), key_down(Key::Other, "x"), key_up(Key::P), key_up(Key::L), key_up(Key::L)}},
         {true, true, true}},
        {"the dialog takes P as a letter", true, false, {{p}}, {false}},
        {"the window going away pauses under the dialog too", true, false, {{away}}, {true}},
        {"nothing pauses at game over", false, true, {{p}, {away}}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        game.input_active = c.dialog_open;
        game.game_over = c.game_over;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            frame(c.frames[i]);
            EXPECT_EQ(game.paused, c.paused_after[i]) << "after frame " << i;
        }
    }
}

TEST_F(FrameLoop, APausedGameLaunchesNothingAndChecksNoScore) {
    // A board to play for (offline on purpose, nothing is due); no request reaches it, as the
    // dialog opens first. The read that game_init started reads the settings: it ends first.
    ASSERT_TRUE(score_manager.wait_for_tasks(std::chrono::seconds(60)));
    score_manager.settings.server_url = "http://127.0.0.1:9";
    game.score = 300;  // due: with no nickname a frame of play with the ball waiting opens the dialog
    // The pause comes from an event and the keys are held in the same frame: the pause has to win,
    // or Space would launch the ball and Left would move the paddle to 385.
    frame({key_down(Key::P, "p")}, held({Key::Space, Key::Left}));
    // Tries the other ways to launch, a click and the pad's A, on a game that was already paused
    // when the frame began.
    frame({mouse_up(), key_down(Key::PadA)}, held({Key::Space}));
    EXPECT_TRUE(game.paused);
    EXPECT_TRUE(game.waiting);
    EXPECT_EQ(game.ball.velocity.x, 0.0);
    EXPECT_EQ(game.paddle.X, 400);
    EXPECT_FALSE(game.input_active);
    // Still 0, so the score of 300 remains due and is not lost to the pause.
    EXPECT_EQ(game.last_submitted_score, 0);
    // Resuming takes effect in its own frame, so the score check runs here and not one frame
    // later.
    frame({key_down(Key::P, "p")});
    EXPECT_TRUE(game.input_active);  // the first frame of play checks the score
    EXPECT_EQ(game.last_submitted_score, 300);
    // The score manager is global and outlives this test, so the address is taken out again to
    // leave it offline.
    score_manager.settings.server_url.clear();
}

TEST_F(FrameLoop, PadButtonsInPlay) {
    // A launches a waiting ball as a click does, with no screen open and the game not paused.
    struct Case {
        const char* name;
        bool dialog_open, overlay_open, paused;
        bool launched;
    };
    const Case cases[] = {
        {"in play", false, false, false, true},
        {"overlay open", false, true, false, false},
        {"dialog open", true, false, false, false},
        {"paused", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        game.input_active = c.dialog_open;
        game.show_leaderboard = c.overlay_open;
        game.paused = c.paused;
        frame({key_down(Key::PadA)});
        EXPECT_EQ(game.waiting, !c.launched);
        EXPECT_EQ(game.ball.velocity.x, c.launched ? 4.5 : 0.0);
        // A has no say over the pause: it neither resumes a paused game nor pauses a running one.
        EXPECT_EQ(game.paused, c.paused);
        EXPECT_EQ(game.input_text, "");  // a pad's press types nothing into the dialog
    }
}

namespace {
// A game played out: the third level with blocks gone, the last ball lost with a score handled.
void play_out_the_game() {
    // Levels count from 0, so 2 is the third. Every value set here differs from a fresh start,
    // except the waiting flag, so a field that a new game forgets to reset shows up.
    game.level = 2;
    load_level(game);
    // One block fewer than a fresh load, so that reloading the level by mistake would change the
    // count.
    game.blocks.erase(game.blocks.begin());
    game.score = 777;
    // Equal to the score, so nothing is left to submit. A new game has to return it to 0 along
    // with the score.
    game.last_submitted_score = 777;
    game.lives = 0;
    game.game_over = true;
    game.waiting = true;
    game.paddle.position(0, 540);
    game.paddle.velocity = Point(-15, 0);
    game.ball.position(40, 590);
    game.ball.velocity = Point(4.5, 7);
}
}  // namespace

TEST_F(FrameLoop, NewGameOnTheGameOverPicture) {
    start(10, 1);
    // Counted before any case plays the game out, as the measure of a full first level.
    const int first_level_blocks = static_cast<int>(game.blocks.size());
    struct Case {
        const char* name;
        Key key;
        bool dialog_open, overlay_open;
        bool new_game;
    };
    const Case cases[] = {
        {"N", Key::N, false, false, true},
        {"the pad's A", Key::PadA, false, false, true},
        {"the pad's Start", Key::PadStart, false, false, true},
        {"N with the overlay open", Key::N, false, true, false},
        {"Start with the overlay open", Key::PadStart, false, true, false},
        {"N typed into the dialog", Key::N, true, false, false},
        {"A with the dialog open", Key::PadA, true, false, false},
        {"P", Key::P, false, false, false},
        {"Space", Key::Space, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        play_out_the_game();
        game.input_active = c.dialog_open;
        game.show_leaderboard = c.overlay_open;
        const int blocks_left = static_cast<int>(game.blocks.size());
        frame({key_down(c.key, c.key == Key::N ? "n" : "")});
        EXPECT_EQ(game.game_over, !c.new_game);
        // Start also pauses a game in play, so the one press must not begin the new game and then
        // pause it as well.
        EXPECT_FALSE(game.paused);
        // A refused key must leave the finished game as it was, including its partly cleared
        // field.
        if (!c.new_game) {
            EXPECT_EQ(game.level, 2);
            EXPECT_EQ(game.score, 777);
            EXPECT_EQ(game.lives, 0);
            EXPECT_EQ(static_cast<int>(game.blocks.size()), blocks_left);
            continue;
        }
        EXPECT_EQ(game.level, 0);
        EXPECT_EQ(game.score, 0);
        EXPECT_EQ(game.lives, 8);
        EXPECT_EQ(game.last_submitted_score, 0);
        EXPECT_EQ(static_cast<int>(game.blocks.size()), first_level_blocks);
        EXPECT_TRUE(game.waiting);
        // As at start-up: the ball rides the centred paddle, still, until it is launched.
        EXPECT_EQ(game.paddle.X, 400);
        EXPECT_EQ(game.ball.velocity.x, 0.0);
        EXPECT_EQ(game.ball.velocity.y, 0.0);
        // The ball sits 40 to the right of the paddle's X: 400 + 40 = 440.
        EXPECT_EQ(game.ball.X, 440);
        EXPECT_EQ(game.ball.Y, 520);
        // The new game is played: a press of A now launches.
        frame({key_down(Key::PadA)});
        // The same button that began the game now launches, because game_over was cleared; it must
        // not start yet another game.
        EXPECT_FALSE(game.waiting);
        EXPECT_FALSE(game.game_over);
    }
}

TEST_F(FrameLoop, EmptyFieldWaitsWhilePaused) {
    game.blocks.clear();
    // Here the overlay does the stopping. An empty field leads to the next level only in a frame
    // of play, so the level stays 0 until the overlay closes.
    game.show_leaderboard = true;
    frame();
    EXPECT_EQ(game.level, 0);
    EXPECT_EQ(static_cast<int>(game.blocks.size()), 0);
    game.show_leaderboard = false;
    frame();
    EXPECT_EQ(game.level, 1);
}

TEST_F(FrameLoop, MissingSheetAtALevelChangeFails) {
    // The sheet was there when the game started, so the exception can only come from reading it
    // again for the next level.
    std::filesystem::remove("data/images/blocks.png");
    game.blocks.clear();
    EXPECT_THROW(frame(), std::runtime_error);
}

TEST_F(FrameLoop, EighthLostBallEndsTheGameForGood) {
    for (int lost = 1; lost <= 8; ++lost) {
        // Set for every round, since losing a ball puts the game back to waiting and a waiting
        // ball would not fall.
        game.waiting = false;
        // One step takes the ball from 578 to 578 + 7 = 585, beyond the bottom, so each frame
        // loses exactly one ball.
        game.ball.position(300, 578);
        game.ball.velocity = Point(4.5, 7.0);
        frame();
        EXPECT_EQ(game.lives, 8 - lost);
        EXPECT_EQ(game.game_over, lost == 8);
    }
    EXPECT_TRUE(game.waiting);
    const double x = game.ball.X, y = game.ball.Y, paddle_x = game.paddle.X;
    // The last ball stays where it fell and is not set back on the paddle.
    EXPECT_GT(y, 580);
    // Nothing moves on the game-over picture, not even after a launch by mouse.
    frame({mouse_up()}, held({Key::Left}));
    // The click still clears the waiting flag and gives the upward speed of -7. What game over
    // holds back is the movement, so the positions below must not change.
    EXPECT_FALSE(game.waiting);
    EXPECT_EQ(game.ball.velocity.y, -7.0);
    frame({}, held({Key::Left, Key::Space}));
    EXPECT_EQ(game.ball.X, x);
    EXPECT_EQ(game.ball.Y, y);
    EXPECT_EQ(game.paddle.X, paddle_x);
    EXPECT_EQ(game.lives, 0);
    EXPECT_TRUE(game.game_over);
}

// The frame makes one steer of the held keys for the rules: Space wins over the arrows, which
// it leaves the paddle moving as it was, and Left wins over Right.
TEST_F(FrameLoop, HeldKeysBecomeOneSteer) {
    struct Case {
        std::initializer_list<Key> keys;
        double paddle_x;  // after a frame from 400, moving left at the start
    };
    const Case cases[] = {
        {{Key::Left}, 385},
        {{Key::Right}, 415},
        {{Key::Left, Key::Right}, 385},  // Left wins
        {{}, 400},
        {{Key::Space}, 385},
        {{Key::Space, Key::Right}, 385},  // Space wins: the paddle keeps moving left
        {{Key::Space, Key::Left, Key::Right}, 385},
        {{Key::Up, Key::Down}, 400},  // keys the rules do not read
    };
    for (const Case& c : cases) {
        start(10, 1);
        game.paddle.X = 400;
        // Moving left beforehand tells three outcomes apart: 385 when the speed is kept or Left is
        // held, 400 when the paddle is stopped, and 415 when Right takes over.
        game.paddle.velocity = Point(-15, 0);
        frame({}, held(c.keys));
        EXPECT_EQ(game.paddle.X, c.paddle_x) << c.keys.size() << " keys";
    }
}
