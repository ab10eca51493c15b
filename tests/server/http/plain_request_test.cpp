// The plain request's reader: what it takes, what it leaves to the general parser, and that it
// never waits for more bytes once the header's blank line is there (which would hold a client
// that the general parser would have answered).

#include "server/http/plain_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table both tests walk. The members after the verdict have defaults, so a row the
// reader leaves alone stops at three values, and a whole one lists its expectations in declaration
// order up to the last that differs from a kept-alive HTTP/1.1 request without the two optional
// fields. A member inserted in the middle would shift the values of the rows below.
struct PlainCase {
    const char* what;
    std::string bytes;
    PlainVerdict verdict;
    // For a whole one: what it read.
    std::string method = "";
    std::string target = "";
    // Major and minor digit side by side: 11 for HTTP/1.1, 10 for HTTP/1.0.
    unsigned version = 11;
    bool keep_alive = true;
    std::string forwarded = "";  // the values joined with '|'
    // Of two If-None-Match fields the first is expected to stand: the row with "v1" and "v2" wants
    // "v1", quotes included.
    std::string if_none_match = "";
};

// The second test cuts each row after every byte, so a long row costs as many reader calls as it
// has bytes.
std::vector<PlainCase> plain_cases() {
    using V = PlainVerdict;
    return {
        {"a GET", "GET /api/scores/top?limit=30 HTTP/1.1\r\nHost: x\r\n\r\n", V::whole, "GET", "/api/scores/top?limit=30"},
        {"names in any case, blanks around values",
         "HEAD /a HTTP/1.1\r\nhOST:\t x \t\r\nconnection:  CLOSE \r\nIF-none-MATCH: \"v1\"\r\nif-none-match: \"v2\"\r\n\r\n",
         V::whole, "HEAD", "/a", 11, false, "", "\"v1\""},
        {"HTTP/1.0, closed", "GET /a HTTP/1.0\r\n\r\n", V::whole, "GET", "/a", 10, false},
        {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", V::whole, "GET", "/a", 10, true},
        {"forwarded twice",
         "GET /b HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nHost: x\r\nx-forwarded-for: 10.0.0.3\r\n\r\n",
         V::whole, "GET", "/b", 11, true, "10.0.0.1, 10.0.0.2|10.0.0.3"},
        {"a query of every sub-delimiter", "GET /c?a=%41&b=!$'()*+,;:@/?~._- HTTP/1.1\r\nHost: x\r\n\r\n", V::whole, "GET",
         "/c?a=%41&b=!$'()*+,;:@/?~._-"},
        {"a pipelined request after it", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n", V::whole, "GET", "/a"},
        {"without Host", "GET /a HTTP/1.1\r\nUser-Agent: y\r\n\r\n", V::other},
        {"a body by length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", V::other},
        {"a body chunked", "POST /a HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", V::other},
        {"an upgrade", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", V::other},
        {"a proxy's connection field", "GET /a HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n", V::other},
        {"two connection tokens", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", V::other},
        {"two connection fields", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nConnection: close\r\n\r\n",
         V::other},
        {"a folded field", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", V::other},
        {"an empty value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A:\r\n\r\n", V::other},
        {"a blank before the colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n", V::other},
        {"a byte outside ASCII in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: caf\xc3\xa9\r\n\r\n", V::other},
        {"a control byte in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\x01\r\n\r\n", V::other},
        {"a bare line feed", "GET /a HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", V::other},
        {"a lower-case method", "get /a HTTP/1.1\r\nHost: x\r\n\r\n", V::other},
        {"an absolute target", "GET http://x/a HTTP/1.1\r\nHost: x\r\n\r\n", V::other},
        {"an asterisk target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", V::other},
        {"a fragment in the target", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", V::other},
        {"two blanks in the request line", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", V::other},
        {"no version", "GET /a \r\n\r\n", V::other},
        {"another version", "GET /a HTTP/1.2\r\nHost: x\r\n\r\n", V::other},
        {"an empty line first", "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", V::other},
        {"a header past the plain limit",
         "GET /a HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(MAX_PLAIN_HEADER_BYTES, 'a') + "\r\n\r\n", V::other},
    };
}

std::string joined(const PlainRequest& read) {
    std::string out;
    for (std::size_t i = 0; i < read.forwarded_count; ++i) {
        if (i > 0) out += '|';
        out += read.forwarded_for[i];
    }
    return out;
}

TEST(PlainRequests, WhatIsTakenAndWhatIsLeftToTheParser) {
    for (const PlainCase& c : plain_cases()) {
        PlainRequest read;
        // A wrong verdict ends the test here, because the comparisons below mean something only
        // for a request that was read whole.
        ASSERT_EQ(read_plain_request(c.bytes, read), c.verdict) << c.what;
        if (c.verdict != PlainVerdict::whole) continue;
        EXPECT_EQ(read.method, c.method) << c.what;
        EXPECT_EQ(read.target, c.target) << c.what;
        EXPECT_EQ(read.version, c.version) << c.what;
        EXPECT_EQ(read.keep_alive, c.keep_alive) << c.what;
        EXPECT_EQ(joined(read), c.forwarded) << c.what;
        EXPECT_EQ(read.if_none_match, c.if_none_match) << c.what;
        // The length counts the header with its blank line and nothing after it. In the pipelined
        // row the blank line starts at byte 24, so the length is 28 although 45 bytes were handed
        // over.
        EXPECT_EQ(c.bytes.substr(read.length - 4, 4), "\r\n\r\n") << c.what;
        // Also holds the length to the first blank line, where the check above would accept a
        // later one.
        EXPECT_EQ(c.bytes.find("\r\n\r\n") + 4, read.length) << c.what;
    }
}

// Each prefix of each case: waiting for more only while no blank line ends a header, and a
// verdict on a prefix never other than the whole's but for waiting.
TEST(PlainRequests, WaitsForMoreOnlyBeforeTheHeadersEnd) {
    for (const PlainCase& c : plain_cases()) {
        // Starts at one byte, so an empty buffer is not tried, and ends with the full text, where
        // the verdict must be the row's own.
        for (std::size_t size = 1; size <= c.bytes.size(); ++size) {
            std::string prefix = c.bytes.substr(0, size);
            // A fresh result for every prefix, so that nothing read from a shorter one can carry
            // over.
            PlainRequest read;
            PlainVerdict verdict = read_plain_request(prefix, read);
            // Bytes still missing after this point belong to a body or a next request. The row
            // with a Content-Length must therefore get its verdict before "{}" has arrived.
            bool header_ended = prefix.find("\r\n\r\n") != std::string::npos;
            if (header_ended) {
                EXPECT_NE(verdict, PlainVerdict::not_yet) << c.what << ", " << size << " bytes";
            }
            // Giving up early is allowed, as a lower-case method can be turned down before the
            // header ends, but only in a row that is left to the parser anyway. Together with the
            // check above, this makes the pipelined row whole at every size from 28 to 45 bytes.
            if (verdict != PlainVerdict::not_yet) {
                EXPECT_EQ(verdict, c.verdict) << c.what << ", " << size << " bytes";
            }
        }
    }
}

}  // namespace
