// The answers' own texts, in-process: the refusal body every error shares, the HTTP layer's
// included, and the time text of the top list and the admin listings.

#include "server/api/routes.h"
#include "server/api/time_text.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "server/store/score_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Pins the exact text and headers of answers without a network: a service is built by make_routes
// over a ranking, a store and metrics local to the test, and requests go straight into its
// handler. The stores call back before they return, and CapturedAnswer gathers the reply, so an
// answer can be read as soon as the handler comes back. Refusals are compared first with literal
// JSON and then with what the service's own refuse gives, so the second check rests on the first.
// The time text is tested on its own, from microseconds to a string.
TEST(Answers, RefusalsAreOneJsonForm) {
    struct Case {
        int status;
        std::string what;
        std::string body;
    };
    // The first three bodies are raw strings, so a backslash in them is a backslash in the answer:
    // a quote, a backslash and a control byte must come out escaped. The last is an ordinary
    // literal because its \xc3\xbc has to become the two bytes of one UTF-8 letter, which the
    // answer must carry unchanged.
    const std::vector<Case> cases{
        {404, "no such path", R"({"success":false,"error":"no such path"})"},
        {501, "transfer coding \"x\\y\" is not supported",
         R"({"success":false,"error":"transfer coding \"x\\y\" is not supported"})"},
        {400, "nickname may not hold \x01", R"({"success":false,"error":"nickname may not hold \u0001"})"},
        {400, "J\xc3\xbcrgen", "{\"success\":false,\"error\":\"J\xc3\xbcrgen\"}"},
    };
    for (const Case& c : cases) {
        HttpResponse answer = error_answer(c.status, c.what);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.content_type, "application/json");
        // A plain refusal sets neither of the two extra header fields; a default that crept in
        // here would show on every error built this way.
        EXPECT_TRUE(answer.allow.empty());
        EXPECT_EQ(answer.retry_after, 0);
    }
}

// A store the refusals never reach.
class NoStore : public ScoreStore {
public:
    // Runs the callback before returning, as the two below do, so a handler that did reach this
    // store would still answer on the calling thread. TakingStore relies on the same habit.
    void submit(Submission, Done done) override { done(SubmitResult::failed); }
    void keep_replay(VerifiedReplay, KeepDone done) override { done(ReplayResult::failed); }
    void find_replay(std::string, FindDone done) override { done(ReplayResult::failed, std::nullopt); }
    std::string description() const override { return "no store"; }
    std::string unavailable_reason() const override { return "no store"; }
    bool is_banned(const std::string&) const override { return false; }
    StoreHealth health() const override { return {}; }
};

TEST(Answers, TheHttpLayerRefusesThroughTheSameForm) {
    Ranking ranking;
    NoStore store;
    Metrics metrics;
    HttpService service = make_routes({}, ranking, store, metrics);
    // Only sameness is checked here: the form that error_answer gives is pinned by the test above,
    // so a second way of writing errors in the HTTP layer would show up as a difference.
    for (int status : {400, 413, 431, 500, 501}) {
        HttpResponse through_layer = service.refuse(status, "request header is too large");
        HttpResponse direct = error_answer(status, "request header is too large");
        EXPECT_EQ(through_layer.status, direct.status);
        EXPECT_EQ(through_layer.body, direct.body);
        EXPECT_EQ(through_layer.content_type, direct.content_type);
    }
}

// Takes the one answer a handler gives, on this thread.
class CapturedAnswer : public ReplyTarget {
public:
    void answer(HttpResponse response) override { answers.push_back(std::move(response)); }
    // A list and not a single slot, so that no answer and a second answer can both be told from
    // exactly one.
    std::vector<HttpResponse> answers;
};

// Sends one request through the service and returns its answer. This works only for handlers that
// answer before handle returns; one that answered later from another thread would be counted as
// giving none.
HttpResponse answer_of(const HttpService& service, const std::string& method, const std::string& target,
                       const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    request.peer = *parse_ip("127.0.0.1");
    // Shared ownership keeps the target readable here after the temporary Reply has gone.
    auto captured = std::make_shared<CapturedAnswer>();
    service.handle(request, Reply(captured));
    EXPECT_EQ(captured->answers.size(), 1u) << target;
    // EXPECT_EQ does not stop the function, so an empty list has to be caught before front is
    // called; the caller then compares against a default response and fails too.
    return captured->answers.empty() ? HttpResponse{} : captured->answers.front();
}

// A store that takes every submission: the answer of one stored.
class TakingStore : public NoStore {
public:
    void submit(Submission, Done done) override { done(SubmitResult::stored); }
};

// The reads' answers, and which name of a query is read: written byte for byte as the JSON
// library writes them, the first of a repeated name winning, an escape anywhere malformed
// refusing the whole query.
TEST(Answers, ReadsAndQueriesByteForByte) {
    Ranking ranking;
    // The scores fall from 999 for p1 to 969 for p31. With the 5000 of the next row on top and the
    // 1 of "x y" at the bottom, p1 is second, p31 is 32nd and "x y" is 33rd.
    for (int i = 1; i <= 31; ++i) ranking.put({"p" + std::to_string(i), 1000 - i, 1, 1'700'000'000'000'000 + i});
    ranking.put({"a b+c", 5000, 2, 1'700'000'000'000'100});
    ranking.put({"x y", 1, 1, 1'700'000'000'000'200});
    TakingStore store;
    Metrics metrics;
    HttpService service = make_routes({}, ranking, store, metrics);
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The threshold is the score in 30th place: one row stands above the p rows, so that is p29
    // with 1000 - 29 = 971. In a query, + is a space and %2B a plus, names are decoded as values
    // are (nick%6Eame is nickname), and empty pieces between & are skipped. A nickname that is
    // empty, or has no = at all, is still given and gets a null rank; only a missing one is
    // refused.
    const std::vector<Case> cases{
        {"/api/scores/threshold", 200, R"({"success":true,"threshold":971})"},
        {"/api/scores/rank?nickname=p1", 200, R"({"success":true,"rank":2})"},
        {"/api/scores/rank?nickname=p31", 200, R"({"success":true,"rank":32})"},
        {"/api/scores/rank?nickname=nobody", 200, R"({"success":true,"rank":null})"},
        {"/api/scores/rank?nickname=", 200, R"({"success":true,"rank":null})"},
        {"/api/scores/rank?nickname=a+b%2Bc", 200, R"({"success":true,"rank":1})"},
        {"/api/scores/rank?nickname=x+y", 200, R"({"success":true,"rank":33})"},
        {"/api/scores/rank?nick%6Eame=p2&x=1", 200, R"({"success":true,"rank":3})"},
        {"/api/scores/rank?&&nickname=p3&nickname=p1", 200, R"({"success":true,"rank":4})"},
        {"/api/scores/rank?nickname", 200, R"({"success":true,"rank":null})"},
        {"/api/scores/rank?nickname=p1&x=%zz", 400, R"({"success":false,"error":"malformed query"})"},
        {"/api/scores/rank?x%4=1&nickname=p1", 400, R"({"success":false,"error":"malformed query"})"},
        {"/api/scores/rank?nickname=p1%", 400, R"({"success":false,"error":"malformed query"})"},
        {"/api/scores/rank?nicknam=p1", 400, R"({"success":false,"error":"missing query parameter nickname"})"},
        {"/api/scores/top?limit=1&limit=x", 200,
         R"({"success":true,"scores":[{"nickname":"a b+c","score":5000,"level":2,"achieved_at":"2023-11-14T22:13:20.000Z","verified":false}]})"},
        {"/api/scores/top?li%6Dit=0", 400, R"({"success":false,"error":"limit must be a whole number from 1 to 100"})"},
        {"/api/scores/top?limit=1&%", 400, R"({"success":false,"error":"malformed query"})"},
    };
    for (const Case& c : cases) {
        HttpResponse answer = answer_of(service, "GET", c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.content_type, "application/json") << c.target;
    }
    // Stands after the reads, so whatever a stored score does to the ranking cannot shift the
    // ranks expected above.
    HttpResponse stored = answer_of(service, "POST", "/api/scores/submit", R"({"nickname":"new","score":5,"level":1})");
    EXPECT_EQ(stored.body, R"({"success":true,"message":"score stored"})");
}

TEST(TimeText, MicrosecondsAsIso8601Utc) {
    struct Case {
        std::int64_t micros;
        const char* text;
    };
    // The text has three decimals, so the last three digits of the microseconds are dropped:
    // 123'456 past the second gives .123. The year 2000 divides by 400 and so keeps its 29
    // February, and the last row is the final millisecond that a four-digit year can hold.
    const std::vector<Case> cases{
        {0, "1970-01-01T00:00:00.000Z"},
        {999, "1970-01-01T00:00:00.000Z"},        // below a millisecond
        {1'999'999, "1970-01-01T00:00:01.999Z"},  // cut, not rounded up
        {1'700'000'000'123'456, "2023-11-14T22:13:20.123Z"},
        {951'782'400'000'000, "2000-02-29T00:00:00.000Z"},  // a leap day
        {253'402'300'799'999'000, "9999-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(iso8601_utc(c.micros), c.text) << c.micros;
}

}  // namespace
