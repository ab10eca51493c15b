/*
 * Reads address text into one 16-byte form and decides which address a request is counted under.
 * Both parse_ip and parse_cidr end in parse_plain, so addresses and ranges are compared byte by
 * byte over the same layout, whatever notation came in. client_origin ties the parts together: it
 * takes the peer, consults the trusted ranges and, when they hold the peer, reads the forwarded
 * list hop by hop. Nothing is kept between calls, and the parsers answer unreadable text with
 * nullopt.
 */
#include "server/http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<IpAddress> parse_plain(std::string_view text) {
    // inet_pton wants a terminated string; no address is longer than this.
    char buffer[INET6_ADDRSTRLEN + 1];
    // Refusing a text as long as the buffer keeps the last byte free for the terminator.
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        std::copy(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), address.bytes.begin());
        std::memcpy(address.bytes.data() + 12, &v4, 4);
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(address.bytes.data(), &v6, 16);
        return address;
    }
    return std::nullopt;
}

}  // namespace

bool IpAddress::is_v4() const { return std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), bytes.begin()); }

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN];
    if (is_v4()) {
        inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer);
    } else {
        inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    }
    return buffer;
}

IpAddress counted_address(const IpAddress& address, unsigned ipv6_prefix) {
    // Returning here for 128 also keeps `full` at 15 or less, inside the 16 bytes.
    if (address.is_v4() || ipv6_prefix >= 128) return address;
    IpAddress network = address;
    unsigned full = ipv6_prefix / 8;
    unsigned rest = ipv6_prefix % 8;
    // For 60, `full` is 7 and `rest` is 4: byte 7 is masked with 0xf0, and zeroing starts at byte
    // 8.
    if (rest != 0) network.bytes[full++] &= static_cast<std::uint8_t>(0xff << (8 - rest));
    std::fill(network.bytes.begin() + full, network.bytes.end(), std::uint8_t{0});
    return network;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return parse_plain(text.substr(1, close - 1));
    }
    // One colon is an IPv4 address with a port; more make an IPv6 address.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        return parse_plain(text.substr(0, colon));
    }
    return parse_plain(text);
}

bool Cidr::contains(const IpAddress& address) const {
    unsigned full = prefix / 8;
    for (unsigned i = 0; i < full; ++i) {
        if (address.bytes[i] != base.bytes[i]) return false;
    }
    unsigned rest = prefix % 8;
    // A /128 has `full` at 16, so reading on would pass the last byte.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::optional<Cidr> parse_cidr(std::string_view text) {
    text = trim(text);
    std::size_t slash = text.find('/');
    auto address = parse_plain(text.substr(0, slash));
    if (!address) return std::nullopt;
    unsigned width = address->is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // An `end` short of the last character means trailing text, as in "8x". An IPv4-mapped
        // base counts as IPv4, so its prefix may not exceed 32.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || prefix > width) {
            return std::nullopt;
        }
    }
    return Cidr{*address, address->is_v4() ? prefix + 96 : prefix};
}

TrustedProxies TrustedProxies::loopback() {
    return TrustedProxies({*parse_cidr("127.0.0.1/32"), *parse_cidr("::1/128")});
}

bool TrustedProxies::trusts(const IpAddress& address) const {
    for (const Cidr& range : ranges_) {
        if (range.contains(address)) return true;
    }
    return false;
}

bool is_operator_address(const IpAddress& address) {
    constexpr std::array<std::uint8_t, 16> V4_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    constexpr std::array<std::uint8_t, 16> V6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.bytes == V4_LOOPBACK || address.bytes == V6_LOOPBACK;
}

ClientOrigin client_origin(const IpAddress& peer, std::string_view forwarded_for, const TrustedProxies& trusted) {
    // A list of only spaces or tabs counts as absent, so a loopback peer stays the operator.
    if (trim(forwarded_for).empty()) return {peer, is_operator_address(peer)};
    // Any client can send the header, so an untrusted peer's list goes unread, yet its presence
    // alone takes the operator's exemption away.
    if (!trusted.trusts(peer)) return {peer, false};
    // Walk from the right: each hop was added by the proxy before it, so the first address
    // that no trusted proxy could have written is the client.
    std::string_view rest = forwarded_for;
    IpAddress client = peer;
    while (!rest.empty()) {
        std::size_t comma = rest.rfind(',');
        std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
        if (trim(hop).empty()) continue;
        auto address = parse_ip(hop);
        // `client` still holds the hop to the right, or the peer if none was read.
        if (!address) return {client, false};
        client = *address;
        if (!trusted.trusts(client)) break;
    }
    return {client, false};
}
