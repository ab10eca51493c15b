/*
 * Feeds scripted input through the fixture's frame loop and checks what the game's recorder kept.
 * Frames of play with the same steering gather into runs, and a launch that took effect begins a
 * new run. The tests compare these runs as text, then compare the rules stamp with the fingerprint
 * for the picture sizes in use.
 */
#include <gtest/gtest.h>

#include "playfield/replay.h"
#include "tests/game/game_fixture.h"

using Recording = GameFixture;

namespace {
// Writes each run as an optional launch, its frame count and a steering letter, with a trailing
// space that expected strings must include. The letter is indexed by the value of steer, so
// reordering those values changes the text.
std::string runs_of(const Replay& replay) {
    std::string out;
    for (const ReplayRun& run : replay.runs) {
        out += (run.launch ? "launch " : "") + std::to_string(run.frames) + "x" +
               "NLRS"[static_cast<int>(run.steer)] + " ";
    }
    return out;
}
}  // namespace

TEST_F(Recording, TakesEveryFrameOfPlayAndTheLaunchesThatTookEffect) {
    struct Frame {
        std::vector<InputEvent> events;
        std::initializer_list<Key> keys;
    };
    const Frame frames[] = {
        {{}, {Key::Left}},
        {{}, {Key::Left, Key::Right}},       // Left wins
        {{mouse_up()}, {}},                  // a launch before this frame
        {{mouse_up()}, {}},                  // the ball in flight: no launch
        {{key_down(Key::P, "p")}, {Key::Right}},  // paused: no frame of play
        {{mouse_up()}, {Key::Right}},
        {{key_down(Key::P, "p")}, {Key::Right}},
        {{key_up(Key::L)}, {Key::Left}},     // the overlay
        {{key_up(Key::L)}, {Key::Space, Key::Left}},
        {{key_down(Key::PadA)}, {Key::Space}},  // in flight: no launch
    };
    // Ten frames give seven of play: frames 5, 6 and 8 add nothing. Frame 9 holds Space and Left
    // and counts as S, joining frame 10 as 2xS.
    for (const Frame& f : frames) frame(f.events, held(f.keys));
    EXPECT_EQ(runs_of(game.recorder.replay()), "2xL launch 2xN 1xR 2xS ");
    EXPECT_EQ(game.recorder.replay().rules, rules_fingerprint());
}

TEST_F(Recording, GameOverKeepsItsClickAndANewGameStartsAfresh) {
    frame({key_down(Key::PadA)}, held({}));
    // With one ball left and the ball low and falling, the next frame ends the game.
    game.lives = 1;
    game.ball.position(300, 578);
    game.ball.velocity = Point(4.5, 7.0);
    frame({}, held({Key::Right}));
    ASSERT_TRUE(game.game_over);
    frame({}, held({Key::Right}));  // the game-over picture: no frame of play
    // This launch has no frame of play after it, so it stays as a run of zero frames.
    frame({mouse_up()}, held({}));
    frame({mouse_up()}, held({}));  // no longer waiting: nothing
    EXPECT_EQ(runs_of(game.recorder.replay()), "launch 1xN 1xR launch 0xN ");

    for (Key key : {Key::N, Key::PadA, Key::PadStart}) {
        SCOPED_TRACE(static_cast<int>(key));
        game.game_over = true;
        frame({key_down(key)}, held({}));
        ASSERT_FALSE(game.game_over);
        // The frame of the press is the new game's first frame of play; A and Start launch nothing.
        EXPECT_EQ(runs_of(game.recorder.replay()), "1xN ");
        frame({}, held({Key::Left}));
        EXPECT_EQ(runs_of(game.recorder.replay()), "1xN 1xL ");
        EXPECT_EQ(game.recorder.replay().rules, rules_fingerprint());
    }
}

TEST_F(Recording, StampedWithTheSizesOfThePicturesLoaded) {
    struct Case {
        int columns, rows;
        PictureSizes sizes;
    };
    const Case cases[] = {
        {10, 1, HEADLESS_PICTURE_SIZES},
        {8, 1, {90, 16, 20, 20, 8 * 58, 28}},
        {5, 2, {90, 16, 20, 20, 5 * 58, 2 * 28}},
    };
    for (const Case& c : cases) {
        start(c.columns, c.rows);
        EXPECT_EQ(game.recorder.replay().rules, rules_fingerprint(c.sizes)) << c.columns << "x" << c.rows;
        // Only the ten-column case may match the default stamp; a fingerprint that ignored its
        // sizes would pass the check above but fail here.
        EXPECT_EQ(game.recorder.replay().rules == rules_fingerprint(), c.columns == 10) << c.columns << "x" << c.rows;
    }
}
