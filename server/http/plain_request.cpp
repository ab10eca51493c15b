#include "server/http/plain_request.h"

#include <array>
#include <cstring>

namespace {

// What each byte may be in a plain request, looked up rather than worked out byte by byte.
enum : unsigned char {
    UPPER = 1,   // of a method
    TARGET = 2,  // of a path and query: unreserved, percent-encoded and sub-delimiting
                 // characters, ':', '@', '/' and '?', all of them taken by the general parser
    NAME = 4,    // of a field's name: letters, digits and '-'
    VALUE = 8,   // of a field's value: visible ASCII and blanks, no control or other byte
    BLANK = 16,
};

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> classes{};
    for (int c = 0x21; c <= 0x7e; ++c) classes[c] |= VALUE;
    classes[' '] |= VALUE | BLANK;
    classes['\t'] |= VALUE | BLANK;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= UPPER | TARGET | NAME;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] |= TARGET | NAME;
    for (int c = '0'; c <= '9'; ++c) classes[c] |= TARGET | NAME;
    classes['-'] |= NAME;
    for (char c : std::string_view("-._~%!$&'()*+,;=:@/?")) classes[static_cast<unsigned char>(c)] |= TARGET;
    return classes;
}
constexpr std::array<unsigned char, 256> CLASSES = make_classes();

bool is(char c, unsigned char kind) { return (CLASSES[static_cast<unsigned char>(c)] & kind) != 0; }

// The first "\r\n\r\n" in [p, end): a header has only a few carriage returns to stop at.
const char* find_blank_line(const char* p, const char* end) {
    while (end - p >= 4) {
        auto found = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p - 3)));
        if (found == nullptr) return nullptr;
        if (found[1] == '\n' && found[2] == '\r' && found[3] == '\n') return found;
        p = found + 1;
    }
    return nullptr;
}

// `name` against a lower-case one, in any case.
bool names_match(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The fields that say how a body is framed or what becomes of the connection beyond one
// answer's close or keep-alive: the general parser's, whenever they appear.
bool is_framing_field(std::string_view name) {
    return names_match(name, "content-length") || names_match(name, "transfer-encoding") ||
           names_match(name, "upgrade") || names_match(name, "proxy-connection");
}

}  // namespace

PlainVerdict read_plain_request(std::string_view bytes, PlainRequest& out) {
    // The general parser looks at nothing before the header's blank line is there, so until it
    // is, neither does this; once it is, it ends every scan below, so that none need watch for
    // the end of the bytes.
    std::string_view within = bytes.substr(0, MAX_PLAIN_HEADER_BYTES);
    const char* blank_line = find_blank_line(within.data(), within.data() + within.size());
    if (blank_line == nullptr) {
        return bytes.size() >= MAX_PLAIN_HEADER_BYTES ? PlainVerdict::other : PlainVerdict::not_yet;
    }
    const char* p = bytes.data();
    const char* last = blank_line + 2;  // the end of the last field's line

    const char* from = p;
    while (is(*p, UPPER)) ++p;
    if (p == from || *p != ' ') return PlainVerdict::other;
    out.method = std::string_view(from, static_cast<std::size_t>(p - from));
    from = ++p;
    if (*p != '/') return PlainVerdict::other;
    while (is(*p, TARGET)) ++p;
    if (*p != ' ') return PlainVerdict::other;
    out.target = std::string_view(from, static_cast<std::size_t>(p - from));
    ++p;
    // "HTTP/1.0" or "HTTP/1.1", then the line's end; the blank line stops a mismatch in time.
    constexpr std::string_view VERSION_LINE = "HTTP/1.0\r\n";
    for (std::size_t i = 0; i < VERSION_LINE.size(); ++i) {
        if (p[i] != VERSION_LINE[i] && !(i == 7 && p[i] == '1')) return PlainVerdict::other;
    }
    out.version = p[7] == '1' ? 11 : 10;
    p += VERSION_LINE.size();

    bool has_host = false;
    int connection = 0;  // 0 none, 1 close, 2 keep-alive
    out.forwarded_count = 0;
    out.if_none_match = {};
    bool tagged = false;
    while (p < last) {
        from = p;
        while (is(*p, NAME)) ++p;
        if (p == from || *p != ':') return PlainVerdict::other;
        std::string_view name(from, static_cast<std::size_t>(p - from));
        ++p;
        while (is(*p, BLANK)) ++p;
        from = p;
        while (is(*p, VALUE)) ++p;
        if (p[0] != '\r' || p[1] != '\n') return PlainVerdict::other;
        const char* value_end = p;
        while (value_end > from && is(value_end[-1], BLANK)) --value_end;
        std::string_view value(from, static_cast<std::size_t>(value_end - from));
        p += 2;
        if (value.empty() || is_framing_field(name)) return PlainVerdict::other;
        if (names_match(name, "host")) {
            has_host = true;
        } else if (names_match(name, "connection")) {
            if (connection != 0) return PlainVerdict::other;
            if (names_match(value, "close")) {
                connection = 1;
            } else if (names_match(value, "keep-alive")) {
                connection = 2;
            } else {
                return PlainVerdict::other;
            }
        } else if (names_match(name, "x-forwarded-for")) {
            if (out.forwarded_count == PlainRequest::MAX_FORWARDED) return PlainVerdict::other;
            out.forwarded_for[out.forwarded_count++] = value;
        } else if (names_match(name, "if-none-match") && !tagged) {
            tagged = true;
            out.if_none_match = value;
        }
    }
    out.length = static_cast<std::size_t>(last + 2 - bytes.data());
    // A request the service refuses is refused by the general parser's path, in its words.
    if (out.version == 11 && !has_host) return PlainVerdict::other;
    out.keep_alive = out.version == 11 ? connection != 1 : connection == 2;
    return PlainVerdict::whole;
}
