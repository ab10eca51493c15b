// The anchor of the real-window figures: a bare SDL program with the game's window, pacing and
// event draining that presents the same unchanged picture every frame and draws nothing.
// Usage: vantriq-bare-window FRAMES [WIDTHxHEIGHT], the window 800x600 unless given a size.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <SDL.h>

#include "game/clock.h"

namespace {
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char* argv[]) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    int width = 800;
    int height = 600;
    if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "vantriq-bare-window: not a size: %s\n", argv[2]);
        return 2;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "vantriq-bare-window: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");  // as the game does
    SDL_Window* window = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, 0);
    SDL_Surface* screen = window ? SDL_GetWindowSurface(window) : nullptr;
    if (!screen) {
        std::fprintf(stderr, "vantriq-bare-window: %s\n", SDL_GetError());
        return 1;
    }
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 50, 50, 100));
    FrameTimer timer;
    double cpu_start = 0;
    std::chrono::steady_clock::time_point wall_start{};
    for (int i = 0; i < frames; ++i) {
        timer.wait();
        if (i == 1) {
            cpu_start = cpu_seconds();
            wall_start = std::chrono::steady_clock::now();
        }
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
        SDL_UpdateWindowSurface(window);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("screen: bare SDL window of %d x %d, presenting only\n", screen->w, screen->h);
    std::printf("cpu: %.2f %% of one core\n", 100.0 * (cpu_seconds() - cpu_start) / wall);
    return 0;
}
