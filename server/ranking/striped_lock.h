#pragma once
// A reader-writer lock for data that every network thread reads on every request and one writer
// changes a few thousand times a second at most. A shared_mutex keeps its readers in one counter,
// so each read takes that cache line away from every other core; here each reading thread counts
// itself on a line of its own, and only the writer looks at all of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class StripedLock {
public:
    // Called by a reader before it looks at the guarded data; may wait while a writer works.
    void lock_shared() {
        Stripe& mine = stripes_[stripe_of_this_thread()];
        for (;;) {
            // Counting itself before looking at the flag, and the writer raising the flag before
            // counting readers, means at least one of them sees the other.
            mine.readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writing_.load(std::memory_order_seq_cst)) return;
            mine.readers.fetch_sub(1, std::memory_order_release);
            wait_for_writer();
        }
    }
    void unlock_shared() { stripes_[stripe_of_this_thread()].readers.fetch_sub(1, std::memory_order_release); }

    // Called by a writer: one at a time, and only once every reader has left.
    void lock() {
        writers_.lock();
        writing_.store(true, std::memory_order_seq_cst);
        for (Stripe& stripe : stripes_) {
            for (unsigned spins = 0; stripe.readers.load(std::memory_order_seq_cst) != 0; ++spins) pause(spins);
        }
    }
    void unlock() {
        writing_.store(false, std::memory_order_release);
        writing_.notify_all();
        writers_.unlock();
    }

private:
    // More than the network threads a service runs, so that each usually has a stripe alone;
    // two threads on one stripe are still correct, only slower.
    static constexpr std::size_t STRIPES = 64;
    // Two lines each: the neighbouring line is fetched along with a line on this machine's cores.
    struct alignas(128) Stripe {
        std::atomic<std::uint32_t> readers{0};
    };

    // Threads take stripes in the order they first read, so the first 64 never share one.
    static std::size_t stripe_of_this_thread() {
        thread_local const std::size_t stripe = next_stripe().fetch_add(1, std::memory_order_relaxed) % STRIPES;
        return stripe;
    }
    static std::atomic<std::size_t>& next_stripe() {
        static std::atomic<std::size_t> next{0};
        return next;
    }
    // A writer is done within microseconds, so a reader spins a little first; then it sleeps,
    // so that readers spinning on every core cannot keep a preempted writer from finishing.
    void wait_for_writer() {
        for (unsigned spins = 0; spins < SPINS_BEFORE_SLEEP; ++spins) {
            if (!writing_.load(std::memory_order_acquire)) return;
            pause(0);
        }
        while (writing_.load(std::memory_order_acquire)) writing_.wait(true, std::memory_order_acquire);
    }
    static constexpr unsigned SPINS_BEFORE_SLEEP = 256;
    static void pause(unsigned spins) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }

    Stripe stripes_[STRIPES];
    alignas(128) std::atomic<bool> writing_{false};
    std::mutex writers_;
};
