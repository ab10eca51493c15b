// vantriq-ranking-probe ROWS THREADS SECONDS: how many rank, threshold and top-30 questions the
// ranking answers per second on THREADS threads at once, on a board of ROWS nicknames, with no
// writes and with a writer committing one row a millisecond (about what durable commits allow).
// Also how long the board takes to load through `put_all`.

#include "server/ranking/ranking.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Pads to six digits, so 42 gives "player000042"; larger numbers just get longer, and any int fits
// the buffer.
std::string nickname_of(int i) {
    char text[24];
    std::snprintf(text, sizeof text, "player%06d", i);
    return text;
}

// Takes only a whole number of at least 1 with nothing after it; "12x", "0" or a value too large
// for int prints the usage and ends the process.
int parse(const char* text) {
    int value = 0;
    std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < 1) {
        std::fprintf(stderr, "usage: vantriq-ranking-probe ROWS THREADS SECONDS\n");
        std::exit(EXIT_FAILURE);
    }
    return value;
}

// Counts the CPU time of all the process's threads together, so during the writing pass the
// writer's share is part of the figure rate works out.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Rate {
    double per_second;
    double cpu_ns_each;  // the process's CPU time per question: unmoved by threads waiting for a core
};

// Runs `ask` on `threads` threads for `seconds`; questions per second over all of them.
Rate rate(int threads, int seconds, const std::function<void(unsigned&)>& ask) {
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&, t] {
            // Each thread starts its generator from a different state (1 for thread 0, 2654435762
            // for thread 1), so the askers don't walk through the names in step.
            unsigned state = static_cast<unsigned>(t) * 2654435761u + 1;
            long done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // Checking the flag once per 64 questions keeps that check small beside the work
                // measured. A batch under way is finished and counted in full.
                for (int i = 0; i < 64; ++i) ask(state);
                done += 64;
            }
            // Added once at the end, so the askers don't contend for a shared counter while they
            // are being measured.
            total.fetch_add(done);
        });
    }
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& asker : askers) asker.join();
    // Read after the joins, because batches that finish after the stop are in the total and their
    // time has to be in the divisor too.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    double cpu = cpu_seconds() - cpu_start;
    auto asked = static_cast<double>(total.load());
    return {asked / took.count(), cpu * 1e9 / asked};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) parse("");
    int rows = parse(argv[1]);
    int threads = parse(argv[2]);
    int seconds = parse(argv[3]);
    const std::int64_t base_us = 1'700'000'000'000'000;

    Ranking ranking;
    std::vector<ScoreRow> board;
    board.reserve(static_cast<std::size_t>(rows));
    // Row i scores 10 * i, so no two rows tie: with 1000 rows the scores run from 0 to 9990.
    for (int i = 0; i < rows; ++i) board.push_back({nickname_of(i), std::int64_t{i} * 10, 1 + i % 3, base_us + i});
    auto start = std::chrono::steady_clock::now();
    ranking.put_all(std::move(board));
    std::chrono::duration<double> loaded = std::chrono::steady_clock::now() - start;
    std::printf("loaded %zu rows in %.3f s\n", ranking.size(), loaded.count());

    // Built ahead so that formatting a nickname is not timed as part of a rank question. The
    // stride scatters the picks over the board: with 10000 rows, i = 2 gives 15838 % 10000,
    // player005838. A board of fewer than 4096 rows repeats names.
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i)
        names.push_back(
            nickname_of(static_cast<int>((static_cast<std::uint64_t>(i) * 7919) % static_cast<unsigned>(rows))));
    // Advances the caller's own state; unsigned arithmetic wraps, so no overflow check is needed
    // and no state is shared between threads.
    auto next = [](unsigned& state) { return state = state * 1664525u + 1013904223u; };
    const std::vector<std::pair<const char*, std::function<void(unsigned&)>>> questions = {
        {"rank", [&](unsigned& s) { (void)ranking.rank(names[next(s) % names.size()]); }},
        {"threshold", [&](unsigned&) { (void)ranking.threshold(); }},
        {"top 30", [&](unsigned&) { (void)ranking.top(30); }},
    };
    for (bool writing : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread writer;
        if (writing) {
            writer = std::thread([&] {
                // The last loaded row has base_us + rows - 1, so each written row is later than
                // all the loaded ones.
                std::int64_t clock = base_us + rows;
                for (int i = 0; !stop.load(); ++i) {
                    // Each write beats every score on the board and so changes its top: with 1000
                    // rows the first gives player000000 10000, above the loaded best of 9990, and
                    // the next gives player000001 10001.
                    ranking.put_all({{nickname_of(i % rows), std::int64_t{rows} * 10 + i, 1, ++clock}});
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        for (const auto& [what, ask] : questions) {
            Rate measured = rate(threads, seconds, ask);
            std::printf("  %-10s %2d threads%s: %12.0f per second, %8.1f ns of CPU each\n", what, threads,
                        writing ? ", one commit a ms" : "                 ", measured.per_second, measured.cpu_ns_each);
        }
        stop.store(true);
        // In the pass without writes no thread was started, and joining an empty std::thread would
        // throw. In the other, the join must come before `stop` and `writer` go out of scope.
        if (writer.joinable()) writer.join();
    }
    return EXIT_SUCCESS;
}
