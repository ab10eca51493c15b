/*
 * Turns bytes into padded base64 text and back, working in groups of three bytes and four
 * characters held in one 32-bit integer. Encoding indexes the alphabet directly, while decoding
 * uses a reverse table built from that same alphabet at compile time, so the two directions cannot
 * disagree.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t NOT_BASE64 = -1;

// Every entry starts as NOT_BASE64, "=" included, so padding in a wrong place fails the lookup
// like any foreign character.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = NOT_BASE64;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr std::array<std::int8_t, 256> VALUES = make_values();
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += ALPHABET[group >> 6 & 63];
        out += ALPHABET[group & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        // One or two bytes remain, and the missing ones count as zero bits: "M" (0x4D) gives the
        // indexes 19 and 16, hence "TQ==".
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[group >> 18 & 63];
        out += ALPHABET[group >> 12 & 63];
        out += left == 2 ? ALPHABET[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding: one or two "=" at the very end, never in the first two places of a group.
        const std::size_t padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::int8_t value = 0;
            if (k < 4 - padding) {
                // The cast keeps bytes above 0x7F from becoming negative indexes.
                value = VALUES[static_cast<unsigned char>(text[i + k])];
                if (value == NOT_BASE64) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Bytes are appended before the unused bits are checked; a refusal then discards them with
        // `out`. "TR==" yields 0x4D1000, whose low 16 bits are not zero.
        out += static_cast<char>(group >> 16 & 0xff);
        if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
        // The bits that no byte uses must be zero, so that each byte string has one text.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    }
    return out;
}
