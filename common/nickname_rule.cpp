#include "common/nickname_rule.h"

#include <vector>

#include <unicode/uchar.h>

#include "common/nickname_characters.h"
#include "common/utf8.h"

namespace {

// More combining marks than this on one character bury it and the lines around it; no script's
// spelling stacks as many (Tibetan, the deepest, stacks about four).
constexpr int MAX_MARKS_ON_ONE_CHARACTER = 4;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_mark(UChar32 c) {
    const std::int32_t category = u_charType(c);
    return category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK;
}

// What draws nothing: spaces, formatting and other default-ignorable characters, and the
// letters and symbols that fonts draw as blank (the Hangul fillers, the blank Braille pattern).
bool shows_nothing(UChar32 c) {
    switch (c) {
    case 0x115F:  // HANGUL CHOSEONG FILLER
    case 0x1160:  // HANGUL JUNGSEONG FILLER
    case 0x2800:  // BRAILLE PATTERN BLANK
    case 0x3164:  // HANGUL FILLER
    case 0xFFA0:  // HALFWIDTH HANGUL FILLER
        return true;
    default: break;
    }
    return u_isUWhiteSpace(c) || u_charType(c) == U_FORMAT_CHAR ||
           u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// What no later character mends, in the order the service has always told it.
std::optional<std::string> typed_problem(const std::vector<char32_t>& code_points) {
    if (code_points.size() > MAX_NICKNAME_CODE_POINTS) return "nickname is longer than 15 characters";
    int marks = 0;
    for (char32_t c : code_points) {
        const auto character = static_cast<UChar32>(c);
        if (!is_nickname_character(character)) return "nickname holds a character that is not printable";
        marks = is_mark(character) ? marks + 1 : 0;
        if (marks > MAX_MARKS_ON_ONE_CHARACTER) return "nickname stacks too many marks on one character";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> typed_nickname_problem(std::string_view typed) {
    auto code_points = decode_utf8(typed);
    if (!code_points) return "nickname is not valid UTF-8";
    return typed_problem(*code_points);
}

std::string_view trimmed_nickname(std::string_view typed) {
    const std::size_t first = typed.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return typed.substr(first, typed.find_last_not_of(' ') - first + 1);
}

std::optional<std::string> nickname_problem(std::string_view nickname) {
    auto code_points = decode_utf8(nickname);
    if (!code_points) return "nickname is not valid UTF-8";
    if (auto problem = typed_problem(*code_points)) return problem;
    bool blank = true;
    bool invisible = true;
    for (char32_t c : *code_points) {
        if (c != U' ') blank = false;
        if (!shows_nothing(static_cast<UChar32>(c))) invisible = false;
    }
    if (blank) return "nickname is empty";
    if (invisible) return "nickname shows nothing";
    // The dialog trims them, and a space at an end would make a second "Ann" that reads the same.
    if (code_points->front() == U' ' || code_points->back() == U' ') return "nickname begins or ends with a space";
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
