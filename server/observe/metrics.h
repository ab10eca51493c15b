#pragma once
// The service's counters for /metrics, kept in atomics so that counting costs a request no lock,
// and written out in the Prometheus text exposition format (version 0.0.4). The counters of
// answers are kept in shards, one per thread up to SHARDS, each on cache lines of its own, so
// that network threads counting at once do not take the same lines from each other; /metrics
// sums them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// What became of one submission, for the submissions counter.
enum class SubmissionOutcome { accepted, declined, refused, limited, banned, failed };

class Metrics {
public:
    // Called by the HTTP layer after each answer: `path` as requested, without the query.
    void count_answer(std::string_view path, int status, double seconds);
    // Called by the routes once per submission, whatever became of it: by the submit handler,
    // and by the limiter's refusal before it.
    void count_submission(SubmissionOutcome outcome);
    // Called by the SQLite store each time the database refuses an operation.
    void count_store_error() { store_errors_.fetch_add(1, std::memory_order_relaxed); }
    // Called by the HTTP layer when a connection is closed at once: for a connection cap, or
    // shed while the process is out of file descriptors.
    void count_refused_connection() { refused_connections_.fetch_add(1, std::memory_order_relaxed); }

    // Set once by main before serving: where the gauges are read when /metrics is asked.
    std::function<std::size_t()> open_connections;
    std::function<std::size_t()> rows_on_board;

    // Called by the /metrics handler.
    std::string exposition() const;

    // The routes counted apart; every other path counts as "other".
    static constexpr std::array<std::string_view, 7> ROUTES{"/api/scores/top",
                                                            "/api/scores/threshold",
                                                            "/api/scores/rank",
                                                            "/api/scores/submit",
                                                            "/healthz",
                                                            "/metrics",
                                                            "other"};
    // The statuses the service answers; any other counts under the last entry's slot.
    static constexpr std::array<int, 14> STATUSES{200, 400, 403, 404, 405, 408, 413, 429, 431, 500, 501, 503, 505, 0};
    // Upper bounds of the latency histogram, in seconds.
    static constexpr std::array<double, 12> BUCKETS{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,   0.25,   0.5,   1.0,  2.5};

    // Threads beyond this many share shards, which stays correct, only slower.
    static constexpr std::size_t SHARDS = 64;

private:
    struct RouteCounters {
        std::array<std::atomic<std::uint64_t>, STATUSES.size()> by_status{};
        std::array<std::atomic<std::uint64_t>, BUCKETS.size() + 1> by_bucket{};
        std::atomic<std::uint64_t> nanoseconds{0};
    };
    struct alignas(64) Shard {
        std::array<RouteCounters, ROUTES.size()> routes{};
    };
    std::array<Shard, SHARDS> shards_{};
    std::array<std::atomic<std::uint64_t>, 6> submissions_{};
    std::atomic<std::uint64_t> store_errors_{0};
    std::atomic<std::uint64_t> refused_connections_{0};
};
