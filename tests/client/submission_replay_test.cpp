// A submission carries the game's replay: uploaded first, within the submission's own budget,
// and kept beside the player file once the score is saved. A service that has no replay call
// takes the submission as before; any other failure of the upload costs one line on standard
// error, never the submission, never a line on standard output.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "client/json_form.h"
#include "tests/client/fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

const std::string REPLAYS = "/api/replays";
const std::string SAVED = R"({"success": true})";
// Not a replay the rules would take; the manager never looks inside.
const std::string REPLAY_BYTES("VQRP\x01\x00\xff\x7f", 8);

class SubmissionReplay : public ManagerTest {
protected:
    SubmissionReplay() {
        set_problem_sink([this](std::string_view line) {
            std::lock_guard guard(problems_lock_);
            problems_.emplace_back(line);
        });
        set_nickname("Ann");
        // The reads that a saved score starts.
        server.set_answer(TOP, answer(200, R"({"success": true, "scores": []})"));
        server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 0})"));
        server.set_answer(RANK, answer(200, R"({"success": true, "rank": 1})"));
    }
    ~SubmissionReplay() override { set_problem_sink({}); }

    // Starts the submission and takes its end on this thread, as the frame's follow-up does.
    SubmissionEnd submit(std::int64_t score, std::int64_t level, const std::string& replay) {
        EXPECT_TRUE(manager->start_submission(score, level, replay));
        std::optional<SubmissionEnd> end;
        EXPECT_TRUE(within(60s, [&] { return (end = manager->finish_submission(0.0)).has_value(); }));
        wait_idle();
        return end.value_or(SubmissionEnd{});
    }

    Lines problems() {
        std::lock_guard guard(problems_lock_);
        return problems_;
    }
    void clear_problems() {
        std::lock_guard guard(problems_lock_);
        problems_.clear();
    }
    // The submission's own lines on standard output, without those of the reads it starts.
    Lines submission_lines() {
        Lines own;
        for (const auto& line : lines()) {
            if (line.rfind("Score ", 0) == 0 || line.find("submitting") != std::string::npos) own.push_back(line);
        }
        return own;
    }
    bool replay_kept() { return std::filesystem::exists(manager->settings.replay_file()); }

private:
    std::mutex problems_lock_;
    Lines problems_;
};

TEST_F(SubmissionReplay, UploadOutcomesLeaveTheSubmissionAsItWas) {
    struct Case {
        const char* name;
        int upload_status;
        std::string upload_body;
        std::string problem;  // the one line on standard error; empty: none
    };
    const Case cases[] = {
        {"verified", 200, R"({"success": true, "verified": true})", ""},
        {"an older service without the call", 404, R"({"success": false, "error": "Not found"})", ""},
        {"an older service that knows the path for another method", 405, "", ""},
        {"a server error", 500, "", "score 300 went without its replay: the service answered 500"},
        {"not reaching the claim", 422, R"({"success": false, "error": "score differs"})",
         "score 300 went without its replay: the service answered 422"},
        {"verification busy", 503, "", "score 300 went without its replay: the service answered 503"},
        {"declined", 200, R"({"success": false, "error": "no"})",
         "score 300 went without its replay: the service declined it"},
        {"no success member", 200, R"({"verified": true})",
         "score 300 went without its replay: answer has no \"success\" member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->player_best_score = 0;
        std::filesystem::remove(manager->settings.replay_file());
        server.set_answer(REPLAYS, answer(c.upload_status, c.upload_body));
        server.set_answer(SUBMIT, answer(200, SAVED));
        const std::size_t uploads = server.request_count(REPLAYS);
        const std::size_t submits = server.request_count(SUBMIT);
        capture.clear();
        clear_problems();

        const SubmissionEnd end = submit(300, 2, REPLAY_BYTES);
        EXPECT_EQ(end.kind, SubmissionEnd::Kind::saved);
        EXPECT_EQ(server.request_count(REPLAYS), uploads + 1);
        ASSERT_EQ(server.request_count(SUBMIT), submits + 1);
        // The submit call's body is exactly as without a replay.
        EXPECT_EQ(server.requests(SUBMIT).back().body, R"({"nickname": "Ann", "score": 300, "level": 2})");
        EXPECT_EQ(submission_lines(), Lines{"Score 300 submitted and replaced old score"});
        EXPECT_EQ(problems(), c.problem.empty() ? Lines{} : Lines{c.problem});
        EXPECT_EQ(dir.read_file("player_info.json.replay"), REPLAY_BYTES);
    }
}

// The upload may take only its share of the budget: a service that never answers it still
// leaves the submit call time to be answered, and the two together end within the budget.
TEST_F(SubmissionReplay, HungUploadLeavesTheSubmitItsShareOfTheBudget) {
    manager->settings.submit_timeout = 2.0;
    ScriptedAnswer hung = answer(200, R"({"success": true})");
    hung.hold = std::make_shared<AnswerGate>();
    server.set_answer(REPLAYS, hung);
    // The submit call is answered a while after it arrives, which only a call that kept its
    // share (here 1.2 s) still waits for.
    ScriptedAnswer slow = answer(200, SAVED);
    slow.hold = std::make_shared<AnswerGate>();
    server.set_answer(SUBMIT, slow);

    ASSERT_TRUE(manager->start_submission(300, 1, REPLAY_BYTES));
    ASSERT_TRUE(server.wait_for_requests(SUBMIT, 1));
    std::this_thread::sleep_for(200ms);
    slow.hold->release();
    std::optional<SubmissionEnd> end;
    ASSERT_TRUE(within(60s, [&] { return (end = manager->finish_submission(0.0)).has_value(); }));
    wait_idle();
    EXPECT_EQ(end->kind, SubmissionEnd::Kind::saved);
    const Lines told = problems();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("score 300 went without its replay: ", 0), 0u) << told[0];
    EXPECT_NE(told[0].find("timed out"), std::string::npos) << told[0];
    EXPECT_EQ(submission_lines(), Lines{"Score 300 submitted and replaced old score"});

    // Neither call answered: the submission fails as a hung submit call does today, and ends
    // within the budget, not after the upload's time-out and a whole budget more.
    server.set_answer(SUBMIT, hung);
    capture.clear();
    clear_problems();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(submit(400, 1, REPLAY_BYTES).kind, SubmissionEnd::Kind::failed);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, manager->settings.submit_timeout + 0.5);
    const Lines said = submission_lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("Network error submitting score: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("timed out"), std::string::npos) << said[0];
    EXPECT_EQ(problems().size(), 1u);
    EXPECT_EQ(server.request_count(SUBMIT), 2u);
}

TEST_F(SubmissionReplay, WithoutAReplayNothingIsUploaded) {
    server.set_answer(SUBMIT, answer(200, SAVED));
    EXPECT_EQ(submit(300, 1, "").kind, SubmissionEnd::Kind::saved);
    EXPECT_EQ(server.request_count(REPLAYS), 0u);
    EXPECT_FALSE(replay_kept());
    EXPECT_TRUE(problems().empty());
}

// Only a saved score's replay is kept, so the file always holds the game of the best score on
// record; a failed submission leaves the one before in place.
TEST_F(SubmissionReplay, OnlyASavedScoresReplayIsKept) {
    server.set_answer(REPLAYS, answer(200, R"({"success": true, "verified": true})"));
    server.set_answer(SUBMIT, answer(200, SAVED));
    EXPECT_EQ(submit(300, 1, "first game").kind, SubmissionEnd::Kind::saved);
    EXPECT_EQ(dir.read_file("player_info.json.replay"), "first game");

    const struct {
        const char* name;
        ScriptedAnswer submit_answer;
    } unsaved[] = {
        {"a server error", answer(500, "")},
        {"declined", answer(200, R"({"success": false})")},
        {"malformed", answer(200, R"({"saved": true})")},
    };
    std::int64_t score = 400;
    for (const auto& c : unsaved) {
        SCOPED_TRACE(c.name);
        server.set_answer(SUBMIT, c.submit_answer);
        EXPECT_EQ(submit(score++, 1, "a later game").kind, SubmissionEnd::Kind::failed);
        EXPECT_EQ(dir.read_file("player_info.json.replay"), "first game");
    }
    server.set_answer(SUBMIT, answer(200, SAVED));
    EXPECT_EQ(submit(score, 1, "the best game").kind, SubmissionEnd::Kind::saved);
    EXPECT_EQ(dir.read_file("player_info.json.replay"), "the best game");
    EXPECT_TRUE(problems().empty());
}

// A launch while the upload is awaited gives up the whole submission: no submit call, no line.
TEST_F(SubmissionReplay, LaunchDuringTheUploadGivesTheSubmissionUp) {
    ScriptedAnswer hung = answer(200, R"({"success": true})");
    hung.hold = std::make_shared<AnswerGate>();
    server.set_answer(REPLAYS, hung);
    server.set_answer(SUBMIT, answer(200, SAVED));
    ASSERT_TRUE(manager->start_submission(300, 1, REPLAY_BYTES));
    ASSERT_TRUE(server.wait_for_requests(REPLAYS, 1));
    manager->give_up_submission();
    std::optional<SubmissionEnd> end;
    ASSERT_TRUE(within(60s, [&] { return (end = manager->finish_submission(0.0)).has_value(); }));
    EXPECT_EQ(end->kind, SubmissionEnd::Kind::given_up);
    wait_idle();
    EXPECT_EQ(server.request_count(SUBMIT), 0u);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(problems().empty());
    EXPECT_FALSE(replay_kept());
}

// The score is saved all the same; the replay's file is the only loss, told once.
TEST_F(SubmissionReplay, ReplayThatCannotBeKeptCostsOneLine) {
    std::filesystem::create_directory(manager->settings.replay_file());
    server.set_answer(REPLAYS, answer(200, R"({"success": true, "verified": true})"));
    server.set_answer(SUBMIT, answer(200, SAVED));
    EXPECT_EQ(submit(300, 1, REPLAY_BYTES).kind, SubmissionEnd::Kind::saved);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann", "best_score": 300})");
    EXPECT_EQ(submission_lines(), Lines{"Score 300 submitted and replaced old score"});
    const Lines told = problems();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("the replay of your best game was not kept: " + manager->settings.replay_file(), 0), 0u)
        << told[0];
}

}  // namespace
