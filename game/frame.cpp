#include "game/frame.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include "game/folders.h"
#include "game/game_state.h"
#include "game/sound.h"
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

// Below this the picture would be too small to play on; the window manager keeps to it.
constexpr int MIN_WINDOW_WIDTH = 200;
constexpr int MIN_WINDOW_HEIGHT = 150;

void open_window() {
    // Without a GPU, SDL would route the window surface through a software OpenGL renderer
    // that costs a thread per core; the direct shared-memory path is an order cheaper.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const Uint32 flags = SDL_WINDOW_RESIZABLE | (game.full_screen_at_start ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    game.window.reset(SDL_CreateWindow(WINDOW_CAPTION, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WINDOW_WIDTH,
                                       WINDOW_HEIGHT, flags));
    if (!game.window) throw std::runtime_error(std::string("cannot open the window: ") + SDL_GetError());
    SDL_SetWindowMinimumSize(game.window.get(), MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT);
    fit_picture_to_window();
    SDL_SetWindowTitle(game.window.get(), WINDOW_CAPTION);
}

bool is_full_screen() { return (SDL_GetWindowFlags(game.window.get()) & SDL_WINDOW_FULLSCREEN) != 0; }

// Takes effect at once; the window's new surface is picked up by fit_picture_to_window before
// anything is drawn in this frame.
void toggle_full_screen() {
    SDL_SetWindowFullscreen(game.window.get(), is_full_screen() ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

// F11, or Enter with Alt held, outside the dialog (which takes its keys as ever).
bool is_full_screen_key(const InputEvent& event) {
    return event.key == Key::F11 || (event.key == Key::Return && event.alt);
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
            if (game.input_active) break;
            if (is_full_screen_key(event)) {
                toggle_full_screen();
                game.return_release_taken = event.key == Key::Return;
            } else if (event.key == Key::M) {
                toggle_sound();
            }
            break;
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
    fit_picture_to_window();
    draw_steps();
    deliver_sounds();
    return FrameResult::Continue;
}

void fit_picture_to_window() {
    SDL_Surface* window_surface = SDL_GetWindowSurface(game.window.get());
    if (!window_surface) throw std::runtime_error(std::string("cannot get the window surface: ") + SDL_GetError());
    if (window_surface->w == WINDOW_WIDTH && window_surface->h == WINDOW_HEIGHT) {
        game.screen = window_surface;
        return;
    }
    // The same pixel format as the window's, so that drawing takes the same paths as ever and
    // scaling is a plain copy of pixels.
    if (!game.picture || game.picture->format->format != window_surface->format->format) {
        game.picture.reset(SDL_CreateRGBSurfaceWithFormat(0, WINDOW_WIDTH, WINDOW_HEIGHT, 32,
                                                          window_surface->format->format));
        if (!game.picture) throw std::runtime_error(std::string("cannot make the picture: ") + SDL_GetError());
    }
    game.screen = game.picture.get();
}

SDL_Rect letterbox(int window_w, int window_h) {
    // Compared as cross products, so that exact fits such as 1600 x 1200 stay exact.
    if (window_w * WINDOW_HEIGHT > window_h * WINDOW_WIDTH) {
        const int w = window_h * WINDOW_WIDTH / WINDOW_HEIGHT;
        return {(window_w - w) / 2, 0, w, window_h};
    }
    const int h = window_w * WINDOW_HEIGHT / WINDOW_WIDTH;
    return {0, (window_h - h) / 2, window_w, h};
}

namespace {
// Nearest-neighbour scaling of the 32-bit picture into `fit` of the window's surface of the same
// format, each window pixel taking the picture pixel under its centre. A window row whose source
// row is the one above's is a copy of that row: about half the rows at 1920 x 1080, so this
// costs half of SDL's general stretch.
void scale_picture(const SDL_Surface* picture, SDL_Surface* window_surface, const SDL_Rect& fit) {
    std::vector<int> source_x(static_cast<std::size_t>(fit.w));
    for (int x = 0; x < fit.w; ++x) source_x[static_cast<std::size_t>(x)] = (2 * x + 1) * picture->w / (2 * fit.w);
    const auto* source = static_cast<const Uint8*>(picture->pixels);
    auto* target = static_cast<Uint8*>(window_surface->pixels) + fit.y * window_surface->pitch + fit.x * 4;
    const std::size_t row_bytes = static_cast<std::size_t>(fit.w) * 4;
    int previous_y = -1;
    for (int y = 0; y < fit.h; ++y, target += window_surface->pitch) {
        const int source_y = (2 * y + 1) * picture->h / (2 * fit.h);
        if (source_y == previous_y) {
            std::memcpy(target, target - window_surface->pitch, row_bytes);
            continue;
        }
        const auto* from = reinterpret_cast<const Uint32*>(source + source_y * picture->pitch);
        auto* to = reinterpret_cast<Uint32*>(target);
        for (int x = 0; x < fit.w; ++x) to[x] = from[source_x[static_cast<std::size_t>(x)]];
        previous_y = source_y;
    }
}
}  // namespace

void present_frame() {
    SDL_Window* window = game.window.get();
    if (game.screen == game.picture.get()) {
        SDL_Surface* window_surface = SDL_GetWindowSurface(window);
        if (!window_surface) return;
        const SDL_Rect fit = letterbox(window_surface->w, window_surface->h);
        // Two bars, left and right of the picture or above and below it.
        SDL_Rect first{0, 0, window_surface->w, window_surface->h};
        SDL_Rect second = first;
        if (fit.w < window_surface->w) {
            first.w = fit.x;
            second.x = fit.x + fit.w;
            second.w = window_surface->w - second.x;
        } else {
            first.h = fit.y;
            second.y = fit.y + fit.h;
            second.h = window_surface->h - second.y;
        }
        const Uint32 black = SDL_MapRGB(window_surface->format, 0, 0, 0);
        for (SDL_Rect* bar : {&first, &second}) {
            if (bar->w > 0 && bar->h > 0) SDL_FillRect(window_surface, bar, black);
        }
        if (fit.w > 0 && fit.h > 0) {
            if (window_surface->format->BytesPerPixel == 4) {
                scale_picture(game.picture.get(), window_surface, fit);
            } else {
                SDL_Rect target = fit;  // rare pixel formats: SDL's own stretch
                SDL_BlitScaled(game.picture.get(), nullptr, window_surface, &target);
            }
        }
    }
    SDL_UpdateWindowSurface(window);
}
