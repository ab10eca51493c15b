// Which game event plays which effect, through the game's own frames, with the mixer replaced
// by a recorder.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playfield/motion.h"
#include "tests/game/recording_sound.h"
#include "tests/game/served_game_fixture.h"

namespace {

using Effects = std::vector<SoundEffect>;
using E = SoundEffect;

// One block for field(): code becomes the block's block_type, and x and y go to position(). The
// table below uses 1 for a plain block, 8 for one worth 8, 5 for gold and 10 for a gem.
struct FieldBlock {
    int code;
    double x, y;
};

// Runs real frames of the shared game object and reads from the recorder what was asked of the
// mixer: effects in played, mute switches in mutes.
class SoundEvents : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // game holds a bare pointer to a member of this fixture, so every test has to install its
        // own recorder before its first frame.
        game.sound = &recorder;
    }
    // The ball in flight at (x, y) with the given velocity, so that the next frame of play
    // moves it by that much.
    static void fly(double x, double y, double vx, double vy) {
        // A waiting ball stays with the paddle, so without this the position and velocity set
        // below would not lead to a flight.
        game.waiting = false;
        game.ball.position(x, y);
        game.ball.velocity = Point(vx, vy);
    }
    // Replaces the level's field with the given blocks.
    static void field(std::initializer_list<FieldBlock> blocks) {
        // Clearing first means field({}) leaves no blocks at all, which the case of the next level
        // relies on.
        game.blocks.clear();
        for (const FieldBlock& b : blocks) {
            Block block;
            block.frame_width = 58;
            block.frame_height = 28;
            block.position(b.x, b.y);
            block.frame = 0;
            block.block_type = b.code;
            game.blocks.push_back(block);
        }
    }
    void accepting_service() { server.set_answer(SUBMIT, answer(200, R"({"success": true})")); }
    void failing_service() { server.set_answer(SUBMIT, answer(503, R"({"success": false})")); }

    RecordingSound recorder;
};

// A block far from the ball, so that the block under test is not the field's last.
constexpr FieldBlock SPARE{1, 40, 60};

TEST_F(SoundEvents, EachEventPlaysItsEffectAndStandingStillPlaysNone) {
    // events arrive in the first frame only, while keys stay held through all the frames. want is
    // the complete list of effects, so a repeated or extra sound fails the case just as a missing
    // one does.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<InputEvent> events;
        KeyState keys;
        int frames;
        Effects want;
    };
    // A ball 2 pixels from the left wall, coming down: its next move bounces it off the wall.
    const auto near_wall = [] { fly(2, 400, -4.5, 7); };
    const auto on_block = [](int code) {
        // Captures code by value: the returned function runs later, in the loop, when on_block's
        // parameter no longer exists.
        return [code] {
            field({SPARE, {code, 300, 200}});
            // One move takes the ball to (314.5, 218), within the 58 by 28 block placed at (300,
            // 200).
            fly(310, 225, 4.5, -7);
        };
    };
    const Case cases[] = {
        {"ball waiting before its first launch", [] {}, {}, {}, 3, {}},
        {"waiting ball carried down onto the paddle after a lost ball",
         [] { game.ball.velocity = Point(4.5, 7); },
         {},
         {},
         3,
         {}},
        // After one waiting frame, so that the ball is launched from the paddle.
        {"launch with Space", [this] { frame(); }, {}, held({Key::Space}), 2, {}},
        {"launch with a mouse release", [this] { frame(); }, {mouse_up()}, {}, 2, {}},
        {"ball in flight, touching nothing", [] { fly(400, 400, 4.5, -7); }, {}, {}, 3, {}},
        {"ball coming down onto the paddle", [] { fly(420, 515, 4.5, 7); }, {}, {}, 1, {E::PaddleBounce}},
        {"rising ball grazing the paddle", [] { fly(420, 530, 4.5, -7); }, {}, {}, 1, {}},
        {"left wall", near_wall, {}, {}, 1, {E::WallBounce}},
        {"right wall", [] { fly(778, 400, 4.5, 7); }, {}, {}, 1, {E::WallBounce}},
        {"top", [] { fly(10, 3, 4.5, -7); }, {}, {}, 1, {E::WallBounce}},
        {"corner: side wall and top in one frame, one sound", [] { fly(2, 3, -4.5, -7); }, {}, {}, 1, {E::WallBounce}},
        {"plain block (1 point)", on_block(1), {}, {}, 1, {E::BlockHit}},
        {"block worth 8", on_block(8), {}, {}, 1, {E::BlockHit}},
        {"gold block", on_block(5), {}, {}, 1, {E::PreciousBlockHit}},
        {"gem block", on_block(10), {}, {}, 1, {E::PreciousBlockHit}},
        {"two blocks knocked out at once, one sound",
         [] {
             // The upper block ends at 200 + 28 = 228 and the lower starts at 229, close enough
             // for one move of the ball to hit both.
             field({SPARE, {1, 300, 200}, {1, 300, 229}});
             fly(310, 215, 4.5, -7);
         },
         {},
         {},
         1,
         {E::BlockHit}},
        {"last block of the field",
         [] {
             // No SPARE here, so the hit empties the field. The gem's own effect gives way to
             // LevelCleared, and only one sound is expected.
             field({{10, 300, 200}});
             fly(310, 225, 4.5, -7);
         },
         {},
         {},
         1,
         {E::LevelCleared}},
        {"the next level loads silently",
         [] {
             // Starts the frame with an empty field and a ball that touches nothing, so any sound
             // heard would come from the loading.
             field({});
             fly(400, 400, 4.5, -7);
         },
         {},
         {},
         1,
         {}},
        {"ball lost with balls left",
         [] {
             game.lives = 3;
             fly(100, 579, 4.5, 7);
         },
         {},
         {},
         1,
         {E::BallLost}},
        {"last ball lost",
         [] {
             // The same fall as in the case before, from 579 to 586; only the number of lives
             // decides between BallLost and GameOver.
             game.lives = 1;
             fly(100, 579, 4.5, 7);
         },
         {},
         {},
         1,
         {E::GameOver}},
        {"overlay open", [] { fly(2, 400, -4.5, 7), game.show_leaderboard = true; }, {}, {}, 3, {}},
        {"dialog open", [] { fly(2, 400, -4.5, 7), game.input_active = true; }, {}, {}, 3, {}},
        {"game over picture", [] { fly(2, 400, -4.5, 7), game.game_over = true; }, {}, {}, 3, {}},
        {"muted", [] { fly(2, 400, -4.5, 7), game.muted = true; }, {}, {}, 1, {}},
        {"new high score submitted while the ball waits",
         [this] {
             accepting_service();
             set_nickname("Ann");
             // The nickname is already set, so the waiting frame submits the score without opening
             // the dialog.
             game.score = 300;
         },
         {},
         {},
         1,
         {E::HighScore}},
        {"new high score that the service refuses",
         [this] {
             // Differs from the accepted case only in the answer, which shows that the effect
             // follows acceptance and not the sending.
             failing_service();
             set_nickname("Ann");
             game.score = 300;
         },
         {},
         {},
         1,
         {}},
        {"muted high score",
         [this] {
             accepting_service();
             set_nickname("Ann");
             game.score = 300;
             // Set directly and not through the M key, so the recorder gets no mute call and the
             // check that mutes is empty holds here too.
             game.muted = true;
         },
         {},
         {},
         1,
         {}},
        {"nickname confirmed and the score accepted",
         [this] {
             accepting_service();
             game.score = 300;
             // With the dialog open, Return confirms "Bea" as the nickname, and the submission
             // comes from that confirmation.
             game.input_active = true;
             game.input_text = "Bea";
         },
         {key_down(Key::Return)},
         {},
         1,
         {E::HighScore}},
        {"nickname confirmed, the service refuses",
         [this] {
             failing_service();
             game.score = 300;
             game.input_active = true;
             game.input_text = "Bea";
         },
         {key_down(Key::Return)},
         {},
         1,
         {}},
        {"high score on the game-over picture",
         [this] {
             accepting_service();
             set_nickname("Ann");
             game.score = 300;
             game.game_over = true;
         },
         {},
         {},
         1,
         {E::HighScore}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        // A best score left by an earlier case would matter: 300 already on record for the player
        // would not be submitted again.
        reset_score_manager();
        game.sound = &recorder;
        // Cleared after start() and before arrange(), so that played holds only what this case
        // causes.
        recorder.played.clear();
        c.arrange();
        for (int i = 0; i < c.frames; ++i) {
            clock.now_ticks += 25;
            frame(i == 0 ? c.events : std::vector<InputEvent>{}, c.keys);
        }
        // The answer to a submission arrives in the background, and HighScore can be recorded only
        // once it has been taken up, so this has to come before the comparison.
        settle_submission();
        EXPECT_EQ(recorder.played, c.want);
        EXPECT_TRUE(recorder.mutes.empty());
        // Lets background work end before the next case resets the state it uses.
        wait_idle();
    }
}

TEST_F(SoundEvents, MTogglesSoundOutsideTheDialogOnly) {
    // Muting silences the effects that follow and tells the mixer, which stops what plays.
    frame({key_down(Key::M, "m"), key_up(Key::M)});
    // The press and the release came in one frame and the sound ended up muted, so the release
    // does not toggle it back.
    EXPECT_TRUE(game.muted);
    EXPECT_EQ(recorder.mutes, std::vector<bool>{true});
    fly(2, 400, -4.5, 7);
    frame();
    EXPECT_TRUE(recorder.played.empty());

    frame({key_down(Key::M, "m")});
    EXPECT_FALSE(game.muted);
    EXPECT_EQ(recorder.mutes, (std::vector<bool>{true, false}));
    // The ball has moved on, so it is put back for the same bounce. Hearing it now shows that the
    // silence above came from muting and not from a missed wall.
    fly(2, 400, -4.5, 7);
    frame();
    EXPECT_EQ(recorder.played, Effects{E::WallBounce});

    // In the dialog M is a letter.
    game.input_active = true;
    game.input_text.clear();
    frame({key_down(Key::M, "m"), key_up(Key::M)});
    EXPECT_FALSE(game.muted);
    EXPECT_EQ(game.input_text, "m");
    // Still the two calls from before the dialog: typing the letter did not reach the mixer.
    EXPECT_EQ(recorder.mutes.size(), 2u);
}

}  // namespace
