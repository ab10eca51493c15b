#include "game/window.h"

#include <algorithm>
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

#include "game/folders.h"
#include "game/game_state.h"
#include "game/drawing_steps.h"
#include "game/picture_changes.h"
#include "game/window_manager_probe.h"
#include "game/window_settings.h"

namespace {
constexpr const char* WINDOW_CAPTION = "Vantriq Game - Online Version";
constexpr const char* ICON_FILE = "images/icon.png";  // under the data folder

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

// Where the 800 x 600 picture stands in a window of the given size: as large as fits, its
// aspect kept, centred; the rest are black bars. With `whole_multiples` it is the largest whole
// multiple that fits, so that every game pixel covers the same square of window pixels; a
// window too small for even one is filled as without.
SDL_Rect letterbox(int window_w, int window_h, bool whole_multiples) {
    const int times = std::min(window_w / WINDOW_WIDTH, window_h / WINDOW_HEIGHT);
    if (whole_multiples && times >= 1) {
        const int w = WINDOW_WIDTH * times;
        const int h = WINDOW_HEIGHT * times;
        return {(window_w - w) / 2, (window_h - h) / 2, w, h};
    }
    // Compared as cross products, so that exact fits such as 1600 x 1200 stay exact.
    if (window_w * WINDOW_HEIGHT > window_h * WINDOW_WIDTH) {
        const int w = window_h * WINDOW_WIDTH / WINDOW_HEIGHT;
        return {(window_w - w) / 2, 0, w, window_h};
    }
    const int h = window_w * WINDOW_HEIGHT / WINDOW_WIDTH;
    return {0, (window_h - h) / 2, window_w, h};
}

// The window's surface outside `fit`, in black: above and below it, then left and right of it.
void draw_bars(SDL_Surface* window_surface, const SDL_Rect& fit) {
    const int w = window_surface->w;
    const int h = window_surface->h;
    const SDL_Rect bars[] = {
        {0, 0, w, fit.y},
        {0, fit.y + fit.h, w, h - fit.y - fit.h},
        {0, fit.y, fit.x, fit.h},
        {fit.x + fit.w, fit.y, w - fit.x - fit.w, fit.h},
    };
    const Uint32 black = SDL_MapRGB(window_surface->format, 0, 0, 0);
    for (const SDL_Rect& bar : bars) {
        if (bar.w > 0 && bar.h > 0) SDL_FillRect(window_surface, &bar, black);
    }
}

// Window pixel x of a fit `window_size` wide shows picture pixel (2x + 1) * picture_size /
// (2 * window_size), the one under its centre. This is the first window pixel that shows
// picture pixel p or one past it.
int first_window_pixel(int p, int picture_size, int window_size) {
    const long long past = 2LL * window_size * p - picture_size;
    if (past <= 0) return 0;
    return static_cast<int>(std::min<long long>(window_size, (past + 2LL * picture_size - 1) / (2LL * picture_size)));
}

// Nearest-neighbour scaling of `area` of the 32-bit picture into `fit` of the window's surface
// of the same format: every window pixel that shows a picture pixel of the area takes it.
// Returns those window pixels. A window row whose source row is the one above's is a copy of
// that row: about half the rows at 1920 x 1080, so this costs half of SDL's general stretch.
SDL_Rect scale_picture(const SDL_Surface* picture, SDL_Surface* window_surface, const SDL_Rect& fit,
                       const SDL_Rect& area) {
    const int left = first_window_pixel(area.x, picture->w, fit.w);
    const int right = first_window_pixel(area.x + area.w, picture->w, fit.w);
    const int top = first_window_pixel(area.y, picture->h, fit.h);
    const int bottom = first_window_pixel(area.y + area.h, picture->h, fit.h);
    if (left >= right || top >= bottom) return {};
    std::vector<int> source_x(static_cast<std::size_t>(right - left));
    for (int x = left; x < right; ++x) source_x[static_cast<std::size_t>(x - left)] = (2 * x + 1) * picture->w / (2 * fit.w);
    const auto* source = static_cast<const Uint8*>(picture->pixels);
    auto* target =
        static_cast<Uint8*>(window_surface->pixels) + (fit.y + top) * window_surface->pitch + (fit.x + left) * 4;
    const std::size_t row_bytes = source_x.size() * 4;
    int previous_y = -1;
    for (int y = top; y < bottom; ++y, target += window_surface->pitch) {
        const int source_y = (2 * y + 1) * picture->h / (2 * fit.h);
        if (source_y == previous_y) {
            std::memcpy(target, target - window_surface->pitch, row_bytes);
            continue;
        }
        const auto* from = reinterpret_cast<const Uint32*>(source + source_y * picture->pitch);
        auto* to = reinterpret_cast<Uint32*>(target);
        for (std::size_t x = 0; x < source_x.size(); ++x) to[x] = from[source_x[x]];
        previous_y = source_y;
    }
    return {fit.x + left, fit.y + top, right - left, bottom - top};
}

// The whole picture scaled into the window between its bars, as after a new size.
void show_whole_scaled_picture(SDL_Window* window, SDL_Surface* window_surface, const SDL_Rect& fit) {
    draw_bars(window_surface, fit);
    if (fit.w > 0 && fit.h > 0) {
        if (window_surface->format->BytesPerPixel == 4) {
            scale_picture(game.picture.get(), window_surface, fit, {0, 0, WINDOW_WIDTH, WINDOW_HEIGHT});
        } else {
            SDL_Rect target = fit;  // rare pixel formats: SDL's own stretch
            SDL_BlitScaled(game.picture.get(), nullptr, window_surface, &target);
        }
    }
    SDL_UpdateWindowSurface(window);
}

// Only the changed areas, scaled, and only those window pixels shown.
void show_scaled_picture(SDL_Window* window, const PictureChanges& changes) {
    SDL_Surface* window_surface = SDL_GetWindowSurface(window);
    if (!window_surface) return;
    const SDL_Rect fit = letterbox(window_surface->w, window_surface->h, game.integer_scale);
    if (changes.whole() || window_surface->format->BytesPerPixel != 4) {
        show_whole_scaled_picture(window, window_surface, fit);
        return;
    }
    std::vector<SDL_Rect> shown;
    for (const SDL_Rect& area : changes.areas()) {
        const SDL_Rect scaled = scale_picture(game.picture.get(), window_surface, fit, area);
        if (scaled.w > 0 && scaled.h > 0) shown.push_back(scaled);
    }
    if (!shown.empty()) SDL_UpdateWindowSurfaceRects(window, shown.data(), static_cast<int>(shown.size()));
}

// A new size or an exposure: the window's surface may be new, and the desktop may have lost
// what it showed. Window events come from the main thread, while it takes SDL's events.
int note_window_event(void*, SDL_Event* event) {
    if (event->type != SDL_WINDOWEVENT) return 0;
    switch (event->window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: forget_kept_picture(); break;
    default: break;
    }
    return 0;
}

bool is_full_screen() {
    return game.covering_display || (SDL_GetWindowFlags(game.window.get()) & SDL_WINDOW_FULLSCREEN) != 0;
}

// The icon that the desktop shows for the window, drawn by the image tool like the desktop
// entry's. Without the file the window goes without: the game plays the same.
void set_window_icon() {
    const SurfacePtr icon(IMG_Load(data_path(ICON_FILE).c_str()));
    if (icon) SDL_SetWindowIcon(game.window.get(), icon.get());
}

// A corner read back from the settings file is used only if the window would still show on one
// of today's displays: a monitor since unplugged must not hide it.
bool is_on_a_display(const WindowSettings& place) {
    const SDL_Rect window{place.x, place.y, place.width, place.height};
    for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
        SDL_Rect bounds;
        SDL_Rect common;
        if (SDL_GetDisplayBounds(i, &bounds) == 0 && SDL_IntersectRect(&window, &bounds, &common) &&
            common.w >= MIN_WINDOW_WIDTH && common.h >= MIN_WINDOW_HEIGHT) {
            return true;
        }
    }
    return false;
}

// Notes where the window stands and how large its inside is, while it is not full screen.
void note_window_place() {
    WindowSettings& place = game.window_place;
    place.full_screen = is_full_screen();
    if (place.full_screen) return;
    SDL_Window* window = game.window.get();
    SDL_GetWindowSize(window, &place.width, &place.height);
    // The inside's corner, as SDL both reports and places it, whatever frame the desktop adds.
    SDL_GetWindowPosition(window, &place.x, &place.y);
    place.placed = true;
}

void write_settings() {
    const WindowSettings& place = game.window_place;
    if (const auto problem = write_window_settings(game.settings_file, place)) {
        std::fprintf(stderr, "vantriq: cannot keep the window's settings: %s\n", problem->c_str());
        game.settings_file.clear();  // said once; the game plays on without them
        return;
    }
    game.settings_written = place;
}

// Full screen without a window manager: the window loses its frame and takes the display's
// bounds, which the X server grants at once as nobody else decides.
void cover_display() {
    SDL_Window* window = game.window.get();
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window), &bounds) != 0) return;
    note_window_place();
    game.covering_display = true;
    SDL_SetWindowBordered(window, SDL_FALSE);
    SDL_SetWindowPosition(window, bounds.x, bounds.y);
    SDL_SetWindowSize(window, bounds.w, bounds.h);
    SDL_RaiseWindow(window);
}

void uncover_display() {
    SDL_Window* window = game.window.get();
    const WindowSettings& place = game.window_place;
    game.covering_display = false;
    SDL_SetWindowBordered(window, SDL_TRUE);
    SDL_SetWindowSize(window, place.width, place.height);
    if (place.placed) {
        SDL_SetWindowPosition(window, place.x, place.y);
    } else {
        SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    }
}

void enter_full_screen() {
    if (window_manager_grants_full_screen(game.window.get())) {
        SDL_SetWindowFullscreen(game.window.get(), SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else {
        cover_display();
    }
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

void open_window() {
    // Without a GPU, SDL would route the window surface through a software OpenGL renderer
    // that costs a thread per core; the direct shared-memory path is an order cheaper.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const WindowSettings& place = game.window_place;
    const bool placed = place.placed && is_on_a_display(place);
    // High-DPI displays give a window surface of their own pixels, which present_frame fills.
    const Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    game.window.reset(SDL_CreateWindow(WINDOW_CAPTION, placed ? place.x : SDL_WINDOWPOS_CENTERED,
                                       placed ? place.y : SDL_WINDOWPOS_CENTERED, place.width, place.height, flags));
    if (!game.window) throw std::runtime_error(std::string("cannot open the window: ") + SDL_GetError());
    if (!placed) game.window_place.placed = false;
    SDL_SetWindowMinimumSize(game.window.get(), MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT);
    SDL_DelEventWatch(note_window_event, nullptr);  // one watch, however many windows were opened
    SDL_AddEventWatch(note_window_event, nullptr);
    set_window_icon();
    if (game.full_screen_at_start) enter_full_screen();
    fit_picture_to_window();
    SDL_SetWindowTitle(game.window.get(), WINDOW_CAPTION);
}

// Takes effect at once; the window's new surface is picked up by fit_picture_to_window before
// anything is drawn in this frame.
void toggle_full_screen() {
    if (!is_full_screen()) {
        note_window_place();
        enter_full_screen();
    } else if (game.covering_display) {
        uncover_display();
    } else {
        SDL_SetWindowFullscreen(game.window.get(), 0);
    }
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
        game.picture.reset(
            SDL_CreateRGBSurfaceWithFormat(0, WINDOW_WIDTH, WINDOW_HEIGHT, 32, window_surface->format->format));
        if (!game.picture) throw std::runtime_error(std::string("cannot make the picture: ") + SDL_GetError());
        forget_kept_picture();
    }
    game.screen = game.picture.get();
}

void present_frame() {
    PictureChanges& changes = game.picture_changes;
    if (changes.empty()) return;  // the window shows this very picture already
    SDL_Window* window = game.window.get();
    if (game.screen == game.picture.get()) {
        show_scaled_picture(window, changes);
    } else if (changes.whole()) {
        SDL_UpdateWindowSurface(window);
    } else {
        SDL_UpdateWindowSurfaceRects(window, changes.areas().data(), static_cast<int>(changes.areas().size()));
    }
    changes.clear();
}

void keep_window_settings() {
    if (!game.window) return;
    note_window_place();
    if (game.settings_file.empty()) return;
    // A window being dragged or resized changes every frame; it is written once it rests.
    const bool resting = game.window_place == game.settings_last_frame;
    game.settings_last_frame = game.window_place;
    if (resting && game.window_place != game.settings_written) write_settings();
}

void quit_program() {
    if (game.window) note_window_place();
    if (!game.settings_file.empty() && game.window_place != game.settings_written) write_settings();
    std::fflush(stdout);
    std::_Exit(0);
}
