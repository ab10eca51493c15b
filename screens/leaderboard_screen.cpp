/*
 * Draws the leaderboard overlay from one frame's inputs and keeps no state between calls. The
 * heads come first, then either a message or the window of rows that starts at the scrolled
 * position, then one line about the rank or the pick, and last the key prompt. Text goes through a
 * small helper bound to the canvas, while the verified ticks are filled straight onto it. The
 * picture must be darkened before the texts are drawn, which the full-window entry point does
 * itself and the texts-only one leaves to its caller.
 */
#include "screens/leaderboard_screen.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "client/score_manager.h"
#include "common/top_list.h"
#include "screens/screen_parts.h"
#include "sprites/font_fallback.h"

namespace {
constexpr SDL_Color FAILURE_RED{255, 0, 0, 255};
constexpr SDL_Color RANK_CYAN{0, 255, 255, 255};

constexpr int TITLE_Y = 30;
constexpr int HEAD_Y = 120;
constexpr int MESSAGE_Y = 220;
constexpr int FIRST_ROW_Y = 160;
constexpr int ROW_PITCH = 30;
constexpr int LAST_ROW_Y = 550;  // so at most 14 rows of the top list fit
// Ties the layout to the row count the header gives out: (550 - 160) / 30 + 1 = 14. Moving a row
// position or the pitch without changing that count stops the build.
static_assert((LAST_ROW_Y - FIRST_ROW_Y) / ROW_PITCH + 1 == LEADERBOARD_ROWS_SHOWN);
// The mark before the row picked to watch.
constexpr int PICK_MARK_X = 120;
constexpr SDL_Color PICK_GREEN{0, 255, 0, 255};
constexpr int RANK_LINE_Y = 570;
constexpr int PROMPT_Y = 595;
constexpr int RANK_X = 150;
constexpr int NICKNAME_X = 250;
constexpr int SCORE_X = 500;
constexpr int LEVEL_X = 600;
// The tick after a row whose game the service verified: right of the level's few digits, about
// the height of the row's capitals.
constexpr int VERIFIED_MARK_X = 700;
constexpr int VERIFIED_MARK_DROP = 12;  // below the row's top
constexpr SDL_Color VERIFIED_GREEN{60, 200, 90, 255};

// The overlay's texts in the canvas's ordinary font.
class OverlayText {
public:
    explicit OverlayText(ScreenCanvas& canvas) : canvas_(canvas) {}
    void at(SDL_Color colour, int x, int y, const std::string& text) {
        draw_screen_text(canvas_, canvas_.font.get(), colour, x, y, text);
    }
    void centred(SDL_Color colour, int y, const std::string& text) {
        draw_centred_screen_text(canvas_, canvas_.font.get(), colour, y, text);
    }
    void title(const std::string& text) {
        draw_centred_screen_text(canvas_, canvas_.title_font.get(), YELLOW, TITLE_Y, text);
    }

private:
    // Held by reference, so the canvas must outlive this helper.
    ScreenCanvas& canvas_;
};

void draw_heads(OverlayText& text) {
    text.title("TOP " + std::to_string(TOP_LIST_SIZE) + " LEADERBOARD");
    text.at(WHITE, RANK_X, HEAD_Y, "RANK");
    text.at(WHITE, NICKNAME_X, HEAD_Y, "NICKNAME");
    text.at(WHITE, SCORE_X, HEAD_Y, "SCORE");
    text.at(WHITE, LEVEL_X, HEAD_Y, "LEVEL");
}

// A tick of 2 x 2 squares: a short stroke down to the right, then a long one up.
void draw_verified_mark(ScreenCanvas& canvas, int row_y) {
    const int x = VERIFIED_MARK_X;
    const int y = row_y + VERIFIED_MARK_DROP;
    // For the first row, y is 160 + 12 = 172: the short stroke runs from (700, 178) to (703, 181),
    // and the long one takes over at (704, 181) and climbs to (712, 173).
    for (int i = 0; i < 4; ++i) fill_screen_area(canvas, {x + i, y + 6 + i, 2, 2}, VERIFIED_GREEN);
    for (int i = 0; i < 9; ++i) fill_screen_area(canvas, {x + 4 + i, y + 9 - i, 2, 2}, VERIFIED_GREEN);
}

// The rows from `first` (from 0) on, as many as fit.
void draw_rows(ScreenCanvas& canvas, OverlayText& text, const ScoreList& rows, const std::string& player, int picked,
               int first) {
    int y = FIRST_ROW_Y;
    // A negative `first` is raised to 0, as the cast to an unsigned size would otherwise turn it
    // into a huge index. A `first` past the end draws no rows.
    for (std::size_t index = static_cast<std::size_t>(std::max(first, 0)); index < rows.size(); ++index) {
        const ScoreEntry& row = rows[index];
        // The rank comes from the place in the whole list, not on the screen: scrolled to `first`
        // 5, the top row reads "6.".
        const int position = static_cast<int>(index) + 1;
        const std::string nickname = entry_nickname(row);
        // Exact equality: a nickname that differs only in case or spacing is someone else's.
        const bool is_player = !player.empty() && nickname == player;
        // The pick's colour wins over the player's own, whose row still says "(YOU)". With
        // `picked` at -1 no row matches, since `position - 1` is never below 0.
        const SDL_Color colour = position - 1 == picked ? PICK_GREEN : is_player ? YELLOW : WHITE;
        if (position - 1 == picked) text.at(PICK_GREEN, PICK_MARK_X, y, ">");
        text.at(colour, RANK_X, y, std::to_string(position) + ".");
        text.at(colour, NICKNAME_X, y, is_player ? isolated_text(nickname) + " (YOU)" : nickname);
        text.at(colour, SCORE_X, y, std::to_string(entry_score(row)));
        text.at(colour, LEVEL_X, y, std::to_string(entry_level(row)));
        if (entry_verified(row) == true) draw_verified_mark(canvas, y);
        y += ROW_PITCH;
        // The 14th row stands at 550; the step after it gives 580, which ends the loop before the
        // rank line's place at 570 is drawn over.
        if (y > LAST_ROW_Y) break;
    }
}

void draw_body(ScreenCanvas& canvas, OverlayText& text, const LeaderboardScreenInputs& in) {
    // `rows` is dereferenced unchecked, so the inputs must hold a list, even if an empty one.
    const ScoreList& rows = *in.rows;
    // The loading and failure messages appear only while there are no rows: a refresh, or one that
    // failed, leaves the rows already held on show. When both flags are set, loading is the one
    // told.
    if (in.fetching && rows.empty()) {
        text.centred(WHITE, MESSAGE_Y, "Loading leaderboard...");
    } else if (in.failed && rows.empty()) {
        text.centred(FAILURE_RED, MESSAGE_Y, "Failed to load leaderboard. Please check server connection.");
    } else {
        draw_rows(canvas, text, rows, in.player, in.pick.row, in.first_row);
        if (rows.empty()) text.centred(LIGHT_GREY, MESSAGE_Y, "No scores yet. Be the first to play!");
    }
}
}  // namespace

void draw_leaderboard_texts(ScreenCanvas& canvas, const LeaderboardScreenInputs& inputs) {
    OverlayText text(canvas);
    draw_heads(text);
    draw_body(canvas, text, inputs);
    // The pick's line and the rank line share one place, so exactly one case draws there. The rank
    // line needs a nickname; without one the place stays blank.
    switch (inputs.pick.kind) {
    case OverlayPick::Line::none:
        if (!inputs.player.empty()) text.centred(RANK_CYAN, RANK_LINE_Y, inputs.rank_line);
        break;
    case OverlayPick::Line::prompt: text.centred(PICK_GREEN, RANK_LINE_Y, inputs.pick.line); break;
    case OverlayPick::Line::fetching: text.centred(WHITE, RANK_LINE_Y, inputs.pick.line); break;
    case OverlayPick::Line::problem: text.centred(FAILURE_RED, RANK_LINE_Y, inputs.pick.line); break;
    }
    text.centred(LIGHT_GREY, PROMPT_Y, "Press ENTER to return to game, R to refresh");
}

void show_leaderboard_screen(ScreenCanvas& canvas, const LeaderboardScreenInputs& inputs) {
    // The layer goes down first, or it would dim the texts as well.
    draw_dimming_layer(canvas);
    draw_leaderboard_texts(canvas, inputs);
}
