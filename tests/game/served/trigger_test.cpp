#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "game/trigger.h"
#include "playfield/replay.h"
#include "game/sdl_input.h"
#include "playfield/motion.h"
#include "tests/support/raw_peer.h"
#include "tests/support/wait.h"
#include "tests/game/served_game_fixture.h"

namespace {

const std::string ACCEPTED = R"({"success": true})";

class Trigger : public ScreenTest {
protected:
    void failing_service() { server.set_answer(SUBMIT, answer(500, R"({"success": false, "error": "down"})")); }
    void accepting_service() { server.set_answer(SUBMIT, answer(200, ACCEPTED)); }
    // Puts the last ball just past the loss line, so the next frame of play ends the game.
    void lose_last_ball_next_frame() {
        game.lives = 1;
        game.waiting = false;
        game.ball.position(100, LOSS_LINE_Y - 1);
        game.ball.velocity = Point(0, 5);
    }
    std::size_t submits() { return server.request_count(SUBMIT); }
};

TEST_F(Trigger, OutcomesForOneScore) {
    struct Case {
        const char* name;
        bool waiting = true;
        std::int64_t score = 300;
        std::int64_t last_submitted = 0;
        std::string nickname = "";
        std::int64_t best_score = 0;
        int list_rows = 0;
        std::int64_t threshold = 0;
        int submit_status = 0;  // 0: the service is not asked; -1: it declines
        bool saved = false;
        bool dialog_opens = false;
        std::int64_t last_submitted_after = 0;
        Lines lines = {};
        bool offline = false;  // --server-url ""
    };
    const Case cases[] = {
        {.name = "ball not waiting", .waiting = false, .nickname = "Ann"},
        {.name = "score 0 with no nickname", .score = 0},
        // Nothing scored is nothing to submit, though a submission of 0 with no best would go.
        {.name = "score 0 with a nickname and no best", .score = 0, .nickname = "Ann"},
        {.name = "score already handled", .last_submitted = 300, .nickname = "Ann", .last_submitted_after = 300},
        {.name = "full list, score equal to the threshold",
         .score = 500,
         .nickname = "Ann",
         .list_rows = 30,
         .threshold = 500},
        {.name = "full list, score above the threshold",
         .score = 501,
         .nickname = "Ann",
         .list_rows = 30,
         .threshold = 500,
         .submit_status = 200,
         .saved = true,
         .last_submitted_after = 501,
         .lines = {"Score 501 submitted and replaced old score", "New high score 501 submitted for player Ann"}},
        {.name = "29 rows: every score qualifies",
         .score = 5,
         .nickname = "Ann",
         .list_rows = 29,
         .threshold = 500,
         .submit_status = 200,
         .saved = true,
         .last_submitted_after = 5,
         .lines = {"Score 5 submitted and replaced old score", "New high score 5 submitted for player Ann"}},
        {.name = "score equal to the best on record", .score = 250, .nickname = "Ann", .best_score = 250},
        {.name = "score above the best on record",
         .score = 251,
         .nickname = "Ann",
         .best_score = 250,
         .submit_status = 200,
         .saved = true,
         .last_submitted_after = 251,
         .lines = {"Score 251 submitted and replaced old score", "New high score 251 submitted for player Ann"}},
        // A best below 0 is none, as the manager's own check of a submission takes it.
        {.name = "a best below 0 on record",
         .score = 40,
         .nickname = "Ann",
         .best_score = -5,
         .submit_status = 200,
         .saved = true,
         .last_submitted_after = 40,
         .lines = {"Score 40 submitted and replaced old score", "New high score 40 submitted for player Ann"}},
        {.name = "submission fails",
         .nickname = "Ann",
         .submit_status = 503,
         .lines = {"Server error when submitting score: 503", "Failed to submit score 300"}},
        {.name = "submission declined",
         .nickname = "Ann",
         .submit_status = -1,
         .lines = {"Failed to submit score 300"}},
        {.name = "no nickname", .last_submitted = 120, .dialog_opens = true, .last_submitted_after = 300},
        {.name = "no nickname, not qualifying", .list_rows = 30, .threshold = 400},
        {.name = "offline on purpose, no nickname: no dialog", .offline = true},
        {.name = "offline on purpose with a nickname: nothing sent", .nickname = "Ann", .offline = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        reset_score_manager();
        clear_lines();
        const std::size_t submits_before = submits();
        if (c.submit_status == -1) {
            server.set_answer(SUBMIT, answer(200, R"({"success": false, "error": "no"})"));
        } else if (c.submit_status != 0) {
            server.set_answer(SUBMIT,
                              answer(c.submit_status, c.submit_status == 200 ? ACCEPTED : R"({"success": false})"));
        }
        if (c.offline) score_manager.settings.server_url.clear();
        set_nickname(c.nickname);
        score_manager.player_best_score = c.best_score;
        set_rows(make_rows(c.list_rows, 1000), c.threshold);
        game.waiting = c.waiting;
        game.score = c.score;
        game.level = 2;
        game.last_submitted_score = c.last_submitted;
        game.input_text = "left over";

        EXPECT_EQ(check_and_submit_score_if_needed(), c.submit_status != 0);
        wait_idle();
        follow_score_submission();
        EXPECT_EQ(score_manager.player_best_score, c.saved ? c.score : c.best_score);
        EXPECT_EQ(submits() - submits_before, c.submit_status != 0 ? 1u : 0u);
        if (c.submit_status != 0) {
            const auto body = nlohmann::json::parse(server.requests(SUBMIT).back().body);
            EXPECT_EQ(body["level"], 3);  // the level index plus 1
            EXPECT_EQ(body["score"], c.score);
        }
        EXPECT_EQ(game.input_active, c.dialog_opens);
        if (c.dialog_opens) {
            EXPECT_EQ(game.input_text, "");
        }
        EXPECT_EQ(game.last_submitted_score, c.last_submitted_after);
        EXPECT_EQ(own_lines(), c.lines);
    }
}

TEST_F(Trigger, SuccessRecordsTheBestScoreAndAsksForTheRank) {
    accepting_service();
    set_nickname("Ann");
    game.score = 420;
    frame();
    settle_submission();
    EXPECT_EQ(game.last_submitted_score, 420);
    EXPECT_EQ(score_manager.player_best_score, 420);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann", "best_score": 420})");
    // One rank request from the trigger, another from the read that the submission started.
    EXPECT_TRUE(server.wait_for_requests(RANK, 2));
    EXPECT_TRUE(server.wait_for_requests(TOP, 1));
    wait_idle();
    EXPECT_EQ(own_lines(),
              (Lines{"Score 420 submitted and replaced old score", "New high score 420 submitted for player Ann"}));
    // Handled: the next waiting frames send nothing.
    frame();
    frame();
    EXPECT_EQ(submits(), 1u);
}

// After a failed submission the same score waits 1 s, then 2, 4, ... up to 30 s before it goes
// out again, while frames go on; a read that succeeds, a new score or a saved one starts afresh.
TEST_F(Trigger, FailedSubmissionPausesBeforeItGoesOutAgain) {
    failing_service();
    set_nickname("Ann");
    game.score = 300;
    // Frames 25 ms apart, each taking a finished submission's end, until one starts a
    // submission: the seconds from the first of them, or -1 when none did within limit.
    auto next_attempt_after = [&](double limit) {
        const std::uint32_t from = clock.now_ticks;
        while (clock.now_ticks - from < limit * 1000) {
            clock.now_ticks += 25;
            frame();
            if (score_manager.is_submitting()) {
                const double waited = (clock.now_ticks - from) / 1000.0;
                settle_submission();
                return waited;
            }
        }
        return -1.0;
    };
    frame();
    settle_submission();
    ASSERT_EQ(submits(), 1u);
    EXPECT_EQ(own_lines(), (Lines{"Server error when submitting score: 500", "Failed to submit score 300"}));
    EXPECT_TRUE(score_manager.best_score_unsaved());

    // The pauses double up to 30 s, and frames go on during each.
    for (double pause : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        SCOPED_TRACE("pause " + std::to_string(pause));
        EXPECT_NEAR(next_attempt_after(40), pause, 0.03);
    }
    EXPECT_EQ(submits(), 8u);
    EXPECT_EQ(own_lines().size(), 16u);

    // A read that succeeds: the score goes out at once, and the pauses start again from 1 s.
    score_manager.fetch_in_background();
    wait_idle();
    EXPECT_NEAR(next_attempt_after(40), 0.025, 0.001);
    EXPECT_NEAR(next_attempt_after(40), 1.0, 0.03);

    // A new score goes out at once, whatever pause the old one is in, and starts from 1 s.
    EXPECT_NEAR(next_attempt_after(40), 2.0, 0.03);
    game.score = 310;
    EXPECT_NEAR(next_attempt_after(40), 0.025, 0.001);
    accepting_service();
    EXPECT_NEAR(next_attempt_after(40), 1.0, 0.03);
    EXPECT_EQ(game.last_submitted_score, 310);
    EXPECT_FALSE(score_manager.best_score_unsaved());

    // Once saved, no pause is left: a higher score goes out at once.
    game.score = 320;
    EXPECT_NEAR(next_attempt_after(40), 0.025, 0.001);
    EXPECT_EQ(game.last_submitted_score, 320);
    EXPECT_EQ(next_attempt_after(40), -1.0);
}

// The service stops answering while a best score is sent, the game gives up waiting, and the
// service then stores the score: every later try is declined as not beating the best on record.
// The first declined try finds the score on the board and takes it as held: the same line as
// any declined try, the board's score in the player file, no "NOT SAVED YET", nothing sent again.
TEST_F(Trigger, ScoreStoredAfterTheGameGaveUpIsTakenAsHeld) {
    const auto unsaved_line = [&] {
        return text_match(game.font.get(), SDL_Color{255, 165, 0, 255}, "BEST SCORE NOT SAVED YET", 10, 565);
    };
    struct BudgetRestored {
        double kept = score_manager.settings.submit_timeout;
        ~BudgetRestored() { score_manager.settings.submit_timeout = kept; }
    } restored;
    score_manager.settings.submit_timeout = 0.3;
    auto stopped = std::make_shared<AnswerGate>();
    ScriptedAnswer stored_late = answer(200, ACCEPTED);
    stored_late.hold = stopped;
    server.queue_answer(SUBMIT, stored_late);
    server.set_answer(SUBMIT,
                      answer(200, R"({"success": false, "message": "score does not beat the best score on record"})"));
    server.set_answer(RANK, answer(200, R"({"success": true, "rank": 1})"));
    server.set_answer(TOP,
                      answer(200, R"({"success": true, "scores": [{"nickname": "Ann", "score": 2, "level": 1}]})"));
    set_nickname("Ann");
    game.score = 2;

    frame();
    settle_submission();
    Lines own = own_lines();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].rfind("Network error submitting score: ", 0), 0u) << own[0];
    EXPECT_EQ(own[1], "Failed to submit score 2");
    EXPECT_EQ(unsaved_line(), 1.0);
    stopped->release();

    clear_lines();
    clock.now_ticks += 1'000;
    frame();
    ASSERT_TRUE(score_manager.is_submitting());
    settle_submission();
    EXPECT_EQ(own_lines(), Lines{"Failed to submit score 2"});
    EXPECT_EQ(game.last_submitted_score, 2);
    EXPECT_EQ(score_manager.player_best_score, 2);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann", "best_score": 2})");
    EXPECT_TRUE(shown_as(unsaved_line(), false));

    // A minute of waiting frames sends nothing more and says nothing more.
    for (int n = 0; n < 60 * 40; ++n) {
        clock.now_ticks += 25;
        frame();
    }
    EXPECT_FALSE(score_manager.is_submitting());
    EXPECT_EQ(submits(), 2u);
    EXPECT_EQ(own_lines(), Lines{"Failed to submit score 2"});
}

// A confirmed nickname whose score the board already holds higher: the dialog's submission says
// nothing, as a declined one never did, and the profile takes the board's best.
TEST_F(Trigger, ConfirmedNicknameTakesTheBoardsHigherBest) {
    server.set_answer(SUBMIT,
                      answer(200, R"({"success": false, "message": "score does not beat the best score on record"})"));
    server.set_answer(RANK, answer(200, R"({"success": true, "rank": 1})"));
    server.set_answer(TOP,
                      answer(200, R"({"success": true, "scores": [{"nickname": "Ann", "score": 900, "level": 3}]})"));
    set_nickname("Ann");
    game.score = 300;
    game.last_submitted_score = 300;  // as the dialog left it
    submit_confirmed_score();
    ASSERT_TRUE(score_manager.is_submitting());
    settle_submission();
    EXPECT_EQ(own_lines(), Lines{});
    EXPECT_EQ(game.last_submitted_score, 300);
    EXPECT_EQ(score_manager.player_best_score, 900);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann", "best_score": 900})");
    EXPECT_FALSE(score_manager.best_score_unsaved());
}

// A launch (Space or a mouse release) gives up the submission under way at once, with no line
// and no pause: the ball flies as it would have, and the score goes out again the next time the
// ball waits.
TEST_F(Trigger, LaunchGivesUpTheSubmissionUnderWay) {
    struct Case {
        const char* name;
        std::vector<InputEvent> events;
        KeyState keys;
    };
    const Case cases[] = {{"Space", {}, held({Key::Space})}, {"mouse release", {mouse_up()}, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        reset_score_manager();
        clear_lines();
        RawPeer silent;
        score_manager.settings.server_url = silent.base_url();
        score_manager.settings.submit_timeout = 600.0;
        set_nickname("Ann");
        game.score = 300;
        frame();
        ASSERT_TRUE(score_manager.is_submitting());
        // Frames go on while the answer is awaited.
        for (int i = 0; i < 3; ++i) {
            clock.now_ticks += 25;
            frame({}, held({Key::Left}));
        }
        EXPECT_TRUE(game.waiting);
        EXPECT_TRUE(score_manager.is_submitting());

        clock.now_ticks += 25;
        frame(c.events, c.keys);
        EXPECT_FALSE(game.waiting);
        EXPECT_EQ(game.ball.velocity.y, LAUNCH_VELOCITY_Y);
        settle_submission();
        EXPECT_FALSE(score_manager.is_submitting());
        EXPECT_EQ(own_lines(), Lines{});
        EXPECT_FALSE(score_manager.best_score_unsaved());
        EXPECT_EQ(game.last_submitted_score, 0);
        // The ball in flight sends nothing.
        for (int i = 0; i < 3; ++i) {
            clock.now_ticks += 25;
            frame();
        }
        EXPECT_FALSE(score_manager.is_submitting());
        EXPECT_EQ(silent.connections(), 1u);

        // The ball waits again: the same score goes out at once.
        game.waiting = true;
        clock.now_ticks += 25;
        frame();
        EXPECT_TRUE(score_manager.is_submitting());
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return silent.connections() == 2; }));
        game.waiting = false;  // so that nothing goes out again
        score_manager.give_up_submission();
        settle_submission();
        wait_idle();
        score_manager.settings.submit_timeout = 10.0;
    }
}

TEST_F(Trigger, GameOverChecksRunEveryFrameUntilAMouseRelease) {
    failing_service();
    set_nickname("Ann");
    game.score = 300;
    lose_last_ball_next_frame();
    // Each frame comes after the longest pause, so that every check may send.
    auto later = [&](std::vector<InputEvent> events = {}) {
        settle_submission();
        clock.now_ticks += 31'000;
        frame(std::move(events));
    };
    frame();
    ASSERT_TRUE(game.game_over);
    EXPECT_TRUE(game.waiting);
    // The steps of play tried; the drawing steps of the same frame do not try again, so one
    // submission runs at a time.
    EXPECT_TRUE(server.wait_for_requests(SUBMIT, 1));
    settle_submission();
    EXPECT_EQ(submits(), 1u);
    EXPECT_EQ(own_lines(), (Lines{"Server error when submitting score: 500", "Failed to submit score 300"}));
    later();
    later();
    settle_submission();
    EXPECT_EQ(submits(), 3u);
    // Also while the overlay is open.
    later({key_up(Key::L)});
    EXPECT_TRUE(game.show_leaderboard);
    settle_submission();
    EXPECT_EQ(submits(), 4u);
    later({key_up(Key::L)});
    settle_submission();
    EXPECT_EQ(submits(), 5u);

    later({mouse_up()});
    EXPECT_FALSE(game.waiting);
    later();
    later();
    settle_submission();
    EXPECT_EQ(submits(), 5u);
    EXPECT_EQ(game.last_submitted_score, 0);
}

TEST_F(Trigger, GameOverSubmitsOnceAccepted) {
    accepting_service();
    set_nickname("Ann");
    game.score = 300;
    lose_last_ball_next_frame();
    frame();
    ASSERT_TRUE(game.game_over);
    settle_submission();
    frame();
    EXPECT_EQ(submits(), 1u);
    EXPECT_EQ(game.last_submitted_score, 300);
}

TEST_F(Trigger, GameOverOpensTheDialogUnderTheOverlay) {
    struct Case {
        const char* name;
        bool confirm;
    };
    for (const Case& c : {Case{"cancelled with Esc", false}, Case{"confirmed unseen", true}}) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        reset_score_manager();
        accepting_service();
        game.score = 300;
        game.game_over = true;
        game.lives = 0;
        game.show_leaderboard = true;
        frame();
        ASSERT_TRUE(game.input_active);
        EXPECT_EQ(game.last_submitted_score, 300);
        // The overlay stands, not the dialog.
        TTF_Font* title_font = game.title_font.get();
        const std::string dialog_title = "HIGH SCORE ACHIEVED!";
        EXPECT_EQ(text_match(title_font, {255, 255, 0, 255}, dialog_title, centred_x(title_font, dialog_title), 100),
                  0.0);
        EXPECT_EQ(text_match(title_font, {255, 255, 0, 255}, "TOP 30 LEADERBOARD",
                             centred_x(title_font, "TOP 30 LEADERBOARD"), 30),
                  1.0);
        // Releases of Enter and L do not toggle the overlay while the dialog is open.
        frame({key_down(Key::L, "l"), key_up(Key::L)});
        EXPECT_TRUE(game.show_leaderboard);
        EXPECT_EQ(game.input_text, "l");
        if (c.confirm) {
            frame({key_down(Key::Return)});
            EXPECT_FALSE(game.input_active);
            EXPECT_EQ(score_manager.player_nickname, "l");
            settle_submission();
            EXPECT_EQ(submits(), 1u);
            frame({key_up(Key::Return)});
            EXPECT_FALSE(game.show_leaderboard);
        } else {
            frame({key_down(Key::Escape)});
            EXPECT_FALSE(game.input_active);
            EXPECT_TRUE(game.show_leaderboard);
            EXPECT_EQ(submits(), 0u);
        }
        // The score is handled: the dialog does not come back.
        frame();
        EXPECT_FALSE(game.input_active);
        wait_idle();
    }
}

TEST_F(Trigger, ReadUnderWayLetsABelowThresholdScoreThrough) {
    accepting_service();
    set_nickname("Ann");
    set_rows(make_rows(30, 1000), 971);
    game.score = 300;
    game.game_over = true;
    frame();
    EXPECT_EQ(submits(), 0u);
    score_manager.is_fetching = true;  // as when the periodic read starts
    frame();
    EXPECT_TRUE(server.wait_for_requests(SUBMIT, 1));
    settle_submission();
    EXPECT_EQ(submits(), 1u);
    score_manager.is_fetching = false;
}

// A service that accepts the submission and never answers: the frame of the last lost ball
// starts one submission, not two, and never waits for it.
TEST_F(Trigger, LastBallFrameMakesOneSubmission) {
    RawPeer silent;
    score_manager.settings.server_url = silent.base_url();
    score_manager.settings.submit_timeout = 0.5;
    set_nickname("Ann");
    game.score = 300;
    lose_last_ball_next_frame();
    // A key release that comes while the submission waits is the next frame's, as ever.
    SDL_Event release{};
    release.type = SDL_KEYUP;
    release.key.keysym.sym = SDLK_l;
    ASSERT_EQ(SDL_PushEvent(&release), 1);
    frame();
    ASSERT_TRUE(game.game_over);
    EXPECT_TRUE(score_manager.is_submitting());
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::KeyUp);
    EXPECT_EQ(events[0].key, Key::L);
    settle_submission();
    // Each submission connects twice: the upload of its replay, then the submit call.
    constexpr std::size_t CONNECTIONS_PER_SUBMISSION = 2;
    EXPECT_EQ(silent.connections(), 1 * CONNECTIONS_PER_SUBMISSION);
    const Lines lines = own_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Network error submitting score: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Failed to submit score 300");
    // A frame on the game-over picture after the pause tries once more, once.
    clock.now_ticks += 1'000;
    frame();
    settle_submission();
    EXPECT_EQ(silent.connections(), 2 * CONNECTIONS_PER_SUBMISSION);
    score_manager.settings.submit_timeout = 10.0;
}

// While a submission waits for a service that never answers, Esc (nothing open) or a window
// close quits at once with status 0, as quitting always does. The child that quits writes the
// moment of the press to a file that the test reads afterwards.
class QuitDuringSubmission : public Trigger {
protected:
    void expect_quit_at_once(Uint32 event_type) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const std::string stamp_file = "/tmp/vantriq-quit-stamp-" + std::to_string(::getpid());
        std::remove(stamp_file.c_str());
        EXPECT_EXIT(
            {
                RawPeer silent;
                score_manager.settings.server_url = silent.base_url();
                score_manager.settings.submit_timeout = 30.0;
                set_nickname("Ann");
                game.score = 300;
                std::thread presser([&] {
                    while (silent.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    SDL_Event event{};
                    event.type = event_type;
                    event.key.keysym.sym = SDLK_ESCAPE;
                    {
                        std::ofstream(("/tmp/vantriq-quit-stamp-" + std::to_string(::getppid())).c_str())
                            << std::chrono::steady_clock::now().time_since_epoch().count();
                    }
                    SDL_PushEvent(&event);
                });
                presser.detach();
                // The game's loop, paced: frames go on while the submission waits.
                for (int i = 0; i < 40 * 60; ++i) {
                    if (frame(poll_input_events()) == FrameResult::Quit) quit_program();
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
                std::fprintf(stderr, "the frames ended without quitting\n");
                std::exit(3);
            },
            ::testing::ExitedWithCode(0), "");
        const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
        long long pressed = 0;
        std::ifstream(stamp_file) >> pressed;
        std::remove(stamp_file.c_str());
        ASSERT_NE(pressed, 0);
        EXPECT_LT(std::chrono::steady_clock::duration(ended - pressed), std::chrono::milliseconds(500));
    }
};

TEST_F(QuitDuringSubmission, EscWithNothingOpen) { expect_quit_at_once(SDL_KEYDOWN); }

TEST_F(QuitDuringSubmission, WindowClose) { expect_quit_at_once(SDL_QUIT); }

// The upload carries the game so far as the frame loop recorded it: the rules play it to the very
// score and level submitted, and it is the replay kept once the score is saved.
TEST_F(Trigger, UploadCarriesTheGameSoFarWhichProvesTheScore) {
    set_nickname("Ann");
    accepting_service();
    server.set_answer("/api/replays", answer(200, R"({"success": true, "verified": true})"));
    frame({mouse_up()}, held({Key::Left}));
    for (int n = 0; n < 5'000 && !game.waiting; ++n) {
        clock.now_ticks += 25;
        frame({}, held({Key::Left}));
    }
    ASSERT_TRUE(game.waiting);
    ASSERT_GT(game.score, 0) << "the ball never reached a block";
    ASSERT_TRUE(score_manager.is_submitting());
    const std::string recorded = encode_replay(game.recorder.replay());
    settle_submission();

    const auto uploads = server.requests("/api/replays");
    ASSERT_EQ(uploads.size(), 1u);
    const auto body = nlohmann::json::parse(uploads[0].body);
    EXPECT_EQ(body["nickname"], "Ann");
    EXPECT_EQ(body["score"], game.score);
    EXPECT_EQ(body["level"], game.level + 1);
    const auto bytes = base64_decode(body["replay"].get<std::string>());
    ASSERT_TRUE(bytes);
    std::string error;
    const auto replay = decode_replay(*bytes, &error);
    ASSERT_TRUE(replay) << error;
    EXPECT_EQ(check_claim(*replay, game.score, game.level + 1), "");
    EXPECT_EQ(*bytes, recorded);

    ASSERT_EQ(submits(), 1u);
    EXPECT_EQ(server.requests(SUBMIT)[0].body,
              R"({"nickname": "Ann", "score": )" + std::to_string(game.score) + R"(, "level": 1})");
    EXPECT_EQ(game.last_submitted_score, game.score);
    EXPECT_EQ(dir.read_file("player_info.json.replay"), *bytes);
}

}  // namespace
