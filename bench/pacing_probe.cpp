// Runs the game's own loop in a real window for a number of frames and reports the spread of
// frame-to-frame intervals, the CPU time spent and the time from process start to the first
// frame shown. Usage: vantriq-pacing-probe FRAMES [STATE [WIDTHxHEIGHT]], STATE one of
// waiting (the default), play, paused, overlay, dialog, gameover; the window 800x600 unless
// given another size, into which the picture is scaled.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_setup.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "game/window.h"
#include "game/sdl_input.h"

namespace {
// Seconds since this process started, from the kernel's start time in clock ticks.
double seconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string field;
    for (int i = 0; i < 22 && stat >> field; ++i) {
    }
    const double start = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    uptime >> up;
    return up - start;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct State {
    std::string_view name;
    std::string_view shown;  // as the first line says it
};
constexpr State STATES[] = {
    {"waiting", "play, ball waiting"}, {"play", "play, ball moving"}, {"paused", "paused"},
    {"overlay", "leaderboard overlay"}, {"dialog", "nickname dialog"}, {"gameover", "game over"},
};

// Puts the game in `state` as a player would find it.
void enter_state(std::string_view state) {
    game.show_leaderboard = state == "overlay";
    // The dialog as the game opens it, with a name half typed and the caret blinking.
    game.input_active = state == "dialog";
    if (game.input_active) game.input_text = "Typing";
    game.paused = state == "paused";
    if (state == "gameover") {
        game.game_over = true;
        game.lives = 0;
        game.last_submitted_score = game.score;  // handled: the game-over check opens nothing
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    const std::string_view state = argc > 2 ? argv[2] : "waiting";
    int width = 800;
    int height = 600;
    if (argc > 3 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "vantriq-pacing-probe: not a size: %s\n", argv[3]);
        return 2;
    }
    const State* known = std::find_if(std::begin(STATES), std::end(STATES), [&](const State& s) { return s.name == state; });
    if (known == std::end(STATES)) {
        std::fprintf(stderr, "vantriq-pacing-probe: not a state: %s\n", std::string(state).c_str());
        return 2;
    }

    enter_bench_folder();
    fill_leaderboard(30, "Ace");
    SystemClock clock;
    game.clock = &clock;
    game_init();
    start_game();
    if (width != 800 || height != 600) {
        SDL_SetWindowSize(game.window.get(), width, height);
        SDL_PumpEvents();
    }
    enter_state(state);
    const bool play = state == "play";
    // No periodic leaderboard read during the measurement: there is no service to read from.
    game.last_leaderboard_refresh = 1e300;

    using steady = std::chrono::steady_clock;
    std::vector<double> intervals;
    steady::time_point previous{};
    double first_frame_s = 0;
    double cpu_at_second_frame = 0;
    steady::time_point second_frame{};
    for (int i = 0; i < frames; ++i) {
        game.timer.wait();
        const auto now = steady::now();
        if (i > 0) intervals.push_back(std::chrono::duration<double, std::milli>(now - previous).count());
        previous = now;
        if (i == 1) {
            cpu_at_second_frame = cpu_seconds();
            second_frame = now;
        }
        auto events = poll_input_events();
        auto keys = poll_key_state();
        if (play) steer(events, keys);
        run_frame(events, keys);
        present_frame();
        if (i == 0) first_frame_s = seconds_since_process_start();
    }
    const double wall = std::chrono::duration<double>(steady::now() - second_frame).count();
    const double cpu = cpu_seconds() - cpu_at_second_frame;

    SDL_Surface* window = SDL_GetWindowSurface(game.window.get());
    if (window && (window->w != 800 || window->h != 600)) {
        std::printf("screen: %s, scaled into %d x %d\n", std::string(known->shown).c_str(), window->w, window->h);
    } else {
        std::printf("screen: %s\n", std::string(known->shown).c_str());
    }
    std::printf("first frame shown after: %.0f ms from process start\n", first_frame_s * 1000);
    std::printf("frame interval ms: median %.2f  p99 %.2f  max %.2f  (over %zu intervals)\n",
                percentile(intervals, 0.5), percentile(intervals, 0.99), percentile(intervals, 1.0), intervals.size());
    std::printf("cpu: %.2f %% of one core\n", 100.0 * cpu / wall);
    return 0;
}
