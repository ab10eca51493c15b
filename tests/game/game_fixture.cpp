/*
 * Draws plain-coloured images, starts a game on them and reads window pixels back, so that a test
 * can tell from a colour what was drawn. The images must be on disk before game_init() runs, which
 * is why start() writes them first.
 */
#include "tests/game/game_fixture.h"

#include <filesystem>
#include <cstring>
#include <stdexcept>

#include <SDL_image.h>

#include "playfield/levels.h"

namespace fs = std::filesystem;

// Frame 0 is (20, 200, 90) and frame 7 is (160, 95, 90). Red fits its byte up to frame 11, at 240;
// frame 12 would give 260, which wraps to 4.
SDL_Color block_colour(int frame) {
    return SDL_Color{static_cast<Uint8>(20 + frame * 20), static_cast<Uint8>(200 - frame * 15), 90, 255};
}

namespace {
void save(SDL_Surface* s, const fs::path& path) {
    if (IMG_SavePNG(s, path.c_str()) != 0) throw std::runtime_error(IMG_GetError());
}

SurfacePtr filled(int w, int h, SDL_Color c) {
    SurfacePtr s(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888));
    SDL_FillRect(s.get(), nullptr, SDL_MapRGBA(s->format, c.r, c.g, c.b, c.a));
    return s;
}
}  // namespace

void write_test_images(int columns, int rows, int extra_w, int extra_h) {
    const fs::path images = fs::path("data") / "images";
    // Replaces the link to the repository's images, or an earlier call's images.
    if (fs::is_symlink("data")) fs::remove("data");
    // The link has to be gone by now: the path would otherwise lead through it, and this would
    // delete the repository's own images.
    fs::remove_all(images);
    fs::create_directories(images);
    save(filled(90, 16, {200, 200, 220, 255}).get(), images / "paddle.png");
    save(filled(20, 20, {250, 250, 250, 255}).get(), images / "ball.png");
    SurfacePtr sheet = filled(std::max(columns * BLOCK_WIDTH + extra_w, 1), std::max(rows * BLOCK_HEIGHT + extra_h, 1),
                              {0, 0, 0, 0});
    for (int f = 0; f < columns * rows; ++f) {
        const SDL_Color c = block_colour(f);
        SDL_Rect r{(f % columns) * BLOCK_WIDTH, (f / columns) * BLOCK_HEIGHT, BLOCK_WIDTH, BLOCK_HEIGHT};
        SDL_FillRect(sheet.get(), &r, SDL_MapRGBA(sheet->format, c.r, c.g, c.b, 255));
    }
    save(sheet.get(), images / "blocks.png");
}

SDL_Color pixel_at(int x, int y) {
    SDL_Surface* s = game.screen;
    const auto* row = static_cast<const Uint8*>(s->pixels) + y * s->pitch;
    Uint32 value = 0;
    std::memcpy(&value, row + x * s->format->BytesPerPixel, s->format->BytesPerPixel);
    SDL_Color c{0, 0, 0, 255};
    SDL_GetRGB(value, s->format, &c.r, &c.g, &c.b);
    return c;
}

void GameFixture::start(int columns, int rows, int extra_w, int extra_h) {
    write_test_images(columns, rows, extra_w, extra_h);
    game = GameState{};
    clock.now_ticks = 0;
    clock.now_wall = 1'000'000.0;
    // Start-up reads the time, as the leaderboard's refresh time begins at now_wall, so the clock
    // is set and attached before the two calls below.
    game.clock = &clock;
    game_init();
    start_game();
}

KeyState GameFixture::held(std::initializer_list<Key> keys) {
    KeyState state;
    for (Key k : keys) state.set(k, true);
    return state;
}
