#pragma once
// Watching a recorded game: a mode of the frame loop in which a replay, not the keys and the
// mouse, steers the paddle and launches the ball. Its frames of play run through the same steps
// as a played game's, at the same 40 a second (or a whole multiple), with the game's own
// pictures and sounds; nothing is submitted and nothing of the player's is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/frame.h"
#include "screens/input.h"
#include "playfield/replay.h"

// Where the watching goes when it ends with Esc.
enum class WatchEnd { back_to_overlay, quit };

// The replay in `bytes`, when it can be watched: it decodes and was recorded under `rules`. Else
// no value, with `problem` saying why in words for the watcher. Safe on any thread. Called by
// main for --replay and --watch, and by the overlay's watch task.
std::optional<Replay> watchable_replay(std::string_view bytes, std::uint64_t rules, std::string& problem);

// The fingerprint that this game's recordings carry: the rules with the pictures it loaded.
// Called on the main thread after game_init: by main for --replay and --watch, and by the
// overlay's W for the watch task.
std::uint64_t rules_of_this_game();

// Whose game is watched, as the board listed it: said on the HUD while it plays.
struct WatchedGame {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 0;
    bool operator==(const WatchedGame&) const = default;
};

// Puts the game in progress aside and starts `replay` on a fresh field, unpaused, at 1x.
// Called by main for --replay and --watch (ending: quit; --watch says whose game when the
// service listed its score and level), and by the frame when the overlay's fetch has brought a
// game (ending: back to the overlay; the row's).
void start_watching(Replay replay, WatchEnd end, std::optional<WatchedGame> whose = std::nullopt);

// Whether a replay is being watched. Called by run_frame, the drawing steps and the HUD.
bool is_watching();

// What the HUD shows of the watching. Called by hud_inputs while watching.
struct WatchHud {
    int speed = 1;        // frames of play per frame of the loop
    bool paused = false;  // Space
    bool over = false;    // every input played: the last picture stays until Esc
    std::optional<WatchedGame> whose;
};
WatchHud watch_hud();

// One frame while watching, after the wait: `events` oldest first (Esc ends, Space pauses, F
// changes the speed, J plays at once the frames in which the ball waits, M, F11 and Alt+Enter
// as in play), then the replay's next frames of play,
// then the drawing steps into game.screen and the frame's sounds. Called by run_frame in place
// of its own steps while watching.
FrameResult run_watching_frame(const std::vector<InputEvent>& events);
