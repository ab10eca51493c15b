// The window at any size: the 800 x 600 picture drawn as ever and scaled to fit with black bars,
// and the keys that toggle full screen and sound.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/game/game_fixture.h"
#include "tests/game/recording_sound.h"

namespace {

SDL_Surface* window_surface() { return SDL_GetWindowSurface(game.window.get()); }

Uint32 raw_pixel(const SDL_Surface* s, int x, int y) {
    Uint32 value = 0;
    std::memcpy(&value, static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * 4, 4);
    return value & 0xffffff;  // the fourth byte of the window's pixels is unused
}

bool is_full_screen() { return (SDL_GetWindowFlags(game.window.get()) & SDL_WINDOW_FULLSCREEN) != 0; }

class Window : public GameFixture {
protected:
    void TearDown() override {
        // The next test starts with a new window anyway; this one must not stay full screen.
        if (game.window) SDL_SetWindowFullscreen(game.window.get(), 0);
    }
    // A frame as the program runs it: drawn, then shown.
    void shown_frame(const std::vector<InputEvent>& events = {}) {
        frame(events);
        present_frame();
    }
    static void resize(int w, int h) {
        SDL_SetWindowSize(game.window.get(), w, h);
        SDL_PumpEvents();
    }
    // A copy of the picture of this frame.
    static SurfacePtr copy_of_picture() { return SurfacePtr(SDL_DuplicateSurface(game.screen)); }
};

TEST_F(Window, UnresizedWindowIsDrawnDirectly) {
    shown_frame();
    EXPECT_EQ(game.screen, window_surface());
    EXPECT_FALSE(game.picture);  // no second picture, no scaling step
    resize(1600, 1200);
    shown_frame();
    EXPECT_NE(game.screen, window_surface());
    resize(800, 600);
    shown_frame();
    EXPECT_EQ(game.screen, window_surface());
}

TEST_F(Window, PictureIsScaledToFitWithBlackBars) {
    struct Case {
        int w, h;
        SDL_Rect fit;  // where the picture stands
    };
    const Case cases[] = {
        {1600, 1200, {0, 0, 1600, 1200}},  // exactly twice the size: no bars
        {1920, 1080, {240, 0, 1440, 1080}}, {1000, 1000, {0, 125, 1000, 750}},
        {801, 600, {0, 0, 800, 600}},  // one column of bar; the picture at its own size
        {300, 900, {0, 337, 300, 225}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        start(10, 1);
        game.show_leaderboard = true;  // text, rows and the dimming: a busy picture
        shown_frame();
        const SurfacePtr at_800x600 = copy_of_picture();

        resize(c.w, c.h);
        // Whatever the window held before, such as a larger picture, must not show in the bars.
        SDL_FillRect(window_surface(), nullptr, 0xffffff);
        shown_frame();
        SDL_Surface* shown = window_surface();
        ASSERT_EQ(shown->w, c.w);
        ASSERT_EQ(shown->h, c.h);
        // The picture drawn for the bigger window is the 800 x 600 picture, unchanged.
        ASSERT_EQ(game.screen->w, 800);
        ASSERT_EQ(game.screen->h, 600);
        EXPECT_EQ(std::memcmp(game.screen->pixels, at_800x600->pixels,
                              600 * static_cast<std::size_t>(game.screen->pitch)),
                  0);

        int bar_pixels_not_black = 0;
        int edge_pixels_black = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const bool inside = x >= c.fit.x && x < c.fit.x + c.fit.w && y >= c.fit.y && y < c.fit.y + c.fit.h;
                const bool on_edge = inside && (x == c.fit.x || x == c.fit.x + c.fit.w - 1 || y == c.fit.y ||
                                                y == c.fit.y + c.fit.h - 1);
                const Uint32 p = raw_pixel(shown, x, y);
                if (!inside && p != 0) ++bar_pixels_not_black;
                if (on_edge && p == 0) ++edge_pixels_black;
            }
        }
        EXPECT_EQ(bar_pixels_not_black, 0);
        EXPECT_EQ(edge_pixels_black, 0);  // the dimmed background reaches every edge of the picture

        if (c.fit.w == 1600 || c.fit.w == 800) {
            // Whole multiples: every window pixel is the picture's pixel it covers.
            const int k = c.fit.w / 800;
            int differing = 0;
            for (int y = 0; y < c.fit.h; ++y) {
                for (int x = 0; x < c.fit.w; ++x) {
                    if (raw_pixel(shown, c.fit.x + x, c.fit.y + y) != raw_pixel(at_800x600.get(), x / k, y / k))
                        ++differing;
                }
            }
            EXPECT_EQ(differing, 0);
        }
    }
}

TEST_F(Window, IntegerScaleKeepsEveryGamePixelTheSameSize) {
    struct Case {
        int w, h;
        SDL_Rect fit;
    };
    const Case cases[] = {
        {1920, 1080, {560, 240, 800, 600}},    // 1.8 would fit: once only
        {2560, 1440, {480, 120, 1600, 1200}},  // twice, bars all round
        {1600, 1200, {0, 0, 1600, 1200}},
        {640, 480, {0, 0, 640, 480}},  // smaller than the picture: scaled down as without
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        start(10, 1);
        game.integer_scale = true;
        shown_frame();
        const SurfacePtr at_800x600 = copy_of_picture();
        resize(c.w, c.h);
        SDL_FillRect(window_surface(), nullptr, 0xffffff);
        shown_frame();
        SDL_Surface* shown = window_surface();
        ASSERT_EQ(shown->w, c.w);
        ASSERT_EQ(shown->h, c.h);
        const int k = c.fit.w / 800;
        int differing = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const bool inside = x >= c.fit.x && x < c.fit.x + c.fit.w && y >= c.fit.y && y < c.fit.y + c.fit.h;
                const Uint32 p = raw_pixel(shown, x, y);
                if (!inside) {
                    differing += p != 0;
                } else if (k >= 1) {
                    differing += p != raw_pixel(at_800x600.get(), (x - c.fit.x) / k, (y - c.fit.y) / k);
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(Window, MuteMarkOnlyWhileSoundIsOff) {
    shown_frame();
    const SurfacePtr sound_on = copy_of_picture();
    shown_frame({key_down(Key::M, "m"), key_up(Key::M)});
    ASSERT_TRUE(game.muted);
    const SurfacePtr muted = copy_of_picture();
    // The mark stands in the bottom-right corner, and nothing else changes.
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < 600; ++y) {
        for (int x = 0; x < 800; ++x) {
            if (raw_pixel(sound_on.get(), x, y) == raw_pixel(muted.get(), x, y)) continue;
            (x >= 760 && y >= 570 ? inside : outside) += 1;
        }
    }
    EXPECT_GT(inside, 40);
    EXPECT_EQ(outside, 0);
    shown_frame({key_down(Key::M, "m"), key_up(Key::M)});
    ASSERT_FALSE(game.muted);
    EXPECT_EQ(std::memcmp(game.screen->pixels, sound_on->pixels, 600 * static_cast<std::size_t>(game.screen->pitch)),
              0);
}

TEST_F(Window, FullScreenAndSoundKeysUnlessTheDialogIsOpen) {
    struct Case {
        const char* name;
        bool dialog_open;
        std::vector<InputEvent> events;
        bool full_screen, muted, dialog_after, overlay_after;
        std::string typed;
    };
    InputEvent alt_enter = key_down(Key::Return);
    alt_enter.alt = true;
    const Case cases[] = {
        {"F11", false, {key_down(Key::F11), key_up(Key::F11)}, true, false, false, false, ""},
        {"Alt+Enter, and its release leaves the overlay shut",
         false,
         {alt_enter, key_up(Key::Return)},
         true,
         false,
         false,
         false,
         ""},
        {"Enter alone: its release opens the overlay",
         false,
         {key_down(Key::Return), key_up(Key::Return)},
         false,
         false,
         false,
         true,
         ""},
        {"M", false, {key_down(Key::M, "m"), key_up(Key::M)}, false, true, false, false, ""},
        {"F11 in the dialog", true, {key_down(Key::F11), key_up(Key::F11)}, false, false, true, false, ""},
        // The dialog takes Enter as ever: a blank nickname closes it, then the release opens the overlay.
        {"Alt+Enter in the dialog", true, {alt_enter, key_up(Key::Return)}, false, false, false, true, ""},
        {"M in the dialog", true, {key_down(Key::M, "m"), key_up(Key::M)}, false, false, true, false, "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(10, 1);
        RecordingSound recorder;
        game.sound = &recorder;
        game.input_active = c.dialog_open;
        shown_frame(c.events);
        shown_frame();
        EXPECT_EQ(is_full_screen(), c.full_screen);
        EXPECT_EQ(game.muted, c.muted);
        EXPECT_EQ(recorder.mutes.size(), c.muted ? 1u : 0u);
        EXPECT_EQ(game.input_active, c.dialog_after);
        EXPECT_EQ(game.show_leaderboard, c.overlay_after);
        EXPECT_EQ(game.input_text, c.typed);
        // Full screen shows the picture scaled (the dummy driver's screen is 1024 x 768).
        EXPECT_EQ(game.screen == window_surface(), !c.full_screen);
        if (c.full_screen) {
            shown_frame({key_down(Key::F11)});
            EXPECT_FALSE(is_full_screen());
        }
        game.sound = nullptr;
    }
}

TEST_F(Window, StartsInFullScreenWhenAsked) {
    game = GameState{};
    game.clock = &clock;
    game.full_screen_at_start = true;
    game_init();
    start_game();
    shown_frame();
    EXPECT_TRUE(is_full_screen());
    EXPECT_GT(window_surface()->w, 800);
    EXPECT_EQ(game.screen->w, 800);
}

}  // namespace
