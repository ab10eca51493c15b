#include "game/clock.h"

#include <chrono>
#include <thread>

#include <SDL.h>

std::uint32_t SystemClock::ticks() { return SDL_GetTicks(); }

double SystemClock::wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void FrameTimer::wait() {
    using namespace std::chrono;
    constexpr nanoseconds frame_time = milliseconds(1000) / FRAMES_PER_SECOND;
    const auto now = [] { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); };
    const std::int64_t target = last_ns_ + frame_time.count();
    // sleep_until may wake a little early on some kernels; top up until the frame time is due.
    while (last_ns_ != 0 && now() < target) {
        std::this_thread::sleep_for(nanoseconds(target - now()));
    }
    last_ns_ = now();
}
