// Requests on one connection, on each store: pipelined and kept alive, oversized or broken,
// unfinished, and under way when the service is stopped.

#include "tests/server/support/leaderboard_service.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Runs every TEST_P below once per store, with store_name supplying the part of the test's name
// that tells the two runs apart.
INSTANTIATE_TEST_SUITE_P(Stores, LeaderboardService, ::testing::Values(Store::sqlite, Store::postgres), store_name);

TEST_P(LeaderboardService, KeepsAConnectionAliveAcrossRequests) {
    Connection connection(port());
    // Pipelined: each request is answered on the same connection after the one before.
    std::string body = submit_body("kept", 12, 1);
    // All three go out in one send. Content-Length has to match the body exactly, since the next
    // request begins right behind it, and the last one asks for the close that lets read_to_end
    // return.
    connection.send(
        "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body +
        "GET /api/scores/rank?nickname=kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = connection.read_to_end();

    std::vector<HttpAnswer> answers;
    // Stepping one past each match keeps find from returning the same status line again. Each
    // slice still has the later answers behind its own.
    for (std::size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
        answers.push_back(parse_answer(all.substr(at)));
    }
    ASSERT_EQ(answers.size(), 3u) << all;
    // The values depend on the order of handling: the threshold is read from a board still empty,
    // and rank 1 exists only once the submission before it is stored.
    EXPECT_EQ(answers[0].json()["threshold"], 0);
    EXPECT_EQ(answers[1].json()["success"], true);
    EXPECT_EQ(answers[2].json()["rank"], 1);
}

TEST_P(LeaderboardService, OversizedOrBrokenRequestsAreRefused) {
    {
        // Each refusal gets a connection of its own, because reading to the end also expects the
        // service to close after refusing, though the client did not ask for it.
        Connection connection(port());
        connection.send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(16 * 1024, 'a') +
                        "\r\n\r\n");
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, 431);
        EXPECT_EQ(answer.json()["success"], false);
    }
    {
        Connection connection(port());
        connection.send("NOT HTTP AT ALL\r\n\r\n");
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.json()["success"], false);
    }
    {
        // Announced too big: refused from the header, without reading the body.
        Connection connection(port());
        // One byte of the announced million is sent, so a service that waited for the body would
        // leave this client without an answer.
        connection.send("POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, 413);
    }
    {
        // Chunked, so that only counting the body as it comes can find it too big.
        Connection connection(port());
        // 3000 is bb8 in hexadecimal, the size written before both chunks; together they carry
        // 6000 bytes.
        std::string chunk(3000, ' ');
        connection.send(
            "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\n"
            "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
            chunk + "\r\nbb8\r\n" + chunk + "\r\n0\r\n\r\n");
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.json()["success"], false);
    }
    EXPECT_EQ(get("/api/scores/top")["success"], true);
}

TEST_P(LeaderboardService, AnUnfinishedRequestHoldsUpNoOneAndStopsCleanly) {
    // Lacks the blank line that would end its header, while the idle connection below sends
    // nothing at all. Both stay open during the submission and the rank lookup.
    Connection stalled(port());
    stalled.send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\n");
    Connection idle(port());

    expect_stored("other", 5);
    EXPECT_EQ(rank_of("other"), 1);

    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // Read after the stop, since it is the stop that ends these connections; empty text means they
    // were closed without an answer.
    EXPECT_EQ(stalled.read_to_end(), "");
    EXPECT_EQ(idle.read_to_end(), "");
}

TEST_P(LeaderboardService, AStopFinishesTheAnswerUnderWayAndLosesNoAnsweredScore) {
    constexpr int SUBMISSIONS = 100;
    std::string pipelined;
    // Every submission has its own nickname, p0 to p99, so a later rank lookup speaks for exactly
    // one of them.
    for (int i = 0; i < SUBMISSIONS; ++i) {
        std::string body = submit_body(std::string("p").append(std::to_string(i)), 10 + i, 1);
        pipelined += "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body;
    }
    Connection connection(port());
    connection.send(pipelined);
    // Waits for the first bytes of an answer, so that the stop comes after the service has begun
    // on the submissions.
    std::string received = connection.read_some();
    ASSERT_FALSE(received.empty());
    // Wherever the stop lands among the submissions, each answer is whole and each answered
    // score is kept.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // Joined before parsing, as the first read may have ended in the middle of an answer.
    received += connection.read_to_end();

    std::vector<int> answered;
    for (std::size_t at = 0; (at = received.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
        HttpAnswer answer = parse_answer(received.substr(at));
        ASSERT_EQ(answer.status, 200);
        ASSERT_EQ(answer.json()["success"], true) << answer.body;
        // Answers come in the order of the requests, so the count so far is the submission's
        // number: 37 answers give 0 to 36, standing for p0 to p36.
        answered.push_back(static_cast<int>(answered.size()));
    }
    ASSERT_FALSE(answered.empty());

    // The ranks are asked of a newly started service, so a score that was answered but held only
    // in the stopped one's memory would show up as null. Submissions without an answer are not
    // looked up, since either outcome is allowed for them.
    start();
    for (int i : answered) EXPECT_NE(rank_of(std::string("p").append(std::to_string(i))), nullptr) << "p" << i;
}

}  // namespace
