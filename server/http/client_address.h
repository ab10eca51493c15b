#pragma once
// Who a request comes from: the peer's address, or, when the peer is a trusted proxy, the
// right-most address in X-Forwarded-For that is not itself a trusted proxy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 or IPv6 address as 16 bytes, IPv4 held in its IPv4-mapped IPv6 form so that
// "1.2.3.4" and "::ffff:1.2.3.4" are one client.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const IpAddress&) const = default;
    // Called by text and parse_cidr.
    bool is_v4() const;
    // Called by the HTTP layer, which counts each client's connections under this key: dotted
    // form for IPv4, RFC 5952 form for IPv6.
    std::string text() const;
};

// IPv6 clients are counted by the network of this many leading bits: a subscriber is handed a
// whole /64 (or more), and could otherwise take a fresh address, and a fresh bucket, at will.
constexpr unsigned DEFAULT_IPV6_PREFIX = 64;

// Called by the rate limiter for each request it counts and by the HTTP layer for each
// connection held to the per-client cap: the address a client is counted under. An IPv4
// address, also in its IPv4-mapped IPv6 form, is its own; an IPv6 address is cut to its first
// `ipv6_prefix` bits (1 to 128), the rest zero.
IpAddress counted_address(const IpAddress& address, unsigned ipv6_prefix);

// Called by client_origin for each X-Forwarded-For hop; nothing when it is not an address. An
// IPv6 address may come in brackets, and a port after an IPv4 address or a bracketed IPv6 one
// is ignored, as some proxies write them.
std::optional<IpAddress> parse_ip(std::string_view text);

struct Cidr {
    IpAddress base;
    unsigned prefix = 128;  // in IPv6 bits; IPv4 prefixes are stored plus 96
    bool contains(const IpAddress& address) const;
};

// Called by the options for each --trusted-proxy: "10.0.0.0/8", "::1", "192.0.2.7"; nothing
// when malformed.
std::optional<Cidr> parse_cidr(std::string_view text);

class TrustedProxies {
public:
    explicit TrustedProxies(std::vector<Cidr> ranges) : ranges_(std::move(ranges)) {}
    // The default of the routes' and the caps' settings: the loopback addresses 127.0.0.1 and
    // ::1, where a proxy on the same host connects from.
    static TrustedProxies loopback();
    // Called by the HTTP layer on accept (a proxy is held only to the total cap), by /metrics
    // and by client_origin.
    bool trusts(const IpAddress& address) const;

private:
    std::vector<Cidr> ranges_;
};

struct ClientOrigin {
    IpAddress address;
    // A request from 127.0.0.1 or ::1 without a forwarded header: the operator's own, unlimited.
    bool operators_own = false;
};

// Called by the routes for each request. `forwarded_for` is every X-Forwarded-For value of the
// request joined with commas, empty without one. A forwarded list that cannot be read from a
// trusted peer gives the peer's own address: the request is then limited as the proxy's.
ClientOrigin client_origin(const IpAddress& peer, std::string_view forwarded_for, const TrustedProxies& trusted);

// Called by the HTTP layer on accept (the operator is held only to the total cap), by /metrics
// and by client_origin: true for 127.0.0.1 and ::1.
bool is_operator_address(const IpAddress& address);
