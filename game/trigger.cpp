#include "game/trigger.h"

#include <string>

#include "game/game_state.h"
#include "game/sound.h"
#include "client/diagnostics.h"
#include "client/score_manager.h"
#include "playfield/replay.h"

namespace {
// The score is due only once per value, so last_submitted_score marks it handled.
void open_nickname_dialog() {
    game.input_active = true;
    game.input_text.clear();
    game.last_submitted_score = game.score;
}

// The steady clock of the frame, in seconds, against which failed submissions pause.
double frame_seconds() { return game.ticks / 1000.0; }

// The game so far, which proves the score to the service: the ball waits, so it ends there.
std::string recording() { return encode_replay(game.recorder.replay()); }
}  // namespace

bool check_and_submit_score_if_needed() {
    if (!game.waiting) {
        // The score goes out while the ball waits; the dialog's submission runs to its end.
        if (score_manager.is_submitting() && !game.dialog_submission) score_manager.give_up_submission();
        return false;
    }
    if (game.score <= 0 || game.score == game.last_submitted_score) return false;
    if (score_manager.offline_on_purpose()) return false;
    if (!score_manager.check_score_qualifies(game.score)) return false;
    // The nickname and best score are written by the main thread only, which this is.
    const std::string& nickname = score_manager.player_nickname;
    if (nickname.empty()) {
        open_nickname_dialog();
        return false;
    }
    if (!score_manager.beats_best_score(game.score)) return false;
    if (!score_manager.submission_due(game.score, frame_seconds())) return false;
    if (!score_manager.start_submission(game.score, game.level + 1, recording())) return false;
    game.dialog_submission = false;
    return true;
}

void submit_confirmed_score() {
    if (score_manager.start_submission(game.score, game.level + 1, recording())) game.dialog_submission = true;
}

void follow_score_submission() {
    const auto end = score_manager.finish_submission(frame_seconds());
    if (!end || end->kind == SubmissionEnd::Kind::given_up) return;
    const std::string score = std::to_string(end->score);
    if (end->kind == SubmissionEnd::Kind::held) {
        // The board already holds the score: it is handled, and says so as a declined one
        // always has, as nothing new was saved.
        if (!game.dialog_submission) diagnostic_line("Failed to submit score " + score);
        game.last_submitted_score = end->score;
        return;
    }
    if (game.dialog_submission) {
        // A failed confirmation is not tried again: the dialog marked the score handled.
        if (end->kind != SubmissionEnd::Kind::saved) return;
        diagnostic_line("Score " + score + " submitted for player " + end->nickname);
        game.last_submitted_score = end->score;
        play_sound(SoundEffect::HighScore);
        return;
    }
    if (end->kind != SubmissionEnd::Kind::saved) {
        // last_submitted_score stays behind, so the ball's next wait tries again once the pause is over.
        diagnostic_line("Failed to submit score " + score);
        return;
    }
    diagnostic_line("New high score " + score + " submitted for player " + end->nickname);
    game.last_submitted_score = end->score;
    play_sound(SoundEffect::HighScore);
    score_manager.update_player_rank_in_background();
}
