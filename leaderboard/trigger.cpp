#include "leaderboard/trigger.h"

#include <string>

#include "game/game_state.h"
#include "game/sound.h"
#include "leaderboard/diagnostics.h"
#include "leaderboard/score_manager.h"

namespace {
// The score is due only once per value, so last_submitted_score marks it handled.
void open_nickname_dialog() {
    game.input_active = true;
    game.input_text.clear();
    game.last_submitted_score = game.score;
}
}  // namespace

bool check_and_submit_score_if_needed() {
    if (!game.waiting || game.score <= 0 || game.score == game.last_submitted_score) return false;
    if (!score_manager.check_score_qualifies(game.score)) return false;
    // The nickname and best score are written by the main thread only, which this is.
    const std::string& nickname = score_manager.player_nickname;
    if (nickname.empty()) {
        open_nickname_dialog();
        return false;
    }
    if (game.score <= score_manager.player_best_score) return false;
    // The last lost ball reaches here twice in one frame; a failed first try waits for the next frame.
    if (game.submitted_this_frame) return false;
    game.submitted_this_frame = true;
    if (!score_manager.submit_score(game.score, game.level + 1)) {
        // last_submitted_score stays behind, so the next waiting frame tries again.
        diagnostic_line("Failed to submit score " + std::to_string(game.score));
        return false;
    }
    diagnostic_line("New high score " + std::to_string(game.score) + " submitted for player " + nickname);
    game.last_submitted_score = game.score;
    play_sound(SoundEffect::HighScore);
    score_manager.update_player_rank_in_background();
    return true;
}
