// The field as the player sees it, with the game's own pictures: the blocks of a game in
// progress, the ball and the paddle, drawn frame by frame, and the field of chosen frames
// compared with the one this game has always drawn there, which the stored fingerprints keep. A
// change meant to change the look takes new fingerprints; any other that changes a pixel fails.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>

#include "game/clock.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "tests/support/work_dir.h"

namespace {

// Everything below the HUD's two lines and above its bottom lines: the blocks, the ball and the
// paddle, over the background.
constexpr SDL_Rect FIELD{0, 60, 800, 500};

// FNV-1a over the colour of every pixel of FIELD, row after row, whatever the window's format.
std::uint64_t field_fingerprint() {
    SDL_Surface* s = game.screen;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int y = FIELD.y; y < FIELD.y + FIELD.h; ++y) {
        const auto* row = static_cast<const Uint8*>(s->pixels) + y * s->pitch;
        for (int x = FIELD.x; x < FIELD.x + FIELD.w; ++x) {
            Uint32 value = 0;
            std::memcpy(&value, row + x * s->format->BytesPerPixel, s->format->BytesPerPixel);
            Uint8 rgb[3];
            SDL_GetRGB(value, s->format, &rgb[0], &rgb[1], &rgb[2]);
            for (Uint8 byte : rgb) {
                hash ^= byte;
                hash *= 0x100000001b3ull;
            }
        }
    }
    return hash;
}

// The held keys of frame `f` of a game steered without looking: stretches of no key, Left,
// Right and Space, the Space launching the ball whenever it waits.
KeyState keys_of_frame(int f) {
    static constexpr Key STEERS[] = {Key::Other, Key::Left, Key::Right, Key::Space, Key::Right, Key::Left};
    KeyState keys;
    const Key key = STEERS[(f / 23) % 6];
    if (key != Key::Other) keys.set(key, true);
    return keys;
}

class FieldPicture : public ::testing::Test {
protected:
    void SetUp() override {
        game = GameState{};
        clock.now_ticks = 0;
        clock.now_wall = 1'000'000.0;
        game.clock = &clock;
        game.data_dir = (source_dir() / "data").string();
        game_init(PlayerFiles::untouched);
        start_game();
    }

    TempWorkDir dir;
    ManualClock clock;
};

TEST_F(FieldPicture, AGameInProgressDrawsAsEver) {
    struct Moment {
        int frame;
        const char* what;
        std::uint64_t fingerprint;
    };
    const Moment moments[] = {
        {0, "the full field, the ball on the paddle", 7008968910046604613u},
        {50, "the paddle gone left, the ball riding it", 4333227109882654773u},
        {100, "the paddle at its right bound, the ball in flight, the first blocks gone", 9882323948502842745u},
        {300, "the ball among the blocks, a ball lost", 13183122350312472461u},
        {600, "the paddle near the left wall, the ball high", 2914719689947506379u},
        {1200, "a quarter of the blocks gone, two balls left", 13448313645609648889u},
    };
    int f = 0;
    for (const Moment& m : moments) {
        for (; f <= m.frame; ++f) {
            clock.now_ticks += 25;
            run_frame({}, keys_of_frame(f));
        }
        EXPECT_EQ(field_fingerprint(), m.fingerprint) << "frame " << m.frame << ": " << m.what;
    }
}

}  // namespace
