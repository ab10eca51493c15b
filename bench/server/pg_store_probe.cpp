// The PostgreSQL store's submit path without HTTP: `clients` threads each submit a score, wait
// for its answer and submit the next, as wrk's connections do through the service, for
// `seconds`. Prints the rate of answered submissions per second and how many were stored.
//   vantriq-pg-store-probe URI [clients] [seconds] [first-last]
// The store's own threads run on the cores the probe was started on; with first-last, the
// clients run on those cores instead, as wrk would on cores of its own.

#include "server/observe/metrics.h"
#include "server/store/postgres/postgres_store.h"
#include "server/ranking/ranking.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URI [clients] [seconds]\n", argv[0]);
        return 2;
    }
    const std::string uri = argv[1];
    const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5;
    cpu_set_t client_cores;
    CPU_ZERO(&client_cores);
    if (argc > 4) {
        int first = 0, last = 0;
        if (std::sscanf(argv[4], "%d-%d", &first, &last) != 2) last = first = std::atoi(argv[4]);
        for (int c = first; c <= last; ++c) CPU_SET(c, &client_cores);
    }
    try {
        Metrics metrics;
        Ranking ranking;
        PostgresStore store(uri, ranking, metrics);
        // Scores above any an earlier run left, so that each one is stored.
        const std::int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() *
                                  1000;
        std::atomic<bool> stop{false};
        std::atomic<long> answered{0}, stored{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            threads.emplace_back([&, t] {
                if (CPU_COUNT(&client_cores) > 0)
                    pthread_setaffinity_np(pthread_self(), sizeof client_cores, &client_cores);
                std::mutex lock;
                std::condition_variable ready;
                for (long n = 0; !stop; ++n) {
                    bool done = false;
                    SubmitResult outcome{};
                    Submission s{"d" + std::to_string(t) + "_" + std::to_string(n % 20000), base + n, 1};
                    store.submit(std::move(s), [&](SubmitResult result) {
                        std::lock_guard guard(lock);
                        outcome = result;
                        done = true;
                        ready.notify_one();
                    });
                    std::unique_lock guard(lock);
                    ready.wait(guard, [&] { return done; });
                    ++answered;
                    if (outcome == SubmitResult::stored)
                        ++stored;
                    else if (outcome != SubmitResult::declined)
                        ++other;
                }
            });
        }
        // The first half second fills the pipes; only what follows is counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long start_answered = answered, start_stored = stored;
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        long end_answered = answered, end_stored = stored;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        for (auto& thread : threads) thread.join();
        std::printf("%.0f submissions/s, %.0f stored/s, %ld not stored nor declined\n",
                    (end_answered - start_answered) / elapsed, (end_stored - start_stored) / elapsed, other.load());
        return other == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
