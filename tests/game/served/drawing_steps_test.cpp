// A frame draws only what changed since the last one, starting from the kept picture, and the
// window shows only the areas it drew. Every frame must still show exactly the pixels that
// drawing the whole picture from scratch gives.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "screens/screen_parts.h"
#include "sprites/sdl_ptr.h"
#include "tests/game/served_game_fixture.h"

namespace {

class DrawingSteps : public ScreenTest {
protected:
    std::vector<Uint8> window_pixels() const {
        const SDL_Surface* s = game.screen;
        const auto* bytes = static_cast<const Uint8*>(s->pixels);
        return std::vector<Uint8>(bytes, bytes + static_cast<std::size_t>(s->pitch) * s->h);
    }

    // One frame, then the same picture drawn from scratch: the two must be the same to the byte.
    void frame_matches_from_scratch(const std::string& what, const std::vector<InputEvent>& events = {}) {
        SCOPED_TRACE(what);
        clock.now_ticks += 25;
        frame(events);
        const std::vector<Uint8> drawn = window_pixels();
        draw_picture_from_scratch();
        const std::vector<Uint8> scratch = window_pixels();
        std::size_t differing = 0;
        for (std::size_t i = 0; i < drawn.size(); ++i) differing += drawn[i] != scratch[i];
        EXPECT_EQ(differing, 0u) << "bytes that differ from a picture drawn from scratch";
    }

    void game_over_with_a_list() {
        set_nickname("p3");
        set_rows(make_rows(30), 500);
        game.game_over = true;
        game.lives = 0;
        game.score = 120;
        game.last_submitted_score = 120;  // handled: the game-over check does nothing
    }
};

TEST_F(DrawingSteps, OverlayOverAChangingGameOverPicture) {
    game_over_with_a_list();
    frame_matches_from_scratch("game over, overlay closed");
    frame_matches_from_scratch("overlay opened", {key_up(Key::L)});
    frame_matches_from_scratch("nothing changed");

    // A frame in which nothing changed draws nothing: a pixel changed behind its back stays.
    SDL_Surface* s = game.screen;
    auto* corner = static_cast<Uint32*>(s->pixels);
    const Uint32 before = *corner;
    *corner = before ^ 0x00ffffffu;
    frame();
    EXPECT_EQ(*corner, before ^ 0x00ffffffu);
    *corner = before;

    set_rows(make_rows(3, 900, "q"));
    frame_matches_from_scratch("new rows arrive");
    set_rows(make_rows(30, 2000, "r"));
    frame_matches_from_scratch("a full list arrives");
    score_manager.fetch_error = true;
    frame_matches_from_scratch("the server indicator turns offline");
    score_manager.is_fetching = true;
    frame_matches_from_scratch("a read starts");
    score_manager.is_fetching = false;
    score_manager.fetch_error = false;
    frame_matches_from_scratch("the read succeeds");
    {
        std::lock_guard guard(score_manager.data_lock);
        score_manager.player_rank = 3;
    }
    frame_matches_from_scratch("the rank arrives");

    // The picture under the overlay changes.
    game.ball.position(300, 200);
    frame_matches_from_scratch("the ball stands elsewhere");
    game.paddle.position(100, 540);
    frame_matches_from_scratch("the paddle stands elsewhere");
    game.blocks.erase(game.blocks.begin());
    frame_matches_from_scratch("a block is gone");
    game.blocks.back().frame = 0;
    game.blocks.back().position(10, 300);
    frame_matches_from_scratch("a block moves and changes its frame");
    game.score = game.last_submitted_score = 150;
    frame_matches_from_scratch("the score changes");
    game.lives = 3;
    game.game_over = false;
    frame_matches_from_scratch("the game-over text goes");

    frame_matches_from_scratch("overlay closed", {key_up(Key::L)});
    frame_matches_from_scratch("overlay open again", {key_up(Key::L)});
    set_rows({});
    score_manager.fetch_error = true;
    frame_matches_from_scratch("an empty list after a failed read");
}

// Scrolling takes back the rows, marks and ticks of the last picture and draws the new ones: each
// frame is the picture drawn from scratch.
TEST_F(DrawingSteps, OverlayScrolledByKeysAndTheWheel) {
    ScoreList rows = make_rows(30);
    for (std::size_t i = 0; i < rows.size(); i += 3) rows[i]["verified"] = i % 2 == 0;
    set_nickname("p20");
    set_rows(rows);
    const InputEvent wheel_down{EventKind::MouseWheel, Key::Other, {}, false, -2};
    const InputEvent wheel_up{EventKind::MouseWheel, Key::Other, {}, false, 1};
    frame_matches_from_scratch("overlay opened", {key_up(Key::L)});
    frame_matches_from_scratch("wheel down", {wheel_down});
    frame_matches_from_scratch("top row in sight picked", {key_down(Key::Down)});
    frame_matches_from_scratch("Page Down", {key_down(Key::PageDown)});
    frame_matches_from_scratch("End", {key_down(Key::End)});
    frame_matches_from_scratch("wheel up drags the pick", {wheel_up});
    set_rows(make_rows(16));
    frame_matches_from_scratch("a shorter list read meanwhile");
    frame_matches_from_scratch("Home", {key_down(Key::Home)});
    frame_matches_from_scratch("overlay closed", {key_up(Key::L)});
}

TEST_F(DrawingSteps, DialogWithABlinkingCaretAndTyping) {
    score_manager.player_best_score = 40;
    game.score = 300;
    game.last_submitted_score = 300;
    game.input_active = true;
    game.input_text = "Ab";
    // 1.5 s of frames: the caret shows and hides three times.
    for (int i = 0; i < 60; ++i) {
        std::vector<InputEvent> events;
        if (i == 10) events = {key_down(Key::Other, "c")};
        if (i == 30) events = {key_down(Key::Backspace)};
        if (i == 45) events = {key_down(Key::Other, "\xc3\xab")};
        frame_matches_from_scratch("frame " + std::to_string(i), events);
        if (i == 20) score_manager.is_fetching = true;
        if (i == 25) score_manager.fetch_error = true;
        if (i == 35) score_manager.is_fetching = false;
        if (i == 40) {
            score_manager.fetch_error = false;
            set_rows(make_rows(30), 777);
        }
    }
    // The overlay opens over the dialog (as the game-over check can make it), and Esc then
    // cancels the dialog and leaves the overlay.
    game.show_leaderboard = true;
    frame_matches_from_scratch("overlay over the dialog");
    frame_matches_from_scratch("Esc cancels the dialog", {key_down(Key::Escape)});
    EXPECT_FALSE(game.input_active);
    frame_matches_from_scratch("the overlay alone");
    frame_matches_from_scratch("the overlay closed", {key_down(Key::Escape)});
    frame_matches_from_scratch("play again");
}

// A window resized while a screen is open has a surface (or a scaled picture in its place) that
// holds nothing of the kept picture: the next frame must draw it all again.
TEST_F(DrawingSteps, WindowResizedWhileTheOverlayIsOpen) {
    game_over_with_a_list();
    frame_matches_from_scratch("overlay opened", {key_up(Key::L)});
    for (const auto& [w, h] : {std::pair{1600, 1200}, std::pair{800, 600}, std::pair{1000, 600}, std::pair{800, 600}}) {
        SDL_SetWindowSize(game.window.get(), w, h);
        SDL_PumpEvents();
        frame_matches_from_scratch("window at " + std::to_string(w) + " x " + std::to_string(h));
        frame_matches_from_scratch("the next frame at " + std::to_string(w) + " x " + std::to_string(h));
    }
}

// A whole game played frame by frame, each frame drawn, presented and checked against the
// picture drawn from scratch: what the frame left on game.screen, and what the desktop shows,
// which at 800 x 600 is the window's surface as of the areas handed to SDL, and at any other
// size the window's surface itself, written by the scaling of the changed areas only.
class EveryFrame : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // No score is due in play: nothing goes to the server, nothing changes behind a frame.
        set_nickname("p3");
        score_manager.player_best_score = 1'000'000;
        scratch.reset(SDL_CreateRGBSurfaceWithFormat(0, 800, 600, 32, game.screen->format->format));
        shown.reset(SDL_CreateRGBSurfaceWithFormat(0, 800, 600, 32, game.screen->format->format));
        SDL_FillRect(shown.get(), nullptr, 0x123456);  // nothing shown yet
    }

    // One frame as the program runs it, then the checks.
    void step(const std::string& what, const std::vector<InputEvent>& events = {}, const KeyState& keys = {}) {
        SCOPED_TRACE(what + ", frame " + std::to_string(frames));
        ++frames;
        clock.now_ticks += 25;
        frame(events, keys);
        last_whole = game.picture_changes.whole();
        if (game.screen == SDL_GetWindowSurface(game.window.get())) note_shown_areas();
        present_frame();
        EXPECT_TRUE(game.picture_changes.empty()) << "presenting forgets what it showed";
        draw_scratch();
        EXPECT_EQ(differing_pixels(game.screen, scratch.get()), 0) << "pixels drawn unlike the picture from scratch";
        if (game.screen == SDL_GetWindowSurface(game.window.get())) {
            EXPECT_EQ(differing_pixels(shown.get(), scratch.get()), 0) << "pixels shown unlike the picture";
        } else {
            EXPECT_EQ(differing_scaled_pixels(), 0) << "window pixels unlike the scaled picture";
        }
    }

    // Frames of play with the paddle kept under the ball by the arrows.
    void play(const std::string& what, int count) {
        for (int i = 0; i < count; ++i) {
            const double ball = game.ball.X + 10;
            const double paddle = game.paddle.X + 45;
            KeyState keys;
            if (ball > paddle + 10) keys = held({Key::Right});
            if (ball < paddle - 10) keys = held({Key::Left});
            step(what, game.waiting ? std::vector<InputEvent>{mouse_up()} : std::vector<InputEvent>{}, keys);
        }
    }

    void resize(int w, int h, SDL_Rect fit) {
        SDL_SetWindowSize(game.window.get(), w, h);
        SDL_PumpEvents();
        this->fit = fit;
    }

    int frames = 0;
    SDL_Rect fit{0, 0, 800, 600};  // where the picture stands in the window
    bool last_whole = false;       // the last frame showed its whole picture
    SurfacePtr shown;

private:
    void note_shown_areas() {
        const PictureChanges& changes = game.picture_changes;
        if (changes.whole()) {
            copy_pixels(game.screen, shown.get());
            return;
        }
        for (const SDL_Rect& area : changes.areas()) copy_pixels(game.screen, shown.get(), area);
    }

    void draw_scratch() {
        SDL_Surface* screen = game.screen;
        game.screen = scratch.get();
        draw_picture_from_scratch();
        game.screen = screen;
    }

    static Uint32 raw(const SDL_Surface* s, int x, int y) {
        Uint32 value = 0;
        std::memcpy(&value, static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * 4, 4);
        return value & 0xffffff;  // the fourth byte of the window's pixels is unused
    }

    static int differing_pixels(const SDL_Surface* a, const SDL_Surface* b) {
        int differing = 0;
        for (int y = 0; y < 600; ++y) {
            // Rows alike to the byte first: the sanitizers' suites check hundreds of frames.
            if (std::memcmp(static_cast<const Uint8*>(a->pixels) + y * a->pitch,
                            static_cast<const Uint8*>(b->pixels) + y * b->pitch, 800 * 4) == 0) {
                continue;
            }
            for (int x = 0; x < 800; ++x) differing += raw(a, x, y) != raw(b, x, y);
        }
        return differing;
    }

    // Each window pixel of the fit takes the picture pixel under its centre; the bars are black.
    int differing_scaled_pixels() const {
        const SDL_Surface* window = SDL_GetWindowSurface(game.window.get());
        int differing = 0;
        for (int y = 0; y < window->h; ++y) {
            for (int x = 0; x < window->w; ++x) {
                const int fx = x - fit.x;
                const int fy = y - fit.y;
                const bool inside = fx >= 0 && fy >= 0 && fx < fit.w && fy < fit.h;
                const Uint32 want = inside ? raw(scratch.get(), (2 * fx + 1) * 800 / (2 * fit.w),
                                                 (2 * fy + 1) * 600 / (2 * fit.h))
                                           : 0;
                differing += raw(window, x, y) != want;
            }
        }
        return differing;
    }

    SurfacePtr scratch;
};

TEST_F(EveryFrame, PlayPauseSoundAndTheOverlay) {
    step("the first frame");
    step("nothing changed");
    for (int i = 0; i < 8; ++i) step("the waiting ball rides the paddle right", {}, held({Key::Right}));
    const int blocks = static_cast<int>(game.blocks.size());
    play("the ball in play", 200);
    ASSERT_LT(static_cast<int>(game.blocks.size()), blocks) << "blocks were hit";
    ASSERT_EQ(game.lives, BALLS_PER_GAME) << "the paddle kept the ball";

    step("paused", {key_down(Key::P)});
    for (int i = 0; i < 3; ++i) step("paused, held keys do nothing", {}, held({Key::Left}));
    step("sound off: the mute mark", {key_down(Key::M)});
    step("pause over", {key_down(Key::P)});
    play("play, muted", 20);
    step("sound on", {key_down(Key::M)});

    step("overlay opened in play", {key_up(Key::L)});
    step("overlay standing");
    set_rows(make_rows(30, 5000, "q"));
    step("a list arrives under the overlay");
    score_manager.fetch_error = true;
    step("the server goes offline");
    step("overlay closed", {key_up(Key::L)});
    score_manager.fetch_error = false;
    play("back online", 20);
}

TEST_F(EveryFrame, BlockFramesAndTheNextLevel) {
    play("the ball in play", 20);
    // A block that steps through frames while the ball moves, one every two frames.
    for (int i = 0; i < 20; ++i) {
        game.blocks.front().frame = i / 2 % 4;
        play("a block stepping through frames", 1);
    }
    game.blocks.front().frame = 2;
    step("the block on one frame again");

    // The last blocks go: the next level, with the ball waiting.
    const int level = game.level;
    game.blocks.resize(1);
    play("one block left", 5);
    game.blocks.clear();
    play("the field cleared", 3);
    EXPECT_NE(game.level, level);
    play("the next level", 40);
}

TEST_F(EveryFrame, ScaledWindowsAndBack) {
    play("the ball in play", 10);
    resize(1100, 700, {83, 0, 933, 700});
    play("scaled, bars left and right", 40);
    step("scaled, overlay opened", {key_up(Key::L)});
    step("scaled, overlay standing");
    step("scaled, overlay closed", {key_up(Key::L)});
    resize(700, 600, {0, 37, 700, 525});
    play("scaled down, bars above and below", 30);
    step("scaled down, paused", {key_down(Key::P)});
    step("scaled down, pause over", {key_down(Key::P)});
    resize(800, 600, {0, 0, 800, 600});
    play("800 x 600 again", 10);
}

// The last ball is lost: game over, and with no nickname the dialog opens.
TEST_F(EveryFrame, GameOverTheDialogAndANewGame) {
    play("the ball in play", 10);
    game.lives = 1;
    score_manager.player_best_score = 0;
    game.score = std::max<std::int64_t>(game.score, 10);
    set_nickname("");
    set_rows({});
    game.waiting = false;
    game.ball.position(400, 560);
    game.ball.velocity = Point(3, 9);
    for (int i = 0; i < 10 && !game.game_over; ++i) step("the ball falls");
    ASSERT_TRUE(game.game_over);
    step("the dialog opens over the game-over picture");
    ASSERT_TRUE(game.input_active);
    for (int i = 0; i < 45; ++i) {
        std::vector<InputEvent> events;
        if (i == 5) events = {key_down(Key::Other, "A")};
        if (i == 6) events = {key_down(Key::Other, "b")};
        if (i == 30) events = {key_down(Key::Backspace)};
        step("the caret blinks while typing", events);
    }
    step("the overlay over the dialog", {key_up(Key::L)});
    step("Esc cancels the dialog", {key_down(Key::Escape)});
    step("Esc closes the overlay", {key_down(Key::Escape)});
    ASSERT_FALSE(game.input_active);
    step("the game-over picture");
    step("a new game", {key_down(Key::N)});
    play("the new game", 20);
    EXPECT_FALSE(game.game_over);
}

// A window exposed or given a new size may hold nothing of the picture: the next frame draws
// and shows all of it, and the one after that only what changed again.
TEST_F(EveryFrame, WholePictureAfterTheWindowLosesIt) {
    const SDL_WindowEventID lost[] = {SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_SIZE_CHANGED, SDL_WINDOWEVENT_SHOWN,
                                      SDL_WINDOWEVENT_RESTORED};
    play("before", 3);
    for (const SDL_WindowEventID event_id : lost) {
        SCOPED_TRACE(static_cast<int>(event_id));
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = event_id;
        event.window.windowID = SDL_GetWindowID(game.window.get());
        SDL_PushEvent(&event);
        SDL_FillRect(game.screen, nullptr, 0x00ff00);  // as a new surface might be
        SDL_FillRect(shown.get(), nullptr, 0x00ff00);  // as the desktop might show
        step("the window lost its picture");
        EXPECT_TRUE(last_whole);
        play("after", 2);
        EXPECT_FALSE(last_whole);
    }
}
}  // namespace
