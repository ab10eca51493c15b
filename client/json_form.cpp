#include "client/json_form.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/utf8.h"

namespace {

using Json = nlohmann::ordered_json;

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void append_code_point(std::string& out, std::uint32_t cp) {
    switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
        out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
        append_u_escape(out, cp);
    } else {
        std::uint32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(text, i);
        if (!sequence.valid) {
            // Text from the parser is always valid UTF-8; each stray byte from elsewhere becomes
            // the replacement character so that the file stays valid JSON.
            append_u_escape(out, 0xFFFD);
            i += 1;
            continue;
        }
        append_code_point(out, sequence.code_point);
        i += sequence.length;
    }
    out += '"';
}

void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            append_string(out, key);
            out += ": ";
            append_value(out, member);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append_value(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    // A number with a fraction (or one too large for 64 bits) takes the shortest form that
    // reads back as the same double, so a received 1.50 is written back as 1.5.
    case Json::value_t::number_float: out += shortest_double(value.get<double>()); return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
    }
}

}  // namespace

std::string shortest_double(double value) {
    // JSON has no infinity or NaN; they cannot come from a parse, only from code.
    if (!std::isfinite(value)) return "null";
    std::array<char, 64> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string write_json(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16-bit unit of the \u escape whose "u" is at text[i], or -1 when four hex digits do not follow.
long escape_unit(std::string_view text, std::size_t i) {
    if (i >= text.size() || text[i] != 'u' || i + 4 >= text.size()) return -1;
    long unit = 0;
    for (std::size_t k = i + 1; k <= i + 4; ++k) {
        const int digit = hex_value(text[k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over the text before the parser sees it: nesting deeper than JSON_DEPTH_LIMIT is
// refused, and a \u escape of a lone surrogate, which the JSON grammar allows but the parser
// refuses, becomes \ufffd. Returns the text to parse: `text` itself when nothing was replaced.
// The parser's own depth callback costs time in proportion to the members already read, for
// every member: a list of many small rows took seconds.
std::string_view prepare_json_text(std::string_view text, std::string& rewritten) {
    bool in_string = false;
    int depth = 0;
    std::size_t copied = 0;  // text[0, copied) is already in `rewritten`
    auto replace_escape = [&](std::size_t backslash) {
        rewritten.append(text.substr(copied, backslash - copied));
        rewritten += "\\ufffd";
        copied = backslash + 6;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < text.size()) {
                if (text[i + 1] != 'u') {
                    ++i;
                    continue;
                }
                const long unit = escape_unit(text, i + 1);
                if (unit < 0) {
                    ++i;  // malformed: the parser says so
                    continue;
                }
                if (is_high_surrogate(unit)) {
                    const bool pair = i + 6 < text.size() && text[i + 6] == '\\' &&
                                      is_low_surrogate(escape_unit(text, i + 7));
                    if (pair) {
                        i += 11;
                        continue;
                    }
                    replace_escape(i);
                } else if (is_low_surrogate(unit)) {
                    replace_escape(i);
                }
                i += 5;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_DEPTH_LIMIT) {
                throw JsonTextError("JSON nested deeper than " + std::to_string(JSON_DEPTH_LIMIT) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    if (copied == 0) return text;
    rewritten.append(text.substr(copied));
    return rewritten;
}

}  // namespace

nlohmann::ordered_json parse_json_text(std::string_view text) {
    std::string rewritten;
    const std::string_view prepared = prepare_json_text(text, rewritten);
    try {
        return Json::parse(prepared.begin(), prepared.end());
    } catch (const Json::exception& e) {
        throw JsonTextError(e.what());
    }
}
