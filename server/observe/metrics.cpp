/*
 * Counts answers and submissions as they happen and renders the totals in the Prometheus text
 * format. Answer counts go to the calling thread's shard, by route, then by status and by duration
 * bucket; submission outcomes go to one array shared by the threads. The exposition adds the
 * shards up as it is asked for, taking no lock. Loads and increments are relaxed, so a text made
 * under load is no snapshot of a single moment.
 */
#include "server/observe/metrics.h"

#include <algorithm>
#include <cstdio>

namespace {

// Indexed by the numeric value of SubmissionOutcome, as submissions_ is, so the order here must be
// that of the enum.
constexpr std::array<const char*, 6> OUTCOME_NAMES{"accepted", "declined", "refused", "limited", "banned", "failed"};

// The loop stops short of the last route, which takes every path that matches none before it.
// Unknown paths therefore cannot add new label values.
std::size_t route_index(std::string_view path) {
    for (std::size_t i = 0; i + 1 < Metrics::ROUTES.size(); ++i) {
        if (Metrics::ROUTES[i] == path) return i;
    }
    return Metrics::ROUTES.size() - 1;
}

// A status not in the table is counted under the last entry.
std::size_t status_index(int status) {
    for (std::size_t i = 0; i < Metrics::STATUSES.size(); ++i) {
        if (Metrics::STATUSES[i] == status) return i;
    }
    return Metrics::STATUSES.size() - 1;
}

// Each thread counts in a shard of its own, handed out in the order threads first count.
std::atomic<std::size_t> threads_counting{0};
// Set when a thread first counts. The modulo lets threads beyond SHARDS share a shard, so the
// counters must be atomic.
thread_local std::size_t thread_shard = threads_counting.fetch_add(1, std::memory_order_relaxed) % Metrics::SHARDS;

// Nine significant digits at most, without trailing zeros: 0.25 gives "0.25", 1234567.891 gives
// "1234567.89".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// A metric of one value, with its help and type lines.
void single_value(std::string& out, const char* name, const char* help, const char* type, std::uint64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           std::to_string(value) + "\n";
}

}  // namespace

void Metrics::count_answer(std::string_view path, int status, double seconds) {
    RouteCounters& route = shards_[thread_shard].routes[route_index(path)];
    route.by_status[status_index(status)].fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound not below `seconds`, so a time equal to a bound falls in that bound's
    // bucket, as `le` demands. A time above them all gets index BUCKETS.size(), the +Inf slot.
    // BUCKETS must be ascending.
    std::size_t bucket = static_cast<std::size_t>(std::lower_bound(BUCKETS.begin(), BUCKETS.end(), seconds) -
                                                  BUCKETS.begin());
    route.by_bucket[bucket].fetch_add(1, std::memory_order_relaxed);
    // Converting a negative double to an unsigned integer is undefined, hence the clamp. Half a
    // second adds 500000000.
    route.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e9), std::memory_order_relaxed);
}

void Metrics::count_submission(SubmissionOutcome outcome) {
    submissions_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::exposition() const {
    std::string out;
    out +=
        "# HELP vantriq_requests_total Answers sent, by route and status.\n"
        "# TYPE vantriq_requests_total counter\n";
    // `counter` picks one atomic out of a shard; it must return a reference, as atomics cannot be
    // copied.
    auto sum = [this](auto counter) {
        std::uint64_t total = 0;
        for (const Shard& shard : shards_) total += counter(shard).load(std::memory_order_relaxed);
        return total;
    };
    for (std::size_t r = 0; r < ROUTES.size(); ++r) {
        for (std::size_t s = 0; s < STATUSES.size(); ++s) {
            std::uint64_t n = sum([&](const Shard& shard) -> auto& { return shard.routes[r].by_status[s]; });
            if (n == 0) continue;
            std::string status = STATUSES[s] ? std::to_string(STATUSES[s]) : "other";
            out += "vantriq_requests_total{route=\"" + std::string(ROUTES[r]) + "\",status=\"" + status + "\"} " +
                   std::to_string(n) + "\n";
        }
    }
    out +=
        "# HELP vantriq_request_duration_seconds Time from a request read whole to its answer.\n"
        "# TYPE vantriq_request_duration_seconds histogram\n";
    for (std::size_t r = 0; r < ROUTES.size(); ++r) {
        std::string label = "route=\"" + std::string(ROUTES[r]) + "\"";
        // Buckets are stored separately but printed as running totals: counts of 3, 2 and 1 come
        // out as 3, 5 and 6.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= BUCKETS.size(); ++b) {
            cumulative += sum([&](const Shard& shard) -> auto& { return shard.routes[r].by_bucket[b]; });
            std::string le = b < BUCKETS.size() ? number(BUCKETS[b]) : "+Inf";
            out += "vantriq_request_duration_seconds_bucket{" + label + ",le=\"" + le + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "vantriq_request_duration_seconds_sum{" + label + "} " +
               number(
                   static_cast<double>(sum([&](const Shard& shard) -> auto& { return shard.routes[r].nanoseconds; })) /
                   1e9) +
               "\n";
        // Reusing the running total keeps the count equal to the +Inf bucket even while other
        // threads are counting.
        out += "vantriq_request_duration_seconds_count{" + label + "} " + std::to_string(cumulative) + "\n";
    }
    out +=
        "# HELP vantriq_submissions_total Submissions by what became of them.\n"
        "# TYPE vantriq_submissions_total counter\n";
    for (std::size_t i = 0; i < OUTCOME_NAMES.size(); ++i) {
        out += std::string("vantriq_submissions_total{outcome=\"") + OUTCOME_NAMES[i] + "\"} " +
               std::to_string(submissions_[i].load(std::memory_order_relaxed)) + "\n";
    }
    // The callback is empty until main sets it, after building the server; until then the gauge
    // reads 0.
    single_value(out, "vantriq_open_connections", "Connections open now.", "gauge",
                 open_connections ? open_connections() : 0);
    single_value(out, "vantriq_refused_connections_total", "Connections closed at once for a connection cap.",
                 "counter", refused_connections_.load(std::memory_order_relaxed));
    single_value(out, "vantriq_board_rows", "Nicknames on the board.", "gauge", rows_on_board ? rows_on_board() : 0);
    single_value(out, "vantriq_store_errors_total", "Operations the database refused.", "counter",
                 store_errors_.load(std::memory_order_relaxed));
    return out;
}
