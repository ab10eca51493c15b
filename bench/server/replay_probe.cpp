// What verified games cost the store: submissions per second where replays are required beside
// where they are accepted, on the same machine in the same run, rounds taking turns; and the disk
// that kept replays take per 100,000 nicknames.
//   vantriq-replay-probe ACCEPT_DB REQUIRE_DB DISK_DB
// Each DB is an SQLite path or a PostgreSQL URI, empty at the start. VANTRIQ_BENCH_ROUNDS
// (default 5), VANTRIQ_BENCH_SUBMISSIONS per round and mode (default 20000) and
// VANTRIQ_BENCH_REPLAYS kept for the disk figure (default 100000).

#include "playfield/replay.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "server/store/factory/store_factory.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Submissions in flight at once, as many as the HTTP benchmarks' connections.
constexpr std::size_t IN_FLIGHT = 64;

std::size_t setting(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::stoul(text) : fallback;
}

// Ten minutes of play as a player steers it: a new steer every 4 to 36 frames (half a second on
// average at 40 frames a second), a launch now and then. Only its bytes matter here.
std::string ten_minute_game(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uint32_t> length(4, 36);
    std::uniform_int_distribution<int> steer(0, 2);
    Replay replay;
    replay.rules = rules_fingerprint();
    std::uint32_t frames = 0;
    while (frames < 10 * 60 * 40) {
        ReplayRun run{length(random), static_cast<Steer>(steer(random)), random() % 40 == 0};
        frames += run.frames;
        replay.runs.push_back(run);
    }
    return encode_replay(replay);
}

// Runs `count` calls of `start(i, done)` with at most IN_FLIGHT unanswered at once; returns once
// all are answered.
template <typename Start>
void in_flight(std::size_t count, Start start) {
    std::mutex lock;
    std::condition_variable moved;
    std::size_t answered = 0;
    auto done = [&] {
        std::lock_guard guard(lock);
        ++answered;
        moved.notify_all();
    };
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::unique_lock guard(lock);
            moved.wait(guard, [&] { return i - answered < IN_FLIGHT; });
        }
        start(i, done);
    }
    std::unique_lock guard(lock);
    moved.wait(guard, [&] { return answered == count; });
}

struct Board {
    Board(const std::string& db, ReplayMode mode) : store(open_score_store(db, ranking, metrics, mode)) {}
    Metrics metrics;
    Ranking ranking;
    std::unique_ptr<ScoreStore> store;
};

// Built by appending: GCC 12 warns wrongly of an overlap on "literal" + std::to_string at -O3.
std::string nickname(const char* prefix, std::size_t round, std::size_t i) {
    std::string name = prefix;
    name += std::to_string(round);
    name += '_';
    name += std::to_string(i);
    return name;
}

// Every nickname of the round keeps a replay of its own score; untimed.
void keep_round(Board& board, std::size_t round, std::size_t count, const std::string& bytes) {
    in_flight(count, [&](std::size_t i, auto done) {
        board.store->keep_replay({nickname("r", round, i), static_cast<std::int64_t>(1000 + i),
                                  static_cast<std::int64_t>(1 + i % 3), bytes},
                                 [done](ReplayResult) { done(); });
    });
}

// The round's submissions, each matched by its kept replay: per second, and how many were stored.
double submit_round(Board& board, std::size_t round, std::size_t count, std::size_t& stored) {
    std::mutex lock;
    std::size_t stored_here = 0;
    auto began = Clock::now();
    in_flight(count, [&](std::size_t i, auto done) {
        board.store->submit({nickname("r", round, i), static_cast<std::int64_t>(1000 + i),
                             static_cast<std::int64_t>(1 + i % 3)},
                            [&, done](SubmitResult result) {
                                if (result == SubmitResult::stored) {
                                    std::lock_guard guard(lock);
                                    ++stored_here;
                                }
                                done();
                            });
    });
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    stored = stored_here;
    return static_cast<double>(count) / seconds;
}

std::string min_median_max(std::vector<double> values, const char* format) {
    std::sort(values.begin(), values.end());
    char text[128];
    std::snprintf(text, sizeof text, format, values.front(), values[values.size() / 2], values.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantriq-replay-probe ACCEPT_DB REQUIRE_DB DISK_DB\n");
        return 2;
    }
    const std::size_t rounds = setting("VANTRIQ_BENCH_ROUNDS", 5);
    const std::size_t submissions = setting("VANTRIQ_BENCH_SUBMISSIONS", 20000);
    const std::size_t replays = setting("VANTRIQ_BENCH_REPLAYS", 100000);
    const std::string game = ten_minute_game(1);

    {
        Board accept(argv[1], ReplayMode::accept);
        Board require(argv[2], ReplayMode::require);
        std::vector<double> accepted, required, ratios;
        for (std::size_t round = 0; round < rounds; ++round) {
            keep_round(accept, round, submissions, game);
            keep_round(require, round, submissions, game);
            std::size_t stored_a = 0, stored_r = 0;
            double a = submit_round(accept, round, submissions, stored_a);
            double r = submit_round(require, round, submissions, stored_r);
            if (stored_a != submissions || stored_r != submissions) {
                std::fprintf(stderr, "round %zu stored %zu and %zu of %zu\n", round, stored_a, stored_r, submissions);
                return 1;
            }
            accepted.push_back(a);
            required.push_back(r);
            ratios.push_back(r / a);
        }
        std::printf("  submissions per second, %zu rounds of %zu each, %zu in flight (min median max):\n", rounds,
                    submissions, IN_FLIGHT);
        std::printf("    accept                 %s\n", min_median_max(accepted, "%.0f %.0f %.0f").c_str());
        std::printf("    require                %s\n", min_median_max(required, "%.0f %.0f %.0f").c_str());
        std::printf("    require / accept       %s\n", min_median_max(ratios, "%.3f %.3f %.3f").c_str());
    }

    // The disk figure: the same rows with and without their replays.
    const bool sqlite = !is_postgres_uri(argv[3]);
    auto file_bytes = [&] {
        struct stat st {};
        return stat(argv[3], &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
    };
    std::vector<std::string> games;
    for (std::uint32_t seed = 0; seed < 64; ++seed) games.push_back(ten_minute_game(100 + seed));
    double mean_bytes = 0;
    for (const std::string& bytes : games) mean_bytes += static_cast<double>(bytes.size()) / games.size();
    double before = 0;
    {
        Board board(argv[3], ReplayMode::accept);
        in_flight(replays, [&](std::size_t i, auto done) {
            board.store->submit({nickname("d", 0, i), 1000, 1}, [done](SubmitResult) { done(); });
        });
    }
    before = file_bytes();
    auto began = Clock::now();
    {
        Board board(argv[3], ReplayMode::accept);
        in_flight(replays, [&](std::size_t i, auto done) {
            board.store->keep_replay({nickname("d", 0, i), 1000, 1, games[i % games.size()]},
                                     [done](ReplayResult) { done(); });
        });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("  replays kept: %zu of a ten-minute game each (%.0f bytes on average), %.0f kept per second\n",
                replays, mean_bytes, static_cast<double>(replays) / seconds);
    if (sqlite) {
        double per_100k = (file_bytes() - before) * 100000.0 / static_cast<double>(replays);
        std::printf("    SQLite file grew by %.1f MiB per 100,000 nicknames\n", per_100k / (1024 * 1024));
    } else {
        std::printf("    (the PostgreSQL figure is the replays table's size, read by the caller)\n");
    }
    return 0;
}
