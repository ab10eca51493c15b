#pragma once
// Where a frame reads its ticks and wall time; tests set a ManualClock instead.

#include <cstdint>

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the graphics layer started.
    virtual std::uint32_t ticks() = 0;
    // Seconds since the Unix epoch, with a fraction.
    virtual double wall_time() = 0;
};

class SystemClock : public Clock {
public:
    std::uint32_t ticks() override;
    double wall_time() override;
};

class ManualClock : public Clock {
public:
    std::uint32_t now_ticks = 0;
    double now_wall = 0.0;
    std::uint32_t ticks() override { return now_ticks; }
    double wall_time() override { return now_wall; }
};

inline constexpr int FRAMES_PER_SECOND = 40;

// Paces the loop at FRAMES_PER_SECOND: each wait returns no sooner than 25 ms after the
// previous one returned, sleeping rather than spinning. Called by main before every frame.
class FrameTimer {
public:
    void wait();

private:
    std::int64_t last_ns_ = 0;
};
