#pragma once
// The plain request most clients send (a request line, a few fields, no body) read in one pass
// over the bytes a connection holds, without the cost of the general parser. It recognises
// only a strict part of what the general parser takes, each byte of it one that parser takes
// alike; anything else, or anything it is not sure of, it leaves to that parser, which stays
// the one judge of what is malformed and how a body is framed.

#include <cstddef>
#include <string>
#include <string_view>

// What a handler needs of a plain request; its strings point into the bytes read.
struct PlainRequest {
    std::size_t length = 0;  // the header's bytes, its blank line included
    std::string_view method;
    std::string_view target;  // always origin-form, starting with '/'
    unsigned version = 11;    // 10 or 11
    bool keep_alive = true;
    // Each X-Forwarded-For value, for the caller to join, and the first If-None-Match.
    static constexpr std::size_t MAX_FORWARDED = 4;
    std::string_view forwarded_for[MAX_FORWARDED];
    std::size_t forwarded_count = 0;
    std::string_view if_none_match;
};

enum class PlainVerdict {
    whole,    // a plain request, its header whole in the bytes given
    not_yet,  // what there is could begin a plain request: read more and ask again
    other,    // for the general parser, from the first byte given
};

// The longest header taken as plain, well inside the general parser's header limit, so that
// what is near that limit is judged by the parser alone.
constexpr std::size_t MAX_PLAIN_HEADER_BYTES = 4096;

// Called by a session at the start of each request, with the bytes it holds unparsed.
PlainVerdict read_plain_request(std::string_view bytes, PlainRequest& out);
