#include "screens/screen_parts.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {
// True for 32-bit pixels with three 8-bit colour channels and no alpha: the window surface
// on X11 and on the dummy driver.
bool is_plain_rgb32(const SDL_PixelFormat* f) {
    return f->BytesPerPixel == 4 && f->Amask == 0 && f->Rloss == 0 && f->Gloss == 0 && f->Bloss == 0;
}

// c * keep / 255, rounded, exactly: x / 255 rounded is (t + (t >> 8)) >> 8 with t = x + 128.
// Every step fits 16 bits (255 * 255 + 128 + 254 < 65536), which lets the loop run on eight
// channels at a time.
inline Uint8 scale_channel(Uint8 c, Uint16 keep) {
    const auto t = static_cast<Uint16>(c * keep + 128u);
    return static_cast<Uint8>(static_cast<Uint16>(t + (t >> 8)) >> 8);
}

void blend_layer_with_sdl(SDL_Surface* target, Uint8 alpha, SurfacePtr& layer) {
    if (!layer || layer->w != target->w || layer->h != target->h) {
        SurfacePtr made(SDL_CreateRGBSurfaceWithFormat(0, target->w, target->h, 32, SDL_PIXELFORMAT_ARGB8888));
        if (!made) throw std::runtime_error(std::string("cannot make the dimming layer: ") + SDL_GetError());
        SDL_FillRect(made.get(), nullptr, SDL_MapRGBA(made->format, 0, 0, 0, alpha));
        SDL_SetSurfaceBlendMode(made.get(), SDL_BLENDMODE_BLEND);
        layer = std::move(made);
    }
    SDL_BlitSurface(layer.get(), nullptr, target, nullptr);
}
}  // namespace

void blend_black_layer(SDL_Surface* target, Uint8 alpha, SurfacePtr& sdl_layer) {
    if (!is_plain_rgb32(target->format)) {
        blend_layer_with_sdl(target, alpha, sdl_layer);
        return;
    }
    // Blending black is scaling every channel by (255 - alpha) / 255, and the unused fourth
    // byte may take any value: a loop over bytes that the compiler vectorises (see this
    // folder's build file), where SDL's per-pixel blend of a layer costs 2 ms a frame here.
    const auto keep = static_cast<Uint16>(255u - alpha);
    auto* row = static_cast<Uint8*>(target->pixels);
    const int row_bytes = target->w * 4;
    for (int y = 0; y < target->h; ++y, row += target->pitch) {
        for (int x = 0; x < row_bytes; ++x) row[x] = scale_channel(row[x], keep);
    }
}

void draw_screen_text(ScreenCanvas& canvas, TTF_Font* font, SDL_Color colour, int x, int y, std::string_view text) {
    canvas.drawn_areas.push_back(draw_text(canvas.screen, canvas.text_cache, font, colour, x, y, text));
}

void draw_centred_screen_text(ScreenCanvas& canvas, TTF_Font* font, SDL_Color colour, int y, std::string_view text) {
    canvas.drawn_areas.push_back(draw_centred_text(canvas.screen, canvas.text_cache, font, colour, y, text));
}

void fill_screen_area(ScreenCanvas& canvas, SDL_Rect area, SDL_Color colour) {
    canvas.drawn_areas.push_back(area);
    SDL_FillRect(canvas.screen, &area, SDL_MapRGB(canvas.screen->format, colour.r, colour.g, colour.b));
}

std::vector<SDL_Rect> take_drawn_areas(ScreenCanvas& canvas) {
    std::vector<SDL_Rect> areas;
    areas.swap(canvas.drawn_areas);
    return areas;
}

void draw_dimming_layer(ScreenCanvas& canvas) { blend_black_layer(canvas.screen, DIM_ALPHA, canvas.dim_layer); }

void copy_pixels(const SDL_Surface* from, SDL_Surface* to) { copy_pixels(from, to, {0, 0, from->w, from->h}); }

void copy_pixels(const SDL_Surface* from, SDL_Surface* to, SDL_Rect area) {
    const SDL_Rect surface{0, 0, std::min(from->w, to->w), std::min(from->h, to->h)};
    if (!SDL_IntersectRect(&area, &surface, &area)) return;
    const int bytes_per_pixel = from->format->BytesPerPixel;
    const auto* src = static_cast<const Uint8*>(from->pixels) + area.x * bytes_per_pixel;
    auto* dst = static_cast<Uint8*>(to->pixels) + area.x * bytes_per_pixel;
    const auto row_bytes = static_cast<std::size_t>(area.w) * bytes_per_pixel;
    for (int y = area.y; y < area.y + area.h; ++y) std::memcpy(dst + y * to->pitch, src + y * from->pitch, row_bytes);
}
