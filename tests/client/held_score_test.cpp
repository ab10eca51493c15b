// A submission that the board declines because it already holds the nickname at or above the
// score (a score stored after the game gave up waiting, a second computer, a reinstall) is an
// answer, not a failure: the board's score becomes the profile's best and nothing is sent
// again. Any other decline, or a board that cannot say what it holds, fails as before.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/score_answers.h"
#include "tests/client/fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

const std::string NOT_BEATEN = std::string(R"({"success": false, "message": ")") + SCORE_NOT_BEATEN_MESSAGE + "\"}";
const std::string UNVERIFIED = R"({"success": false, "error": "this board takes only verified games"})";

std::string rank_body(const std::string& rank) { return R"({"success": true, "rank": )" + rank + "}"; }

// A top list of three rows with Ann's at `ann_score` in the middle.
std::string top_with_ann(std::int64_t ann_score) {
    return R"({"success": true, "scores": [{"nickname": "Bo", "score": 9000, "level": 3}, )"
           R"({"nickname": "Ann", "score": )" +
           std::to_string(ann_score) + R"(, "level": 2}, {"nickname": "Cy", "score": 1, "level": 1}]})";
}

class HeldScore : public ManagerTest {
protected:
    HeldScore() {
        set_nickname("Ann");
        manager->save_player_info(std::nullopt, 0);
    }

    // Starts the submission and takes its end on this thread, as the frame's follow-up does.
    SubmissionEnd submit(std::int64_t score) {
        EXPECT_TRUE(manager->start_submission(score, 2, ""));
        std::optional<SubmissionEnd> end;
        EXPECT_TRUE(within(60s, [&] { return (end = manager->finish_submission(100.0)).has_value(); }));
        wait_idle();
        return end.value_or(SubmissionEnd{});
    }
};

TEST_F(HeldScore, DeclineIsTakenAsHeldOnlyWhenTheBoardHoldsTheNicknameAtOrAbove) {
    struct Case {
        const char* name;
        ScriptedAnswer submit;
        ScriptedAnswer rank = answer(200, rank_body("2"));
        ScriptedAnswer top = answer(200, top_with_ann(500));
        SubmissionEnd::Kind kind = SubmissionEnd::Kind::failed;
        std::int64_t best_after = 0;
        std::size_t rank_calls = 1;
        std::size_t top_calls = 1;
    };
    const Case cases[] = {
        {.name = "board holds a higher score",
         .submit = answer(200, NOT_BEATEN),
         .kind = SubmissionEnd::Kind::held,
         .best_after = 500},
        {.name = "board holds the same score",
         .submit = answer(200, NOT_BEATEN),
         .top = answer(200, top_with_ann(300)),
         .kind = SubmissionEnd::Kind::held,
         .best_after = 300},
        // The row moved, or a moderator lowered it, between the decline and the look.
        {.name = "board holds a lower score", .submit = answer(200, NOT_BEATEN), .top = answer(200, top_with_ann(299))},
        {.name = "declined for another reason, board lower",
         .submit = answer(200, UNVERIFIED),
         .top = answer(200, top_with_ann(200)),
         .rank_calls = 0,
         .top_calls = 0},
        {.name = "declined for another reason, board higher",
         .submit = answer(200, UNVERIFIED),
         .rank_calls = 0,
         .top_calls = 0},
        {.name = "declined with no words",
         .submit = answer(200, R"({"success": false})"),
         .rank_calls = 0,
         .top_calls = 0},
        {.name = "banned",
         .submit = answer(403, R"({"success": false, "error": "banned"})"),
         .rank_calls = 0,
         .top_calls = 0},
        {.name = "rank call fails", .submit = answer(200, NOT_BEATEN), .rank = answer(503, "{}"), .top_calls = 0},
        {.name = "rank call malformed", .submit = answer(200, NOT_BEATEN), .rank = answer(200, "{}"), .top_calls = 0},
        {.name = "no rank", .submit = answer(200, NOT_BEATEN), .rank = answer(200, rank_body("null")), .top_calls = 0},
        {.name = "rank past the top list",
         .submit = answer(200, NOT_BEATEN),
         .rank = answer(200, rank_body("31")),
         .top_calls = 0},
        {.name = "top call fails", .submit = answer(200, NOT_BEATEN), .top = answer(500, "{}")},
        {.name = "nickname missing from the top list",
         .submit = answer(200, NOT_BEATEN),
         .top = answer(200, top_body(3))},
        {.name = "the row's score is not a whole number",
         .submit = answer(200, NOT_BEATEN),
         .top = answer(200, R"({"success": true, "scores": [{"nickname": "Ann", "score": "500"}]})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->save_player_info(std::nullopt, 0);
        server.set_answer(SUBMIT, c.submit);
        server.set_answer(RANK, c.rank);
        server.set_answer(TOP, c.top);
        const std::size_t ranks = server.request_count(RANK);
        const std::size_t tops = server.request_count(TOP);
        capture.clear();

        const SubmissionEnd end = submit(300);
        EXPECT_EQ(end.kind, c.kind);
        EXPECT_EQ(end.score, 300);
        EXPECT_EQ(manager->player_best_score, c.best_after);
        EXPECT_EQ(dir.read_file("player_info.json"),
                  "{\"nickname\": \"Ann\", \"best_score\": " + std::to_string(c.best_after) + "}");
        EXPECT_EQ(server.request_count(RANK) - ranks, c.rank_calls);
        EXPECT_EQ(server.request_count(TOP) - tops, c.top_calls);
        const bool held = c.kind == SubmissionEnd::Kind::held;
        // A held score is handled: nothing waits to go out again, and nothing says it is unsaved.
        EXPECT_EQ(manager->best_score_unsaved(), !held);
        EXPECT_EQ(manager->submission_due(300, 100.0), held);
        // The manager's lines of a decline stay as they were: none.
        if (c.submit.status == 200) {
            EXPECT_EQ(lines(), Lines{});
        }
    }
}

// The waiting submission, as the service's tests use it, takes a held score alike.
TEST_F(HeldScore, WaitingSubmissionTakesAHeldScoreAlike) {
    server.set_answer(SUBMIT, answer(200, NOT_BEATEN));
    server.set_answer(RANK, answer(200, rank_body("2")));
    server.set_answer(TOP, answer(200, top_with_ann(700)));
    EXPECT_TRUE(manager->submit_score(300, 2));
    EXPECT_EQ(manager->player_best_score, 700);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann", "best_score": 700})");
    EXPECT_EQ(lines(), Lines{});
}

}  // namespace
