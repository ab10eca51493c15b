#include "game/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include "game/game_state.h"

namespace {
constexpr const char* WINDOW_CAPTION = "Vantriq Game - Online Version";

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

// Below this the picture would be too small to play on; the window manager keeps to it.
constexpr int MIN_WINDOW_WIDTH = 200;
constexpr int MIN_WINDOW_HEIGHT = 150;

// Where the 800 x 600 picture stands in a window of the given size: as large as fits, its
// aspect kept, centred; the rest are black bars.
SDL_Rect letterbox(int window_w, int window_h) {
    // Compared as cross products, so that exact fits such as 1600 x 1200 stay exact.
    if (window_w * WINDOW_HEIGHT > window_h * WINDOW_WIDTH) {
        const int w = window_h * WINDOW_WIDTH / WINDOW_HEIGHT;
        return {(window_w - w) / 2, 0, w, window_h};
    }
    const int h = window_w * WINDOW_HEIGHT / WINDOW_WIDTH;
    return {0, (window_h - h) / 2, window_w, h};
}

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

bool is_full_screen() { return (SDL_GetWindowFlags(game.window.get()) & SDL_WINDOW_FULLSCREEN) != 0; }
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


// Takes effect at once; the window's new surface is picked up by fit_picture_to_window before
// anything is drawn in this frame.
void toggle_full_screen() {
    SDL_SetWindowFullscreen(game.window.get(), is_full_screen() ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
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

void quit_program() {
    std::fflush(stdout);
    std::_Exit(0);
}
