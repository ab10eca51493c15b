#include "screens/leaderboard_screen.h"

#include <memory>
#include <string>

#include "game/game_state.h"
#include "client/score_manager.h"
#include "screens/screen_parts.h"

namespace {
constexpr SDL_Color FAILURE_RED{255, 0, 0, 255};
constexpr SDL_Color RANK_CYAN{0, 255, 255, 255};

constexpr int TITLE_Y = 30;
constexpr int HEAD_Y = 120;
constexpr int MESSAGE_Y = 220;
constexpr int FIRST_ROW_Y = 160;
constexpr int ROW_PITCH = 30;
constexpr int LAST_ROW_Y = 550;  // so at most 14 rows of the 30 fit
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

void text_at(SDL_Color colour, int x, int y, const std::string& text) {
    draw_screen_text(game.font.get(), colour, x, y, text);
}

void centred(SDL_Color colour, int y, const std::string& text) {
    draw_centred_screen_text(game.font.get(), colour, y, text);
}

void draw_heads() {
    draw_centred_screen_text(game.title_font.get(), YELLOW, TITLE_Y, "TOP 30 LEADERBOARD");
    text_at(WHITE, RANK_X, HEAD_Y, "RANK");
    text_at(WHITE, NICKNAME_X, HEAD_Y, "NICKNAME");
    text_at(WHITE, SCORE_X, HEAD_Y, "SCORE");
    text_at(WHITE, LEVEL_X, HEAD_Y, "LEVEL");
}

void draw_rows(const ScoreList& rows, const std::string& player, int picked) {
    int y = FIRST_ROW_Y;
    int position = 1;
    for (const ScoreEntry& row : rows) {
        const std::string nickname = entry_nickname(row);
        // Exact equality: a nickname that differs only in case or spacing is someone else's.
        const bool is_player = !player.empty() && nickname == player;
        const SDL_Color colour = position - 1 == picked ? PICK_GREEN : is_player ? YELLOW : WHITE;
        if (position - 1 == picked) text_at(PICK_GREEN, PICK_MARK_X, y, ">");
        text_at(colour, RANK_X, y, std::to_string(position) + ".");
        text_at(colour, NICKNAME_X, y, is_player ? nickname + " (YOU)" : nickname);
        text_at(colour, SCORE_X, y, std::to_string(entry_score(row)));
        text_at(colour, LEVEL_X, y, std::to_string(entry_level(row)));
        y += ROW_PITCH;
        ++position;
        if (y > LAST_ROW_Y) break;
    }
}

void draw_body(const ScoreList& rows, const std::string& player, bool fetching, bool failed, int picked) {
    if (fetching && rows.empty()) {
        centred(WHITE, MESSAGE_Y, "Loading leaderboard...");
    } else if (failed && rows.empty()) {
        centred(FAILURE_RED, MESSAGE_Y, "Failed to load leaderboard. Please check server connection.");
    } else {
        draw_rows(rows, player, picked);
        if (rows.empty()) centred(LIGHT_GREY, MESSAGE_Y, "No scores yet. Be the first to play!");
    }
}
}  // namespace

LeaderboardScreenInputs leaderboard_screen_inputs() {
    LeaderboardScreenInputs inputs;
    // One list for the whole drawing, so a read finishing meanwhile cannot mix two lists.
    inputs.rows = score_manager.scores_snapshot();
    inputs.fetching = score_manager.is_fetching;
    inputs.failed = score_manager.fetch_error;
    // Only the main thread writes the nickname, and this is the main thread.
    inputs.player = score_manager.player_nickname;
    if (!inputs.player.empty()) inputs.rank_line = score_manager.get_formatted_rank();
    inputs.pick = overlay_pick();
    return inputs;
}

void draw_leaderboard_texts(const LeaderboardScreenInputs& inputs) {
    draw_heads();
    draw_body(*inputs.rows, inputs.player, inputs.fetching, inputs.failed, inputs.pick.row);
    switch (inputs.pick.kind) {
    case OverlayPick::Line::none:
        if (!inputs.player.empty()) centred(RANK_CYAN, RANK_LINE_Y, inputs.rank_line);
        break;
    case OverlayPick::Line::prompt: centred(PICK_GREEN, RANK_LINE_Y, inputs.pick.line); break;
    case OverlayPick::Line::fetching: centred(WHITE, RANK_LINE_Y, inputs.pick.line); break;
    case OverlayPick::Line::problem: centred(FAILURE_RED, RANK_LINE_Y, inputs.pick.line); break;
    }
    centred(LIGHT_GREY, PROMPT_Y, "Press ENTER to return to game, R to refresh");
}

void show_leaderboard_screen() {
    const LeaderboardScreenInputs inputs = leaderboard_screen_inputs();
    draw_dimming_layer();
    draw_leaderboard_texts(inputs);
}
