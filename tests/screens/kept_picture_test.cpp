// While the overlay or the dialog is open, a frame draws only what changed since the last one,
// starting from the kept picture. Every frame must still show exactly the pixels that drawing
// the whole picture from scratch gives.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/screens/screen_fixture.h"

namespace {

class KeptPicture : public ScreenTest {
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

TEST_F(KeptPicture, OverlayOverAChangingGameOverPicture) {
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
    game.ball->position(300, 200);
    frame_matches_from_scratch("the ball stands elsewhere");
    game.paddle->position(100, 540);
    frame_matches_from_scratch("the paddle stands elsewhere");
    game.block_group.remove(game.block_group.sprites().front());
    frame_matches_from_scratch("a block is gone");
    game.block_group.sprites().back()->frame = 0;
    game.block_group.sprites().back()->position(10, 300);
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

TEST_F(KeptPicture, DialogWithABlinkingCaretAndTyping) {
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
TEST_F(KeptPicture, WindowResizedWhileTheOverlayIsOpen) {
    game_over_with_a_list();
    frame_matches_from_scratch("overlay opened", {key_up(Key::L)});
    for (const auto& [w, h] : {std::pair{1600, 1200}, std::pair{800, 600}, std::pair{1000, 600}, std::pair{800, 600}}) {
        SDL_SetWindowSize(game.window.get(), w, h);
        SDL_PumpEvents();
        frame_matches_from_scratch("window at " + std::to_string(w) + " x " + std::to_string(h));
        frame_matches_from_scratch("the next frame at " + std::to_string(w) + " x " + std::to_string(h));
    }
}

}  // namespace
