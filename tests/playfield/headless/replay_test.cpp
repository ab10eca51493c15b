// The replay's bytes and the headless player, linked with the rules library alone: no window,
// no pictures, no game state.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "playfield/field.h"
#include "playfield/replay.h"
#include "playfield/replay_recorder.h"

namespace {
// The size check comes first because the loop indexes b.runs by a's length. Runs are compared in
// order, so the same play split into different runs counts as different.
bool same_replay(const Replay& a, const Replay& b) {
    if (a.rules != b.rules || a.runs.size() != b.runs.size()) return false;
    for (std::size_t i = 0; i < a.runs.size(); ++i) {
        const ReplayRun& x = a.runs[i];
        const ReplayRun& y = b.runs[i];
        if (x.frames != y.frames || x.steer != y.steer || x.launch != y.launch) return false;
    }
    return true;
}

// The values go through int so that call sites can write bytes above 127, such as 0xCC. Zero bytes
// are kept too, since push_back does not end the string at one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// "VQRP", version 1, fingerprint 0x0102030405060708.
const std::string HEADER = "VQRP" + bytes({1, 0, 8, 7, 6, 5, 4, 3, 2, 1});

// Stamps the runs with the current fingerprint, so a test that expects a refusal gets it for the
// runs and not for a mismatch of rules.
Replay replay_of(std::vector<ReplayRun> runs) { return Replay{rules_fingerprint(), std::move(runs)}; }

// Plays a game on a headless field the way the frame loop does, with the recorder: a launch by
// click whenever `click` says so and the ball waits, then the policy's steer, until game over or
// `max_frames`. Every frame's field is handed to `seen`.
struct ScriptedGame {
    // Called once per frame, after a click may have launched the ball, so the policy then already
    // sees waiting as false.
    std::function<Steer(const PlayState&, std::uint32_t)> policy;
    std::function<bool(std::uint32_t)> click = [](std::uint32_t) { return false; };
    std::uint32_t max_frames = 20000;
};

// Order matters here: a launch is recorded before the frame it belongs to, and the steer is
// recorded before play_frame uses it. The fingerprint is taken from the field's own picture sizes,
// which ReplayFingerprint shows to equal the default that replay_headless accepts.
Replay play_scripted(const ScriptedGame& script, const ReplayObserver& seen = {}) {
    PlayState state;
    make_headless_field(state);
    start_field(state);
    ReplayRecorder recorder;
    recorder.start(rules_fingerprint(picture_sizes(state)));
    for (std::uint32_t frame = 0; frame < script.max_frames && !state.game_over; ++frame) {
        // A click counts only while the ball waits. Recording one in flight would make a replay
        // that replay_headless refuses with "already in flight".
        if (state.waiting && script.click(frame)) {
            launch_ball(state);
            recorder.launch();
        }
        state.steer = script.policy(state, frame);
        recorder.frame_of_play(state.steer);
        play_frame(state);
        // The observer runs after play_frame, so its n-th call shows the field as n frames left
        // it.
        if (seen) seen(state);
    }
    return recorder.replay();
}

// Follows the ball with the paddle's centre, launching with Space, but lets every `miss`-th
// stretch of 400 frames go by unsteered so that balls are lost too.
Steer tracking(const PlayState& s, std::uint32_t frame, std::uint32_t miss) {
    // Space comes on one frame in seven, frames 3, 10, 17 and so on, and Right is held between, so
    // the launch spot shifts and the recording gets many short runs.
    if (s.waiting) return frame % 7 == 3 ? Steer::Space : Steer::Right;
    // With miss 3, frames 0 to 799 are steered, 800 to 1199 are not, and the cycle repeats. A miss
    // of 0 turns this off and also keeps the modulo from dividing by zero.
    if (miss && (frame / 400) % miss == miss - 1) return Steer::None;
    const double ball = s.ball.X + 10, paddle = s.paddle.X + 45;
    // The paddle moves 15 a frame, and the dead band of 12 on either side is 24 wide, so one step
    // cannot jump across it. A paddle 13 too far right steps to 2 too far left and rests there
    // instead of swinging to and fro.
    if (ball < paddle - 12) return Steer::Left;
    if (ball > paddle + 12) return Steer::Right;
    return Steer::None;
}

// A copy of the values that can be kept after the field has moved on. Blocks are compared by count
// only, not by position.
struct FieldView {
    std::int64_t score;
    int level, lives;
    bool waiting, game_over;
    double paddle_x, ball_x, ball_y, ball_vx, ball_vy;
    int blocks;
    // The doubles are compared exactly, without tolerance: a replay has to repeat the arithmetic
    // of the live game, not just come close to it.
    bool operator==(const FieldView&) const = default;
};

FieldView view_of(const PlayState& s) {
    // The cast is required, as the braces below reject a narrowing from size_t to int.
    const int blocks = static_cast<int>(s.blocks.size());
    return {s.score,  s.level,  s.lives,           s.waiting,         s.game_over, s.paddle.X,
            s.ball.X, s.ball.Y, s.ball.velocity.x, s.ball.velocity.y, blocks};
}
}  // namespace

TEST(ReplayBytes, SmallGameIsWrittenByteForByte) {
    const Replay replay{0x0102030405060708ull,
                        {{3, Steer::Left, true}, {200, Steer::None, false}, {1, Steer::Space, false},
                         {0, Steer::None, true}}};
    // 204 frames (varint CC 01), 4 runs; 3<<3|4|1 = 29; 200<<3 = 1600 (C0 0C); 1<<3|3 = 11; 0|4.
    const std::string want = HEADER + bytes({0xCC, 0x01, 4, 29, 0xC0, 0x0C, 11, 4});
    // The low seven bits go first, with the top bit set while more follow: 204 is 76 + 128, so
    // 0xCC then 1, and 1600 is 64 + 12 * 128, so 0xC0 then 0x0C.
    EXPECT_EQ(encode_replay(replay), want);
    std::string error;
    const auto decoded = decode_replay(want, &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_TRUE(same_replay(*decoded, replay));
}

TEST(ReplayBytes, EveryShapeComesBackAsWritten) {
    // A run's frames are shifted left by 3 before they become a varint, so the lengths cover
    // different byte counts: 1 frame is 8 in one byte, 127 is 1016 in two, 16384 is 131072 in
    // three, and 576000 is 4608000 in four.
    const std::vector<Replay> cases = {
        {},
        {7, {{0, Steer::None, true}}},
        {~0ull, {{REPLAY_MAX_FRAMES, Steer::Right, false}}},
        {42, {{1, Steer::None, false}, {1, Steer::Left, true}, {127, Steer::Right, false}, {128, Steer::Space, false},
              {16383, Steer::None, true}, {16384, Steer::Left, false}}},
    };
    for (const Replay& replay : cases) {
        const std::string written = encode_replay(replay);
        std::string error;
        const auto decoded = decode_replay(written, &error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_TRUE(same_replay(*decoded, replay)) << replay.runs.size() << " runs";
        // Encoding again has to give the same bytes, so a replay has one written form. The refusal
        // of needless varint bytes below guards the same rule from the decoder's side.
        EXPECT_EQ(encode_replay(*decoded), written);
    }
}

TEST(ReplayBytes, RefusesWhatTheGameNeverWrites) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error_has;
    };
    // HEADER.substr(6) skips the four magic bytes and the two version bytes. The version is stored
    // low byte first, so {0, 1} is 256, and a decoder reading one byte would miss it. One frame
    // admits at most two runs, the second being a closing launch. Nine 0xFF bytes fill 63 bits and
    // leave room for one more, so a tenth byte of 2 goes past 64.
    const Case cases[] = {
        {"nothing", "", "bad magic"},
        {"another magic", "VQRX" + HEADER.substr(4) + bytes({0, 0}), "bad magic"},
        {"format version 2", "VQRP" + bytes({2, 0}) + HEADER.substr(6) + bytes({0, 0}), "version 2"},
        {"format version 256", "VQRP" + bytes({0, 1}) + HEADER.substr(6) + bytes({0, 0}), "version 256"},
        {"no counts", HEADER, "truncated"},
        {"no run count", HEADER + bytes({5}), "truncated"},
        {"a varint cut short", HEADER + bytes({0x85}), "truncated"},
        {"runs missing", HEADER + bytes({10, 2, 5 << 3}), "truncated"},
        {"a trailing byte", HEADER + bytes({5, 1, 5 << 3, 0}), "1 bytes after its last run"},
        {"more runs than frames allow", HEADER + bytes({1, 3, 1 << 3, 1 << 3, 4}), "counts disagree"},
        {"runs short of the count", HEADER + bytes({6, 1, 5 << 3}), "counts disagree"},
        {"runs past the count", HEADER + bytes({4, 1, 5 << 3}), "counts disagree"},
        {"a run of no frames in the middle", HEADER + bytes({5, 2, 4, 5 << 3}), "run of no frames"},
        {"a run of no frames at the end, no launch", HEADER + bytes({5, 2, 5 << 3, 0}), "run of no frames"},
        {"past 4 hours", HEADER + bytes({0x81, 0x94, 0x23, 0}), "more than the 576000"},
        {"a run past 4 hours", HEADER + bytes({5, 1, 0x88, 0xA0, 0xB2, 0x01}), "counts disagree"},
        {"needless varint bytes", HEADER + bytes({0x85, 0x00, 1, 5 << 3}), "needless bytes"},
        {"a number past 64 bits", HEADER + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         "64 bits"},
        {"larger than taken", HEADER + std::string(REPLAY_MAX_BYTES, '\0'), "more than the 262144"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so that a message left by an earlier one cannot satisfy
        // the search below.
        std::string error;
        EXPECT_FALSE(decode_replay(c.bytes, &error)) << c.name;
        EXPECT_NE(error.find(c.error_has), std::string::npos) << c.name << ": " << error;
    }
    // 576000 frames in one run, exactly 4 hours, is taken.
    const std::string four_hours = HEADER + bytes({0x80, 0x94, 0x23, 1, 0x80, 0xA0, 0x99, 0x02});
    std::string error;
    // Both numbers sit exactly on the limit: 0x80 0x94 0x23 is 576000, and the last four bytes are
    // 576000 << 3, or 4608000, with no steer and no launch. The "past 4 hours" case above has one
    // frame more, 576001.
    EXPECT_TRUE(decode_replay(four_hours, &error)) << error;
}

TEST(ReplayBytes, EveryCutOfAGoodReplayIsRefused) {
    const Replay replay{99, {{300, Steer::Left, true}, {2, Steer::Right, false}, {70000, Steer::None, true}}};
    const std::string whole = encode_replay(replay);
    // n stops short of the full size, so each proper prefix is tried, the empty one included. A
    // cut that falls between two runs is caught as well, because the run count is written ahead of
    // the runs.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        std::string error;
        EXPECT_FALSE(decode_replay(std::string_view(whole).substr(0, n), &error)) << n << " bytes";
        EXPECT_FALSE(error.empty());
    }
}

TEST(ReplayFingerprint, CoversEverySizeThatCollides) {
    EXPECT_EQ(rules_fingerprint(), rules_fingerprint(HEADLESS_PICTURE_SIZES));
    PlayState state;
    make_headless_field(state);
    // Sizes read from a headless field give the default fingerprint, which is what lets
    // play_scripted's recordings be replayed.
    EXPECT_EQ(rules_fingerprint(picture_sizes(state)), rules_fingerprint());
    int PictureSizes::*const fields[] = {&PictureSizes::paddle_width,      &PictureSizes::paddle_height,
                                         &PictureSizes::ball_width,        &PictureSizes::ball_height,
                                         &PictureSizes::block_sheet_width, &PictureSizes::block_sheet_height};
    // Starts with the unchanged sizes, then gathers the result for each changed field. The six
    // fields therefore have to differ from the default and from one another, so swapping two
    // sizes' roles cannot go unnoticed.
    std::vector<std::uint64_t> seen = {rules_fingerprint()};
    for (auto field : fields) {
        // Copied anew on each pass, so exactly one size is off by one at a time.
        PictureSizes sizes = HEADLESS_PICTURE_SIZES;
        sizes.*field += 1;
        const std::uint64_t f = rules_fingerprint(sizes);
        for (std::uint64_t other : seen) EXPECT_NE(f, other);
        seen.push_back(f);
    }
}

TEST(HeadlessPlay, StartsWhereTheGameStarts) {
    std::string error;
    // With no runs no frame is played, so this is the field as set up. The outcome counts levels
    // from 1, while PlayState counts them from 0.
    const auto outcome = replay_headless(replay_of({}), &error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(outcome->score, 0);
    EXPECT_EQ(outcome->level, 1);
    EXPECT_EQ(outcome->balls_left, 8);
    EXPECT_TRUE(outcome->waiting);
    EXPECT_FALSE(outcome->game_over);
    EXPECT_EQ(outcome->frames, 0u);

    // A frame with Left held: the full first level of 112 blocks, the paddle 15 left of 400,
    // the ball riding on it.
    std::vector<FieldView> frames;
    ASSERT_TRUE(replay_headless(replay_of({{1, Steer::Left, false}}), &error,
                                [&](const PlayState& s) { frames.push_back(view_of(s)); }))
        << error;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].blocks, 112);
    EXPECT_EQ(frames[0].paddle_x, 385);
    // A waiting ball sits 40 right of the paddle's left edge, so 385 + 40 = 425. It has no
    // velocity yet to shift it further.
    EXPECT_EQ(frames[0].ball_x, 425);
    EXPECT_EQ(frames[0].ball_y, 520);
}

TEST(HeadlessPlay, RefusesWhatTheGameCannotHavePlayed) {
    // Launched and left alone, the first ball is lost after a while: find when.
    std::uint32_t first_loss = 0;
    std::string error;
    // The frame counter n lives inside the lambda, hence mutable, while first_loss is written
    // through the reference. The check for 0 keeps the first loss when later frames still show
    // fewer than 8 lives.
    replay_headless(replay_of({{2000, Steer::None, true}}), &error, [&, n = 0u](const PlayState& s) mutable {
        ++n;
        if (first_loss == 0 && s.lives < 8) first_loss = n;
    });
    ASSERT_GT(first_loss, 0u);

    struct Case {
        const char* name;
        Replay replay;
        const char* error_has;
    };
    // In the launch case 10 + (first_loss - 11) is one frame short of the loss, so the ball is in
    // flight at the second launch and stays so to the end. The subtraction is unsigned and relies
    // on a first loss after at least 11 frames. In the last case Space held throughout launches
    // ball after ball until none is left, with frames still to play.
    const Case cases[] = {
        {"other rules", Replay{rules_fingerprint() ^ 1, {}}, "other rules"},
        {"other pictures", Replay{rules_fingerprint({90, 16, 20, 20, 522, 28}), {}}, "other rules"},
        {"longer than 4 hours", replay_of({{REPLAY_MAX_FRAMES, Steer::None, false}, {1, Steer::Left, false}}),
         "more than the 576000"},
        {"a launch in flight",
         replay_of({{10, Steer::None, true}, {first_loss - 11, Steer::Left, true}}),
         "already in flight after 10 frames"},
        {"a run of no frames", replay_of({{0, Steer::None, false}}), "run of no frames"},
        {"a steer past Space", replay_of({{1, static_cast<Steer>(4), false}}), "steer of 4"},
        {"play past game over", replay_of({{REPLAY_MAX_FRAMES, Steer::Space, false}}), "past game over"},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(replay_headless(c.replay, &error)) << c.name;
        EXPECT_NE(error.find(c.error_has), std::string::npos) << c.name << ": " << error;
        // check_claim has to pass the refusal on unchanged. Score 0 on level 1 is what an
        // untouched field would claim.
        EXPECT_EQ(check_claim(c.replay, 0, 1), error) << c.name;
    }
}

TEST(HeadlessPlay, GameOverTakesALaunchButNoFrameOfPlay) {
    const ScriptedGame script{[](const PlayState& s, std::uint32_t f) { return tracking(s, f, 2); }};
    const Replay game = play_scripted(script);
    std::string error;
    const auto over = replay_headless(game, &error);
    ASSERT_TRUE(over) << error;
    // The rest of the test depends on this: with every second stretch of 400 frames unsteered, the
    // script has to lose all its balls within the default 20000 frames.
    ASSERT_TRUE(over->game_over);
    EXPECT_EQ(over->balls_left, 0);
    EXPECT_TRUE(over->waiting);

    Replay clicked = game;
    // A launch with no frames is allowed as the last run. It takes the ball off the paddle but
    // plays nothing, so score and level stay as they were.
    clicked.runs.push_back({0, Steer::None, true});
    const auto after_click = replay_headless(clicked, &error);
    ASSERT_TRUE(after_click) << error;
    EXPECT_FALSE(after_click->waiting);
    EXPECT_EQ(after_click->score, over->score);
    // The ball no longer waits here, yet the claim holds: once the game is over, a launched ball
    // does not count as one in flight.
    EXPECT_EQ(check_claim(clicked, over->score, over->level), "");

    Replay played_on = game;
    played_on.runs.push_back({1, Steer::Left, false});
    EXPECT_FALSE(replay_headless(played_on, &error));
    EXPECT_NE(error.find("1 frames of play after the last ball was lost"), std::string::npos) << error;
}

TEST(HeadlessPlay, ClaimHoldsOnlyForTheScoreAndLevelReached) {
    // Tracking well, the game clears the first level and stops mid-game, then a ball in flight.
    ScriptedGame script{[](const PlayState& s, std::uint32_t f) { return tracking(s, f, 0); }};
    // At the 40 frames a second implied by 576000 frames in 4 hours, this is ten minutes of play.
    script.max_frames = 24000;
    Replay game = play_scripted(script);
    std::string error;
    const auto outcome = replay_headless(game, &error);
    ASSERT_TRUE(outcome) << error;
    ASSERT_GE(outcome->level, 2) << "the script is meant to reach a second level";
    ASSERT_GT(outcome->score, 408);

    // Trim the end to the last frame at which the ball waited.
    std::uint32_t last_wait = 0, n = 0;
    std::int64_t score_then = 0;
    int level_then = 0;
    replay_headless(game, &error, [&](const PlayState& s) {
        ++n;
        // Overwritten at each waiting frame, so the values of the last one remain. The level is
        // raised by 1 because claims count from 1.
        if (s.waiting && !s.game_over) last_wait = n, score_then = s.score, level_then = s.level + 1;
    });
    ASSERT_GT(last_wait, 0u);
    Replay waiting = replay_of({});
    // Copies whole runs while they fit and shortens the one that crosses the end: with runs of 300
    // and 200 and 350 frames to keep, the result is 300 and 50. Stopping at 0 also drops a launch
    // right after the cut, which would put the ball in flight again.
    for (std::uint32_t left = last_wait; const ReplayRun& run : game.runs) {
        if (left == 0) break;
        waiting.runs.push_back(run);
        waiting.runs.back().frames = std::min(run.frames, left);
        left -= waiting.runs.back().frames;
    }

    struct Case {
        const char* name;
        const Replay& replay;
        std::int64_t score, level;
        const char* answer_has;  // empty: the claim holds
    };
    // Each failing claim differs from the good one in a single respect, so the answer can be tied
    // to it. The last case claims the true score and level and fails only because of how the game
    // ends.
    const Case cases[] = {
        {"as reached", waiting, score_then, level_then, ""},
        {"one point more", waiting, score_then + 1, level_then, "reaches a score of"},
        {"one point less", waiting, score_then - 1, level_then, "reaches a score of"},
        {"another level", waiting, score_then, level_then + 1, "ends on level"},
        {"ball in flight", game, outcome->score, outcome->level, "ball in flight"},
    };
    for (const Case& c : cases) {
        const std::string answer = check_claim(c.replay, c.score, c.level);
        // An empty text is found in any string, so a claim that should hold needs an exact
        // comparison instead of the search.
        if (*c.answer_has == '\0') {
            EXPECT_EQ(answer, "") << c.name;
        } else {
            EXPECT_NE(answer.find(c.answer_has), std::string::npos) << c.name << ": " << answer;
        }
    }
}

TEST(HeadlessPlay, RecordedGamePlaysAgainFrameForFrame) {
    struct Case {
        const char* name;
        ScriptedGame script;
    };
    // The second script holds Left only on frames that end the click check still waiting. On a
    // click frame the ball is launched first, so the policy already tracks it.
    const Case cases[] = {
        {"Space launches, some balls lost", {[](const PlayState& s, std::uint32_t f) { return tracking(s, f, 3); }}},
        {"clicks launch in odd frames, the arrows held while waiting",
         {[](const PlayState& s, std::uint32_t f) { return s.waiting ? Steer::Left : tracking(s, f, 2); },
          [](std::uint32_t f) { return f % 13 == 5; }}},
        {"no steer at all", {[](const PlayState&, std::uint32_t) { return Steer::None; },
                             [](std::uint32_t f) { return f % 50 == 1; }}},
    };
    for (const Case& c : cases) {
        std::vector<FieldView> live, replayed;
        const Replay game = play_scripted(c.script, [&](const PlayState& s) { live.push_back(view_of(s)); });
        std::string error;
        ASSERT_TRUE(replay_headless(game, &error, [&](const PlayState& s) { replayed.push_back(view_of(s)); }))
            << c.name << ": " << error;
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the live
        // length.
        ASSERT_EQ(replayed.size(), live.size()) << c.name;
        for (std::size_t i = 0; i < live.size(); ++i) ASSERT_EQ(replayed[i], live[i]) << c.name << ", frame " << i;
        // Through the bytes too.
        const auto decoded = decode_replay(encode_replay(game), &error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_TRUE(same_replay(*decoded, game)) << c.name;
    }
}

TEST(HeadlessPlay, ManyFieldsAtOnceOnThreadsPlayAsOne) {
    std::vector<Replay> games;
    for (std::uint32_t miss : {2u, 3u, 4u, 5u}) {
        games.push_back(play_scripted({[miss](const PlayState& s, std::uint32_t f) { return tracking(s, f, miss); }}));
    }
    std::vector<ReplayOutcome> alone;
    // Played one after another before any thread starts, as the reference for the threaded
    // results.
    for (const Replay& g : games) alone.push_back(*replay_headless(g, nullptr));

    constexpr int THREADS = 8;
    std::vector<std::vector<ReplayOutcome>> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread appends only to
        // its own seen[t], and the outer vector is sized beforehand and not resized, so no lock is
        // needed. The games are only read.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < games.size(); ++i) {
                    // Starting at game t makes neighbouring threads play different games at the
                    // same time. Each thread plays 3 rounds of 4 games, 12 results in all.
                    seen[t].push_back(*replay_headless(games[(i + t) % games.size()], nullptr));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) {
        for (std::size_t k = 0; k < seen[t].size(); ++k) {
            // Repeats the thread's own order: for thread 3, result 6 is i = 2 of the second round,
            // and (2 + 3) % 4 gives game 1.
            const ReplayOutcome& want = alone[(k % games.size() + t) % games.size()];
            EXPECT_EQ(seen[t][k].score, want.score) << "thread " << t << ", game " << k;
            EXPECT_EQ(seen[t][k].frames, want.frames);
            EXPECT_EQ(seen[t][k].game_over, want.game_over);
        }
    }
    // Nothing above can have started SDL: this suite links none (rules.LinkNoDisplayOrSound).
}
