#pragma once
// The one record of game state, read and written by every game function on the main thread.
// The field itself (counters, paddle, ball, blocks, steer) is its PlayState, plain data which
// the rules of play are handed; the pictures that draw it are here. What the screens draw on
// and with (the picture, the fonts) is its ScreenCanvas, which the screens are handed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "game/clock.h"
#include "game/picture_changes.h"
#include "game/sound.h"
#include "game/window_settings.h"
#include "playfield/play_state.h"
#include "playfield/replay_recorder.h"
#include "screens/input.h"
#include "screens/screen_parts.h"
#include "sprites/sdl_ptr.h"
#include "sprites/sprite.h"
#include "sprites/text.h"

inline constexpr double LEADERBOARD_REFRESH_INTERVAL = 30.0;

struct KeptPicture;  // what the drawing steps know game.screen to hold, see drawing_steps.cpp
struct Watch;        // a replay being watched and the game put aside meanwhile, see watching.cpp
struct WatchPick;    // the leaderboard overlay's picked row and the fetch of its game, see overlay_watch.cpp

struct GameState : PlayState, ScreenCanvas {
    std::uint32_t ticks = 0;  // the clock's milliseconds at the start of this frame
    // Set by P, Start or the window going away; only P or Start clear it. Never set at game over.
    bool paused = false;
    bool show_leaderboard = false;
    bool input_active = false;
    std::string input_text;
    std::int64_t last_submitted_score = 0;
    bool dialog_submission = false;  // the running submission is the nickname dialog's
    // The game in progress as a replay: its launches and the steer of every frame of play.
    ReplayRecorder recorder;

    // The pictures the field is drawn with, where its bodies stand: the paddle's and the ball's,
    // loaded at game_init, and the block sheet that read_block_sheet read for the level last built.
    MySprite paddle_sprite;
    MySprite ball_sprite;
    SharedSheet block_sheet;

    WindowPtr window;
    // The canvas's `screen` while the window is not 800 x 600, which present_frame scales to fit.
    SurfacePtr picture;
    FrameTimer timer;

    double last_leaderboard_refresh = 0.0;

    // Settings and services of the run, not rules of the game.
    std::string font_path = VANTRIQ_DEFAULT_FONT;
    std::string data_dir = "data";  // images/ and sounds/ below it; see data_path
    Clock* clock = nullptr;         // set before game_init; the program's SystemClock or a test's clock
    bool full_screen_at_start = false;  // --fullscreen, else as the window was when last closed
    bool integer_scale = false;         // --integer-scale: whole multiples of the picture only
    // Where the window stands when it is not full screen, read at start and kept as it moves
    // and changes size; `settings_file` is where it is kept between runs (empty: not kept).
    WindowSettings window_place;
    std::string settings_file;
    WindowSettings settings_written;     // what the settings file holds now
    WindowSettings settings_last_frame;  // written once it stays the same for a frame
    // Full screen made by hand, as a borderless window over the display, where no window
    // manager runs to grant it.
    bool covering_display = false;
    bool muted = false;            // --mute, VANTRIQ_MUTE, the M key
    SoundOutput* sound = nullptr;  // nullptr: the game is silent
    // An Alt+Enter press toggled full screen, so the release of that Enter is not the overlay's.
    bool return_release_taken = false;
    std::shared_ptr<KeptPicture> kept_picture;
    std::shared_ptr<Watch> watch;           // set while a replay is watched
    std::shared_ptr<WatchPick> watch_pick;  // set from the overlay's first Up, Down or W until it closes
    PictureChanges picture_changes;     // drawn since present_frame last showed the picture
};

extern GameState game;
