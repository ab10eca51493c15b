#include "game/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
#include "screens/screen_parts.h"

namespace {
constexpr const char* WINDOW_CAPTION = "Vantriq Game - Online Version";
// Under the data folder, game.data_dir.
constexpr const char* PADDLE_FILE = "images/paddle.png";
constexpr const char* BALL_FILE = "images/ball.png";

constexpr const char* NO_DISPLAY_MESSAGE =
    "no display to open the window on: set DISPLAY (or WAYLAND_DISPLAY) to a running desktop session, "
    "or SDL_VIDEODRIVER=offscreen to run without a window";

bool is_set(const char* variable) {
    const char* value = SDL_getenv(variable);
    return value && *value;
}

// Wayland needs the session's runtime folder, unless its socket is named by a full path; without
// either the attempt can only fail, and the Wayland library says so on standard error.
bool wayland_is_reachable() {
    const char* socket = SDL_getenv("WAYLAND_DISPLAY");
    return is_set("XDG_RUNTIME_DIR") || (socket && socket[0] == '/');
}

// SDL's drivers in its own order, headless ones left out: without a usable display SDL would
// settle for a headless driver on its own and the game would run unseen.
bool start_video_on_a_display() {
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const std::string_view name = SDL_GetVideoDriver(i);
        if (name == "offscreen" || name == "dummy" || name == "evdev") continue;  // evdev is dummy with keyboard input
        if (name == "wayland" && !wayland_is_reachable()) continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, std::string(name).c_str());
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    }
    return false;
}

}  // namespace

void start_graphics() {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) return;
    // A headless driver runs only when the user names it, as the test suites do.
    if (is_set("SDL_VIDEODRIVER")) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(std::string("cannot start SDL: ") + SDL_GetError());
    } else if (!start_video_on_a_display()) {
        throw std::runtime_error(NO_DISPLAY_MESSAGE);
    }
    if (TTF_Init() != 0) throw std::runtime_error(std::string("cannot start SDL_ttf: ") + TTF_GetError());
    if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0) {
        throw std::runtime_error(std::string("cannot start SDL_image: ") + IMG_GetError());
    }
}

// Below this the picture would be too small to play on; the window manager keeps to it.
constexpr int MIN_WINDOW_WIDTH = 200;
constexpr int MIN_WINDOW_HEIGHT = 150;

namespace {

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

// What the playfield and the HUD are drawn from. While a screen is open the playfield stands
// still, so this rarely changes; the sprites are held, so that none of them can be freed and
// another take its place unnoticed.
struct PlayfieldInputs {
    struct Shown {
        SpritePtr sprite;
        SDL_Rect rect;
        int frame;
        bool operator==(const Shown& o) const {
            return sprite == o.sprite && rect.x == o.rect.x && rect.y == o.rect.y && rect.w == o.rect.w &&
                   rect.h == o.rect.h && frame == o.frame;
        }
    };
    SDL_Surface* screen = nullptr;
    SharedSheet block_image;
    std::vector<Shown> sprites;
    HudInputs hud;
    bool operator==(const PlayfieldInputs&) const = default;
};

PlayfieldInputs playfield_inputs() {
    PlayfieldInputs in;
    in.screen = game.screen;
    in.block_image = game.block_image;
    for (const SpriteGroup* group : {&game.block_group, &game.ball_group, &game.paddle_group}) {
        for (const SpritePtr& sprite : group->sprites()) in.sprites.push_back({sprite, sprite->rect(), sprite->frame});
    }
    in.hud = hud_inputs();
    return in;
}

enum class OpenScreen { none, leaderboard, nickname };

OpenScreen open_screen() {
    if (game.show_leaderboard) return OpenScreen::leaderboard;
    if (game.input_active) return OpenScreen::nickname;
    return OpenScreen::none;
}

void draw_playfield(const PlayfieldInputs& in) {
    game.screen_as_presented = false;
    SDL_FillRect(game.screen, nullptr, SDL_MapRGB(game.screen->format, 50, 50, 100));
    game.block_group.draw(game.screen);
    game.ball_group.draw(game.screen);
    game.paddle_group.draw(game.screen);
    draw_hud(in.hud);
}
}  // namespace

// The overlay and the dialog stand over a picture that does not change while they are open, and
// they change seldom themselves. The darkened picture is kept, and the window's surface, which
// nothing else writes, still holds the last frame: a frame whose inputs all equal the last
// frame's draws nothing, and one whose screen texts changed starts from the kept picture.
struct KeptPicture {
    bool shown = false;  // the window's surface holds the picture described below
    PlayfieldInputs playfield;
    OpenScreen screen = OpenScreen::none;
    LeaderboardScreenInputs leaderboard;
    NicknameInputInputs nickname;
    SurfacePtr darkened;  // the playfield and HUD under the dimming layer
};

namespace {
void keep_darkened_picture(KeptPicture& kept) {
    SDL_Surface* screen = game.screen;
    if (!kept.darkened || kept.darkened->w != screen->w || kept.darkened->h != screen->h ||
        kept.darkened->format->format != screen->format->format) {
        kept.darkened.reset(SDL_CreateRGBSurfaceWithFormat(0, screen->w, screen->h, screen->format->BitsPerPixel,
                                                           screen->format->format));
        if (!kept.darkened) throw std::runtime_error(std::string("cannot keep the picture: ") + SDL_GetError());
    }
    copy_pixels(screen, kept.darkened.get());
}

void draw_steps() {
    if (!game.kept_picture) game.kept_picture = std::make_shared<KeptPicture>();
    KeptPicture& kept = *game.kept_picture;
    PlayfieldInputs playfield = playfield_inputs();
    // Only a picture with a screen on it is kept; a picture of play is drawn afresh each frame.
    const bool same_playfield = kept.shown && playfield == kept.playfield;
    if (!same_playfield) draw_playfield(playfield);

    // The game-over check comes between the HUD and the screens, and may open the dialog.
    if (game.game_over && game.score > game.last_submitted_score) check_and_submit_score_if_needed();

    const OpenScreen screen = open_screen();
    if (screen == OpenScreen::none) {
        if (same_playfield) draw_playfield(playfield);  // the kept picture has a screen on it
        kept.shown = false;
        return;
    }
    LeaderboardScreenInputs leaderboard;
    NicknameInputInputs nickname;
    if (screen == OpenScreen::leaderboard) {
        leaderboard = leaderboard_screen_inputs();
    } else {
        nickname = nickname_input_inputs();
    }
    if (same_playfield && screen == kept.screen && leaderboard == kept.leaderboard && nickname == kept.nickname) {
        return;  // the window's surface already holds this very picture
    }
    game.screen_as_presented = false;
    if (same_playfield) {
        copy_pixels(kept.darkened.get(), game.screen);
    } else {
        draw_dimming_layer();
        keep_darkened_picture(kept);
    }
    if (screen == OpenScreen::leaderboard) {
        draw_leaderboard_texts(leaderboard);
    } else {
        draw_nickname_input_texts(nickname);
    }
    kept.shown = true;
    kept.playfield = std::move(playfield);
    kept.screen = screen;
    kept.leaderboard = std::move(leaderboard);
    kept.nickname = std::move(nickname);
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
    game.kept_picture.reset();
    game.show_leaderboard = false;
    game.input_active = false;
    game.input_text.clear();
    game.paddle_group.empty();
    game.block_group.empty();
    game.ball_group.empty();
    game.paddle = make_sprite(PADDLE_FILE, 400, 540, game.paddle_group);
    game.ball = make_sprite(BALL_FILE, 400, 300, game.ball_group);
    score_manager.settings.while_submitting = keep_window_answering;
    score_manager.initialize();
}

void start_game() {
    load_level();
    game.last_leaderboard_refresh = game.clock->wall_time();
}

FrameResult run_frame(const std::vector<InputEvent>& events, const KeyState& keys) {
    game.ticks = game.clock->ticks();
    game.submitted_this_frame = false;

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
    game.screen_as_presented = true;
}

void draw_picture_from_scratch() {
    draw_playfield(playfield_inputs());
    if (game.show_leaderboard) {
        show_leaderboard_screen();
    } else if (game.input_active) {
        show_nickname_input();
    }
}

void quit_program() {
    std::fflush(stdout);
    std::_Exit(0);
}

void keep_window_answering() {
    // Pumping answers the window manager's pings; the events it queues are only looked at.
    SDL_PumpEvents();
    SDL_Event events[256];
    const int count = SDL_PeepEvents(events, 256, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int i = 0; i < count; ++i) {
        const SDL_Event& event = events[i];
        if (event.type == SDL_QUIT) quit_program();
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) quit_program();
        const bool escape = event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE && !event.key.repeat;
        // With the dialog or the overlay open, Esc closes that screen instead: the next frame does it.
        if (escape && !game.input_active && !game.show_leaderboard) quit_program();
        // An uncovered window is painted again from the picture last presented; a picture half
        // drawn in this frame is never shown.
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED &&
            event.window.timestamp > game.repainted_expose_at) {
            game.repainted_expose_at = event.window.timestamp;
            if (game.screen_as_presented && game.window) SDL_UpdateWindowSurface(game.window.get());
        }
    }
}
