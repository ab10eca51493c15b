#include "common/nickname_rule.h"

#include <unicode/uchar.h>

#include <vector>

#include "common/nickname_characters.h"

namespace {

constexpr std::size_t MAX_NICKNAME_CODE_POINTS = 15;
// The smallest code point that UTF-8 writes in 1, 2, 3 and 4 bytes; less is an overlong form.
constexpr char32_t SMALLEST_OF_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};

// The code points of `text`, or nothing when it is not UTF-8 (overlong forms, UTF-16
// surrogates and values past U+10FFFF included).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t value;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            value = (value << 6) | (next & 0x3F);
        }
        if (value < SMALLEST_OF_LENGTH[length] || (value >= 0xD800 && value <= 0xDFFF) ||
            value > 0x10FFFF) {
            return std::nullopt;
        }
        out.push_back(value);
        i += length;
    }
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> nickname_problem(std::string_view nickname) {
    auto code_points = decode_utf8(nickname);
    if (!code_points) return "nickname is not valid UTF-8";
    if (code_points->size() > MAX_NICKNAME_CODE_POINTS) return "nickname is longer than 15 characters";
    bool blank = true;
    for (char32_t c : *code_points) {
        if (!is_nickname_character(static_cast<UChar32>(c))) return "nickname holds a character that is not printable";
        if (c != U' ') blank = false;
    }
    if (blank) return "nickname is empty";
    return std::nullopt;
}

std::optional<std::string> stored_nickname_problem(std::string_view nickname) {
    auto code_points = decode_utf8(nickname);
    if (!code_points) return "nickname is not valid UTF-8";
    if (code_points->empty() || code_points->size() > MAX_NICKNAME_CODE_POINTS) {
        return "nickname is not 1 to 15 characters";
    }
    for (char32_t c : *code_points) {
        if (is_control(c)) return "nickname holds a control character";
    }
    return std::nullopt;
}
