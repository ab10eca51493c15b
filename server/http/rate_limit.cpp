/*
 * Parses a rate and charges each client's requests against a token bucket that refills with
 * elapsed time. A request is mapped to its counted address, whose hash picks one shard; that
 * shard's lock covers everything done to the bucket. Each shard pairs a map of buckets with a list
 * in order of use, and both must hold the same addresses.
 */
#include "server/http/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The whole text must be one number, so "10x" fails; the negated comparison also turns away NaN,
// and the upper bound infinity.
std::optional<double> parse_positive(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(value > 0) || value > 1e9) return std::nullopt;
    return value;
}

}  // namespace

std::optional<RateLimit> parse_rate(std::string_view text) {
    if (text == "0") return RateLimit{};
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto burst = parse_positive(text.substr(0, slash));
    auto seconds = parse_positive(text.substr(slash + 1));
    // A burst below 1 could never hold the whole token a request costs.
    if (!burst || !seconds || *burst < 1) return std::nullopt;
    return RateLimit{*burst, *burst / *seconds};
}

std::size_t RateLimiter::AddressHash::operator()(const IpAddress& address) const {
    std::uint64_t high, low;
    std::memcpy(&high, address.bytes.data(), 8);
    std::memcpy(&low, address.bytes.data() + 8, 8);
    // SplitMix64's finaliser: every input bit reaches the low bits that pick a shard and a
    // bucket, so neighbouring addresses land far apart.
    std::uint64_t x = low ^ (high * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

// Each shard gets an equal part of the table, 65536 / 16 = 4096 by default, and at least one
// bucket.
RateLimiter::RateLimiter(RateLimit limit, unsigned ipv6_prefix, std::size_t max_clients)
    : limit_(limit),
      ipv6_prefix_(ipv6_prefix),
      max_per_shard_(std::max<std::size_t>(1, max_clients / SHARDS)),
      refill_time_(limit.enabled() ? std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(limit.burst / limit.per_second))
                                   : Clock::duration::zero()) {}

// Needs the shard's lock held. The list runs from least recently used, so the scan stops at the
// first bucket too recent to have surely refilled.
void RateLimiter::forget_idle(Shard& shard, Clock::time_point now) {
    while (!shard.by_use.empty()) {
        auto oldest = shard.buckets.find(shard.by_use.front());
        if (now - oldest->second.updated < refill_time_) break;
        shard.buckets.erase(oldest);
        shard.by_use.pop_front();
    }
}

std::optional<double> RateLimiter::take(const IpAddress& address, Clock::time_point now) {
    if (!limit_.enabled()) return std::nullopt;
    const IpAddress client = counted_address(address, ipv6_prefix_);
    Shard& shard = shards_[AddressHash{}(client) % SHARDS];
    std::lock_guard guard(shard.lock);
    forget_idle(shard, now);
    auto found = shard.buckets.find(client);
    if (found == shard.buckets.end()) {
        if (shard.buckets.size() >= max_per_shard_) {
            // The map entry goes first, since its key is read from the list's front.
            shard.buckets.erase(shard.by_use.front());
            shard.by_use.pop_front();
        }
        shard.by_use.push_back(client);
        found = shard.buckets.emplace(client, Bucket{limit_.burst, now, std::prev(shard.by_use.end())}).first;
    } else {
        // Splicing moves the node without invalidating the iterator kept in the bucket.
        shard.by_use.splice(shard.by_use.end(), shard.by_use, found->second.age);
    }
    Bucket& bucket = found->second;
    double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    // `now` is taken before the lock, so another thread may have stored a later time; negative
    // elapsed time then counts as zero.
    bucket.tokens = std::min(limit_.burst, bucket.tokens + std::max(0.0, elapsed) * limit_.per_second);
    bucket.updated = std::max(bucket.updated, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return std::nullopt;
    }
    // With 0.4 tokens at 0.5 a second, the wait is 0.6 / 0.5 = 1.2 s; a refusal spends nothing.
    return (1 - bucket.tokens) / limit_.per_second;
}

// Shards are locked in turn, so under traffic the sum may match no single moment.
std::size_t RateLimiter::tracked() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard guard(shard.lock);
        total += shard.buckets.size();
    }
    return total;
}
