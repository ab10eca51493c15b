#include "server/http/answer_writer.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace http = boost::beast::http;

namespace {

// Writes text into room made for it beforehand: a literal's copy is then a few moves rather
// than a call that measures and grows a string, which was most of the cost of an answer's head.
class TextCursor {
public:
    explicit TextCursor(char* at) : at_(at) {}
    template <std::size_t N>
    void put(const char (&literal)[N]) {
        std::memcpy(at_, literal, N - 1);
        at_ += N - 1;
    }
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) { *at_++ = c; }
    void number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + MAX_DIGITS, value).ptr; }
    char* at() const { return at_; }

    static constexpr std::size_t MAX_DIGITS = 20;

private:
    char* at_;
};

// `out` made `bound` long for `write` to fill through a cursor, then cut to what it wrote; its
// room stays from one answer to the next.
template <typename Write>
void write_text(std::string& out, std::size_t bound, Write write) {
    out.resize(bound);
    TextCursor cursor(out.data());
    write(cursor);
    out.resize(static_cast<std::size_t>(cursor.at() - out.data()));
}

}  // namespace

void write_head(std::string& out, unsigned version, const HttpResponse& response, bool keep_alive,
                std::size_t content_length) {
    bool not_modified = response.status == 304;
    auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    // Every fixed part of a head, its names and line ends, fits in 160 bytes with room to spare.
    std::size_t bound = 160 + 3 * TextCursor::MAX_DIGITS + reason.size() + response.content_type.size() +
                        response.allow.size() + response.headers.size();
    write_text(out, bound, [&](TextCursor& head) {
        head.put("HTTP/");
        head.put(static_cast<char>('0' + version / 10));
        head.put('.');
        head.put(static_cast<char>('0' + version % 10));
        head.put(' ');
        head.number(static_cast<std::uint64_t>(std::max(0, response.status)));
        head.put(' ');
        head.put(std::string_view(reason.data(), reason.size()));
        if (!not_modified) {
            head.put("\r\nContent-Type: ");
            head.put(response.content_type);
        }
        if (!response.allow.empty()) {
            head.put("\r\nAllow: ");
            head.put(response.allow);
        }
        if (response.retry_after > 0) {
            head.put("\r\nRetry-After: ");
            head.number(static_cast<std::uint64_t>(response.retry_after));
        }
        if (version >= 11 && !keep_alive) head.put("\r\nConnection: close");
        if (version < 11 && keep_alive) head.put("\r\nConnection: keep-alive");
        if (!response.stream && !not_modified) {
            head.put("\r\nContent-Length: ");
            head.number(content_length);
        }
        head.put("\r\n");
        head.put(response.headers);
        head.put("\r\n");
    });
}

void write_access_line(std::string& out, std::string_view method, std::string_view path, int status,
                       std::uint64_t micros) {
    write_text(out, method.size() + path.size() + 4 * TextCursor::MAX_DIGITS, [&](TextCursor& line) {
        line.put(method);
        line.put(' ');
        line.put(path);
        line.put(' ');
        line.number(static_cast<std::uint64_t>(std::max(0, status)));
        line.put(' ');
        line.number(micros / 1000);
        line.put('.');
        line.put(static_cast<char>('0' + micros % 1000 / 100));
        line.put(static_cast<char>('0' + micros % 100 / 10));
        line.put(static_cast<char>('0' + micros % 10));
        line.put("ms");
    });
}
