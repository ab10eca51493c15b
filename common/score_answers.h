#pragma once
// The words of the service's answers that the game reads as well as shows: written once here,
// so that the service's answer and the game's reading of it cannot drift apart.

// The "message" of a submission that the board declined because it already holds the
// nickname's score at or above the one sent. Written by the service's submit handler; read by
// the game's submission, which then asks the board what it holds for the nickname.
inline constexpr const char* SCORE_NOT_BEATEN_MESSAGE = "score does not beat the best score on record";
