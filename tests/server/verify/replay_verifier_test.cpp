// The verifier in-process: its verdicts on one game and the claims made of it, and its line of
// waiting uploads, which is bounded.

#include "server/verify/replay_verifier.h"
#include "tests/server/support/played_games.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

TEST(ReplayVerifier, ATrueClaimHoldsAndEveryChangeOfItDoesNot) {
    PlayedGame game = play_game(11, 1);
    const std::int64_t score = game.outcome.score;
    const std::int64_t level = game.outcome.level;
    Replay steered_otherwise = game.replay;
    // The first run after the first launch steers the other way: another game, another score or
    // another place of the ball, but not this claim (or, by chance, the same claim).
    for (ReplayRun& run : steered_otherwise.runs) {
        if (run.frames > 4 && !run.launch) {
            run.steer = run.steer == Steer::Left ? Steer::Right : Steer::Left;
            break;
        }
    }
    std::string error;
    auto other = replay_headless(steered_otherwise, &error);

    struct Case {
        const char* name;
        ReplayClaim claim;
        ReplayVerdict::Kind kind;
    };
    const std::vector<Case> cases{
        {"as played", {"ann", score, level, game.bytes}, ReplayVerdict::holds},
        {"a point more", {"ann", score + 1, level, game.bytes}, ReplayVerdict::short_of_claim},
        {"a point less", {"ann", score - 1, level, game.bytes}, ReplayVerdict::short_of_claim},
        {"another level", {"ann", score, level % 3 + 1, game.bytes}, ReplayVerdict::short_of_claim},
        {"not a replay", {"ann", score, level, "hello"}, ReplayVerdict::malformed},
    };
    for (const Case& c : cases) {
        ReplayVerdict verdict = verify_claim(c.claim);
        EXPECT_EQ(verdict.kind, c.kind) << c.name << ": " << verdict.why;
        EXPECT_EQ(verdict.why.empty(), c.kind == ReplayVerdict::holds) << c.name;
    }
    // One input changed: the claim of the game as played no longer holds, unless the change
    // happens to reach the same end, which the headless replay tells.
    ReplayVerdict changed = verify_claim({"ann", score, level, encode_replay(steered_otherwise)});
    bool same_end = other && other->score == score && other->level == level && (other->waiting || other->game_over);
    EXPECT_EQ(changed.kind == ReplayVerdict::holds, same_end) << changed.why;
}

// The first claim's answer is held up in its `done`, so the one thread stays busy, one more claim
// waits, and the next finds the line full; released, both taken are answered.
TEST(ReplayVerifier, AFullLineTakesNoMore) {
    PlayedGame game = play_game(12);
    ReplayClaim claim{"ann", game.outcome.score, game.outcome.level, game.bytes};
    std::mutex lock;
    std::condition_variable moved;
    bool entered = false;
    bool released = false;
    int answered = 0;
    {
        ReplayVerifier verifier(1, 1);
        ASSERT_TRUE(verifier.verify(claim, [&](ReplayVerdict verdict, ReplayClaim) {
            EXPECT_EQ(verdict.kind, ReplayVerdict::holds);
            std::unique_lock guard(lock);
            entered = true;
            moved.notify_all();
            moved.wait(guard, [&] { return released; });
            ++answered;
        }));
        {
            std::unique_lock guard(lock);
            moved.wait(guard, [&] { return entered; });
        }
        ASSERT_TRUE(verifier.verify(claim, [&](ReplayVerdict verdict, ReplayClaim back) {
            EXPECT_EQ(verdict.kind, ReplayVerdict::holds);
            EXPECT_EQ(back.bytes, game.bytes) << "the claim comes back whole";
            std::lock_guard guard(lock);
            ++answered;
        }));
        EXPECT_FALSE(verifier.verify(claim, [](ReplayVerdict, ReplayClaim) { ADD_FAILURE() << "not taken"; }));
        {
            std::lock_guard guard(lock);
            released = true;
        }
        moved.notify_all();
    }
    EXPECT_EQ(answered, 2);
}

}  // namespace
