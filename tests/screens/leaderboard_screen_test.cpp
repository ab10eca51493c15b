/*
 * Drives the leaderboard overlay through drawn frames and judges it by the pixels of the window's
 * surface. A test puts rows, read flags, a nickname or a rank into the game's state, draws a
 * frame, usually through open(), and then looks for exact texts and colours at fixed places. State
 * must be set before the frame that is meant to show it, since the checks read what the last frame
 * left in the surface. Two tests go beyond this: one watches the size of the text cache between
 * frames, the other compares draw_text with a plain blit on surfaces of its own.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/game/served_game_fixture.h"

namespace {

// The colour tells which part of the overlay a text belongs to: white for headings and plain rows,
// yellow for the title and the player's rows, green for the picked row, cyan for the rank line.
// TICK_GREEN differs from GREEN, so that counting ticks and counting picked rows cannot be mixed
// up.
constexpr SDL_Color WHITE{255, 255, 255, 255};
constexpr SDL_Color YELLOW{255, 255, 0, 255};
constexpr SDL_Color RED{255, 0, 0, 255};
constexpr SDL_Color GREY{200, 200, 200, 255};
constexpr SDL_Color CYAN{0, 255, 255, 255};
constexpr SDL_Color GREEN{0, 255, 0, 255};
constexpr SDL_Color TICK_GREEN{60, 200, 90, 255};
const std::string TITLE = "TOP 30 LEADERBOARD";
const std::string LOADING = "Loading leaderboard...";
const std::string FAILED = "Failed to load leaderboard. Please check server connection.";
const std::string EMPTY = "No scores yet. Be the first to play!";

// Rows start at y = 160 and follow each other every 30 pixels, so the row at place i (from 0)
// stands at 160 + 30 * i. The column positions 150, 250, 500 and 600 are those of the headings.
class Overlay : public ScreenTest {
protected:
    // Sets the flag directly instead of sending a key, so it also works when the overlay is open
    // already: it then just draws one more frame with the current state.
    void open() {
        game.show_leaderboard = true;
        frame();
    }
    // All four texts of the row at position (from 1) in colour at y.
    bool row_stands(int position, const std::string& nickname, std::int64_t score, std::int64_t level, int y,
                    SDL_Color colour) {
        // A match of 1.0 is a full match, so a row in the right place but in another colour, or
        // with another number, does not stand.
        TTF_Font* font = game.font.get();
        return text_match(font, colour, std::to_string(position) + ".", 150, y) == 1.0 &&
               text_match(font, colour, nickname, 250, y) == 1.0 &&
               text_match(font, colour, std::to_string(score), 500, y) == 1.0 &&
               text_match(font, colour, std::to_string(level), 600, y) == 1.0;
    }
    // The window's whole picture, as its surface holds it.
    std::string picture() {
        // The result is a copy, so later frames leave it alone. Tests compare two of them inside
        // EXPECT_TRUE, because EXPECT_EQ would print both whole pictures when they differ.
        SDL_Surface* s = game.screen;
        return std::string(static_cast<const char*>(s->pixels), static_cast<std::size_t>(s->pitch) * s->h);
    }
    // Whether the tick of a verified row stands after the row whose top is at y.
    bool tick_at(int y) { return count_colour({700, y + 10, 20, 16}, TICK_GREEN) > 20; }
    // Negative notches scroll down the list and positive ones up; the scrolling cases below expect
    // three rows a notch.
    static InputEvent wheel(int notches) { return {EventKind::MouseWheel, Key::Other, {}, false, notches}; }
};

TEST_F(Overlay, DimsThePictureAndDrawsTheFixedElements) {
    // (20, 450) lies outside the block field, the paddle and every text.
    frame();
    // Checked before the overlay opens, so that the dimmed value below is known to come from this
    // colour.
    EXPECT_TRUE(same_colour(pixel_at(20, 450), {50, 50, 100, 255}));
    open();
    const SDL_Color dimmed = pixel_at(20, 450);
    // Black at alpha 200 over (50, 50, 100) leaves 55/255 of it: about (11, 11, 22).
    EXPECT_LE(std::abs(dimmed.r - 11), 1);
    EXPECT_LE(std::abs(dimmed.g - 11), 1);
    EXPECT_LE(std::abs(dimmed.b - 22), 1);
    // The paddle shows through, darkened the same way.
    const SDL_Color paddle = pixel_at(static_cast<int>(game.paddle.X) + 45, static_cast<int>(game.paddle.Y) + 8);
    // The integer division gives 200 * 55 / 255 = 43; the margin of 1 allows for rounding in the
    // blend.
    EXPECT_LE(std::abs(paddle.r - 200 * 55 / 255), 1);

    TTF_Font* title_font = game.title_font.get();
    EXPECT_EQ(text_match(title_font, YELLOW, TITLE, centred_x(title_font, TITLE), 30), 1.0);
    TTF_Font* font = game.font.get();
    EXPECT_EQ(text_match(font, WHITE, "RANK", 150, 120), 1.0);
    EXPECT_EQ(text_match(font, WHITE, "NICKNAME", 250, 120), 1.0);
    EXPECT_EQ(text_match(font, WHITE, "SCORE", 500, 120), 1.0);
    EXPECT_EQ(text_match(font, WHITE, "LEVEL", 600, 120), 1.0);
    // Only the top 5 rows of the prompt's pixels fall inside the window.
    const std::string prompt = "Press ENTER to return to game, R to refresh";
    EXPECT_TRUE(shown_as(text_match(font, GREY, prompt, centred_x(font, prompt), 595), true));
    // The HUD is covered: its white counters are dimmed.
    EXPECT_EQ(text_match(font, WHITE, "SCORE 0", 0, 0), 0.0);
}

TEST_F(Overlay, BodyByReadState) {
    // The order of precedence in one table: rows, if there are any, are shown whatever the read
    // does; with an empty list a read under way wins over an earlier failure, and the empty-list
    // text is left for when neither flag is set.
    struct Case {
        const char* name;
        bool fetching, failed;
        int rows;
        bool loading, failure, empty, rows_shown;
    };
    const Case cases[] = {
        {"empty list, read under way", true, false, 0, true, false, false, false},
        {"empty list, read failed", false, true, 0, false, true, false, false},
        {"empty list, read under way after a failed one", true, true, 0, true, false, false, false},
        {"empty list, neither", false, false, 0, false, false, true, false},
        {"rows, read under way", true, false, 3, false, false, false, true},
        {"rows, read failed", false, true, 3, false, false, false, true},
        {"rows, neither", false, false, 3, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        score_manager.is_fetching = c.fetching;
        score_manager.fetch_error = c.failed;
        set_rows(make_rows(c.rows));
        // The overlay stays open from one case to the next, so each body must also replace the one
        // before it within a single frame.
        open();
        EXPECT_TRUE(shown_as(centred_match(WHITE, 220, LOADING), c.loading));
        EXPECT_TRUE(shown_as(centred_match(RED, 220, FAILED), c.failure));
        EXPECT_TRUE(shown_as(centred_match(GREY, 220, EMPTY), c.empty));
        EXPECT_EQ(row_stands(1, "p1", 1000, 1, 160, WHITE), c.rows_shown);
        // Row 3 stands at 160 + 2 * 30 = 220, the height at which the messages are drawn.
        EXPECT_EQ(row_stands(3, "p3", 998, 1, 220, WHITE), c.rows_shown);
    }
}

TEST_F(Overlay, AtMostFourteenRowsFrom160To550) {
    set_rows(make_rows(30));
    open();
    // The last of the fourteen rows stands at 160 + 30 * 13 = 550; a fifteenth would stand at 580,
    // between the rank line and the bottom edge.
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(
            row_stands(i + 1, std::string("p").append(std::to_string(i + 1)), 1000 - i, 1, 160 + 30 * i, WHITE));
    }
    TTF_Font* font = game.font.get();
    EXPECT_EQ(text_match(font, WHITE, "15.", 150, 580), 0.0);
    EXPECT_EQ(text_match(font, WHITE, "p15", 250, 580), 0.0);

    // One row fewer than fit, set while fourteen are on show: the place at 550 must be wiped and
    // not keep row 14 of the longer list.
    set_rows(make_rows(13));
    open();
    EXPECT_TRUE(row_stands(13, "p13", 988, 1, 520, WHITE));
    EXPECT_EQ(count_colour({150, 550, 500, 20}, WHITE), 0);
}

std::vector<InputEvent> presses(Key key, int times) {
    return std::vector<InputEvent>(times, {EventKind::KeyDown, key});
}

// The left operand is taken by value, so appending changes only this copy; the events of b come
// after those of a.
std::vector<InputEvent> operator+(std::vector<InputEvent> a, const std::vector<InputEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The overlay opens on rows 1-14 as ever; the picking keys scroll as little as keeps the picked
// row in sight, down to row 30 and back, and the wheel scrolls with or without a pick. Closed
// and opened again, the overlay is its opening picture.
TEST_F(Overlay, PickingKeysAndTheWheelScrollTheWholeTopThirty) {
    // Fourteen rows fit, so the lowest scroll position is rows - 13: 17 for a list of 30, 7 for a
    // list of 20, and 1 for a list of 12, which cannot scroll. The first Down picks row 1, so 15
    // presses pick row 15 and move the top to 2. Page Up moves the pick by 14, from 30 to 16, and
    // the top follows from 17 to 16 only.
    const struct {
        const char* name;
        int rows;
        std::string player;
        // The scroll position is clamped after each event, not at the end. With wheel(-6),
        // wheel(1) the top goes from 1 to 19, is held at 17, and then rises to 14; without the
        // clamp in between it would end at 16.
        std::vector<InputEvent> events;  // one a frame
        int top;                         // the rank shown first, at 160
        // The wheel keeps an existing pick inside the rows in sight: with row 30 picked and the
        // top at 17, two notches up bring the top to 11 and the bottom to 24, so the pick becomes
        // 24.
        int picked;                      // the rank picked; 0: none
    } cases[] = {
        {"Down to row 14 scrolls nothing", 30, "", presses(Key::Down, 14), 1, 14},
        {"Down past row 14", 30, "", presses(Key::Down, 15), 2, 15},
        {"Down to row 30 and no further", 30, "", presses(Key::Down, 33), 17, 30},
        {"Up back from row 30", 30, "", presses(Key::Down, 30) + presses(Key::Up, 14), 16, 16},
        {"End", 30, "", presses(Key::End, 1), 17, 30},
        {"End, then Home", 30, "", presses(Key::End, 1) + presses(Key::Home, 1), 1, 1},
        {"Page Down once", 30, "", presses(Key::PageDown, 1), 2, 15},
        {"Page Down three times", 30, "", presses(Key::PageDown, 3), 17, 30},
        {"End, then Page Up", 30, "", presses(Key::End, 1) + presses(Key::PageUp, 1), 16, 16},
        {"the player's own row at 28", 30, "p28", presses(Key::Down, 28), 15, 28},
        {"one past the player's row", 30, "p28", presses(Key::Down, 29), 16, 29},
        {"the wheel down two notches picks nothing", 30, "", {wheel(-2)}, 7, 0},
        {"the wheel beyond the end", 30, "", {wheel(-20)}, 17, 0},
        {"the wheel back up from the end", 30, "", {wheel(-6), wheel(1)}, 14, 0},
        {"Down after the wheel picks the top row in sight", 30, "", {wheel(-1), key_down(Key::Down)}, 4, 4},
        {"the wheel drags the picked row along", 30, "", {key_down(Key::Down), wheel(-2)}, 7, 7},
        {"the wheel up drags it from the bottom", 30, "", presses(Key::End, 1) + std::vector{wheel(2)}, 11, 24},
        {"a list of 20, End", 20, "", presses(Key::End, 1), 7, 20},
        {"a list of 12, the wheel", 12, "", {wheel(-3)}, 1, 0},
    };
    TTF_Font* font = game.font.get();
    // The first frame's read of the list ends before the openings are compared.
    frame();
    wait_idle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_nickname(c.player);
        set_rows(make_rows(c.rows));
        open();
        // Taken anew for each case, since the nickname and the length of the list change the
        // opening picture.
        const std::string opening = picture();
        for (const InputEvent& event : c.events) frame({event});

        // A list shorter than the window of fourteen ends earlier: top 1 with 12 rows gives 12,
        // top 17 with 30 rows gives 30.
        const int bottom = std::min(c.top + 13, c.rows);
        for (int rank = c.top; rank <= bottom; ++rank) {
            SCOPED_TRACE(rank);
            const bool is_player = "p" + std::to_string(rank) == c.player;
            // The pick outranks the player's own colour: row 28 is green when picked, yet keeps
            // its " (YOU)"; with row 29 picked it is yellow again.
            const SDL_Color colour = rank == c.picked ? GREEN : is_player ? YELLOW : WHITE;
            const std::string nickname = "p" + std::to_string(rank) + (is_player ? " (YOU)" : "");
            // For rank 28 with the top at 15 this is score 973 at y = 160 + 30 * 13 = 550.
            EXPECT_TRUE(row_stands(rank, nickname, 1000 - (rank - 1), 1, 160 + 30 * (rank - c.top), colour));
        }
        EXPECT_EQ(count_colour({150, 160 + 30 * (bottom - c.top + 1), 500, 20}, WHITE), 0) << "a row below the last";
        if (c.picked == 0) {
            // The area runs over the full width, so it would also catch a stray marker left of the
            // rank column.
            EXPECT_EQ(count_colour({0, 160, 800, 440}, GREEN), 0);
            if (c.top == 1) EXPECT_TRUE(picture() == opening);
        } else {
            // The marker stands 30 pixels left of the rank column, at the height of the picked
            // row.
            EXPECT_EQ(text_match(font, GREEN, ">", 120, 160 + 30 * (c.picked - c.top)), 1.0);
        }

        // Closing must drop both the scroll position and the pick. The next case relies on it too:
        // its key counts start from row 1 with nothing picked.
        frame({key_down(Key::Escape)});
        open();
        EXPECT_TRUE(picture() == opening);
    }
}

// A tick stands after the rows whose `verified` member is true, wherever they are scrolled to;
// a row without the member, or with it false or of another type, is drawn as ever.
TEST_F(Overlay, VerifiedRowsCarryATick) {
    // Builds one row for each value given. A null stands for a row without the member, not for a
    // member that holds null.
    const auto rows_with = [](const std::vector<nlohmann::ordered_json>& verified) {
        ScoreList rows = make_rows(static_cast<int>(verified.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!verified[i].is_null()) rows[i]["verified"] = verified[i];
        }
        return rows;
    };
    const std::vector<nlohmann::ordered_json> members = {true, false, nullptr, "true", 1, true};
    set_rows(rows_with(members));
    open();
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(i);
        // JSON values of different types are unequal, so neither the text "true" nor the number 1
        // equals true here: ticks are expected at rows 1 and 6 only.
        EXPECT_EQ(tick_at(160 + 30 * static_cast<int>(i)), members[i] == true);
    }
    EXPECT_TRUE(row_stands(1, "p1", 1000, 1, 160, WHITE));

    set_rows(rows_with(std::vector<nlohmann::ordered_json>(6, nullptr)));
    open();
    // The whole picture of six rows without the member serves as the reference, so a mark of any
    // colour or place would be noticed, not just one in the tick's colour.
    const std::string unmarked = picture();
    for (const nlohmann::ordered_json& member : {nlohmann::ordered_json(false), nlohmann::ordered_json("yes")}) {
        SCOPED_TRACE(member.dump());
        set_rows(rows_with(std::vector<nlohmann::ordered_json>(6, member)));
        open();
        EXPECT_TRUE(picture() == unmarked);
    }

    std::vector<nlohmann::ordered_json> thirty(30, false);
    // Index 19 is rank 20, which is below the fourteen rows first shown; no tick may appear until
    // it is scrolled into sight.
    thirty[19] = true;
    set_rows(rows_with(thirty));
    open();
    EXPECT_EQ(count_colour({700, 160, 20, 440}, TICK_GREEN), 0);
    // Twenty presses pick row 20 and move the top to 7, which puts the row at 160 + 30 * 13 = 550.
    for (int i = 0; i < 20; ++i) frame({key_down(Key::Down)});
    // Row 20 at the bottom, picked, with its tick.
    EXPECT_TRUE(row_stands(20, "p20", 981, 1, 550, GREEN));
    EXPECT_TRUE(tick_at(550));
    // The area ends at y = 540, just above the ticked row, so a tick left behind at a place
    // scrolled past would be counted.
    EXPECT_EQ(count_colour({700, 160, 20, 380}, TICK_GREEN), 0);
}

TEST_F(Overlay, RowsTakeEveryMemberAndPositionsRunOnAtEqualScores) {
    // The first row has a member the overlay does not show, and the first two share a score: they
    // still count as 1 and 2, in the order of the list.
    ScoreList rows = {
        ScoreEntry{{"nickname", "Zo\xc3\xab"}, {"score", 700}, {"level", 3}, {"when", "today"}},
        ScoreEntry{{"nickname", "Max"}, {"score", 700}, {"level", 2}},
        ScoreEntry{{"nickname", "Kim"}, {"score", 12}, {"level", 1}},
    };
    set_rows(rows);
    open();
    EXPECT_TRUE(row_stands(1, "Zo\xc3\xab", 700, 3, 160, WHITE));
    EXPECT_TRUE(row_stands(2, "Max", 700, 2, 190, WHITE));
    EXPECT_TRUE(row_stands(3, "Kim", 12, 1, 220, WHITE));
}

TEST_F(Overlay, NamesOfEveryScriptStandInTheirRows) {
    struct Case {
        const char* script;
        std::string nickname;
    };
    const Case cases[] = {
        {"Chinese", "\u5f20\u4f1f"},
        {"Japanese", "\u3055\u304f\u3089"},
        {"Arabic", "\u0645\u062d\u0645\u062f"},
        {"Devanagari", "\u0939\u093f\u0928\u094d\u0926\u0940"},
        {"emoji", "\U0001F600\U0001F3AE"},
        {"Latin and an emoji", "Ann\U0001F600"},
    };
    ScoreList rows;
    // Score and level are the same in all rows, so a shift in the other columns could come only
    // from the name.
    for (const Case& c : cases) rows.push_back(ScoreEntry{{"nickname", c.nickname}, {"score", 900}, {"level", 2}});
    set_rows(rows);
    open();
    TTF_Font* font = game.font.get();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].script);
        const int y = 160 + 30 * static_cast<int>(i);
        // The names go through drawn_text_match and the digits through text_match; the last check
        // of this test shows that the two do not agree on the first name.
        EXPECT_EQ(drawn_text_match(font, WHITE, cases[i].nickname, 250, y), 1.0);
        // The rest of the row stands where it always does.
        EXPECT_EQ(text_match(font, WHITE, std::to_string(i + 1) + ".", 150, y), 1.0);
        EXPECT_EQ(text_match(font, WHITE, "900", 500, y), 1.0);
        EXPECT_EQ(text_match(font, WHITE, "2", 600, y), 1.0);
    }
    // What the game's font alone drew before, boxes, is not what stands there.
    EXPECT_TRUE(shown_as(text_match(font, WHITE, cases[0].nickname, 250, 160), false));
}

TEST_F(Overlay, RightToLeftNameOfThePlayerKeepsYouOnItsRight) {
    const std::string arabic = "\u0645\u062d\u0645\u062f";
    set_nickname(arabic);
    set_rows({ScoreEntry{{"nickname", arabic}, {"score", 900}, {"level", 2}}});
    open();
    TTF_Font* font = game.font.get();
    EXPECT_EQ(drawn_text_match(font, YELLOW, arabic, 250, 160), 1.0);
    // " (YOU)" follows the name's own width, as it follows a name read left to right.
    const int name_width = game.text_cache.render(font, YELLOW, arabic)->w;
    // The name and its suffix are matched separately, the suffix at 250 plus the width of the
    // rendered name. Joined into one right-to-left text, the suffix could land on the other side.
    EXPECT_EQ(text_match(font, YELLOW, " (YOU)", 250 + name_width, 160), 1.0);
}

TEST_F(Overlay, PlayersRowsByExactEquality) {
    set_nickname("Ann");
    // Letter case and a trailing space make another player, while every row with the exact
    // nickname is marked, not just the best one.
    set_rows({
        ScoreEntry{{"nickname", "Ann"}, {"score", 900}, {"level", 2}},
        ScoreEntry{{"nickname", "ann"}, {"score", 800}, {"level", 1}},
        ScoreEntry{{"nickname", "Ann "}, {"score", 700}, {"level", 1}},
        ScoreEntry{{"nickname", "Ann"}, {"score", 600}, {"level", 1}},
    });
    open();
    EXPECT_TRUE(row_stands(1, "Ann (YOU)", 900, 2, 160, YELLOW));
    EXPECT_TRUE(row_stands(2, "ann", 800, 1, 190, WHITE));
    EXPECT_TRUE(row_stands(3, "Ann ", 700, 1, 220, WHITE));
    EXPECT_TRUE(row_stands(4, "Ann (YOU)", 600, 1, 250, YELLOW));
    // The area covers y = 190 to 249, exactly rows 2 and 3, and stops before the yellow row at
    // 250.
    EXPECT_EQ(count_colour({150, 190, 500, 60}, YELLOW), 0);
}

TEST_F(Overlay, RowsWithoutANicknameAreNotThePlayersWhileNoneIsKnown) {
    // Neither the row nor the player has a name here; two absent names must not count as equal, or
    // this row would turn yellow.
    set_rows({ScoreEntry{{"score", 900}, {"level", 2}}});
    open();
    EXPECT_EQ(text_match(game.font.get(), WHITE, "1.", 150, 160), 1.0);
    EXPECT_EQ(text_match(game.font.get(), WHITE, "900", 500, 160), 1.0);
    EXPECT_EQ(count_colour({150, 160, 500, 30}, YELLOW), 0);
}

TEST_F(Overlay, RankLineOnlyWithANickname) {
    // Without a nickname there is no line even though a rank is set. With one, a read under way or
    // a failed read hides the known rank 7, and a rank of 0 reads as not found.
    struct Case {
        const char* name;
        std::string nickname;
        bool fetching, failed;
        std::optional<std::int64_t> rank;
        std::string line;  // empty: no rank line
    };
    const Case cases[] = {
        {"no nickname", "", false, false, 4, ""},
        {"ranked", "Ann", false, false, 7, "Your rank: 7"},
        {"rank 0", "Ann", false, false, 0, "Your rank: Not found in database"},
        {"loading", "Ann", true, false, 7, "Your rank: Loading..."},
        {"failed read", "Ann", false, true, 7, "Your rank: Network error - try refreshing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_nickname(c.nickname);
        score_manager.is_fetching = c.fetching;
        score_manager.fetch_error = c.failed;
        {
            // The guard has a block of its own, so the lock is free again before open() draws the
            // frame.
            std::lock_guard guard(score_manager.data_lock);
            score_manager.player_rank = c.rank;
        }
        open();
        if (c.line.empty()) {
            // The strip ends at y = 595, where the prompt begins.
            EXPECT_EQ(count_colour({0, 570, 800, 25}, CYAN), 0);
        } else {
            EXPECT_EQ(centred_match(CYAN, 570, c.line), 1.0);
        }
    }
}

TEST_F(Overlay, ShowsANewListInTheNextFrame) {
    set_rows(make_rows(2));
    open();
    EXPECT_TRUE(row_stands(2, "p2", 999, 1, 190, WHITE));
    set_rows(make_rows(1, 50, "q"));
    // No open() is needed as the overlay is still up. The new list is shorter, so the old second
    // row must vanish as well.
    frame();
    EXPECT_TRUE(row_stands(1, "q1", 50, 1, 160, WHITE));
    EXPECT_EQ(text_match(game.font.get(), WHITE, "2.", 150, 190), 0.0);
}

TEST_F(Overlay, AnUnchangedScreenRendersNothingAnew) {
    struct Case {
        const char* name;
        bool overlay, dialog;
    };
    const Case cases[] = {{"play", false, false}, {"overlay", true, false}, {"dialog", false, true}};
    set_nickname("p3");
    set_rows(make_rows(30), 500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags are assigned in each case, which closes the screen of the case before.
        game.show_leaderboard = c.overlay;
        game.input_active = c.dialog;
        game.input_text = "p3";
        frame();
        // The first frame may add the texts of the new screen; the second has nothing new to
        // render, so a growing cache would mean that some text is keyed differently each time. The
        // upper bound holds for the largest of the three screens too.
        const std::size_t kept = game.text_cache.size();
        frame();
        EXPECT_EQ(game.text_cache.size(), kept);
        EXPECT_LT(kept, 256u);
    }
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A row's text far wider than the window is rendered only as far as it can show; the window's
// pixels are those of the whole text drawn at the same place.
TEST_F(Overlay, TextFarWiderThanTheWindowShowsTheSamePixels) {
    const struct {
        const char* name;
        std::string text;
        int x;
    } cases[] = {
        {"5,000 wide letters", repeated("W", 5000), 250},
        {"5,000 narrow letters", repeated("i", 5000), 250},
        {"accents, marks and pairs", repeated("Zo\xc3\xab e\xcc\x81 AV To ", 800), 250},
        {"characters the typeface lacks", repeated("\xf0\x9f\x8e\xae\xe4\xb8\xad", 1500), 250},
        {"starting near the right edge", repeated("W", 3000), 790},
        {"starting left of the window", repeated("Wi", 3000), -40},
        {"70,000 characters", repeated("Wide ", 14000), 600},
    };
    TTF_Font* font = game.font.get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call gives a fresh surface of the same size, format and background, so any
        // differing byte comes from the text.
        auto canvas = [] {
            SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, WINDOW_WIDTH, WINDOW_HEIGHT, 32, SDL_PIXELFORMAT_RGB888));
            SDL_FillRect(s.get(), nullptr, SDL_MapRGB(s->format, 10, 20, 40));
            return s;
        };
        SurfacePtr cut = canvas();
        TextCache cache;
        draw_text(cut.get(), cache, font, YELLOW, c.x, 160, c.text);

        SurfacePtr whole = canvas();
        // A cache of its own keeps the full rendering apart from the one draw_text made.
        TextCache whole_cache;
        SDL_Surface* rendered = whole_cache.render(font, YELLOW, c.text);
        ASSERT_NE(rendered, nullptr);
        // Not const, because SDL_BlitSurface writes the clipped rectangle back into it. The blit
        // itself cuts off whatever lies outside the surface, also for a start at -40.
        SDL_Rect at{c.x, 160, rendered->w, rendered->h};
        SDL_BlitSurface(rendered, nullptr, whole.get(), &at);

        // The width left runs from the start to the right edge; a start left of the window counts
        // as 0, which gives the full window width and no more. The limit is in bytes, so 70,000
        // characters must shrink to under 4096.
        EXPECT_LT(visible_part(font, c.text, WINDOW_WIDTH - std::max(c.x, 0)).size(), 4096u);
        // The comparison below runs over whole surface rows, which line up only if both pitches
        // are equal.
        ASSERT_EQ(cut->pitch, whole->pitch);
        EXPECT_EQ(std::memcmp(cut->pixels, whole->pixels, static_cast<std::size_t>(cut->pitch) * cut->h), 0);
    }
    // Texts of a well-behaved service are drawn whole, and a text beyond the right edge not at all.
    EXPECT_EQ(visible_part(font, "ExactlyFifteen!", 10), "ExactlyFifteen!");
    // The width decides here, not the length: with no pixel left even a text of 100 letters gives
    // nothing, while the 15 characters above come back whole though 10 pixels cannot hold them.
    EXPECT_EQ(visible_part(font, repeated("W", 100), 0), "");
}

}  // namespace
