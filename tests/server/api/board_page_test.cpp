// The board on the web as a browser meets it through the service, on each store: the page and
// its files with their headers and caching, nicknames shown as text, the rank field without a
// script, and the live feed.

#include "tests/server/support/event_stream.h"
#include "tests/server/support/leaderboard_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Fetches the board's page, style, script and event stream from a running service and checks what
// a browser would rely on. BoardOnTheWeb adds page fetches to the shared fixture, between and
// rows_of cut values out of the HTML by its fixed markers, and escaped builds the text a nickname
// should turn into. Tests usually store scores first and read the page or the stream afterwards,
// so the order of those steps decides what must be seen. The suite runs once per store, and the
// replica test skips itself on SQLite. The policy below is compared as a whole string, so its
// order and spacing count.
const std::string POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// What stands between `before` and the next `after` in `text`, from `from` on; empty without it.
std::string between(const std::string& text, const std::string& before, const std::string& after,
                    std::size_t* from = nullptr) {
    // With `from` given, the search starts there and leaves it at the closing marker, so calls can
    // be chained through one text. In "<p>ab</p>" the value starts at 3, the end is 5, "ab" is
    // returned and `from` becomes 5.
    std::size_t start = text.find(before, from ? *from : 0);
    // `from` stays where it was when the opening marker is not found.
    if (start == std::string::npos) return {};
    start += before.size();
    std::size_t end = text.find(after, start);
    // Without a closing marker this stores npos, and any later search from there finds nothing, so
    // a chain of calls ends by itself.
    if (from) *from = end;
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// The nicknames of the page's table, as the HTML holds them, and its ranks.
struct PageRows {
    // Both lists are filled in the same pass, so one index means one table row in each.
    std::vector<std::string> nicknames;
    std::vector<std::string> ranks;
};
PageRows rows_of(const std::string& page) {
    PageRows rows;
    std::string body = between(page, "<tbody id=\"rows\">", "</tbody>");
    std::size_t at = 0;
    for (;;) {
        // The rank cell is looked for first and the name after it, both through `at`, so each name
        // is paired with the rank before it.
        std::string rank = between(body, "<th scope=\"row\">", "</th>", &at);
        // An empty result means no further rank cell, which is the only way out of the loop.
        if (rank.empty()) break;
        rows.ranks.push_back(rank);
        rows.nicknames.push_back(between(body, "<bdi class=\"name\">", "</bdi>", &at));
    }
    return rows;
}

// Goes through the text once, byte by byte, so the & of an entity it has just written is not
// escaped again, while an & already in the text is: "&amp;" becomes "&amp;amp;". Bytes of
// multi-byte UTF-8 letters match no case and pass through.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

class BoardOnTheWeb : public LeaderboardService {
protected:
    HttpAnswer page(const std::string& target = "/", const std::vector<std::string>& headers = {}) {
        return http_from(port(), "127.0.0.1", "GET", target, "", headers);
    }
    // The style's and the script's addresses as the page names them.
    std::string linked(const std::string& file) {
        // Fetches the page at each call and reads the version up to the closing quote, so the
        // tests hold no version of their own and a changed file needs no change here.
        return "/" + file + "?v=" + between(page().body, file + "?v=", "\"");
    }
};

// Every TEST_P below runs twice, once with each store, and store_name gives the run its readable
// suffix.
INSTANTIATE_TEST_SUITE_P(Stores, BoardOnTheWeb, ::testing::Values(Store::sqlite, Store::postgres), store_name);

TEST_P(BoardOnTheWeb, EveryFileCarriesItsTypeCachingAndPolicy) {
    struct Case {
        std::string target;
        std::string type;
        std::string caching;
    };
    // Only an address with the version the page names now may be kept for a year (31536000 seconds
    // is 365 days). The bare address and one with an outdated version must be asked for again, or
    // a browser could hold an old file under them. Building this list already fetches the page
    // twice, through linked.
    const std::vector<Case> cases{
        {"/", "text/html; charset=utf-8", "no-cache"},
        {linked("board.css"), "text/css; charset=utf-8", "public, max-age=31536000, immutable"},
        {"/board.css", "text/css; charset=utf-8", "no-cache"},
        {linked("board.js"), "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
        {"/board.js?v=an-old-one", "text/javascript; charset=utf-8", "no-cache"},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = page(c.target);
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(header_of(answer, "Content-Type"), c.type) << c.target;
        EXPECT_EQ(header_of(answer, "Cache-Control"), c.caching) << c.target;
        EXPECT_EQ(header_of(answer, "Content-Security-Policy"), POLICY) << c.target;
        EXPECT_EQ(header_of(answer, "X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_EQ(header_of(answer, "ETag").front(), '"') << c.target;
        EXPECT_FALSE(answer.body.empty()) << c.target;
    }
    // Nothing in the page comes from elsewhere or sits inline.
    std::string body = page().body;
    // The policy allows no inline script or style, so a browser would block what these strings
    // stand for. "//" also catches addresses that leave out the scheme, and "<script>" without
    // attributes is an inline script, while a tag with a src passes.
    for (const char* absent : {"http://", "https://", "//", "<style", "style=", "onload", "onclick", "<script>"}) {
        EXPECT_EQ(body.find(absent), std::string::npos) << absent;
    }
}

TEST_P(BoardOnTheWeb, AnAnswerTheBrowserHoldsIsNotSentAgain) {
    // One target of each kind: the page built from the scores, a file under its versioned address
    // and a file under its bare one.
    for (const std::string& target : {std::string("/"), linked("board.css"), std::string("/board.js")}) {
        std::string tag = header_of(page(target), "ETag");
        struct Case {
            std::string if_none_match;
            int status;
        };
        // The tag includes its quotes. A weak prefix, a place in a list and * all count as a
        // match; the last row strips the quotes, from "abc" with them to abc without, and what is
        // left is no longer a valid tag, so the full answer is due.
        for (const Case& c : std::vector<Case>{{tag, 304},
                                               {"W/" + tag, 304},
                                               {"\"other\", " + tag, 304},
                                               {"*", 304},
                                               {"\"other\"", 200},
                                               {tag.substr(1, tag.size() - 2), 200}}) {
            HttpAnswer answer = page(target, {"If-None-Match: " + c.if_none_match});
            EXPECT_EQ(answer.status, c.status) << target << " " << c.if_none_match;
            if (c.status != 304) continue;
            EXPECT_TRUE(answer.body.empty()) << target;
            EXPECT_EQ(header_of(answer, "Content-Length"), "") << target;
            EXPECT_EQ(header_of(answer, "ETag"), tag) << target;
        }
    }
    // The page is the board as it stands: a new score makes the tag the browser holds stale.
    std::string before = header_of(page(), "ETag");
    expect_stored("newcomer", 10);
    HttpAnswer after = page("/", {"If-None-Match: " + before});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(header_of(after, "ETag"), before);
    EXPECT_NE(after.body.find("newcomer"), std::string::npos);
}

TEST_P(BoardOnTheWeb, ThePageShowsTheTopThirtyInRankOrder) {
    // Has to come before the first score is stored, as the message is gone once the board has a
    // row.
    EXPECT_NE(page().body.find("No scores yet."), std::string::npos) << "an empty board says so";
    // The remainder mixes the order, so rank does not follow the order of storing: player7 gets
    // 7007 and player8 gets 89. No two scores are equal, because 7919 is prime and divides no 1001
    // * (i - j) for these i, so no tie can blur the expected order. Thirty-five players leave five
    // that must not be shown.
    for (int i = 1; i <= 35; ++i) expect_stored("player" + std::to_string(i), i * 1000 % 7919 + i);
    PageRows rows = rows_of(page().body);
    EXPECT_EQ(rows.nicknames, top_nicknames(30));
    ASSERT_EQ(rows.ranks.size(), 30u);
    for (std::size_t i = 0; i < rows.ranks.size(); ++i) EXPECT_EQ(rows.ranks[i], std::to_string(i + 1));
    EXPECT_EQ(page().body.find("No scores yet."), std::string::npos);
}

TEST_P(BoardOnTheWeb, NicknamesShowAsTextNeverAsMarkup) {
    // Between them the names try a tag, an event handler, an entity that is already escaped, a way
    // out of the table cell and a way out of a quoted attribute.
    const std::vector<std::string> hostile{"<b>bold</b>", "<svg onload=1>", "\"'&amp;x", "a</td><td>b",
                                           "x\" autofocus y"};
    std::int64_t score = 100;
    // Rising scores keep the names apart in rank, and five rows all fit on the page.
    for (const std::string& name : hostile) expect_stored(name, score++);
    std::string body = page().body;
    for (const std::string& name : hostile) {
        EXPECT_NE(body.find("<bdi class=\"name\">" + escaped(name) + "</bdi>"), std::string::npos) << name;
    }
    for (const char* raw : {"<b>", "<svg", "</td><td>b", "autofocus y\""}) {
        EXPECT_EQ(body.find(raw), std::string::npos) << raw;
    }
    // A lookup's nickname comes back in the answer and in the field, escaped there too; bytes
    // that are not UTF-8 show as the replacement character.
    struct Case {
        std::string query;
        std::string shown;
    };
    // The query is percent-decoded first and escaped afterwards: %3C becomes <, which must appear
    // as &lt;. The byte FF can stand nowhere in UTF-8, so it turns into EF BF BD, the replacement
    // character.
    for (const Case& c : std::vector<Case>{{"%3Cscript%3Ealert(1)%3C%2Fscript%3E", "<script>alert(1)</script>"},
                                           {"%22%3E%3Cimg%20src%3Dx%3E", "\"><img src=x>"},
                                           {"caf%FF", "caf\xEF\xBF\xBD"}}) {
        std::string answer = page("/?nickname=" + c.query).body;
        EXPECT_NE(answer.find("No score for <bdi class=\"name\">" + escaped(c.shown) + "</bdi>"), std::string::npos)
            << c.query;
        // Inside the field's value a raw quote would end the attribute, which is what the second
        // query tries.
        EXPECT_NE(answer.find("value=\"" + escaped(c.shown) + "\""), std::string::npos) << c.query;
        // Looks for the tag together with the call, since the page has a script tag of its own.
        EXPECT_EQ(answer.find("<script>alert"), std::string::npos);
        EXPECT_EQ(answer.find("<img"), std::string::npos);
    }
}

TEST_P(BoardOnTheWeb, TheRankFieldWorksWithoutAScript) {
    expect_stored("Ann", 300);
    expect_stored("Bob", 200);
    struct Case {
        std::string query;
        std::string answer;
    };
    // Matching is by exact case, so "ann" does not find Ann. Both %20 and + come back as a space.
    for (const Case& c : std::vector<Case>{
             {"Bob", "<bdi class=\"name\">Bob</bdi> is number 2 on the board."},
             {"Ann", "<bdi class=\"name\">Ann</bdi> is number 1 on the board."},
             {"ann", "No score for <bdi class=\"name\">ann</bdi> on the board."},
             {"A%20nn+x", "No score for <bdi class=\"name\">A nn x</bdi> on the board."},
         }) {
        std::string body = page("/?nickname=" + c.query).body;
        // Compares the whole text between the markers, so nothing else may stand in the paragraph.
        EXPECT_EQ(between(body, "id=\"rank-answer\" role=\"status\">", "</p>"), c.answer) << c.query;
    }
    EXPECT_EQ(between(page("/?nickname=").body, "id=\"rank-answer\" role=\"status\">", "</p>"), "")
        << "an empty field asks nothing";
    // ZZ are not hex digits, so the request is refused and no page is built with a guessed
    // nickname.
    EXPECT_EQ(page("/?nickname=%ZZ").status, 400);
}

TEST_P(BoardOnTheWeb, TheFeedSendsTheListAtOnceThenEachChange) {
    // Fills all thirty places with 1001 to 1030, so that the score of 1 stored at the end cannot
    // enter the list.
    for (int i = 1; i <= 30; ++i) expect_stored("seed" + std::to_string(i), 1000 + i);
    EventStream feed(port());
    ASSERT_EQ(feed.status(), 200) << feed.head();
    EXPECT_NE(feed.head().find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(feed.head().find("Cache-Control: no-store\r\n"), std::string::npos);
    auto first = feed.next(5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "top");
    // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter.
    EXPECT_EQ(json::parse(first->data), get("/api/scores/top")) << "the same rows as the top list";

    expect_stored("climber", 5000);
    // A stream opened while the feed had not yet sent the newest list gets that list once more
    // (the page shows no difference); the change comes after it.
    auto change = feed.next_named("top", 10);
    // Skips one repeat at most, recognised by its text being identical to the first event; a
    // second repeat would fail the checks below.
    if (change && change->data == first->data) change = feed.next_named("top", 10);
    ASSERT_TRUE(change) << "a new best reaches the open stream";
    EXPECT_EQ(json::parse(change->data), get("/api/scores/top"));
    EXPECT_EQ(json::parse(change->data)["scores"][0]["nickname"], "climber");

    // A score below the top 30 changes no page: the next thing the stream says is a heartbeat.
    expect_stored("nobody", 1);
    // Takes the very next event, whatever its name, because next_named would pass over a needless
    // list and hide it.
    auto quiet = feed.next(15);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->name, "beat");
}

TEST_P(BoardOnTheWeb, EveryReplicaFeedsItsPagesWhatAnotherTook) {
    if (GetParam() != Store::postgres) GTEST_SKIP() << "one SQLite file serves one process";
    // A second service process on the fixture's database. It is declared before the stream, so the
    // stream is closed before the process ends.
    ServiceProcess other(ServiceProcess::loopback_args(db()));
    EventStream feed(other.port());
    // Takes the opening list off the stream before the score is stored, so it is not mistaken for
    // the change.
    ASSERT_TRUE(feed.next_named("top", 5));
    // Goes to the fixture's own service while the stream hangs on the other one, so the news can
    // travel only through the shared database.
    expect_stored("elsewhere", 777);
    auto change = feed.next_named("top", 10);
    ASSERT_TRUE(change) << "the other replica's page hears of it";
    EXPECT_EQ(json::parse(change->data)["scores"][0]["nickname"], "elsewhere");
}

}  // namespace
