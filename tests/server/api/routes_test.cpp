// The four routes as the game meets them, on each store: the board read back in rank order, the
// threshold, ranks by nickname, which submissions are stored, and what is refused with a JSON
// error.

#include "tests/server/support/leaderboard_service.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// "YYYY-MM-DDTHH:MM:SS", optionally a fraction, then "Z": ISO 8601 in UTC.
bool is_iso8601_utc(const std::string& text) {
    // A "d" stands for any digit; every other character must appear as it is, the "T" included.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The shortest valid text has 20 characters, the 19 of the shape and the "Z". Checking the
    // size first keeps back() off an empty text and the loop inside its bounds.
    if (text.size() < shape.size() + 1 || text.back() != 'Z') return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    // What lies between the seconds and the "Z". A text of 23 characters ending in "05.25Z" leaves
    // 23 - 19 - 1 = 3 characters, ".25".
    std::string rest = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (rest.empty()) return true;
    // A point needs at least one digit after it, so "." alone fails, and from position 1 on
    // nothing but digits may follow.
    return rest.size() > 1 && rest[0] == '.' && rest.find_first_not_of("0123456789", 1) == std::string::npos;
}

// A refusal as every route words it: its status, and the body {"success": false, "error": "…"}.
void expect_refused(const HttpAnswer& answer, int status, const std::string& what) {
    // These checks do not stop the case, so a loop of refusals reports each wrong answer, named by
    // what.
    EXPECT_EQ(answer.status, status) << what;
    EXPECT_EQ(answer.json()["success"], false) << what;
    EXPECT_TRUE(answer.json()["error"].is_string()) << what;
}

// Uses the shared fixture itself as the suite, so each case below runs once on SQLite and once on
// PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Stores, LeaderboardService, ::testing::Values(Store::sqlite, Store::postgres), store_name);

TEST_P(LeaderboardService, EmptyBoardAnswersEveryRead) {
    // Nothing stored is still a success: an empty array, a threshold of 0 and a null rank, none of
    // them an error or a missing member.
    EXPECT_EQ(get("/api/scores/top"), (json{{"success", true}, {"scores", json::array()}}));
    EXPECT_EQ(get("/api/scores/threshold"), (json{{"success", true}, {"threshold", 0}}));
    EXPECT_EQ(get("/api/scores/rank?nickname=nobody"), (json{{"success", true}, {"rank", nullptr}}));
}

TEST_P(LeaderboardService, TopListHoldsRowsInRankOrder) {
    // Stored lowest, highest, middle, so neither the order of arrival nor its reverse can pass for
    // rank order.
    expect_stored("low", 10, 1);
    expect_stored("high", 300, 3);
    expect_stored("middle", 200, 2);

    json top = get("/api/scores/top?limit=30");
    EXPECT_EQ(top["success"], true);
    // Stops here on a wrong count, since the loop below indexes one row for each expected entry.
    ASSERT_EQ(top["scores"].size(), 3u);
    const std::vector<std::tuple<std::string, int, int>> expected{{"high", 300, 3}, {"middle", 200, 2}, {"low", 10, 1}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& row = top["scores"][i];
        EXPECT_EQ(row["nickname"], std::get<0>(expected[i]));
        EXPECT_EQ(row["score"], std::get<1>(expected[i]));
        EXPECT_EQ(row["level"], std::get<2>(expected[i]));
        // Guards the conversion on the next line, which throws for anything but a string.
        ASSERT_TRUE(row["achieved_at"].is_string());
        EXPECT_TRUE(is_iso8601_utc(row["achieved_at"].get<std::string>())) << row["achieved_at"];
    }
    EXPECT_EQ(rank_of("high"), 1);
    EXPECT_EQ(rank_of("middle"), 2);
    EXPECT_EQ(rank_of("low"), 3);
    EXPECT_EQ(top_nicknames(2), (std::vector<std::string>{"high", "middle"}));
}

TEST_P(LeaderboardService, OnlyAHigherScoreReplacesTheBest) {
    expect_stored("ann", 100, 2);

    // An equal score, one just below and one far below. All are sent with level 3, above the
    // stored 2, so a higher level must not win where the score does not.
    for (std::int64_t not_higher : {100, 99, 1}) {
        json answer = submit("ann", not_higher, 3);
        EXPECT_EQ(answer["success"], false) << not_higher;
        EXPECT_TRUE(answer["message"].is_string() && !answer["message"].empty()) << answer;
    }
    // The level must still be 2: a declined submission changes no part of the row.
    json row = get("/api/scores/top")["scores"][0];
    EXPECT_EQ(row["score"], 100);
    EXPECT_EQ(row["level"], 2);

    // The new best comes with a lower level, 1 after 2. The level belongs to the game that made
    // the score and is not a maximum of its own.
    expect_stored("ann", 101, 1);
    json top = get("/api/scores/top");
    // Still one row, so the better score replaced the old one instead of joining it.
    ASSERT_EQ(top["scores"].size(), 1u);
    EXPECT_EQ(top["scores"][0]["score"], 101);
    EXPECT_EQ(top["scores"][0]["level"], 1);
}

TEST_P(LeaderboardService, EqualScoresRankByWhoReachedThemFirst) {
    expect_stored("first", 100);
    expect_stored("second", 100);
    expect_stored("best", 200);
    // A declined equal score must not move its row behind the others.
    EXPECT_EQ(submit("first", 100)["success"], false);
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"best", "first", "second"}));
    EXPECT_EQ(rank_of("first"), 2);
    EXPECT_EQ(rank_of("second"), 3);

    // Raising a score to an existing one puts it behind the row that had it first.
    expect_stored("third", 50);
    // Third enters at 50 and then reaches 200, where best already stands. The time of reaching the
    // score decides the tie, so third lands behind best but ahead of both rows at 100.
    expect_stored("third", 200);
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"best", "third", "first", "second"}));
}

TEST_P(LeaderboardService, ThresholdIsTheThirtiethScoreOnceThereAreThirty) {
    // Scores 1000, 990, ... so the n-th row holds 1010 - 10n.
    for (int n = 1; n <= 29; ++n) expect_stored("player" + std::to_string(n), 1010 - 10 * n);
    // Player29 holds 720, yet the threshold stays 0 while a place on the list is free.
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 0) << "29 rows";

    // 710 continues the series, 1010 - 10 * 30, and fills the thirtieth place, so its own score
    // becomes the threshold.
    expect_stored("player30", 710);
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 710) << "30 rows";

    // A 31st row above the 30th pushes the old 30th out.
    expect_stored("player31", 715);
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 715) << "31 rows";
    EXPECT_EQ(rank_of("player30"), 31);

    EXPECT_EQ(get("/api/scores/top")["scores"].size(), 30u) << "30 rows when no limit is given";
    // The row pushed off the default list is still stored and shows up under a larger limit.
    EXPECT_EQ(get("/api/scores/top?limit=100")["scores"].size(), 31u);
    EXPECT_EQ(get("/api/scores/top?limit=1")["scores"].size(), 1u);
}

TEST_P(LeaderboardService, LimitOutsideOneToHundredIsRefused) {
    // Just plain digits within 1 to 100 may pass. "+5" and "%205" both decode to a space before
    // the 5, "1e2" would be 100 if read as a floating-point number, and the last one overflows 64
    // bits. An empty limit is refused too and does not count as leaving it out.
    for (const char* limit :
         {"0", "101", "-1", "1.5", "abc", "", "+5", "%205", "5x", "1e2", "99999999999999999999999"}) {
        HttpAnswer answer = http_get(port(), std::string("/api/scores/top?limit=") + limit);
        expect_refused(answer, 400, std::string("limit=") + limit);
    }
    EXPECT_EQ(get("/api/scores/top?limit=100")["success"], true);
}

TEST_P(LeaderboardService, RankQueryDecodesFormEncodingAndComparesExactly) {
    // Four different scores in falling order give the ranks 1 to 4 that the encoded queries must
    // find.
    expect_stored("Ann Lee", 300);
    expect_stored("Zoë", 200);
    expect_stored("名前", 150);
    expect_stored("a+b&c", 120);

    // A plus sign and %20 both mean a space, and hex digits may be in either case. A real plus or
    // ampersand has to come as %2B or %26, or it would be read as a space or as the end of the
    // value. Letter case, accents and a trailing space all count in the comparison, and an empty
    // nickname is a valid query that finds nobody.
    const std::vector<std::pair<std::string, json>> cases{
        {"Ann+Lee", 1},       {"Ann%20Lee", 1},      {"Zo%C3%AB", 2},  {"Zo%c3%ab", 2}, {"%E5%90%8D%E5%89%8D", 3},
        {"a%2Bb%26c", 4},     {"Ann+Lee+", nullptr},  // not trimmed
        {"ann+lee", nullptr}, {"Zoe", nullptr},      {"Ann", nullptr}, {"", nullptr},
    };
    // The text goes into the query as written, so each case decides its own encoding. A nullptr in
    // the table is a JSON null, which the service answers for an unknown nickname.
    for (const auto& [encoded, rank] : cases) EXPECT_EQ(rank_of(encoded), rank) << encoded;
}

TEST_P(LeaderboardService, RankQueryWithoutNicknameIsRefused) {
    // The parameter is absent, has another name, holds an escape that is not hexadecimal, or ends
    // in the middle of one. A broken escape is refused rather than taken literally.
    for (const char* target : {"/api/scores/rank", "/api/scores/rank?name=ann", "/api/scores/rank?nickname=%zz",
                               "/api/scores/rank?nickname=%4"}) {
        HttpAnswer answer = http_get(port(), target);
        expect_refused(answer, 400, target);
    }
}

TEST_P(LeaderboardService, BadSubmissionsAreRefusedAndStoreNothing) {
    // One character past the longest nickname allowed, which is 15.
    const std::string sixteen(16, 'x');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not JSON", "{\"nickname\": "},
        {"empty body", ""},
        {"list", R"([{"nickname": "a", "score": 1, "level": 1}])"},
        {"text", R"("a")"},
        {"nickname missing", R"({"score": 1, "level": 1})"},
        {"nickname a number", R"({"nickname": 7, "score": 1, "level": 1})"},
        {"nickname null", R"({"nickname": null, "score": 1, "level": 1})"},
        {"nickname empty", R"({"nickname": "", "score": 1, "level": 1})"},
        {"nickname of 16", R"({"nickname": ")" + sixteen + R"(", "score": 1, "level": 1})"},
        {"nickname of 16 beyond ASCII", R"({"nickname": "éééééééééééééééé", "score": 1, "level": 1})"},
        {"nickname with a line feed", R"({"nickname": "a\nb", "score": 1, "level": 1})"},
        {"nickname with NUL", R"({"nickname": "a\u0000b", "score": 1, "level": 1})"},
        {"nickname with DEL", R"({"nickname": "a\u007fb", "score": 1, "level": 1})"},
        {"nickname with C1 control", R"({"nickname": "a\u0085b", "score": 1, "level": 1})"},
        {"nickname bad UTF-8", "{\"nickname\": \"a\xff\", \"score\": 1, \"level\": 1}"},
        {"nickname overlong UTF-8", "{\"nickname\": \"a\xc0\xaf\", \"score\": 1, \"level\": 1}"},
        {"nickname lone surrogate", R"({"nickname": "a\ud800", "score": 1, "level": 1})"},
        {"nickname ending in a space", R"({"nickname": "Ann ", "score": 1, "level": 1})"},
        {"nickname starting with a space", R"({"nickname": " Ann", "score": 1, "level": 1})"},
        {"nickname of a Hangul filler", R"({"nickname": "\u3164", "score": 1, "level": 1})"},
        {"nickname of blank Braille", R"({"nickname": "\u2800", "score": 1, "level": 1})"},
        {"nickname of a choseong filler", R"({"nickname": "\u115f", "score": 1, "level": 1})"},
        {"nickname of a variation selector", R"({"nickname": "\ufe0f", "score": 1, "level": 1})"},
        {"nickname under 14 marks",
         R"({"nickname": "a\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301", "score": 1, "level": 1})"},
        {"score missing", R"({"nickname": "a", "level": 1})"},
        {"score a text", R"({"nickname": "a", "score": "5", "level": 1})"},
        {"score true", R"({"nickname": "a", "score": true, "level": 1})"},
        {"score null", R"({"nickname": "a", "score": null, "level": 1})"},
        {"score negative", R"({"nickname": "a", "score": -1, "level": 1})"},
        {"score fractional", R"({"nickname": "a", "score": 1.5, "level": 1})"},
        {"score with exponent", R"({"nickname": "a", "score": 1e3, "level": 1})"},
        {"score over 2^53", R"({"nickname": "a", "score": 9007199254740993, "level": 1})"},
        {"score past 64 bits", R"({"nickname": "a", "score": 99999999999999999999, "level": 1})"},
        {"level missing", R"({"nickname": "a", "score": 1})"},
        {"level a text", R"({"nickname": "a", "score": 1, "level": "1"})"},
        {"level zero", R"({"nickname": "a", "score": 1, "level": 0})"},
        {"level over a million", R"({"nickname": "a", "score": 1, "level": 1000001})"},
        {"level 4: the game has three", R"({"nickname": "a", "score": 1, "level": 4})"},
        {"score zero", R"({"nickname": "a", "score": 0, "level": 1})"},
        {"nickname of spaces only", R"({"nickname": "   ", "score": 1, "level": 1})"},
        {"nickname with a zero-width space (format)", R"({"nickname": "a\u200bb", "score": 1, "level": 1})"},
        {"nickname with a private-use character", R"({"nickname": "a\ue000", "score": 1, "level": 1})"},
        {"nickname with an unassigned code point", R"({"nickname": "a\u0378", "score": 1, "level": 1})"},
        {"nickname with a no-break space", R"({"nickname": "a\u00a0b", "score": 1, "level": 1})"},
        {"nickname with a line separator", R"({"nickname": "a\u2028b", "score": 1, "level": 1})"},
        {"nickname with a tab", R"({"nickname": "a\tb", "score": 1, "level": 1})"},
        {"nickname with a lone low surrogate", R"({"nickname": "\udc00a", "score": 1, "level": 1})"},
        {"nickname with UTF-8 of a surrogate", "{\"nickname\": \"a\xed\xa0\x80\", \"score\": 1, \"level\": 1}"},
        {"nickname truncated UTF-8", "{\"nickname\": \"a\xc3\", \"score\": 1, \"level\": 1}"},
        {"level fractional", R"({"nickname": "a", "score": 1, "level": 2.5})"},
    };
    for (const auto& [what, body] : cases) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", body);
        // Any 4xx will do here. A 5xx would mean that bad input was taken for a failure of the
        // service.
        EXPECT_GE(answer.status, 400) << what;
        EXPECT_LT(answer.status, 500) << what;
        json reply = answer.json();
        EXPECT_EQ(reply["success"], false) << what << ": " << answer.body;
        EXPECT_TRUE(reply["error"].is_string() && !reply["error"].empty()) << what;
    }

    std::string padded = submit_body("a", 1, 1);
    // The spaces go in right after the opening brace, where JSON allows them, so size is the one
    // thing wrong. A body of 40 bytes gets 4,057 of them and ends at exactly 4,097.
    padded.insert(1, std::string(4097 - padded.size(), ' '));
    HttpAnswer too_big = http_post(port(), "/api/scores/submit", padded);
    expect_refused(too_big, 413, "a body past 4,096 bytes");

    // A single read after the whole table is enough: one row stored by any of the cases would show
    // up here.
    EXPECT_EQ(get("/api/scores/top")["scores"], json::array());
}

TEST_P(LeaderboardService, SubmissionsAtTheLimitsAreStored) {
    std::string at_limit = submit_body("limit", 1, 1);
    // Padded the same way but one byte shorter, so the body ends at the cap of 4,096 and must be
    // accepted.
    at_limit.insert(1, std::string(4096 - at_limit.size(), ' '));
    ASSERT_EQ(at_limit.size(), 4096u);
    EXPECT_EQ(http_post(port(), "/api/scores/submit", at_limit).json()["success"], true);

    expect_stored("ééééééééééééééé", 1, 1);  // 15 code points, 30 bytes
    // 2^53, the highest score accepted, together with the highest level. Read back exactly below,
    // it also shows that no digit is lost on the way through the store.
    expect_stored("x", 9007199254740992, 3);
    expect_stored("😀 emoji", 5, 1);
    expect_stored("Ann  Lee", 5, 2);  // the dialog keeps spaces inside a nickname

    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), 5u);
    EXPECT_EQ(top["scores"][0]["score"], 9007199254740992);
    EXPECT_EQ(top["scores"][0]["level"], 3);
    // The emoji nickname and "Ann  Lee" tie at 5 points. The emoji one was stored first, so it
    // stands second, right behind x.
    EXPECT_EQ(rank_of("%F0%9F%98%80+emoji"), 2);
}

TEST_P(LeaderboardService, UnknownPathsAndWrongMethodsAnswerJson) {
    // A known path with the wrong method is 405 and an unknown path is 404 for either method. A
    // trailing slash makes another, unknown path, and a query string does not hide a known one.
    const std::vector<std::tuple<std::string, std::string, int>> cases{
        {"GET", "/index.html", 404},
        {"POST", "/", 405},
        {"POST", "/events", 405},
        {"GET", "/api/scores", 404},
        {"GET", "/api/scores/top/", 404},
        {"POST", "/api/scores/nothing", 404},
        {"GET", "/api/scores/submit", 405},
        {"POST", "/api/scores/top", 405},
        {"DELETE", "/api/scores/rank?nickname=a", 405},
        {"PUT", "/api/scores/submit", 405},
    };
    for (const auto& [method, target, status] : cases) {
        // POST cases carry a small valid JSON body, so what gets refused is the route and not the
        // content.
        HttpAnswer answer = http_send(port(), method, target, method == "POST" ? "{}" : "");
        expect_refused(answer, status, method + " " + target);
        // HTTP requires a 405 to list the methods the path does take.
        if (status == 405) {
            EXPECT_NE(answer.head.find("Allow: "), std::string::npos);
        }
    }
}

}  // namespace
