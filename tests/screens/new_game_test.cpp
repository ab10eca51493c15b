// A new game started on the game-over picture keeps the player's profile and owes the service
// the new game's scores as a first game's.

#include <gtest/gtest.h>

#include "tests/game/served_game_fixture.h"

namespace {

class NewGame : public ScreenTest {
protected:
    void end_the_game_with(std::int64_t score) {
        game.score = score;
        game.lives = 0;
        game.game_over = true;
        game.waiting = true;
    }
    void press_n() { frame({key_down(Key::N, "n")}); }
};

TEST_F(NewGame, AScoreLeftWithoutANicknameIsAskedForAgain) {
    end_the_game_with(300);
    frame();
    ASSERT_TRUE(game.input_active);  // the game-over check opens the dialog
    frame({key_down(Key::Escape)});  // the player will not give a nickname
    ASSERT_FALSE(game.input_active);
    press_n();
    ASSERT_FALSE(game.game_over);
    EXPECT_FALSE(game.input_active);  // a score of 0 is due to nobody
    // The new game's ball waits with the same score as the last game's: a score of this game.
    game.score = 300;
    frame();
    EXPECT_TRUE(game.input_active);
    EXPECT_EQ(game.last_submitted_score, 300);
}

TEST_F(NewGame, TheNicknameAndTheBestScoreStayAndABetterScoreIsSubmitted) {
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    set_nickname("Ann");
    score_manager.player_best_score = 250;
    end_the_game_with(200);
    game.last_submitted_score = 200;
    press_n();
    EXPECT_EQ(score_manager.player_nickname, "Ann");
    EXPECT_EQ(score_manager.player_best_score, 250);
    game.score = 250;  // no better than the best: not sent
    frame();
    EXPECT_EQ(server.request_count(SUBMIT), 0u);
    game.score = 251;
    frame();
    settle_submission();
    EXPECT_EQ(server.request_count(SUBMIT), 1u);
    EXPECT_EQ(score_manager.player_best_score, 251);
}

}  // namespace
