#include "screens/screen_parts.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "game/game_state.h"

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

void blend_layer_with_sdl(SDL_Surface* target, Uint8 alpha) {
    if (!game.dim_layer) {
        SurfacePtr layer(SDL_CreateRGBSurfaceWithFormat(0, WINDOW_WIDTH, WINDOW_HEIGHT, 32, SDL_PIXELFORMAT_ARGB8888));
        if (!layer) throw std::runtime_error(std::string("cannot make the dimming layer: ") + SDL_GetError());
        SDL_FillRect(layer.get(), nullptr, SDL_MapRGBA(layer->format, 0, 0, 0, alpha));
        SDL_SetSurfaceBlendMode(layer.get(), SDL_BLENDMODE_BLEND);
        game.dim_layer = std::move(layer);
    }
    SDL_BlitSurface(game.dim_layer.get(), nullptr, target, nullptr);
}
}  // namespace

void blend_black_layer(SDL_Surface* target, Uint8 alpha) {
    if (!is_plain_rgb32(target->format)) {
        blend_layer_with_sdl(target, alpha);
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

void draw_screen_text(TTF_Font* font, SDL_Color colour, int x, int y, std::string_view text) {
    draw_text(game.screen, game.text_cache, font, colour, x, y, text);
}

void draw_centred_screen_text(TTF_Font* font, SDL_Color colour, int y, std::string_view text) {
    draw_centred_text(game.screen, game.text_cache, font, colour, y, text);
}

void draw_dimming_layer() { blend_black_layer(game.screen, DIM_ALPHA); }

void copy_pixels(const SDL_Surface* from, SDL_Surface* to) {
    const auto* src = static_cast<const Uint8*>(from->pixels);
    auto* dst = static_cast<Uint8*>(to->pixels);
    const auto row_bytes = static_cast<std::size_t>(from->w) * from->format->BytesPerPixel;
    for (int y = 0; y < from->h; ++y) std::memcpy(dst + y * to->pitch, src + y * from->pitch, row_bytes);
}
