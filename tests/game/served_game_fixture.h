#pragma once
// A started game whose score manager talks to a scripted loopback server, with the diagnostic
// lines captured, and helpers that read texts back from the window's picture.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

#include "client/http_client.h"
#include "client/score_manager.h"
#include "tests/game/game_fixture.h"
#include "tests/support/test_server.h"

inline const std::string TOP = "/api/scores/top";
inline const std::string THRESHOLD = "/api/scores/threshold";
inline const std::string RANK = "/api/scores/rank";
inline const std::string SUBMIT = "/api/scores/submit";

using Lines = std::vector<std::string>;

ScriptedAnswer answer(int status, std::string body);

// count rows "{name}{i}" with scores base, base - 1, ... and level 1.
ScoreList make_rows(int count, std::int64_t base = 1000, const std::string& name = "p");

// The share of the fully opaque pixels of text, rendered in font, that the window shows in
// colour with the text's top-left corner at (x, y); pixels outside the window are left out.
// 1 when the text stands there in that colour; well below 1 when it does not.
double text_match(TTF_Font* font, SDL_Color colour, const std::string& text, int x, int y);
// text_match for `text` as the game draws it, with the fonts that stand in for `font`
// (sprites/font_fallback.h): glyphs that reach above the line stand above y.
double drawn_text_match(TTF_Font* font, SDL_Color colour, const std::string& text, int x, int y);
// The x at which a centred text stands: 400 - floor(width / 2).
int centred_x(TTF_Font* font, const std::string& text);
// How many pixels of the rectangle show exactly colour.
int count_colour(SDL_Rect area, SDL_Color colour);

bool same_colour(SDL_Color a, SDL_Color b);

// A text_match result read as "the text stands there" (all of it) or "it does not" (less than
// half of it: other texts may share a few pixels of its place).
::testing::AssertionResult shown_as(double match, bool shown);

class ScreenTest : public GameFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The manager's fields as after a start with no profile, no cache and no read.
    void reset_score_manager();
    void set_rows(ScoreList rows, std::int64_t threshold = 0);
    void set_nickname(const std::string& nickname);
    // Waits for every task that the manager started; the test fails if they do not end.
    void wait_idle();
    // When a submission runs: waits for its task, then runs the next frame (25 ms on), which
    // takes its end as the game would. Nothing when none runs.
    void settle_submission();

    Lines lines();
    // The lines without those of background reads (fetch, cache and rank).
    Lines own_lines();
    void clear_lines();

    // text_match for `text` in the default font, centred at y.
    double centred_match(SDL_Color colour, int y, const std::string& text) {
        return text_match(game.font.get(), colour, text, centred_x(game.font.get(), text), y);
    }

    // libcurl is started before the server's threads and the manager's tasks.
    struct HttpStarted {
        HttpStarted() { http_global_init(); }
    } http_started;
    TestServer server;

private:
    std::mutex lines_lock_;
    Lines lines_;
};
