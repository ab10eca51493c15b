#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "leaderboard/trigger.h"
#include "game/sdl_input.h"
#include "playfield/motion.h"
#include "tests/support/raw_peer.h"
#include "tests/screens/screen_fixture.h"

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
        game.ball->position(100, LOSS_LINE_Y - 1);
        game.ball->velocity = Point(0, 5);
    }
    std::size_t submits() { return server.request_count(SUBMIT); }
};

TEST_F(Trigger, OutcomesForOneScore) {
    struct Case {
        const char* name;
        bool waiting;
        std::int64_t score, last_submitted;
        std::string nickname;
        std::int64_t best_score;
        int rows;
        std::int64_t threshold;
        int submit_status;  // 0: the service is not asked
        bool result;
        bool dialog;
        std::int64_t last_submitted_after;
        Lines lines;
    };
    const Case cases[] = {
        {"ball not waiting", false, 300, 0, "Ann", 0, 0, 0, 0, false, false, 0, {}},
        {"score 0 with no nickname", true, 0, 0, "", 0, 0, 0, 0, false, false, 0, {}},
        {"score already handled", true, 300, 300, "Ann", 0, 0, 0, 0, false, false, 300, {}},
        {"full list, score equal to the threshold", true, 500, 0, "Ann", 0, 30, 500, 0, false, false, 0, {}},
        {"full list, score above the threshold", true, 501, 0, "Ann", 0, 30, 500, 200, true, false, 501,
         {"Score 501 submitted and replaced old score", "New high score 501 submitted for player Ann"}},
        {"29 rows: every score qualifies", true, 5, 0, "Ann", 0, 29, 500, 200, true, false, 5,
         {"Score 5 submitted and replaced old score", "New high score 5 submitted for player Ann"}},
        {"score equal to the best on record", true, 250, 0, "Ann", 250, 0, 0, 0, false, false, 0, {}},
        {"score above the best on record", true, 251, 0, "Ann", 250, 0, 0, 200, true, false, 251,
         {"Score 251 submitted and replaced old score", "New high score 251 submitted for player Ann"}},
        {"submission fails", true, 300, 0, "Ann", 0, 0, 0, 503, false, false, 0,
         {"Server error when submitting score: 503", "Failed to submit score 300"}},
        {"submission declined", true, 300, 0, "Ann", 0, 0, 0, -1, false, false, 0, {"Failed to submit score 300"}},
        {"no nickname", true, 300, 120, "", 0, 0, 0, 0, false, true, 300, {}},
        {"no nickname, not qualifying", true, 300, 0, "", 0, 30, 400, 0, false, false, 0, {}},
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
            server.set_answer(SUBMIT, answer(c.submit_status, c.submit_status == 200 ? ACCEPTED : R"({"success": false})"));
        }
        set_nickname(c.nickname);
        score_manager.player_best_score = c.best_score;
        set_rows(make_rows(c.rows, 1000), c.threshold);
        game.waiting = c.waiting;
        game.score = c.score;
        game.level = 2;
        game.last_submitted_score = c.last_submitted;
        game.input_text = "left over";

        EXPECT_EQ(check_and_submit_score_if_needed(), c.result);
        wait_idle();
        EXPECT_EQ(submits() - submits_before, c.submit_status != 0 ? 1u : 0u);
        if (c.submit_status != 0) {
            const auto body = nlohmann::json::parse(server.requests(SUBMIT).back().body);
            EXPECT_EQ(body["level"], 3);  // the level index plus 1
            EXPECT_EQ(body["score"], c.score);
        }
        EXPECT_EQ(game.input_active, c.dialog);
        if (c.dialog) {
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
    EXPECT_EQ(game.last_submitted_score, 420);
    EXPECT_EQ(score_manager.player_best_score, 420);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann", "best_score": 420})");
    // One rank request from the trigger, another from the read that the submission started.
    EXPECT_TRUE(server.wait_for_requests(RANK, 2));
    EXPECT_TRUE(server.wait_for_requests(TOP, 1));
    wait_idle();
    EXPECT_EQ(own_lines(), (Lines{"Score 420 submitted and replaced old score", "New high score 420 submitted for player Ann"}));
    // Handled: the next waiting frames send nothing.
    frame();
    frame();
    EXPECT_EQ(submits(), 1u);
}

TEST_F(Trigger, FailedSubmissionRepeatsEveryWaitingFrameUntilLaunch) {
    failing_service();
    set_nickname("Ann");
    game.score = 300;
    for (int i = 1; i <= 3; ++i) {
        frame();
        EXPECT_EQ(submits(), static_cast<std::size_t>(i));
    }
    const Lines once = {"Server error when submitting score: 500", "Failed to submit score 300"};
    EXPECT_EQ(own_lines(), (Lines{once[0], once[1], once[0], once[1], once[0], once[1]}));

    frame({}, held({Key::Space}));  // the launch comes before the trigger in the same frame
    frame();
    EXPECT_EQ(submits(), 3u);
    EXPECT_FALSE(game.waiting);

    game.waiting = true;  // the ball waits again
    frame();
    EXPECT_EQ(submits(), 4u);
}

TEST_F(Trigger, GameOverChecksRunEveryFrameUntilAMouseRelease) {
    failing_service();
    set_nickname("Ann");
    game.score = 300;
    lose_last_ball_next_frame();
    frame();
    ASSERT_TRUE(game.game_over);
    EXPECT_TRUE(game.waiting);
    // The steps of play tried and failed; the drawing steps of the same frame do not try again,
    // so no frame waits for more than one submission.
    EXPECT_EQ(submits(), 1u);
    EXPECT_EQ(own_lines(), (Lines{"Server error when submitting score: 500", "Failed to submit score 300"}));
    frame();
    frame();
    EXPECT_EQ(submits(), 3u);
    // Also while the overlay is open.
    frame({key_up(Key::L)});
    EXPECT_TRUE(game.show_leaderboard);
    EXPECT_EQ(submits(), 4u);
    frame({key_up(Key::L)});
    EXPECT_EQ(submits(), 5u);

    frame({mouse_up()});
    EXPECT_FALSE(game.waiting);
    frame();
    frame();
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
    EXPECT_EQ(submits(), 1u);
    score_manager.is_fetching = false;
}

// A service that accepts the submission and never answers: the frame of the last lost ball
// makes one submission, not two, so it waits for one time-out at most.
TEST_F(Trigger, LastBallFrameMakesOneSubmission) {
    RawPeer silent;
    score_manager.settings.server_url = silent.base_url();
    score_manager.settings.submit_timeout = 0.5;
    set_nickname("Ann");
    game.score = 300;
    lose_last_ball_next_frame();
    // A key release that comes during the wait stays for the frame after it.
    SDL_Event release{};
    release.type = SDL_KEYUP;
    release.key.keysym.sym = SDLK_l;
    ASSERT_EQ(SDL_PushEvent(&release), 1);
    frame();
    ASSERT_TRUE(game.game_over);
    EXPECT_EQ(silent.connections(), 1u);
    const Lines lines = own_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Network error submitting score: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Failed to submit score 300");
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::KeyUp);
    EXPECT_EQ(events[0].key, Key::L);
    // The next frame on the game-over picture tries once more, once.
    frame();
    EXPECT_EQ(silent.connections(), 2u);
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
                frame();
                std::fprintf(stderr, "the frame ended without quitting\n");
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

}  // namespace
