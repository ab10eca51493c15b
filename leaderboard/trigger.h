#pragma once

// Submits a new best score, or opens the nickname dialog, while the ball waits. Called last in
// every frame of play, and in the drawing steps of the game-over picture while the score is
// above last_submitted_score. True when this call submitted the score.
bool check_and_submit_score_if_needed();
