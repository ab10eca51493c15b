#include "game/frame.h"

#include <stdexcept>
#include <string>

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include "game/folders.h"
#include "game/game_state.h"
#include "leaderboard/score_manager.h"
#include "leaderboard/trigger.h"
#include "playfield/collisions.h"
#include "playfield/levels.h"
#include "playfield/motion.h"
#include "screens/hud.h"
#include "screens/leaderboard_screen.h"
#include "screens/nickname_dialog.h"

namespace {
constexpr const char* WINDOW_CAPTION = "Vantriq Game - Online Version";
// Under the data folder, game.data_dir.
constexpr const char* PADDLE_FILE = "images/paddle.png";
constexpr const char* BALL_FILE = "images/ball.png";

void start_graphics() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(std::string("cannot start SDL: ") + SDL_GetError());
    if (TTF_Init() != 0) throw std::runtime_error(std::string("cannot start SDL_ttf: ") + TTF_GetError());
    if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0) {
        throw std::runtime_error(std::string("cannot start SDL_image: ") + IMG_GetError());
    }
}

void open_window() {
    // Without a GPU, SDL would route the window surface through a software OpenGL renderer
    // that costs a thread per core; the direct shared-memory path is an order cheaper.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    game.window.reset(SDL_CreateWindow(WINDOW_CAPTION, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WINDOW_WIDTH,
                                       WINDOW_HEIGHT, 0));
    if (!game.window) throw std::runtime_error(std::string("cannot open the window: ") + SDL_GetError());
    game.screen = SDL_GetWindowSurface(game.window.get());
    if (!game.screen) throw std::runtime_error(std::string("cannot get the window surface: ") + SDL_GetError());
    SDL_SetWindowTitle(game.window.get(), WINDOW_CAPTION);
}

SpritePtr make_sprite(const char* file, double x, double y, SpriteGroup& group) {
    auto sprite = std::make_shared<MySprite>();
    sprite->load(data_path(file));
    sprite->position(x, y);
    group.add(sprite);
    return sprite;
}

enum class Dispatch { Continue, Quit };

Dispatch on_escape_pressed() {
    // With the dialog open the press is the dialog's alone: it cancels itself.
    if (game.input_active) return Dispatch::Continue;
    if (game.show_leaderboard) {
        game.show_leaderboard = false;
        return Dispatch::Continue;
    }
    return Dispatch::Quit;
}

Dispatch dispatch_event(const InputEvent& event, double frame_wall_time) {
    switch (event.kind) {
        case EventKind::WindowClose:
            return Dispatch::Quit;
        case EventKind::MouseButtonUp:
            if (game.waiting && !game.input_active && !game.show_leaderboard) {
                game.waiting = false;
                reset_ball();
            }
            break;
        case EventKind::KeyDown:
            if (event.key == Key::Escape) return on_escape_pressed();
            break;
        case EventKind::KeyUp:
            if (game.input_active) break;
            if (event.key == Key::Return || event.key == Key::L) {
                game.show_leaderboard = !game.show_leaderboard;
            } else if (event.key == Key::R) {
                score_manager.refresh_scores();
                game.last_leaderboard_refresh = frame_wall_time;
            }
            break;
        case EventKind::MouseMotion:  // the paddle follows the keys only
        case EventKind::MouseButtonDown:
            break;
    }
    return Dispatch::Continue;
}

bool is_frame_of_play() { return !game.game_over && !game.input_active && !game.show_leaderboard; }

void play_steps() {
    update_blocks();
    move_paddle();
    move_ball();
    collision_ball_paddle();
    collision_ball_blocks();
    check_and_submit_score_if_needed();
}

void draw_steps() {
    SDL_FillRect(game.screen, nullptr, SDL_MapRGB(game.screen->format, 50, 50, 100));
    game.block_group.draw(game.screen);
    game.ball_group.draw(game.screen);
    game.paddle_group.draw(game.screen);
    draw_hud();
    if (game.game_over && game.score > game.last_submitted_score) check_and_submit_score_if_needed();
    if (game.show_leaderboard) {
        show_leaderboard_screen();
    } else if (game.input_active) {
        show_nickname_input();
    }
}
}  // namespace

void game_init() {
    start_graphics();
    open_window();
    game.font = open_font(game.font_path, 36);
    game.nickname_font = open_font(game.font_path, 32);
    game.title_font = open_font(game.font_path, 48);
    SDL_ShowCursor(SDL_ENABLE);
    SDL_StartTextInput();
    game.timer = FrameTimer{};
    game.show_leaderboard = false;
    game.input_active = false;
    game.input_text.clear();
    game.paddle_group.empty();
    game.block_group.empty();
    game.ball_group.empty();
    game.paddle = make_sprite(PADDLE_FILE, 400, 540, game.paddle_group);
    game.ball = make_sprite(BALL_FILE, 400, 300, game.ball_group);
    score_manager.initialize();
}

void start_game() {
    load_level();
    game.last_leaderboard_refresh = game.clock->wall_time();
}

FrameResult run_frame(const std::vector<InputEvent>& events, const KeyState& keys) {
    game.ticks = game.clock->ticks();

    const double now = game.clock->wall_time();
    if (now - game.last_leaderboard_refresh > LEADERBOARD_REFRESH_INTERVAL) {
        score_manager.refresh_scores();
        game.last_leaderboard_refresh = now;
    }

    for (const InputEvent& event : events) {
        if (dispatch_event(event, now) == Dispatch::Quit) return FrameResult::Quit;
        if (game.input_active) handle_nickname_input(event);
    }

    game.keys = keys;
    if (is_frame_of_play()) play_steps();
    draw_steps();
    return FrameResult::Continue;
}

void present_frame() { SDL_UpdateWindowSurface(game.window.get()); }
