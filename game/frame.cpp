#include "game/frame.h"

#include <memory>
#include <vector>

#include <SDL.h>

#include "game/folders.h"
#include "game/game_state.h"
#include "game/drawing_steps.h"
#include "game/overlay_watch.h"
#include "game/sdl_input.h"
#include "game/sound.h"
#include "game/watching.h"
#include "game/window.h"
#include "client/score_manager.h"
#include "game/trigger.h"
#include "playfield/field.h"
#include "playfield/levels.h"
#include "playfield/replay.h"
#include "sprites/font_fallback.h"
#include "sprites/image_file.h"
#include "game/screen_views.h"

namespace {
// Under the data folder, game.data_dir.
constexpr const char* PADDLE_FILE = "images/paddle.png";
constexpr const char* BALL_FILE = "images/ball.png";
constexpr const char* BLOCK_SHEET_FILE = "images/blocks.png";

// Loads the picture of a body and sizes the body as it: the rules collide what the game draws.
void load_body_picture(const char* file, MySprite& sprite, Body& body) {
    sprite = MySprite{};
    sprite.load(data_path(file));
    body = Body{};
    body.frame_width = sprite.frame_width;
    body.frame_height = sprite.frame_height;
}

SheetSize read_block_sheet() {
    game.block_sheet = load_sheet(data_path(BLOCK_SHEET_FILE));
    return SheetSize{game.block_sheet->width(), game.block_sheet->height()};
}

// What the rules read of the held keys: Space wins over the arrows, Left over Right.
Steer steer_of(const KeyState& keys) {
    if (keys[Key::Space]) return Steer::Space;
    if (keys[Key::Left]) return Steer::Left;
    if (keys[Key::Right]) return Steer::Right;
    return Steer::None;
}

enum class Dispatch { Continue, Quit };

bool is_frame_of_play() { return !game.game_over && !game.paused && !game.input_active && !game.show_leaderboard; }

// The game-over picture with no screen over it, where N, A and Start begin a new game.
bool on_game_over_picture() { return game.game_over && !game.input_active && !game.show_leaderboard; }

// The recording is stamped with the sizes of the pictures loaded, which may not be the game's
// own: a replay made with other pictures is then refused as made under other rules.
void start_recording() { game.recorder.start(rules_fingerprint(picture_sizes(game))); }

// A new game in the same run: the field, the counters and the score last handled start afresh,
// so that the new game's scores are due as a first game's are; the nickname and the best score
// are the profile's and stay.
void start_new_game() {
    game.paused = false;
    game.last_submitted_score = 0;
    start_field(game);
    start_recording();
}

// A click or the pad's A launches a waiting ball with no screen open and the game not paused.
// A click on the game-over picture still clears `waiting`, which ends the game-over checks.
void launch_waiting_ball() {
    if (!game.waiting || game.paused || game.input_active || game.show_leaderboard) return;
    launch_ball(game);
    game.recorder.launch();
}

// At game over there is nothing to pause.
void set_paused(bool paused) {
    if (!game.game_over) game.paused = paused;
}

Dispatch on_escape_pressed() {
    // With the dialog open the press is the dialog's alone: it cancels itself.
    if (game.input_active) return Dispatch::Continue;
    if (game.show_leaderboard) {
        game.show_leaderboard = false;
        return Dispatch::Continue;
    }
    return Dispatch::Quit;
}

Dispatch on_key_pressed(const InputEvent& event) {
    if (event.key == Key::Escape) return on_escape_pressed();
    if (game.input_active) return Dispatch::Continue;
    // Outside the dialog, which takes its keys as ever.
    if (take_full_screen_key(event)) return Dispatch::Continue;
    if (game.show_leaderboard && on_overlay_key(event.key)) return Dispatch::Continue;
    switch (event.key) {
    case Key::M: toggle_sound(); break;
    case Key::P: set_paused(!game.paused); break;
    case Key::N:
        if (on_game_over_picture()) start_new_game();
        break;
    case Key::PadA:
        if (on_game_over_picture()) {
            start_new_game();
        } else {
            launch_waiting_ball();
        }
        break;
    case Key::PadStart:
        if (on_game_over_picture()) {
            start_new_game();
        } else {
            set_paused(!game.paused);
        }
        break;
    default: break;
    }
    return Dispatch::Continue;
}

Dispatch dispatch_event(const InputEvent& event, double frame_wall_time) {
    switch (event.kind) {
    case EventKind::WindowClose: return Dispatch::Quit;
    case EventKind::WindowAway: set_paused(true); break;
    case EventKind::MouseButtonUp: launch_waiting_ball(); break;
    case EventKind::MouseWheel:
        if (game.show_leaderboard && !game.input_active) on_overlay_wheel(event.wheel);
        break;
    case EventKind::KeyDown: return on_key_pressed(event);
    case EventKind::KeyUp:
        if (event.key == Key::Return && game.return_release_taken) {
            game.return_release_taken = false;
            break;
        }
        if (game.input_active) break;
        if (event.key == Key::Return || event.key == Key::L) {
            game.show_leaderboard = !game.show_leaderboard;
        } else if (event.key == Key::R) {
            score_manager.refresh_scores();
            game.last_leaderboard_refresh = frame_wall_time;
        }
        break;
    case EventKind::MouseMotion:  // the paddle follows the keys only
    case EventKind::MouseButtonDown: break;
    }
    return Dispatch::Continue;
}

void play_steps() {
    game.recorder.frame_of_play(game.steer);
    play_frame(game);
    check_and_submit_score_if_needed();
}
}  // namespace

bool take_full_screen_key(const InputEvent& event) {
    if (event.key != Key::F11 && !(event.key == Key::Return && event.alt)) return false;
    toggle_full_screen();
    game.return_release_taken = event.key == Key::Return;
    return true;
}

void game_init(PlayerFiles player_files) {
    start_graphics();
    open_window();
    start_gamepads();
    // The cache names its fonts by address, and the fonts are opened anew.
    game.text_cache = TextCache{};
    game.font = open_font(game.font_path, 36);
    game.nickname_font = open_font(game.font_path, 32);
    game.title_font = open_font(game.font_path, 48);
    game.text_cache.use_fallbacks(game.font.get(), open_fallback_fonts(36));
    game.text_cache.use_fallbacks(game.nickname_font.get(), open_fallback_fonts(32));
    game.text_cache.use_fallbacks(game.title_font.get(), open_fallback_fonts(48));
    SDL_ShowCursor(SDL_ENABLE);
    SDL_StartTextInput();
    game.timer = FrameTimer{};
    game.kept_picture.reset();
    game.watch.reset();
    game.watch_pick.reset();
    game.show_leaderboard = false;
    game.input_active = false;
    game.paused = false;
    game.input_text.clear();
    game.blocks.clear();
    load_body_picture(PADDLE_FILE, game.paddle_sprite, game.paddle);
    game.paddle.position(PADDLE_START_X, PADDLE_START_Y);
    load_body_picture(BALL_FILE, game.ball_sprite, game.ball);
    game.ball.position(BALL_START_X, BALL_START_Y);
    game.read_block_sheet = read_block_sheet;
    if (player_files == PlayerFiles::used) score_manager.initialize();
}

void start_game() {
    load_level(game);
    start_recording();
    game.last_leaderboard_refresh = game.clock->wall_time();
}

FrameResult run_frame(const std::vector<InputEvent>& events, const KeyState& keys) {
    if (is_watching()) return run_watching_frame(events);
    game.ticks = game.clock->ticks();
    follow_score_submission();

    const double now = game.clock->wall_time();
    if (now - game.last_leaderboard_refresh > LEADERBOARD_REFRESH_INTERVAL) {
        score_manager.refresh_scores();
        game.last_leaderboard_refresh = now;
    }

    for (const InputEvent& event : events) {
        if (dispatch_event(event, now) == Dispatch::Quit) return FrameResult::Quit;
        if (game.input_active) handle_nickname_input(event);
    }

    // A fetched game starts watching here, so that this frame already draws it.
    follow_overlay_pick();
    if (is_watching()) return run_watching_frame({});

    game.steer = steer_of(keys);
    if (is_frame_of_play()) play_steps();
    fit_picture_to_window();
    draw_steps();
    deliver_sounds();
    return FrameResult::Continue;
}
