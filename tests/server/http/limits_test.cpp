// The limiter's rules and who a request counts as, in-process with a clock of the test's own.

#include "server/http/client_address.h"
#include "server/http/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

IpAddress ip(const std::string& text) {
    // ASSERT cannot be used in a function that returns a value. A text that does not parse is
    // reported and replaced by a default address, so the empty optional is never dereferenced.
    auto address = parse_ip(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

// Spreads the low 24 bits of n over the last three bytes, so numbers below 2^24 give distinct
// addresses: 99,999 becomes 10.1.134.159.
IpAddress numbered(std::uint32_t n) {
    return ip("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
              std::to_string(n & 255));
}

TEST(RateLimits, BucketsSpendABurstThenRefill) {
    struct Step {
        std::chrono::milliseconds after;  // since the step before
        bool allowed;
        double wait = 0;  // seconds until the next token, when refused
    };
    struct Case {
        const char* what;
        RateLimit limit;
        std::vector<Step> steps;
    };
    // In the first case a refusal leaves 6 s to wait; 3 s later half a token is there and 3 s
    // remain, and after 3 s more the request passes, so being refused costs nothing. In the
    // second, a minute would bring 60 tokens but only 2 are kept. In the third, 100 ms at 4 a
    // second make 0.4 of a token, and the missing 0.6 takes 0.15 s.
    const std::vector<Case> cases{
        {"a burst of 3, one every 6 s",
         {3, 1.0 / 6},
         {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, false, 6}, {3000ms, false, 3}, {3000ms, true}, {0ms, false, 6}}},
        {"refill stops at the burst",
         {2, 1},
         {{0ms, true}, {0ms, true}, {60000ms, true}, {0ms, true}, {0ms, false, 1}}},
        {"part of a token does not let a request through", {1, 4}, {{0ms, true}, {100ms, false, 0.15}, {200ms, true}}},
    };
    for (const Case& c : cases) {
        RateLimiter limiter(c.limit);
        // Time moves only by the steps' own durations, so nothing sleeps and the waits can be
        // worked out exactly.
        auto now = Clock::time_point{} + 1h;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            now += step.after;
            // An empty result means the request may pass; otherwise the value is the number of
            // seconds until the next token.
            auto wait = limiter.take(ip("192.0.2.1"), now);
            EXPECT_EQ(!wait.has_value(), step.allowed) << c.what << ", step " << i;
            if (wait && !step.allowed) {
                EXPECT_NEAR(*wait, step.wait, 0.01) << c.what << ", step " << i;
            }
        }
    }
}

TEST(RateLimits, EachAddressHasItsOwnBucketAndNoLimitMeansNone) {
    // One token, and the next only after 100 s. Every call below is given the same instant, so
    // nothing refills between them.
    RateLimiter limiter({1, 0.01});
    auto now = Clock::now();
    EXPECT_FALSE(limiter.take(ip("192.0.2.1"), now));
    EXPECT_TRUE(limiter.take(ip("192.0.2.1"), now));
    EXPECT_FALSE(limiter.take(ip("192.0.2.2"), now));
    EXPECT_TRUE(limiter.take(ip("::ffff:192.0.2.1"), now)) << "the mapped form is the same client";

    // A default RateLimit sets no limit. Such a limiter must not remember addresses either, or it
    // would grow with every client for no use.
    RateLimiter off(RateLimit{});
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(off.take(ip("192.0.2.1"), now));
    EXPECT_EQ(off.tracked(), 0u);
}

// A subscriber is handed a whole IPv6 network and may take any address in it; IPv4 addresses,
// also as the IPv4-mapped form a dual-stack socket gives, are clients each.
TEST(RateLimits, IPv6ClientsShareTheBucketOfTheirNetwork) {
    struct Case {
        const char* what;
        unsigned prefix;
        const char* first;
        const char* second;
        bool shared;
    };
    // With a /60, 12 bits of the fourth group count: 10 and 1f both begin with 001 when written as
    // four hex digits, and 20 begins with 002. A /56 keeps the first two digits, so 200 to 2ff are
    // one network.
    const std::vector<Case> cases{
        {"two addresses in one /64", 64, "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
        {"the next /64", 64, "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"a /56 takes in its /64s", 56, "2001:db8:1:200::1", "2001:db8:1:2ff::1", true},
        {"a prefix inside a byte", 60, "2001:db8:1:10::1", "2001:db8:1:1f::1", true},
        {"and its edge", 60, "2001:db8:1:10::1", "2001:db8:1:20::1", false},
        {"a /128 is one address", 128, "2001:db8::1", "2001:db8::2", false},
        {"IPv4 addresses are their own", 64, "192.0.2.1", "192.0.2.2", false},
        {"IPv4-mapped addresses too", 64, "::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        {"the mapped form is the IPv4 client", 64, "::ffff:192.0.2.1", "192.0.2.1", true},
    };
    for (const Case& c : cases) {
        // With a burst of 1 the first address empties its bucket, so the second is refused exactly
        // when both share it.
        RateLimiter limiter({1, 0.01}, c.prefix);
        auto now = Clock::now();
        EXPECT_FALSE(limiter.take(ip(c.first), now)) << c.what;
        EXPECT_EQ(limiter.take(ip(c.second), now).has_value(), c.shared) << c.what;
        // The limiter and counted_address must agree on who is one client, as either may be used
        // to count by.
        EXPECT_EQ(counted_address(ip(c.first), c.prefix) == counted_address(ip(c.second), c.prefix), c.shared)
            << c.what;
    }
    // Bits past the prefix are cleared. With a prefix of 1 only the top bit is kept, and that is 0
    // in 2001, so nothing but zeros remains.
    EXPECT_EQ(counted_address(ip("2001:db8:1:2:3:4:5:6"), 64).text(), "2001:db8:1:2::");
    EXPECT_EQ(counted_address(ip("2001:db8:1:2:3:4:5:6"), 1).text(), "::");
}

TEST(RateLimits, MemoryIsBoundedUnderAHundredThousandAddresses) {
    constexpr std::size_t CAP = 4096;
    constexpr std::uint32_t ADDRESSES = 100'000;
    RateLimiter limiter({1, 1.0 / 60}, DEFAULT_IPV6_PREFIX, CAP);
    // The clock stands still during the loop, so no bucket refills. The limiter can keep to its
    // cap only by dropping buckets that are still spent.
    auto now = Clock::time_point{} + 1h;
    for (std::uint32_t n = 0; n < ADDRESSES; ++n) {
        EXPECT_FALSE(limiter.take(numbered(n), now));
        ASSERT_LE(limiter.tracked(), CAP) << n;
    }
    EXPECT_GE(limiter.tracked(), CAP / 2) << "the table is used, not emptied";
    // The newest clients are still held to their spent bucket; the oldest went first.
    EXPECT_TRUE(limiter.take(numbered(ADDRESSES - 1), now));
    // Client 0 spent its token at this same instant, so being let through shows that its bucket
    // was dropped and a full one begun.
    EXPECT_FALSE(limiter.take(numbered(0), now));

    // A bucket left alone until it is full again is forgotten.
    now += 61s;
    for (std::uint32_t n = 0; n < 200; ++n) limiter.take(numbered(ADDRESSES + n), now);
    EXPECT_LE(limiter.tracked(), 200u);
}

TEST(RateLimits, RatesAreReadAsBurstOverSeconds) {
    struct Case {
        const char* text;
        std::optional<std::pair<double, double>> burst_and_rate;
    };
    // The rate is the burst divided by the seconds, so 120/30 gives 4 a second, and fractions of a
    // second are taken: 1/0.5 gives 2. A lone 0 means no limit, but 0/10 is refused, as are a
    // burst without seconds and anything left over after the number.
    const std::vector<Case> cases{
        {"10/60", {{10, 10.0 / 60}}}, {"120/30", {{120, 4}}}, {"0", {{0, 0}}},          {"1/0.5", {{1, 2}}},
        {"10", std::nullopt},         {"10/0", std::nullopt}, {"0/10", std::nullopt},   {"-1/10", std::nullopt},
        {"a/b", std::nullopt},        {"", std::nullopt},     {"10/60x", std::nullopt},
    };
    for (const Case& c : cases) {
        auto rate = parse_rate(c.text);
        // An ASSERT, so that the optionals below are read only when both hold a value.
        ASSERT_EQ(rate.has_value(), c.burst_and_rate.has_value()) << c.text;
        if (!rate) continue;
        EXPECT_DOUBLE_EQ(rate->burst, c.burst_and_rate->first) << c.text;
        EXPECT_DOUBLE_EQ(rate->per_second, c.burst_and_rate->second) << c.text;
    }
}

TEST(ClientAddresses, ForwardedForIsBelievedFromTrustedProxiesOnly) {
    // A bare address is read as a range of one. The results are dereferenced unchecked, which is
    // fine only while these texts are valid.
    TrustedProxies trusted({*parse_cidr("127.0.0.1"), *parse_cidr("::1"), *parse_cidr("10.0.0.0/8")});
    struct Case {
        const char* what;
        const char* peer;
        const char* forwarded_for;
        const char* client;
        bool operators_own;
    };
    const std::vector<Case> cases{
        {"loopback without a header is the operator", "127.0.0.1", "", "127.0.0.1", true},
        {"IPv6 loopback too", "::1", "", "::1", true},
        {"other loopback addresses are clients", "127.0.0.2", "", "127.0.0.2", false},
        {"a trusted proxy's client", "127.0.0.1", "198.51.100.7", "198.51.100.7", false},
        {"right-most address not trusted", "127.0.0.1", "203.0.113.9, 198.51.100.7", "198.51.100.7", false},
        {"trusted hops are skipped", "10.1.1.1", "198.51.100.7, 10.2.2.2, 10.3.3.3", "198.51.100.7", false},
        {"several header lines joined", "127.0.0.1", "203.0.113.9,198.51.100.8", "198.51.100.8", false},
        {"an untrusted peer's header is ignored", "192.0.2.50", "198.51.100.7", "192.0.2.50", false},
        {"a loopback address forwarded is no operator", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
        {"garbage stops the walk at the last good hop", "127.0.0.1", "evil, 10.9.9.9", "10.9.9.9", false},
        {"garbage right away counts as the proxy", "127.0.0.1", "not-an-address", "127.0.0.1", false},
        {"ports and brackets are dropped", "127.0.0.1", "[2001:db8::5]:4711, 198.51.100.9:80", "198.51.100.9", false},
        {"IPv6 client", "::1", "2001:db8::5", "2001:db8::5", false},
    };
    for (const Case& c : cases) {
        ClientOrigin origin = client_origin(ip(c.peer), c.forwarded_for, trusted);
        EXPECT_EQ(origin.address.text(), c.client) << c.what;
        EXPECT_EQ(origin.operators_own, c.operators_own) << c.what;
    }
}

TEST(ClientAddresses, RangesAreReadAndMatched) {
    struct Case {
        const char* range;
        const char* address;
        bool inside;
    };
    const std::vector<Case> cases{
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.4.0/22", "192.168.7.255", true},
        {"192.168.4.0/22", "192.168.8.0", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"0.0.0.0/0", "203.0.113.1", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
    };
    for (const Case& c : cases) {
        auto range = parse_cidr(c.range);
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(range->contains(ip(c.address)), c.inside) << c.range << " " << c.address;
    }
    // Prefixes longer than the address (32 or 128 bits), an address of three parts, a host name,
    // an empty text and a slash with no number after it are all refused, not read as some wider
    // range.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0/8", "host.example", "", "10.0.0.0/"}) {
        EXPECT_FALSE(parse_cidr(bad)) << bad;
    }
}

}  // namespace
