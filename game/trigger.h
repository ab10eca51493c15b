#pragma once

// Starts the submission of a new best score with the recording of the game so far, or opens the
// nickname dialog, while the ball waits;
// once the ball is launched, gives up the submission it started. Offline on purpose it does
// nothing. Called last in every frame of play, and in the drawing steps of the game-over picture
// while the score is above last_submitted_score. True when this call started a submission.
bool check_and_submit_score_if_needed();

// Starts the submission of the score that the player just gave a nickname for, with the
// recording of the game so far. Called by the game's handling of the dialog's keys, once the
// dialog confirms a nickname.
void submit_confirmed_score();

// Takes the end of a finished submission: its lines, the score marked handled, the sound and the
// rank. Called first in every frame.
void follow_score_submission();
