#include "common/utf8.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace {
constexpr std::size_t LONGEST_SEQUENCE = 4;
}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view text, std::size_t at) {
    // ICU counts in 32 bits; no sequence reaches past its fourth byte, so a text of any length
    // is read through a window that fits.
    const std::string_view window = text.substr(at, LONGEST_SEQUENCE);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(window.data());
    const auto length = static_cast<std::int32_t>(window.size());
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    Utf8Sequence sequence;
    sequence.valid = c >= 0;
    if (sequence.valid) sequence.code_point = static_cast<char32_t>(c);
    sequence.length = static_cast<std::size_t>(i);
    return sequence;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
    std::vector<char32_t> code_points;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(text, i);
        if (!sequence.valid) return std::nullopt;
        code_points.push_back(sequence.code_point);
        i += sequence.length;
    }
    return code_points;
}
