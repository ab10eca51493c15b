// How requests are read off the socket: however a client's bytes are cut into reads, and however
// many requests share one, the service answers them byte for byte as it answers them sent whole;
// a client that stops sending part way gets no answer, only the end of the connection; and how
// answers go back: large or small, one after another, each whole.

#include "tests/server/support/public_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes a client sends, the statuses they are answered with, in order, and how the requests
// inside them may be cut.
struct WireCase {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
};

std::vector<WireCase> wire_cases() {
    const std::string submit_path = "/api/scores/submit";
    const std::string closing = "Connection: close\r\n";
    return {
        {"a GET", "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n" + closing + "\r\n", {200}},
        {"field names in any case, blanks around values",
         "GET /api/scores/top?limit=2 HTTP/1.1\r\nhOsT: \t x \t\r\nCONNECTION:close  \r\n\r\n", {200}},
        {"a body of a Content-Length",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n" + closing + "\r\n{\"a\": true}", {405}},
        {"a chunked body with a trailer",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + closing +
             "\r\n4\r\n{\"a\"\r\n7;x=y\r\n: true}\r\n0\r\nX-After: 1\r\n\r\n",
         {405}},
        {"a field folded onto a second line",
         "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\n" + closing + "\r\n", {200}},
        {"three pipelined, the middle one HEAD",
         "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\nHEAD /api/scores/top HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /api/scores/rank?nickname=nobody HTTP/1.1\r\nHost: x\r\n" +
             closing + "\r\n",
         {200, 200, 200}},
        {"a body, then a GET, pipelined",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}GET /api/scores/threshold HTTP/1.1\r\n"
         "Host: x\r\n" +
             closing + "\r\n",
         {405, 200}},
        {"HTTP/1.0 kept alive, then closed",
         "GET /api/scores/threshold HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /api/scores/threshold HTTP/1.0\r\n\r\n",
         {200, 200}},
        {"a GET, then one refused, then one never read",
         "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\nGET /api/scores/top HTTP/1.1\r\n\r\n"
         "GET /api/scores/top HTTP/1.1\r\nHost: x\r\n\r\n",
         {200, 400}},
        {"a bad request line", "GET /api/scores/top HTTP/1.1 extra\r\nHost: x\r\n\r\n", {400}},
        {"a field without a name", "GET /api/scores/top HTTP/1.1\r\nHost: x\r\n: empty\r\n\r\n", {400}},
        {"a blank in a field name", "GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX Y: 1\r\n\r\n", {400}},
        {"two different Content-Lengths",
         "POST " + submit_path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", {400}},
        {"the same Content-Length twice",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n" + closing + "\r\n{}",
         {405}},
        {"Content-Length beside chunked",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {501}},
        {"a Content-Length that is no number",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n{}", {400}},
        {"a body announced over the cap",
         "POST " + submit_path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, ' '), {413}},
        {"a chunked body over the cap",
         "POST " + submit_path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
             std::string(2048, ' ') + "\r\n801\r\n" + std::string(2049, ' ') + "\r\n0\r\n\r\n",
         {413}},
        {"a header over the limit",
         "GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(8200, 'a') + "\r\n\r\n", {431}},
        {"Expect: 100-continue, the body sent at once",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n" + closing + "\r\n{}",
         {405}},
    };
}

// Everything the service answers to `pieces`, each sent on its own after a pause long enough
// for the service to read what came before it.
std::string answers_to(std::uint16_t port, const std::vector<std::string>& pieces) {
    Connection connection(port);
    try {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            connection.send(pieces[i]);
        }
    } catch (const std::exception&) {
        // Refused before all was sent: the answer is still there to read.
    }
    return connection.read_to_end();
}

// The status of each answer in `bytes`, found by its status line: an answer to HEAD has a
// Content-Length but no body, and none of these bodies holds a status line ("HTTP/1.1 200 ").
std::vector<int> statuses_in(const std::string& bytes) {
    std::vector<int> statuses;
    for (std::size_t at = bytes.find("HTTP/1."); at != std::string::npos; at = bytes.find("HTTP/1.", at + 1)) {
        int status = parse_answer(bytes.substr(at)).status;
        if (status >= 100 && bytes.compare(at + 8, 1, " ") == 0 && bytes.compare(at + 12, 1, " ") == 0) {
            statuses.push_back(status);
        }
    }
    return statuses;
}

// The points a case is cut at: every byte of a short one; of a long one, every byte of its
// first and last 300 and some between, so that the suite stays quick.
std::vector<std::size_t> cuts_of(const std::string& bytes) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        if (at < 300 || bytes.size() - at < 300 || at % 97 == 0) cuts.push_back(at);
    }
    return cuts;
}

TEST_F(PublicBoard, RequestsAreAnsweredAlikeHoweverTheirBytesAreCut) {
    start();
    for (const WireCase& c : wire_cases()) {
        std::string whole = answers_to(port(), {c.bytes});
        ASSERT_EQ(statuses_in(whole), c.statuses) << c.what << ":\n" << whole;
        for (std::size_t cut : cuts_of(c.bytes)) {
            ASSERT_EQ(answers_to(port(), {c.bytes.substr(0, cut), c.bytes.substr(cut)}), whole)
                << c.what << ", cut after byte " << cut;
        }
        if (c.bytes.size() < 400) {
            std::vector<std::string> drip;
            for (char byte : c.bytes) drip.emplace_back(1, byte);
            EXPECT_EQ(answers_to(port(), drip), whole) << c.what << ", a byte at a time";
        }
    }
    EXPECT_EQ(http_get(port(), "/api/scores/threshold").status, 200);
}

// Everything the service answers to `bytes` sent whole, once the client has said all it will.
std::string answers_to_all(std::uint16_t port, const std::string& bytes) {
    Connection connection(port);
    connection.send(bytes);
    connection.finish_sending();
    return connection.read_to_end();
}

// Answers large and small, and a HEAD's head alone, one after another on one connection: each
// comes out as the same bytes as when it is the only one, whatever the answer before it held.
TEST_F(PublicBoard, AnswersOfEverySizeFollowOneAnotherWhole) {
    start();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(submit_from("127.0.0.1", "steady" + std::to_string(i), 100 + i).status, 200);
    auto request = [](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    const std::vector<std::string> requests{
        request("GET", "/board.js"),
        request("GET", "/api/scores/threshold"),
        request("HEAD", "/board.js"),
        request("GET", "/api/scores/top?limit=30"),
        request("GET", "/board.js"),
        request("GET", "/board.css"),
        request("GET", "/api/scores/rank?nickname=steady3"),
        request("HEAD", "/api/scores/top?limit=30"),
    };
    std::string alone;
    std::vector<std::size_t> body_sizes;
    for (const std::string& one : requests) {
        std::string answer = answers_to_all(port(), one);
        HttpAnswer parsed = parse_answer(answer);
        ASSERT_EQ(parsed.status, 200) << one << answer;
        // Nothing after the body that its length counts.
        EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4 + parsed.body.size()) << one;
        if (one.starts_with("GET")) {
            ASSERT_EQ(header_of(parsed, "Content-Length"), std::to_string(parsed.body.size())) << one;
            body_sizes.push_back(parsed.body.size());
        } else {
            EXPECT_EQ(parsed.body, "") << one;
        }
        alone += answer;
    }
    // Bodies past a few KiB and bodies well inside them, since the two go out differently.
    EXPECT_GT(*std::max_element(body_sizes.begin(), body_sizes.end()), 4096u);
    EXPECT_LT(*std::min_element(body_sizes.begin(), body_sizes.end()), 100u);
    std::string all;
    for (const std::string& one : requests) all += one;
    EXPECT_EQ(answers_to_all(port(), all), alone);
}

TEST_F(PublicBoard, AClientThatStopsSendingPartWayGetsOnlyTheEnd) {
    start();
    const std::string get = "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<WireCase> cases{
        {"half a request line", "GET /api/sco", {}},
        {"a header without its blank line", "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n", {}},
        {"a body short of its length", "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{}", {}},
        {"a chunked body without its last chunk",
         "POST /api/scores/top HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", {}},
        {"a request whole, then half of one", get + "GET /api/scores/top HTTP/1.1\r\nHo", {200}},
    };
    for (const WireCase& c : cases) {
        Connection connection(port());
        connection.send(c.bytes);
        connection.finish_sending();
        EXPECT_EQ(statuses_in(connection.read_to_end()), c.statuses) << c.what;
    }
    EXPECT_EQ(http_get(port(), "/api/scores/threshold").status, 200);
}

}  // namespace
