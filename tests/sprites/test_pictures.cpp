/*
 * Builds test images in memory: a surface is filled with one colour, frame blocks are painted over
 * a transparent one, and the result can be written out or read back pixel by pixel. SDL failures
 * in creating or saving a surface become exceptions.
 */
#include "tests/sprites/test_pictures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <SDL_image.h>

SDL_Color block_colour(int frame) {
    // Frame 3, for example, gives (80, 155, 90).
    return SDL_Color{static_cast<Uint8>(20 + frame * 20), static_cast<Uint8>(200 - frame * 15), 90, 255};
}

SurfacePtr filled_surface(int w, int h, SDL_Color c) {
    SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888));
    if (!s) throw std::runtime_error(SDL_GetError());
    SDL_FillRect(s.get(), nullptr, SDL_MapRGBA(s->format, c.r, c.g, c.b, c.a));
    return s;
}

SurfacePtr frame_sheet(int columns, int rows, int frame_w, int frame_h, int extra_w, int extra_h) {
    SurfacePtr sheet = filled_surface(std::max(columns * frame_w + extra_w, 1), std::max(rows * frame_h + extra_h, 1),
                                      {0, 0, 0, 0});
    for (int f = 0; f < columns * rows; ++f) {
        const SDL_Color c = block_colour(f);
        // With 3 columns, frame 5 lands in column 2, row 1; with zero columns the loop never runs,
        // so nothing divides by zero.
        SDL_Rect r{(f % columns) * frame_w, (f / columns) * frame_h, frame_w, frame_h};
        SDL_FillRect(sheet.get(), &r, SDL_MapRGBA(sheet->format, c.r, c.g, c.b, 255));
    }
    return sheet;
}

void save_png(SDL_Surface* surface, const std::filesystem::path& path) {
    if (IMG_SavePNG(surface, path.c_str()) != 0) throw std::runtime_error(IMG_GetError());
}

SDL_Color pixel_of(SDL_Surface* s, int x, int y) {
    // The pitch counts bytes, hence the byte pointer; x and y must lie inside the surface, as
    // nothing checks them.
    const auto* row = static_cast<const Uint8*>(s->pixels) + y * s->pitch;
    Uint32 value = 0;
    std::memcpy(&value, row + x * s->format->BytesPerPixel, s->format->BytesPerPixel);
    // Alpha stays 255 because SDL_GetRGB leaves it out, so a transparent black pixel reads as
    // opaque black.
    SDL_Color c{0, 0, 0, 255};
    SDL_GetRGB(value, s->format, &c.r, &c.g, &c.b);
    return c;
}
