#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/game/served_game_fixture.h"

namespace {

constexpr SDL_Color TOOLKIT_WHITE{255, 255, 255, 255};
constexpr SDL_Color ONLINE_GREEN{0, 255, 0, 255};
constexpr SDL_Color OFFLINE_RED{255, 0, 0, 255};
constexpr SDL_Color HINT_GREY{200, 200, 200, 255};
constexpr SDL_Color UNSAVED_ORANGE{255, 165, 0, 255};
const std::string HINT = "Press L for Leaderboard, R to Refresh";
const std::string GAME_OVER = "G A M E   O V E R";
const std::string PLAY_ON = "P to play on";
// How far under "PAUSED" the play-on line stands: as the new-game line under GAME_OVER.
constexpr int PLAY_ON_DROP = 430 - 380;

using Hud = ScreenTest;

// The colour of every pixel of `area` in the window's picture, row after row.
std::vector<Uint32> colours_in(SDL_Rect area) {
    std::vector<Uint32> all;
    for (int y = area.y; y < area.y + area.h; ++y) {
        for (int x = area.x; x < area.x + area.w; ++x) {
            const SDL_Color p = pixel_at(x, y);
            all.push_back(static_cast<Uint32>(p.r << 16 | p.g << 8 | p.b));
        }
    }
    return all;
}

TEST_F(Hud, CountersStandAtTheirPlacesInTheToolkitsColour) {
    game.score = 1230;
    game.level = 2;
    game.lives = 3;
    game.last_submitted_score = game.score;  // no dialog over the HUD
    frame();
    TTF_Font* font = game.font.get();
    EXPECT_EQ(text_match(font, TOOLKIT_WHITE, "SCORE 1230", 0, 0), 1.0);
    EXPECT_EQ(text_match(font, TOOLKIT_WHITE, "LEVEL 3", 200, 0), 1.0);
    EXPECT_EQ(text_match(font, TOOLKIT_WHITE, "BLOCKS " + std::to_string(game.blocks.size()), 400, 0), 1.0);
    EXPECT_EQ(text_match(font, TOOLKIT_WHITE, "BALLS 3", 670, 0), 1.0);
}

TEST_F(Hud, IndicatorHintAndGameOverByState) {
    struct Case {
        const char* name;
        bool fetch_error, game_over;
        bool indicator_offline, hint, game_over_text;
        bool no_server_url = false;  // --server-url ""
    };
    // Rows that leave out the last value get false for no_server_url. The hint is expected in each
    // of them, as neither a failed read nor the end of the game hides it.
    const Case cases[] = {
        {"start-up: online before any read ends", false, false, false, true, false},
        {"a failed read", true, false, true, true, false},
        {"game over", false, true, false, true, true},
        {"game over after a failed read", true, true, true, true, true},
        {"offline on purpose: offline from the start", false, false, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new game and a reset score manager for each case keep an earlier row's error or
        // cleared address from reaching the next one.
        start(10, 1);
        reset_score_manager();
        if (c.no_server_url) score_manager.settings.server_url.clear();
        TTF_Font* font = game.font.get();
        score_manager.fetch_error = c.fetch_error;
        game.game_over = c.game_over;
        if (c.game_over) game.lives = 0;
        frame();
        EXPECT_TRUE(shown_as(text_match(font, ONLINE_GREEN, "SERVER: ONLINE", 10, 30), !c.indicator_offline));
        EXPECT_TRUE(shown_as(text_match(font, OFFLINE_RED, "SERVER: OFFLINE", 10, 30), c.indicator_offline));
        EXPECT_TRUE(shown_as(text_match(font, HINT_GREY, HINT, 350, 30), c.hint));
        EXPECT_TRUE(shown_as(text_match(font, TOOLKIT_WHITE, GAME_OVER, 300, 380), c.game_over_text));
        if (c.game_over) {
            EXPECT_EQ(text_match(font, TOOLKIT_WHITE, "BALLS 0", 670, 0), 1.0);
        }
    }
}

// One game runs through all three frames, so the indicator has to go back to online once the error
// clears and may not stick at offline.
TEST_F(Hud, IndicatorFollowsFetchErrorFromOneFrameToTheNext) {
    TTF_Font* font = game.font.get();
    frame();
    EXPECT_EQ(text_match(font, ONLINE_GREEN, "SERVER: ONLINE", 10, 30), 1.0);
    score_manager.fetch_error = true;
    frame();
    EXPECT_EQ(text_match(font, OFFLINE_RED, "SERVER: OFFLINE", 10, 30), 1.0);
    score_manager.fetch_error = false;
    frame();
    EXPECT_EQ(text_match(font, ONLINE_GREEN, "SERVER: ONLINE", 10, 30), 1.0);
}

// The line stands from the frame that takes a failed submission's end until the score is saved;
// it is never drawn while nothing failed.
TEST_F(Hud, UnsavedBestScoreLineFollowsTheSubmissions) {
    TTF_Font* font = game.font.get();
    // Measures the current picture on each call, so it has to be called after the frame in
    // question.
    auto unsaved_line = [&] { return text_match(font, UNSAVED_ORANGE, "BEST SCORE NOT SAVED YET", 10, 565); };
    server.set_answer(SUBMIT, answer(503, R"({"success": false})"));
    set_nickname("Ann");
    game.score = 300;
    frame();
    // The submission has started but its end has not been taken yet, so nothing counts as failed
    // and the line is still absent.
    EXPECT_TRUE(score_manager.is_submitting());
    EXPECT_TRUE(shown_as(unsaved_line(), false));
    settle_submission();
    EXPECT_EQ(unsaved_line(), 1.0);
    // It stays while the pause lasts.
    clock.now_ticks += 500;
    // After 500 ticks no new attempt has started; the further 1,000 below are enough for one.
    frame();
    EXPECT_FALSE(score_manager.is_submitting());
    EXPECT_EQ(unsaved_line(), 1.0);

    // The answer is changed before the clock moves on, so that the next attempt already meets the
    // success.
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    clock.now_ticks += 1'000;
    frame();
    settle_submission();
    EXPECT_EQ(game.last_submitted_score, 300);
    EXPECT_TRUE(shown_as(unsaved_line(), false));
}

TEST_F(Hud, HintIsLeftOutWhileAScreenIsOpen) {
    struct Case {
        const char* name;
        bool dialog, overlay;
    };
    const Case cases[] = {{"overlay", false, true}, {"dialog", true, false}, {"both", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        // Measured after start, with the fonts of the game that draws this case.
        const int hint_width = text_width(game.font.get(), HINT);
        const int line_height = TTF_FontHeight(game.font.get());
        game.input_active = c.dialog;
        game.show_leaderboard = c.overlay;
        frame();
        // Right of the overlay's title the hint's place holds the dimmed background only.
        const int title_right = centred_x(game.title_font.get(), "TOP 30 LEADERBOARD") +
                                text_width(game.title_font.get(), "TOP 30 LEADERBOARD");
        // Begins 4 pixels right of the title and ends where the hint would end, at 350 +
        // hint_width; the width is the difference of the two.
        const SDL_Rect hint_tail{title_right + 4, 30, 350 + hint_width - title_right - 4, line_height};
        const SDL_Color dimmed = pixel_at(hint_tail.x, hint_tail.y);
        // The first pixel serves as the reference for the whole area: if the hint had been drawn
        // and then dimmed, its letters would differ from the background around them.
        EXPECT_EQ(count_colour(hint_tail, dimmed), hint_tail.w * hint_tail.h);
        // An even area alone would also pass without dimming; the undimmed background has a red of
        // 50.
        EXPECT_LT(dimmed.r, 50);
    }
}

TEST_F(Hud, PausedAndTheNewGameLineByState) {
    const std::string NEW_GAME = "Press N for a new game";
    struct Case {
        const char* name;
        bool paused, game_over, overlay, dialog;
        bool paused_text, new_game_line;
        bool play_on_line = false;
    };
    const Case cases[] = {
        {"play", false, false, false, false, false, false},
        {"paused", true, false, false, false, true, false, true},
        {"game over", false, true, false, false, false, true},
        // N does nothing while a screen is open, so the line is left out as the hint is.
        {"game over under the overlay", false, true, true, false, false, false},
        {"game over under the dialog", false, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        TTF_Font* font = game.font.get();
        game.paused = c.paused;
        game.game_over = c.game_over;
        game.show_leaderboard = c.overlay;
        game.input_active = c.dialog;
        frame();
        // Centred across the picture and down it.
        const int paused_y = (WINDOW_HEIGHT - TTF_FontHeight(font)) / 2;
        EXPECT_TRUE(
            shown_as(text_match(font, TOOLKIT_WHITE, "PAUSED", centred_x(font, "PAUSED"), paused_y), c.paused_text));
        EXPECT_TRUE(shown_as(centred_match(HINT_GREY, paused_y + PLAY_ON_DROP, PLAY_ON), c.play_on_line));
        EXPECT_TRUE(shown_as(centred_match(HINT_GREY, 430, NEW_GAME), c.new_game_line));
        if (c.game_over && !c.overlay && !c.dialog) {
            EXPECT_EQ(text_match(font, TOOLKIT_WHITE, GAME_OVER, 300, 380), 1.0);  // the line comes under it
        }
        if (c.overlay || c.dialog) {
            // Not even dimmed: the line's place shows what it shows with the game not over.
            const SDL_Rect line{0, 430, WINDOW_WIDTH, TTF_FontHeight(font)};
            const auto pixels = [&] { return colours_in(line); };
            const auto over = pixels();
            game.game_over = false;
            frame();
            EXPECT_EQ(pixels(), over);
        }
    }
}

// The line under "PAUSED" says how to go on, in the hint lines' grey and font, where P plays on:
// in play, and over the leaderboard (dimmed with the rest); the dialog takes P as a letter, so
// there it is left out and its place shows what it shows with the game not paused.
TEST_F(Hud, PlayOnLineStandsUnderPausedWhereverPPlaysOn) {
    TTF_Font* font = game.font.get();
    const int line_y = (WINDOW_HEIGHT - TTF_FontHeight(font)) / 2 + PLAY_ON_DROP;
    const SDL_Rect line{0, line_y, WINDOW_WIDTH, TTF_FontHeight(font)};
    const auto pixels = [&] { return colours_in(line); };
    struct Case {
        const char* name;
        bool overlay, dialog;
        bool line_drawn;
    };
    const Case cases[] = {
        {"in play", false, false, true},
        {"over the leaderboard", true, false, true},
        {"under the dialog", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        game.last_submitted_score = game.score;
        game.show_leaderboard = c.overlay;
        game.input_active = c.dialog;
        frame();
        const auto running = pixels();
        game.paused = true;
        frame();
        if (!c.overlay && !c.dialog) {
            EXPECT_EQ(centred_match(HINT_GREY, line_y, PLAY_ON), 1.0);
        }
        EXPECT_EQ(pixels() != running, c.line_drawn);
        game.paused = false;
        frame();
        EXPECT_EQ(pixels(), running);
    }
}

}  // namespace
