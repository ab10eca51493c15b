#pragma once
// The one UTF-8 decoder. Well-formed UTF-8 only, as Unicode defines it: overlong
// forms, UTF-16 surrogates, values past U+10FFFF and sequences cut short are refused.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// One sequence of UTF-8 read at a position of a text.
struct Utf8Sequence {
    bool valid = false;
    char32_t code_point = 0;  // when valid
    // Bytes of the sequence: when valid, its whole length; else the bytes of the broken
    // sequence that ICU counts as one (at least 1), where a reader that replaces each broken
    // sequence once goes on.
    std::size_t length = 0;
};

// The sequence at text[at], at < text.size(). Called by the JSON writer for each character of a
// text, by the diagnostic lines, by the nickname dialog for a typed character, by the text
// drawing for a right-to-left name (isolated_text), and by decode_utf8.
Utf8Sequence next_utf8_sequence(std::string_view text, std::size_t at);

// The code points of `text`, or nothing when any of its bytes is not well-formed UTF-8. Called
// by the nickname rule.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
