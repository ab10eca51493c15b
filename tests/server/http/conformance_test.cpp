// HTTP as clients expect it, and requests that try to break the service: each is answered with
// its status and a JSON body, and the service goes on serving.

#include "tests/server/support/public_board.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

// A request written out byte for byte, and the status it must be answered with.
struct RawRequest {
    const char* what;
    std::string request;
    int status;
};

// Every request goes over a connection of its own and is followed by an ordinary read over
// another, so a failure points to the request that caused it.
TEST_F(PublicBoard, NoRequestEndsTheService) {
    start();
    std::string body = submit_body("trailer", 5);
    // The chunk before the trailer is a complete, valid submission, which leaves the size of the
    // trailer as the only thing that varies. Chunk sizes are written in hexadecimal: a body of 40
    // bytes is announced as 28.
    auto chunked_with_trailer = [&](std::size_t value_bytes) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" +
               std::string(size) + "\r\n" + body + "\r\n0\r\nX-Trailer: " + std::string(value_bytes, 'a') + "\r\n\r\n";
    };
    // The first two sizes lie on either side of what 16 bits can count, 65,535 being the largest
    // such number. The last case sends the same request with a trailer of 100 bytes and is stored,
    // which shows that the 431s come from the size and not from there being a trailer.
    const std::vector<RawRequest> cases{
        {"a trailer field of 65,535 bytes", chunked_with_trailer(65535), 431},
        {"a trailer field of 70,000 bytes", chunked_with_trailer(70000), 431},
        {"a trailer of a megabyte", chunked_with_trailer(1 << 20), 431},
        {"a header field of 70,000 bytes",
         "GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"HTTP/1.1 without Host", "GET /api/scores/top HTTP/1.1\r\n\r\n", 400},
        {"an unknown transfer coding", "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         501},
        {"a coding before chunked",
         "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"a bad chunk size", "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400},
        {"an unknown HTTP version", "GET /api/scores/top HTTP/3.7\r\nHost: x\r\n\r\n", 400},
        {"a small trailer is fine", chunked_with_trailer(100), 200},
    };
    for (const RawRequest& c : cases) {
        Connection connection(port());
        try {
            connection.send(c.request);
        } catch (const std::exception&) {
            // Refused before all was sent: the answer is still there to read.
        }
        // Apart from those with a trailer, these requests do not ask for the connection to be
        // closed, so reading to the end relies on the service closing it after a refusal.
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_TRUE(answer.json().is_object()) << c.what << ": " << answer.body;
        // An ASSERT, since the remaining cases would say nothing once the service no longer
        // answers.
        ASSERT_EQ(http_get(port(), "/api/scores/threshold").status, 200) << "after " << c.what;
    }
    // The service must also still shut down in order, with exit status 0, after everything it was
    // sent.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(PublicBoard, HttpAsClientsExpectIt) {
    start();
    HttpAnswer get = http_get(port(), "/api/scores/top");
    // The lambda is called on the spot, so its connection is gone before the checks. HEAD has to
    // announce the length GET would send, which can be compared with the body read above because
    // nothing is submitted in between.
    HttpAnswer head = parse_answer([&] {
        Connection connection(port());
        connection.send("HEAD /api/scores/top HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return connection.read_to_end();
    }());
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "") << "HEAD answers without a body";

    // In the absolute form the host in the target need not be the service's own: example.test is
    // routed by its path alone, to 200 or 404. HTTP/1.0 may leave Host out, while the same
    // omission under HTTP/1.1 is a 400 in the test above.
    const std::vector<RawRequest> cases{
        {"absolute-form target",
         "GET http://127.0.0.1:" + std::to_string(port()) + "/api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"absolute-form with a query", "GET http://example.test/api/scores/rank?nickname=a HTTP/1.1\r\nHost: x\r\n\r\n",
         200},
        {"absolute-form of a missing path", "GET http://example.test/none HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"HTTP/1.0 needs no Host", "GET /api/scores/threshold HTTP/1.0\r\n\r\n", 200},
        {"HEAD of a POST-only path", "HEAD /api/scores/submit HTTP/1.1\r\nHost: x\r\n\r\n", 405},
    };
    for (const RawRequest& c : cases) {
        Connection connection(port());
        connection.send(c.request);
        // One read has to do here: most of these connections are kept open after the answer, so
        // reading to the end would wait for a close, and the status stands in the first bytes.
        std::string answer = connection.read_some();
        EXPECT_EQ(parse_answer(answer).status, c.status) << c.what << ": " << answer;
    }
}

}  // namespace
