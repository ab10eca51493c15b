#include "common/nickname_rule.h"

#include <unicode/uchar.h>

#include "common/nickname_characters.h"
#include "common/utf8.h"

namespace {

constexpr std::size_t MAX_NICKNAME_CODE_POINTS = 15;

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
