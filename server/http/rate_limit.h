#pragma once
// Token buckets per client address: each client may spend a burst at once, then as many
// requests as the bucket refills. The table of buckets is bounded: a bucket left alone until it
// is full again is forgotten (a new one would be the same), and when the table is full the
// bucket used longest ago goes first.

#include "server/http/client_address.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

struct RateLimit {
    double burst = 0;       // requests that may come at once
    double per_second = 0;  // how fast the bucket refills
    // Called by the limiter: "0" for no limit gives a limit that lets every request through.
    bool enabled() const { return burst > 0 && per_second > 0; }
};

// Called by the options for --submit-rate and --read-rate: "BURST/SECONDS" (a burst of BURST, refilled
// whole over SECONDS, so "10/60" is 10 at once, then 1 every 6 s), or "0" for no limit.
std::optional<RateLimit> parse_rate(std::string_view text);

// The most clients whose buckets are kept per limit: some megabytes at most.
constexpr std::size_t MAX_TRACKED_CLIENTS = 1 << 16;

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Made by the routes, one for submissions and one for reads. IPv6 clients share the bucket
    // of their network of `ipv6_prefix` bits (counted_address).
    explicit RateLimiter(RateLimit limit, unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX,
                         std::size_t max_clients = MAX_TRACKED_CLIENTS);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Called by the routes for each limited request: nothing when the client may go on (one
    // token spent), else the seconds until it may.
    std::optional<double> take(const IpAddress& address, Clock::time_point now = Clock::now());
    // Called by the tests, which watch the table stay bounded: how many clients have a bucket now.
    std::size_t tracked() const;

private:
    struct AddressHash {
        std::size_t operator()(const IpAddress& address) const;
    };
    struct Bucket {
        double tokens;
        Clock::time_point updated;
        std::list<IpAddress>::iterator age;  // its place in the shard's order of use
    };
    // Sharded so that clients on different network threads rarely wait for one lock.
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<IpAddress, Bucket, AddressHash> buckets;
        std::list<IpAddress> by_use;  // least recently used first
    };
    static constexpr std::size_t SHARDS = 16;

    void forget_idle(Shard& shard, Clock::time_point now);

    RateLimit limit_;
    unsigned ipv6_prefix_;
    std::size_t max_per_shard_;
    Clock::duration refill_time_;
    std::array<Shard, SHARDS> shards_;
};
