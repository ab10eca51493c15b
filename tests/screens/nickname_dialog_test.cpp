/*
 * Drives the nickname dialog through whole frames and checks what comes out: pixels on the screen,
 * the text held in the game, the player file and the requests the server received. In the full
 * path a frame finds a due score without a nickname and opens the dialog, key presses edit the
 * text, and Return or Esc closes it; an accepted name is then saved and submitted. Tests that need
 * just the open dialog set its state by hand instead. The randomised test skips the screen and
 * calls the key handler directly, comparing its answers with the common nickname rule.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/nickname_rule.h"
#include "screens/nickname_dialog.h"
#include "tests/game/served_game_fixture.h"

namespace {

constexpr SDL_Color WHITE{255, 255, 255, 255};
constexpr SDL_Color YELLOW{255, 255, 0, 255};
constexpr SDL_Color BEST_YELLOW{200, 200, 0, 255};
constexpr SDL_Color GREY{200, 200, 200, 255};
constexpr SDL_Color WARNING_RED{255, 100, 100, 255};
constexpr SDL_Color INSTRUCTION_GREY{150, 150, 150, 255};
const std::string TITLE = "HIGH SCORE ACHIEVED!";
const std::string CHECKING = "Checking leaderboard threshold...";
const std::string WARNING = "Warning: Cannot connect to server. Score may not be saved.";

// Adds to the screen fixture the means to open the dialog and to turn text into key presses. The
// dialog's state lives in the game object, so a test can prepare or inspect it between frames.
class Dialog : public ScreenTest {
protected:
    // Opens the dialog without a due score, by setting the same two members the tests read back.
    // Calling it again inside a loop empties the text left by the previous case; score,
    // last_submitted_score and show_leaderboard stay as they were.
    void open_dialog() {
        game.input_active = true;
        game.input_text.clear();
    }
    // Presses each key in turn, one frame per press, with its release in the same frame.
    void type(const std::vector<InputEvent>& presses) {
        for (const InputEvent& press : presses) frame({press, key_up(press.key)});
    }
    // One press that carries the whole string as its text. Characters beyond ASCII need this,
    // because letters() would cut them into single bytes.
    static InputEvent letter(std::string text) { return key_down(Key::Other, std::move(text)); }
    // Splits by byte, so it suits ASCII text. Lower-case l and r and the space go out under their
    // own key codes along with their character, which lets a test see whether a key with another
    // use in the game still types its letter.
    static std::vector<InputEvent> letters(const std::string& text) {
        std::vector<InputEvent> presses;
        for (char c : text) {
            const Key key = c == 'l' ? Key::L : c == 'r' ? Key::R : c == ' ' ? Key::Space : Key::Other;
            presses.push_back(key_down(key, std::string(1, c)));
        }
        return presses;
    }
};

TEST_F(Dialog, FixedElementsAtTheirPlaces) {
    game.score = 300;
    // The level is stored counting from 0 and shown counting from 1, so 1 here appears as "Level:
    // 2" below.
    game.level = 1;
    open_dialog();
    frame();
    TTF_Font* title_font = game.title_font.get();
    EXPECT_EQ(text_match(title_font, YELLOW, TITLE, centred_x(title_font, TITLE), 100), 1.0);
    EXPECT_EQ(centred_match(WHITE, 180, "Your Score: 300 (Level: 2)"), 1.0);
    EXPECT_EQ(centred_match(GREY, 340, "Enter your nickname (max 15 chars):"), 1.0);
    const char* instructions[] = {
        "Press ENTER to submit",
        "Nickname will be saved locally for future use",
        "Only your highest score will be kept on the leaderboard",
        "Press ESC to cancel (score will not be submitted)",
    };
    // The rows stand 35 pixels apart: 470, 505, 540 and 575. The streamed index tells which one
    // failed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(centred_match(INSTRUCTION_GREY, 470 + 35 * i, instructions[i]), 1.0) << i;

    // The box: a 3-pixel outline inside its edge around the fill.
    const SDL_Color outline{100, 100, 100, 255};
    const SDL_Color fill{50, 50, 50, 255};
    // The box covers x 200 to 599 and y 390 to 439. The top and bottom strips take 3 rows each
    // over the full width, which leaves 50 - 6 = 44 rows for the side strips, so no corner is
    // counted twice.
    EXPECT_EQ(count_colour({200, 390, 400, 3}, outline), 400 * 3);
    EXPECT_EQ(count_colour({200, 437, 400, 3}, outline), 400 * 3);
    EXPECT_EQ(count_colour({200, 393, 3, 44}, outline), 3 * 44);
    EXPECT_EQ(count_colour({597, 393, 3, 44}, outline), 3 * 44);
    // Starts at x 400, well right of the caret that an empty text shows near x 210, and ends at
    // 597 where the right outline begins. Every pixel in between has to be plain fill.
    EXPECT_EQ(count_colour({400, 393, 197, 44}, fill), 197 * 44);
    // One pixel outside the box on either side, at mid-height: an outline drawn a pixel too far
    // out would pass the counts above but fail here.
    EXPECT_FALSE(same_colour(pixel_at(199, 415), outline));
    EXPECT_FALSE(same_colour(pixel_at(600, 415), outline));
}

TEST_F(Dialog, StatusLinesByState) {
    // One combination of score manager state and the lines it should bring up. The threshold needs
    // a finished read that did not fail, while the checking and warning lines follow their own
    // flags and can show together.
    struct Case {
        const char* name;
        std::int64_t best_score;
        bool fetching, failed;
        bool best_line, threshold_line, checking_line, warning_line;
    };
    const Case cases[] = {
        {"no best score, neither", 0, false, false, false, true, false, false},
        {"best score on record", 450, false, false, true, true, false, false},
        {"read under way", 0, true, false, false, false, true, false},
        {"failed read", 450, false, true, true, false, false, true},
        {"read under way after a failed one", 0, true, true, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        score_manager.player_best_score = c.best_score;
        score_manager.is_fetching = c.fetching;
        score_manager.fetch_error = c.failed;
        // The list and its threshold are in place in all cases, so a missing threshold line comes
        // from the fetching or failed flag and not from a lack of data.
        set_rows(make_rows(30), 4321);
        open_dialog();
        frame();
        EXPECT_TRUE(shown_as(centred_match(BEST_YELLOW, 220, "Your Best Score: 450"), c.best_line));
        EXPECT_TRUE(shown_as(centred_match(GREY, 260, "Threshold for Top 30: 4321"), c.threshold_line));
        if (!c.threshold_line) {
            // Looks for any grey pixel in the band from y 260 to 289, not for one known text. In
            // the failed case this proves the band empty of grey, even of a threshold line with
            // some other number. The grey prompt at y 340 lies below it.
            EXPECT_EQ(count_colour({0, 260, 800, 30}, GREY) > 0, c.checking_line);
        }
        EXPECT_TRUE(shown_as(centred_match(GREY, 260, CHECKING), c.checking_line));
        EXPECT_TRUE(shown_as(centred_match(WARNING_RED, 300, WARNING), c.warning_line));
    }
}

TEST_F(Dialog, CaretShowsInTheFirstHalfOfEachSecond) {
    struct Case {
        std::uint32_t ticks;
        bool caret;
    };
    // Both sides of each switch: the caret shows while ticks modulo 1000 is below 500. So 1499
    // leaves 499 and shows it, while 1500 leaves 500 and hides it.
    const Case cases[] = {{0, true}, {499, true}, {500, false}, {999, false}, {1499, true}, {1500, false}};
    const SDL_Color box_fill{50, 50, 50, 255};
    TTF_Font* font = game.nickname_font.get();
    const int height = TTF_FontHeight(font);
    // The caret is a thin antialiased stroke, so it is looked for as anything but the box's fill
    // in the column that "|" adds after the text.
    auto caret_shown_after = [&](const std::string& text) {
        const int x = 210 + text_width(font, text);
        // The column's width is measured as the width of the text with "|" less the width without
        // it, so it follows the font in use and needs no fixed number.
        const SDL_Rect column{x, 400, text_width(font, text + "|") - text_width(font, text), height};
        return count_colour(column, box_fill) < column.w * column.h;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        open_dialog();
        game.input_text = "Ann";
        clock.now_ticks = c.ticks;
        frame();
        EXPECT_EQ(text_match(font, WHITE, "Ann", 210, 400), 1.0);
        EXPECT_EQ(caret_shown_after("Ann"), c.caret);
        // Nothing stands further right.
        const int end = 210 + text_width(font, "Ann|");
        // From the caret's right edge to x 590, which keeps the same 10 pixels from the box's edge
        // as the text does on the left. A count equal to the full area means that nothing but fill
        // is there.
        EXPECT_EQ(count_colour({end, 400, 590 - end, height}, box_fill), (590 - end) * height);
    }
    // With nothing typed the caret stands at the start of the box.
    open_dialog();
    // 2000 and 2500 fall on the first tick of the shown and of the hidden half, so the same empty
    // text is seen both ways.
    clock.now_ticks = 2000;
    frame();
    EXPECT_TRUE(caret_shown_after(""));
    clock.now_ticks = 2500;
    frame();
    EXPECT_FALSE(caret_shown_after(""));
}

TEST_F(Dialog, TypedNamesOfEveryScriptShowWithTheCaretAfterThem) {
    struct Case {
        const char* script;
        std::string name;
        // True where the game's font by itself must not give the right picture. For those scripts
        // the test also checks that the screen differs from a drawing with that font alone; for
        // the others it makes no such claim.
        bool boxed_before;  // by the game's font alone
    };
    const Case cases[] = {
        {"Chinese", "\u674e\u660e", true},
        {"Arabic", "\u0639\u0644\u064a", true},
        {"Devanagari", "\u0926\u0947\u0935", false},
        {"emoji", "\U0001F3AE\U0001F600", true},
    };
    TTF_Font* font = game.nickname_font.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        open_dialog();
        game.input_text = c.name;
        clock.now_ticks = 0;  // the caret shows
        frame();
        // Name and caret are compared as one string, so this also fails if the caret stands at the
        // wrong distance from the name.
        EXPECT_EQ(drawn_text_match(font, WHITE, c.name + "|", 210, 400), 1.0);
        if (c.boxed_before) {
            EXPECT_TRUE(shown_as(text_match(font, WHITE, c.name + "|", 210, 400), false));
        }
    }
}

TEST_F(Dialog, OverlayIsDrawnInsteadWhenBothAreOpen) {
    open_dialog();
    game.show_leaderboard = true;
    frame();
    TTF_Font* title_font = game.title_font.get();
    EXPECT_EQ(text_match(title_font, YELLOW, "TOP 30 LEADERBOARD", centred_x(title_font, "TOP 30 LEADERBOARD"), 30),
              1.0);
    EXPECT_EQ(text_match(title_font, YELLOW, TITLE, centred_x(title_font, TITLE), 100), 0.0);
    // The title could be missing while the box is still drawn, so the row of its top outline is
    // checked for the outline's colour as well.
    EXPECT_EQ(count_colour({200, 390, 400, 3}, {100, 100, 100, 255}), 0);
}

TEST_F(Dialog, InputRules) {
    // The letter l is left out, so letters() sends all fifteen as Key::Other and the length cases
    // do not depend on the L key.
    const std::string fifteen = "abcdefghijkmnop";
    const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, a symbol: printable, four bytes
    std::string fifteen_emoji;
    // Fifteen code points but 60 bytes: a limit that counted bytes would cut this text after the
    // third symbol.
    for (int i = 0; i < 15; ++i) fifteen_emoji += emoji;
    auto repeat = [](const std::vector<InputEvent>& presses, int times) {
        std::vector<InputEvent> all;
        for (int i = 0; i < times; ++i) all.insert(all.end(), presses.begin(), presses.end());
        return all;
    };
    auto join = [](std::vector<InputEvent> a, const std::vector<InputEvent>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const InputEvent backspace = key_down(Key::Backspace);
    struct Case {
        const char* name;
        std::vector<InputEvent> presses;
        std::string text;
    };
    // Each case starts from an empty text. In the Backspace case the q is dropped as the 16th
    // character, Backspace removes p and leaves 14, x makes 15 again and y is dropped, which gives
    // "abcdefghijkmnox".
    const std::vector<Case> cases = {
        {"letters, L and R type their letters", letters("lar"), "lar"},
        {"spaces at the ends count while typing", letters(" a b "), " a b "},
        {"the 16th character is ignored", letters(fifteen + "q"), fifteen},
        {"after one Backspace one more fits", join(letters(fifteen + "q"), join({backspace}, letters("xy"))),
         "abcdefghijkmnox"},
        {"Backspace on an empty text", {backspace, backspace}, ""},
        {"characters are counted as code points", repeat({letter(emoji)}, 16), fifteen_emoji},
        {"two-byte and three-byte characters",
         {letter("\xc3\xa9"), letter("\xe2\x82\xac"), letter("\xe4\xb8\xad")},
         "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad"},
        {"Backspace takes a whole character", {letter("a"), letter(emoji), backspace}, "a"},
        {"Backspace after a two-byte character", {letter("\xc3\xa9"), letter("\xc3\xa9"), backspace}, "\xc3\xa9"},
        {"keys that produce no character", {key_down(Key::Other), key_down(Key::Left), key_down(Key::Right)}, ""},
        {"control characters (Cc)",
         {letter("\t"), letter("\x7f"), letter(std::string(1, '\0')), letter("\xc2\x85")},
         ""},
        {"format characters (Cf)", {letter("\xe2\x80\x8b"), letter("\xc2\xad"), letter("\xef\xbb\xbf")}, ""},
        {"private use (Co)", {letter("\xee\x80\x80"), letter("\xf3\xb0\x80\x80")}, ""},
        {"unassigned (Cn)", {letter("\xcd\xb8"), letter("\xf4\x8f\xbf\xbf")}, ""},
        {"separators other than the space (Zs, Zl, Zp)",
         {letter("\xc2\xa0"), letter("\xe3\x80\x80"), letter("\xe2\x80\xa8"), letter("\xe2\x80\xa9")},
         ""},
        {"marks and symbols are printable",
         {letter("a"), letter("\xcc\x81"), letter("\xe2\x98\x83")},
         "a\xcc\x81\xe2\x98\x83"},
        {"broken UTF-8 types nothing",
         {letter("\xff"), letter("\xc3"), letter("\xed\xa0\x80"), letter("\xc0\xaf"), letter("\x80")},
         ""},
        {"a press with several characters types nothing", {letter("ab"), letter("x")}, "x"},
        {"a fifth mark on one character is refused as typed",
         {letter("a"), letter("\xcc\x81"), letter("\xcc\x81"), letter("\xcc\x81"), letter("\xcc\x81"),
          letter("\xcc\x81"), letter("b")},
         "a\xcc\x81\xcc\x81\xcc\x81\xcc\x81"
         "b"},
        {"five marks alone: the fifth is refused as typed", std::vector<InputEvent>(5, letter("\xcc\x81")),
         "\xcc\x81\xcc\x81\xcc\x81\xcc\x81"},
        {"a filler is typed: a letter after it would show",
         {letter("\xe3\x85\xa4"), letter("A")},
         "\xe3\x85\xa4"
         "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_dialog();
        type(c.presses);
        EXPECT_TRUE(game.input_active);
        EXPECT_EQ(game.input_text, c.text);
        // The l and r of the first case went out as Key::L and Key::R, each with its release, and
        // neither may reach the list behind the dialog.
        EXPECT_FALSE(game.show_leaderboard);
    }
    EXPECT_EQ(server.request_count(TOP), 0u);  // R releases started no read
}

TEST_F(Dialog, OnlyKeyPressesAct) {
    open_dialog();
    game.input_text = "ab";
    // No key press is among these events. Were releases handled like presses, Backspace would
    // leave "a" and Escape would close the dialog.
    frame({key_up(Key::Backspace),
           key_up(Key::Escape),
           key_up(Key::Other),
           mouse_up(),
           {EventKind::MouseMotion, Key::Other, {}},
           {EventKind::MouseButtonDown, Key::Other, {}}});
    EXPECT_TRUE(game.input_active);
    EXPECT_EQ(game.input_text, "ab");
    EXPECT_TRUE(game.waiting);  // the release did not launch the ball under the dialog
}

TEST_F(Dialog, EscCancelsAndDoesNothingElse) {
    struct Case {
        const char* name;
        bool overlay;
    };
    // The order matters: the second case leaves the overlay open, and the two Esc presses after
    // the loop rely on that.
    for (const Case& c : {Case{"in play", false}, Case{"over the overlay", true}}) {
        SCOPED_TRACE(c.name);
        game.score = 300;
        game.last_submitted_score = 300;  // as the trigger leaves it when it opens the dialog
        open_dialog();
        game.show_leaderboard = c.overlay;
        type(letters("Ann"));
        // The press is used up by the dialog. In the second case it must not close the overlay
        // too, and in the first it must not end the game.
        EXPECT_EQ(frame({key_down(Key::Escape)}), FrameResult::Continue);
        EXPECT_FALSE(game.input_active);
        EXPECT_EQ(game.input_text, "");
        EXPECT_EQ(game.show_leaderboard, c.overlay);
        EXPECT_EQ(score_manager.player_nickname, "");
        EXPECT_FALSE(dir.exists("player_info.json"));
        EXPECT_EQ(server.request_count(SUBMIT), 0u);
    }
    // The next Esc closes the overlay, and the one after that quits.
    EXPECT_EQ(frame({key_down(Key::Escape)}), FrameResult::Continue);
    EXPECT_FALSE(game.show_leaderboard);
    EXPECT_EQ(frame({key_down(Key::Escape)}), FrameResult::Quit);
}

TEST_F(Dialog, BlankReturnClosesWithoutSavingOrSubmitting) {
    for (const std::string& typed : {std::string(), std::string("   ")}) {
        SCOPED_TRACE("'" + typed + "'");
        // The first pass leaves last_submitted_score at 300, so a new game is needed before the
        // trigger can find the same score due again.
        start(10, 1);
        game.score = 300;
        frame();  // the trigger finds a due score and no nickname
        ASSERT_TRUE(game.input_active);
        // The score is marked when the dialog opens, not when it is sent. This is what keeps the
        // dialog shut in the frames after a blank Return.
        EXPECT_EQ(game.last_submitted_score, 300);
        // Drawn from the frame that opened it on.
        EXPECT_EQ(text_match(game.title_font.get(), YELLOW, TITLE, centred_x(game.title_font.get(), TITLE), 100), 1.0);
        type(letters(typed));
        // Return is sent without its release, unlike the keys in type(): a release that finds the
        // dialog closed opens the leaderboard.
        frame({key_down(Key::Return)});
        EXPECT_FALSE(game.input_active);
        EXPECT_EQ(game.input_text, "");
        frame();
        frame();
        EXPECT_FALSE(game.input_active);  // not opened again for this score
        EXPECT_FALSE(dir.exists("player_info.json"));
        EXPECT_EQ(server.request_count(SUBMIT), 0u);
        EXPECT_EQ(own_lines(), Lines{});
    }
}

// Each of these the service refuses at every submission: kept, it would leave the player
// refused until the player file is deleted. Typed or put in the box whole (as a paste or a
// composed input would), Enter closes the dialog as on a blank text, and nothing is kept.
TEST_F(Dialog, NicknamesTheServiceRefusesAreNeitherSavedNorSubmitted) {
    const std::string filler = "\xe3\x85\xa4";         // U+3164 HANGUL FILLER
    const std::string braille_blank = "\xe2\xa0\x80";  // U+2800 BRAILLE PATTERN BLANK
    const std::string selector = "\xef\xb8\x8f";       // U+FE0F VARIATION SELECTOR-16
    const std::string acute = "\xcc\x81";              // U+0301 COMBINING ACUTE ACCENT
    std::string five_marks;
    // Five is one more than a character may carry. Typing would stop at four, so this text can get
    // into the box only when set whole.
    for (int i = 0; i < 5; ++i) five_marks += acute;
    struct Case {
        const char* name;
        std::vector<InputEvent> typed;  // pressed one by one, when `in_the_box` is empty
        std::string in_the_box;
    };
    const std::vector<Case> cases = {
        {"a Hangul filler, typed", {letter(filler)}, {}},
        {"a blank Braille pattern, typed", {letter(braille_blank)}, {}},
        {"a variation selector alone, typed", {letter(selector)}, {}},
        {"fillers between spaces, typed",
         {letter(" "), letter(filler), letter(" "), letter(braille_blank), letter(" ")},
         {}},
        {"a Hangul filler, in the box", {}, filler},
        {"a blank Braille pattern, in the box", {}, braille_blank},
        {"a variation selector alone, in the box", {}, selector},
        {"combining marks alone, in the box", {}, five_marks},
        {"a letter under five marks, in the box", {}, "a" + five_marks},
        {"sixteen characters, in the box", {}, "abcdefghijklmnop"},
        {"a control character, in the box", {}, "Ann\tLee"},
        {"a zero-width space, in the box", {}, "Ann\xe2\x80\x8b"},
        {"broken UTF-8, in the box", {}, "Ann\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        game.score = 300;
        frame();  // the trigger finds a due score and no nickname
        ASSERT_TRUE(game.input_active);
        if (c.in_the_box.empty()) {
            type(c.typed);
        } else {
            // Goes around the checks made on each key press, so Return is the one step left that
            // can refuse the text.
            game.input_text = c.in_the_box;
        }
        // Without this, typed characters that the dialog dropped would leave an empty box, and the
        // case would merely repeat the blank Return test.
        ASSERT_FALSE(game.input_text.empty());
        frame({key_down(Key::Return)});
        EXPECT_FALSE(game.input_active);
        EXPECT_EQ(game.input_text, "");
        frame();
        EXPECT_FALSE(game.input_active);  // not opened again for this score
        EXPECT_EQ(score_manager.player_nickname, "");
        EXPECT_FALSE(dir.exists("player_info.json"));
        EXPECT_EQ(server.request_count(SUBMIT), 0u);
        EXPECT_EQ(own_lines(), Lines{});
    }
}

// Keys drawn from what a player could press, the awkward characters among them: the dialog keeps
// only what could still begin a nickname, and Enter confirms exactly the trimmed text when the
// common rule takes it, and closes with nothing otherwise.
TEST(NicknameDialogKeys, EveryNicknameConfirmedIsOneTheServiceTakes) {
    const std::vector<std::string> pool = {
        " ",
        "a",
        "Z",
        "\xc3\xa9",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",  // letters of 1 to 4 bytes
        "\xcc\x81",
        "\xe0\xa4\x83",
        "\xe2\x83\x9d",  // marks: Mn, Mc, Me
        "\xe3\x85\xa4",
        "\xe2\xa0\x80",
        "\xe1\x85\x9f",
        "\xef\xbe\xa0",  // blank fillers
        "\xef\xb8\x8f",
        "\xcd\x8f",
        "\xe2\x80\x8d",
        "\xc2\xad",  // ignorables
        "\xe3\x80\x80",
        "\t",
        "\x7f",
        "ab",
        "\xff",
        "\xc3",  // refused presses
    };
    // The fixed seed repeats the same keys on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(2027);
    // Both bounds are included, so the index one past the last entry can come up. With 23 entries
    // Backspace is drawn about once in 24 presses.
    std::uniform_int_distribution<std::size_t> pick(0, pool.size());  // pool.size(): Backspace
    // Up to 24 presses go beyond the 15 characters allowed, and 0 presses give Return on an empty
    // text.
    std::uniform_int_distribution<int> length(0, 24);
    int confirmed = 0;
    int closed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string typed;
        std::vector<std::string> pressed;
        const int presses = length(random);
        for (int i = 0; i < presses; ++i) {
            const std::size_t choice = pick(random);
            const bool backspace = choice == pool.size();
            pressed.push_back(backspace ? "<BS>" : pool[choice]);
            const InputEvent press{EventKind::KeyDown, backspace ? Key::Backspace : Key::Other,
                                   backspace ? std::string() : pool[choice]};
            ASSERT_EQ(take_nickname_key(typed, press).kind, NicknameKeyAnswer::Kind::stays_open);
            // Checked after each press and not just at the end, so a failure points at the key
            // that broke the rule; the list of keys pressed so far is printed with it.
            ASSERT_FALSE(typed_nickname_problem(typed)) << ::testing::PrintToString(pressed);
        }
        const NicknameKeyAnswer answer = take_nickname_key(typed, {EventKind::KeyDown, Key::Return, {}});
        // Trimmed after Return was handled, so this counts on the handler leaving the typed text
        // alone. A handler that cleared it would make each confirmed name differ from the empty
        // result here.
        const std::string trimmed(trimmed_nickname(typed));
        SCOPED_TRACE(::testing::PrintToString(pressed));
        if (answer.kind == NicknameKeyAnswer::Kind::confirmed) {
            ++confirmed;
            EXPECT_EQ(answer.nickname, trimmed);
            // The message after << is evaluated only when the check fails, which is when there is
            // a problem to dereference.
            EXPECT_FALSE(nickname_problem(answer.nickname)) << *nickname_problem(answer.nickname);
        } else {
            ++closed;
            EXPECT_EQ(answer.kind, NicknameKeyAnswer::Kind::closed);
            // The other direction: a dialog that closed with nothing must have had a text the rule
            // refuses, so no good nickname is lost.
            EXPECT_TRUE(nickname_problem(trimmed));
        }
    }
    // Both ends of the rule were met often.
    EXPECT_GT(confirmed, 300);
    // Each of the 3000 rounds adds to one of the two counters. Without these lower bounds a run
    // that nearly always ended the same way would pass while leaving the other branch almost
    // untested.
    EXPECT_GT(closed, 300);
}

TEST_F(Dialog, ConfirmedNicknameIsTrimmedSavedAndSubmitted) {
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    game.score = 300;
    game.level = 1;
    frame();
    ASSERT_TRUE(game.input_active);
    game.last_submitted_score = 0;  // so the success is seen to set it
    type(letters("  Ann Lee  "));
    // The outer spaces stay while typing and count towards the limit, 11 characters here; they are
    // removed when Return is pressed.
    EXPECT_EQ(game.input_text, "  Ann Lee  ");
    frame({key_down(Key::Return)});
    EXPECT_FALSE(game.input_active);
    EXPECT_EQ(game.input_text, "");
    settle_submission();
    EXPECT_EQ(game.last_submitted_score, 300);
    EXPECT_EQ(score_manager.player_nickname, "Ann Lee");
    EXPECT_EQ(score_manager.player_best_score, 300);
    // The whole file is compared as text, so a change in member order or spacing fails too.
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Ann Lee", "best_score": 300})");
    const auto submits = server.requests(SUBMIT);
    // An assertion that ends the test, because the next line reads the first request and there may
    // be none.
    ASSERT_EQ(submits.size(), 1u);
    const auto body = nlohmann::json::parse(submits[0].body);
    EXPECT_EQ(body["nickname"], "Ann Lee");
    EXPECT_EQ(body["score"], 300);
    // Sent as the player sees it: the stored level 1 goes out as 2.
    EXPECT_EQ(body["level"], 2);
    wait_idle();
    EXPECT_EQ(own_lines(),
              (Lines{"Score 300 submitted and replaced old score", "Score 300 submitted for player Ann Lee"}));
    // The release of that Return finds the dialog closed and opens the list.
    frame({key_up(Key::Return)});
    EXPECT_TRUE(game.show_leaderboard);
}

TEST_F(Dialog, FailedSubmissionClosesAndKeepsTheNickname) {
    server.set_answer(SUBMIT, answer(500, R"({"success": false, "error": "down"})"));
    game.score = 300;
    frame();
    ASSERT_TRUE(game.input_active);
    type(letters("Bo"));
    frame({key_down(Key::Return)});
    EXPECT_FALSE(game.input_active);
    settle_submission();
    EXPECT_EQ(score_manager.player_nickname, "Bo");
    // The nickname is kept although the submission failed, but the best score rises only after a
    // success, so the file holds "Bo" with 0.
    EXPECT_EQ(score_manager.player_best_score, 0);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Bo", "best_score": 0})");
    EXPECT_EQ(own_lines(), Lines{"Server error when submitting score: 500"});
    // The score is not tried again while it stays the same.
    frame();
    frame();
    // The trigger marked 300 when it opened the dialog, and the failure does not clear that mark,
    // so two more frames send nothing.
    EXPECT_EQ(server.request_count(SUBMIT), 1u);
}

TEST_F(Dialog, ConfirmingResetsABestScoreThatHadNoNickname) {
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    // A best score without a nickname to go with it. The dialog still opens for 300, although that
    // is below 900.
    score_manager.player_best_score = 900;
    game.score = 300;
    frame();
    ASSERT_TRUE(game.input_active);
    EXPECT_EQ(centred_match(BEST_YELLOW, 220, "Your Best Score: 900"), 1.0);
    type(letters("Cy"));
    frame({key_down(Key::Return)});
    settle_submission();
    // Best score 0 first, so a score below the old best still goes out.
    EXPECT_EQ(server.request_count(SUBMIT), 1u);
    // 900 is dropped to 0 when the name is confirmed, and the accepted submission then raises it
    // to 300. Had 900 been kept, it would still stand here.
    EXPECT_EQ(score_manager.player_best_score, 300);
}

}  // namespace
