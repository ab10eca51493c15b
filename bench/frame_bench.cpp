// The work of one whole frame, without presenting or waiting: the steps of play and every
// drawing step into the window's surface, on a full first level.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_setup.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "game/drawing_steps.h"
#include "game/window.h"
#include "client/score_manager.h"

namespace {
ManualClock bench_clock;
bool started = false;  // one window for the whole run

void start_once() {
    if (started) return;
    started = true;
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    enter_bench_folder();
    fill_leaderboard(30, "Ace");
    game.clock = &bench_clock;
    game_init();
    start_game();
}

void run_frames(benchmark::State& state) {
    const std::vector<InputEvent> no_events;
    const KeyState no_keys;
    for (auto _ : state) {
        bench_clock.now_ticks += 25;
        run_frame(no_events, no_keys);
        benchmark::ClobberMemory();
    }
}

void BM_FrameInPlay(benchmark::State& state) {
    start_once();
    game.show_leaderboard = false;
    game.input_active = false;
    game.waiting = true;  // the ball rides the paddle, so the field stays full
    run_frames(state);
    state.counters["blocks"] = static_cast<double>(game.blocks.size());
}

// The ball in play, the paddle after it, blocks going; each frame shown, as in the program, in
// a window of the given size.
void BM_FrameOfPlayBallMovingAtSize(benchmark::State& state) {
    start_once();
    game.show_leaderboard = false;
    game.input_active = false;
    SDL_SetWindowSize(game.window.get(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SDL_PumpEvents();
    for (auto _ : state) {
        std::vector<InputEvent> events;
        KeyState keys;
        steer(events, keys);
        bench_clock.now_ticks += 25;
        run_frame(events, keys);
        present_frame();
        benchmark::ClobberMemory();
    }
    game.waiting = true;
    SDL_SetWindowSize(game.window.get(), 800, 600);
    SDL_PumpEvents();
}

void BM_FrameWithLeaderboard(benchmark::State& state) {
    start_once();
    game.show_leaderboard = true;
    game.input_active = false;
    run_frames(state);
}

void BM_FrameWithNicknameDialog(benchmark::State& state) {
    start_once();
    game.show_leaderboard = false;
    game.input_active = true;
    game.input_text = "Typing";
    run_frames(state);
}

// A frame drawn and shown in a window of the given size: at 800 x 600 the picture is the
// window's own; at any other size it is scaled into the window between black bars.
void BM_FrameShownAtSize(benchmark::State& state) {
    start_once();
    game.show_leaderboard = false;
    game.input_active = false;
    game.waiting = true;
    SDL_SetWindowSize(game.window.get(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SDL_PumpEvents();
    const std::vector<InputEvent> no_events;
    const KeyState no_keys;
    for (auto _ : state) {
        bench_clock.now_ticks += 25;
        run_frame(no_events, no_keys);
        present_frame();
        benchmark::ClobberMemory();
    }
    SDL_SetWindowSize(game.window.get(), 800, 600);
    SDL_PumpEvents();
}

// The overlay drawn whole, as when a new list arrives, with 14 rows whose nicknames are
// state.range(0) characters long: a hostile service's 70,000 against a player's 15.
void BM_OverlayFromScratchWithNicknamesOf(benchmark::State& state) {
    start_once();
    auto rows = std::make_shared<ScoreList>();
    for (int i = 0; i < 30; ++i) {
        ScoreEntry row;
        row["nickname"] = std::string(static_cast<std::size_t>(state.range(0)), static_cast<char>('a' + i % 26));
        row["score"] = 5000 - i;
        row["level"] = 1;
        rows->push_back(std::move(row));
    }
    {
        std::lock_guard guard(score_manager.data_lock);
        score_manager.top_scores = std::move(rows);
    }
    game.show_leaderboard = true;
    game.input_active = false;
    for (auto _ : state) {
        draw_picture_from_scratch();
        benchmark::ClobberMemory();
    }
    fill_leaderboard(30, "Ace");
}
}  // namespace

BENCHMARK(BM_FrameShownAtSize)->Args({800, 600})->Args({1920, 1080})->Args({1600, 1200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverlayFromScratchWithNicknamesOf)->Arg(15)->Arg(5000)->Arg(70000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameInPlay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameOfPlayBallMovingAtSize)->Args({800, 600})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithLeaderboard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithNicknameDialog)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
