#pragma once
// Waiting in tests for what another process or thread does: a poll with a deadline that only
// catches a hang, never a measure of speed.

#include <chrono>
#include <thread>

// Polls `done` until it holds or `limit` has passed; true when it held.
template <typename Check>
bool within(std::chrono::milliseconds limit, Check done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
