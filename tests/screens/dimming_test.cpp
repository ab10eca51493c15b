/*
 * Compares blend_black_layer with SDL's own blending. The same gradient is drawn twice, one copy
 * darkened by the function and the other by blitting a translucent black surface, and the two are
 * read back pixel by pixel. A second test fixes the exact result for one background colour.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "screens/screen_parts.h"
#include "sprites/sdl_ptr.h"

namespace {
// Across the three rows red, green and blue each take all values from 0 to 255, rising or falling,
// so a mix-up of channels shows as well as a wrong level.
SurfacePtr gradient(Uint32 format) {
    SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, 256, 3, 32, format));
    for (int x = 0; x < 256; ++x) {
        const Uint8 c = static_cast<Uint8>(x);
        const Uint8 other = static_cast<Uint8>(255 - x);
        const SDL_Rect column[] = {{x, 0, 1, 1}, {x, 1, 1, 1}, {x, 2, 1, 1}};
        SDL_FillRect(s.get(), &column[0], SDL_MapRGB(s->format, c, other, c / 2));
        SDL_FillRect(s.get(), &column[1], SDL_MapRGB(s->format, other, c, 255));
        SDL_FillRect(s.get(), &column[2], SDL_MapRGB(s->format, c, c, c));
    }
    return s;
}

SDL_Color colour_at(SDL_Surface* s, int x, int y) {
    Uint32 v = 0;
    // Rows are stepped by pitch, which may be larger than width * 4. Copying exactly 4 bytes holds
    // only for 32-bit surfaces like those made here.
    std::memcpy(&v, static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * 4, 4);
    SDL_Color c{};
    SDL_GetRGB(v, s->format, &c.r, &c.g, &c.b);
    return c;
}
}  // namespace

// The darkening is done by hand on the window's pixel format; it must give what blending a
// black layer through SDL gives, on every channel value.
TEST(DimmingLayer, MatchesSdlsBlendOfABlackLayer) {
    for (Uint32 format : {SDL_PIXELFORMAT_RGB888, SDL_PIXELFORMAT_BGR888}) {
        for (Uint8 alpha : {Uint8{200}, Uint8{1}, Uint8{128}, Uint8{255}}) {
            SurfacePtr ours = gradient(format);
            SurfacePtr theirs = gradient(format);
            SurfacePtr sdl_layer;  // these formats are blended by hand
            blend_black_layer(ours.get(), alpha, sdl_layer);
            // The layer has to stay empty, which shows that the function did not fall back on SDL
            // and the comparison is a real one.
            ASSERT_FALSE(sdl_layer);
            SurfacePtr black(SDL_CreateRGBSurfaceWithFormat(0, 256, 3, 32, SDL_PIXELFORMAT_ARGB8888));
            SDL_FillRect(black.get(), nullptr, SDL_MapRGBA(black->format, 0, 0, 0, alpha));
            SDL_SetSurfaceBlendMode(black.get(), SDL_BLENDMODE_BLEND);
            SDL_BlitSurface(black.get(), nullptr, theirs.get(), nullptr);
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < 256; ++x) {
                    const SDL_Color a = colour_at(ours.get(), x, y);
                    const SDL_Color b = colour_at(theirs.get(), x, y);
                    // One step of difference is allowed for rounding. The alpha is cast to int
                    // because a Uint8 would print as a character.
                    ASSERT_LE(std::abs(a.r - b.r), 1) << x << "," << y << " alpha " << int(alpha);
                    ASSERT_LE(std::abs(a.g - b.g), 1) << x << "," << y << " alpha " << int(alpha);
                    ASSERT_LE(std::abs(a.b - b.b), 1) << x << "," << y << " alpha " << int(alpha);
                }
            }
        }
    }
}

TEST(DimmingLayer, BackgroundOfThePlayfieldDarkensTo11_11_22) {
    SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, 4, 1, 32, SDL_PIXELFORMAT_RGB888));
    SDL_FillRect(s.get(), nullptr, SDL_MapRGB(s->format, 50, 50, 100));
    SurfacePtr sdl_layer;
    // At an alpha of 200, 55/255 of each channel is left: 50 becomes 10.8 and 100 becomes 21.6,
    // which round to 11 and 22. No tolerance is given here.
    blend_black_layer(s.get(), DIM_ALPHA, sdl_layer);
    const SDL_Color c = colour_at(s.get(), 2, 0);
    EXPECT_EQ(c.r, 11);
    EXPECT_EQ(c.g, 11);
    EXPECT_EQ(c.b, 22);
}
