#pragma once
// game/ is the program around the rules: options, folders, the clock, SDL's events turned into
// the game's own input, sound events and their mixer, the window, and the frame that calls the
// playfield's steps, then the drawing steps. What belongs here speaks to the platform or runs
// the loop; the rules of play go to playfield/, the screens' drawing to screens/, and the
// leaderboard's client to client/.
//
// This file: start-up and one frame of the loop, apart from the pacing, SDL's queue and the
// window (game/window.h).

#include <vector>

#include "screens/input.h"

// Opens the window, makes fonts (and the fonts that stand in for glyphs they lack), the paddle
// and the ball with their pictures, then initialises the score manager, unless the program only
// watches a game: then nothing of the player's is read or written.
// Throws std::runtime_error when the window, a font or an image cannot be made. Called by main
// and by tests, once per game they start.
enum class PlayerFiles { used, untouched };
void game_init(PlayerFiles player_files = PlayerFiles::used);

// The rest of start-up after game_init: the first level, the start of its recording and the
// refresh clock. Called by main
// and by tests, right after game_init.
void start_game();

// F11, or Enter with Alt held, toggles full screen, and the release of that Enter is then not
// the overlay's; true when the press was one of them. Called for every key press by the frame's
// dispatch outside the dialog, and by the watching's.
bool take_full_screen_key(const InputEvent& event);

enum class FrameResult { Continue, Quit };

// One frame after the wait: ticks, periodic refresh, `events` oldest first, `keys`, the steps
// of play (in a frame of play only: not over, not paused, no screen open) and their recording,
// and every drawing step into game.screen. Presenting is left to the caller. Called by main once
// per paced frame, and by tests. While a replay is watched, the watching's frame runs in its
// place.
FrameResult run_frame(const std::vector<InputEvent>& events, const KeyState& keys);
