// The answers' own texts, in-process: the refusal body every error shares, the HTTP layer's
// included, and the time text of the top list and the admin listings.

#include "server/api/routes.h"
#include "server/api/time_text.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "server/store/score_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Answers, RefusalsAreOneJsonForm) {
    struct Case {
        int status;
        std::string what;
        std::string body;
    };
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
        EXPECT_TRUE(answer.allow.empty());
        EXPECT_EQ(answer.retry_after, 0);
    }
}

// A store the refusals never reach.
class NoStore : public ScoreStore {
public:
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
    for (int status : {400, 413, 431, 500, 501}) {
        HttpResponse through_layer = service.refuse(status, "request header is too large");
        HttpResponse direct = error_answer(status, "request header is too large");
        EXPECT_EQ(through_layer.status, direct.status);
        EXPECT_EQ(through_layer.body, direct.body);
        EXPECT_EQ(through_layer.content_type, direct.content_type);
    }
}

TEST(TimeText, MicrosecondsAsIso8601Utc) {
    struct Case {
        std::int64_t micros;
        const char* text;
    };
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
