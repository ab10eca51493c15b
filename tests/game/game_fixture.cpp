/*
 * Writes small generated pictures to disk and then starts a game on them, with the time set by
 * hand.
 */
#include "tests/game/game_fixture.h"

#include <filesystem>

#include "playfield/picture_sizes.h"

namespace fs = std::filesystem;

void write_test_images(int columns, int rows, int extra_w, int extra_h) {
    const fs::path images = fs::path("data") / "images";
    // Replaces the link to the repository's images, or an earlier call's images.
    if (fs::is_symlink("data")) fs::remove("data");
    // With "data" still a link, this would delete the pictures in the folder it points to.
    fs::remove_all(images);
    fs::create_directories(images);
    save_png(filled_surface(90, 16, {200, 200, 220, 255}).get(), images / "paddle.png");
    save_png(filled_surface(20, 20, {250, 250, 250, 255}).get(), images / "ball.png");
    save_png(frame_sheet(columns, rows, BLOCK_WIDTH, BLOCK_HEIGHT, extra_w, extra_h).get(), images / "blocks.png");
}

SDL_Color pixel_at(int x, int y) { return pixel_of(game.screen, x, y); }

void GameFixture::start(int columns, int rows, int extra_w, int extra_h) {
    write_test_images(columns, rows, extra_w, extra_h);
    // Replaces the whole state, so it has to come before game.clock is set; the pointer would be
    // lost otherwise.
    game = GameState{};
    clock.now_ticks = 0;
    clock.now_wall = 1'000'000.0;
    game.clock = &clock;
    game_init();
    start_game();
}

KeyState GameFixture::held(std::initializer_list<Key> keys) {
    KeyState state;
    for (Key k : keys) state.set(k, true);
    return state;
}
