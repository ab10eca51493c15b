#pragma once
// The one record of game state, read and written by every game function on the main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "game/clock.h"
#include "game/input.h"
#include "game/picture_changes.h"
#include "game/sound.h"
#include "game/window_settings.h"
#include "sprites/sdl_ptr.h"
#include "sprites/sprite.h"
#include "sprites/text.h"

inline constexpr double LEADERBOARD_REFRESH_INTERVAL = 30.0;
inline constexpr int BALLS_PER_GAME = 8;

struct KeptPicture;  // what the drawing steps know game.screen to hold, see kept_picture.cpp

struct GameState {
    int level = 0;
    std::int64_t score = 0;
    int lives = BALLS_PER_GAME;
    bool waiting = true;
    bool game_over = false;
    // Set by P, Start or the window going away; only P or Start clear it. Never set at game over.
    bool paused = false;
    bool show_leaderboard = false;
    bool input_active = false;
    std::string input_text;
    std::int64_t last_submitted_score = 0;
    bool dialog_submission = false;  // the running submission is the nickname dialog's
    std::uint32_t ticks = 0;
    KeyState keys;

    WindowPtr window;
    // The 800 x 600 picture that every drawing step writes: the window's own surface (owned by
    // SDL) while the window has that size, else `picture`, which present_frame scales to fit.
    SDL_Surface* screen = nullptr;
    SurfacePtr picture;
    FontPtr font;           // requested size 36
    FontPtr nickname_font;  // requested size 32
    FontPtr title_font;     // requested size 48, the screens' titles
    SurfacePtr dim_layer;   // the screens' darkening layer where SDL must blend it, made on first use
    FrameTimer timer;

    SpritePtr paddle;
    SpritePtr ball;
    SpriteGroup paddle_group;
    SpriteGroup block_group;
    SpriteGroup ball_group;
    SharedSheet block_image;

    double last_leaderboard_refresh = 0.0;

    // Settings and services of the run, not rules of the game.
    std::string font_path = VANTRIQ_DEFAULT_FONT;
    std::string data_dir = "data";  // images/ and sounds/ below it; see data_path
    Clock* clock = nullptr;         // set before game_init; the program's SystemClock or a test's clock
    TextCache text_cache;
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
    SoundRequests sound_requests;  // this frame's effects, until deliver_sounds
    // An Alt+Enter press toggled full screen, so the release of that Enter is not the overlay's.
    bool return_release_taken = false;
    std::shared_ptr<KeptPicture> kept_picture;
    std::vector<SDL_Rect> drawn_areas;  // what the screens' texts covered, see take_drawn_areas
    PictureChanges picture_changes;     // drawn since present_frame last showed the picture
};

extern GameState game;
