#include "game/screen_views.h"

#include <string>

#include "client/score_manager.h"
#include "game/game_state.h"
#include "game/overlay_watch.h"
#include "game/trigger.h"
#include "game/watching.h"

namespace {
void close_nickname_dialog() {
    game.input_active = false;
    game.input_text.clear();
}

void take_confirmed_nickname(const std::string& nickname) {
    // Best score 0: the score in hand goes out even below a best that had no nickname.
    score_manager.save_player_info(nickname, 0);
    submit_confirmed_score();
}
}  // namespace

HudInputs hud_inputs() {
    HudInputs in;
    in.score = game.score;
    in.level = game.level;
    in.blocks = static_cast<int>(game.blocks.size());
    in.lives = game.lives;
    // Read afresh every frame: a background read may have just changed it.
    in.offline = score_manager.fetch_error || score_manager.offline_on_purpose();
    in.best_unsaved = score_manager.best_score_unsaved();
    in.hint = !game.input_active && !game.show_leaderboard;
    in.game_over = game.game_over;
    in.paused = game.paused;
    // The dialog takes P as a letter.
    in.play_on_line = game.paused && !game.input_active;
    in.muted = game.muted;
    if (is_watching()) {
        // Neither the leaderboard's keys nor the player's own scores concern a watched game.
        const WatchHud watch = watch_hud();
        in.offline = false;
        in.best_unsaved = false;
        in.hint = false;
        in.paused = watch.paused;
        in.play_on_line = watch.paused;
        in.watching = true;
        in.watch_speed = watch.speed;
        in.watch_over = watch.over;
        if (watch.whose) {
            in.watch_whose = "GAME OF " + watch.whose->nickname + ", SCORE " + std::to_string(watch.whose->score) +
                             ", LEVEL " + std::to_string(watch.whose->level);
        }
    }
    return in;
}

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
    inputs.first_row = overlay_first_row();
    return inputs;
}

NicknameInputInputs nickname_input_inputs() {
    NicknameInputInputs inputs;
    inputs.score = game.score;
    inputs.level = game.level;
    inputs.best_score = score_manager.player_best_score;
    inputs.fetching = score_manager.is_fetching;
    inputs.failed = score_manager.fetch_error;
    if (!inputs.fetching && !inputs.failed) inputs.threshold = score_manager.threshold_snapshot();
    inputs.typed = typed_with_caret(game.input_text, game.ticks);
    return inputs;
}

void handle_nickname_input(const InputEvent& event) {
    const NicknameKeyAnswer answer = take_nickname_key(game.input_text, event);
    switch (answer.kind) {
    case NicknameKeyAnswer::Kind::stays_open: return;
    case NicknameKeyAnswer::Kind::confirmed: take_confirmed_nickname(answer.nickname); break;
    case NicknameKeyAnswer::Kind::closed: break;
    }
    close_nickname_dialog();
}

std::vector<HudPart> hud_parts(const HudInputs& inputs) { return hud_parts(game, inputs); }
SDL_Rect hud_part_area(const HudPart& part) { return hud_part_area(game, part); }
void draw_hud_parts(const std::vector<HudPart>& parts) { draw_hud_parts(game, parts); }
void draw_hud(const HudInputs& inputs) { draw_hud(game, inputs); }
void draw_leaderboard_texts(const LeaderboardScreenInputs& inputs) { draw_leaderboard_texts(game, inputs); }
void draw_nickname_input_texts(const NicknameInputInputs& inputs) { draw_nickname_input_texts(game, inputs); }
void draw_dimming_layer() { draw_dimming_layer(game); }
std::vector<SDL_Rect> take_drawn_areas() { return take_drawn_areas(game); }
void show_leaderboard_screen() { show_leaderboard_screen(game, leaderboard_screen_inputs()); }
void show_nickname_input() { show_nickname_input(game, nickname_input_inputs()); }
