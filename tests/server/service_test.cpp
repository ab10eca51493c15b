// The leaderboard service as the game and its hosts meet it: the real binary on a loopback port.

#include "tests/server/support/concurrent_submissions.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// "YYYY-MM-DDTHH:MM:SS", optionally a fraction, then "Z": ISO 8601 in UTC.
bool is_iso8601_utc(const std::string& text) {
    // A 'd' stands for one digit and any other character for itself. Only the form is checked: a
    // month of 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The shortest text is 20 characters, 19 of the shape and the Z. This check also keeps the
    // loop below inside the text.
    if (text.size() < shape.size() + 1 || text.back() != 'Z') return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    // What lies between the seconds and the Z: "2024-01-02T03:04:05.123Z" leaves ".123".
    std::string rest = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (rest.empty()) return true;
    // The length check refuses a lone point with no digits after it.
    return rest.size() > 1 && rest[0] == '.' &&
           rest.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The cases run once on each store: an SQLite file, and a database on a PostgreSQL cluster of
// the test's own.
enum class Store { sqlite, postgres };

// GoogleTest puts this into the test's name, where it takes only letters, digits and underscores.
std::string store_name(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::sqlite ? "SQLite" : "PostgreSQL";
}

// Another connection to the database holds what every write needs, so that the service's
// next submission waits in its writer until `release`.
class WriteLock {
public:
    // Virtual because the tests hold the lock through a pointer to this base.
    virtual ~WriteLock() = default;
    virtual void release() = 0;
};

class SqliteWriteLock : public WriteLock {
public:
    explicit SqliteWriteLock(const std::string& path) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // SQLite usually gives a handle even when opening fails, and that one has to be closed
        // too, so it's owned whatever the check above found.
        db_.reset(raw);
        // IMMEDIATE takes the write lock at once. A plain BEGIN would take none before its first
        // statement, and the service's write would go through.
        EXPECT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() override {
        // Nothing was written in the transaction, so rolling back does no more than free the lock.
        EXPECT_EQ(sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }

private:
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, sqlite3_close};
};

class PostgresWriteLock : public WriteLock {
public:
    explicit PostgresWriteLock(const std::string& uri) : connection_(PQconnectdb(uri.c_str()), PQfinish) {
        EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK);
        run("BEGIN");
        // FOR UPDATE locks the rows until the transaction ends. Another transaction that wants to
        // change or lock them waits, while plain reads pass.
        run("SELECT * FROM score_clock FOR UPDATE");
    }
    void release() override { run("ROLLBACK"); }

private:
    void run(const char* sql) {
        PGresult* result = PQexec(connection_.get(), sql);
        // BEGIN and ROLLBACK report COMMAND_OK and the SELECT reports TUPLES_OK, so either counts
        // as success.
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << sql << ": " << PQerrorMessage(connection_.get());
        PQclear(result);
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

class LeaderboardService : public ::testing::TestWithParam<Store> {
protected:
    // Runs before each test, which therefore starts from a new, empty database and a service
    // process of its own.
    void SetUp() override {
        if (GetParam() == Store::postgres) {
            cluster_ = std::make_unique<PgCluster>();
            db_ = cluster_->uri(cluster_->create_database());
        } else {
            db_ = (dir_.path() / "scores.db").string();
        }
        start();
    }

    std::unique_ptr<WriteLock> hold_write_lock() const {
        if (GetParam() == Store::postgres) return std::make_unique<PostgresWriteLock>(db_);
        return std::make_unique<SqliteWriteLock>(db_);
    }

    // Also serves as the restart: db_ stays the same, so the new process finds the rows of the old
    // one. The reset comes first because make_unique would otherwise start the second process
    // while the first still had the database open.
    void start() {
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db()));
        ASSERT_NE(service_->port(), 0);
    }

    const std::string& db() const { return db_; }
    std::uint16_t port() const { return service_->port(); }

    // The status check isn't fatal, so the body is parsed and returned even when the status is
    // wrong.
    json get(const std::string& target, int expected_status = 200) {
        HttpAnswer answer = http_get(port(), target);
        EXPECT_EQ(answer.status, expected_status) << target << ": " << answer.body;
        return answer.json();
    }

    // A score that is declined for not being higher is answered with 200 as well; `success` in the
    // body tells the two apart. Requests that are refused as malformed must go through http_post
    // instead.
    json submit(const std::string& nickname, std::int64_t score, std::int64_t level = 1) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body(nickname, score, level));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    }

    void expect_stored(const std::string& nickname, std::int64_t score, std::int64_t level = 1) {
        EXPECT_EQ(submit(nickname, score, level)["success"], true) << nickname << " " << score;
    }

    std::vector<std::string> top_nicknames(int limit = 100) {
        std::vector<std::string> names;
        json top = get("/api/scores/top?limit=" + std::to_string(limit));
        for (const auto& row : top["scores"]) {
            names.push_back(row["nickname"]);
        }
        return names;
    }

    // The nickname goes into the URL as it stands, so the caller has to encode it. The result is a
    // number, or null when the nickname has no row.
    json rank_of(const std::string& encoded_nickname) {
        return get("/api/scores/rank?nickname=" + encoded_nickname)["rank"];
    }

    // Members are destroyed in reverse order, so the service ends before the cluster and the
    // folder that hold its database. Keep service_ last.
    TempWorkDir dir_;
    std::unique_ptr<PgCluster> cluster_;
    std::string db_;
    std::unique_ptr<ServiceProcess> service_;
};

INSTANTIATE_TEST_SUITE_P(Stores, LeaderboardService, ::testing::Values(Store::sqlite, Store::postgres),
                         store_name);

TEST_P(LeaderboardService, EmptyBoardAnswersEveryRead) {
    // Whole objects are compared here, so a missing or an extra field fails too.
    EXPECT_EQ(get("/api/scores/top"), (json{{"success", true}, {"scores", json::array()}}));
    EXPECT_EQ(get("/api/scores/threshold"), (json{{"success", true}, {"threshold", 0}}));
    // An unknown nickname isn't an error: the answer is 200 with a null rank.
    EXPECT_EQ(get("/api/scores/rank?nickname=nobody"), (json{{"success", true}, {"rank", nullptr}}));
}

TEST_P(LeaderboardService, TopListHoldsRowsInRankOrder) {
    // Submitted neither in rising nor in falling order, so a list in order of arrival would fail.
    expect_stored("low", 10, 1);
    expect_stored("high", 300, 3);
    expect_stored("middle", 200, 2);

    json top = get("/api/scores/top?limit=30");
    EXPECT_EQ(top["success"], true);
    ASSERT_EQ(top["scores"].size(), 3u);
    const std::vector<std::tuple<std::string, int, int>> expected{
        {"high", 300, 3}, {"middle", 200, 2}, {"low", 10, 1}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& row = top["scores"][i];
        EXPECT_EQ(row["nickname"], std::get<0>(expected[i]));
        EXPECT_EQ(row["score"], std::get<1>(expected[i]));
        EXPECT_EQ(row["level"], std::get<2>(expected[i]));
        // Fatal, because get<std::string>() throws on a value of another type.
        ASSERT_TRUE(row["achieved_at"].is_string());
        EXPECT_TRUE(is_iso8601_utc(row["achieved_at"].get<std::string>()))
            << row["achieved_at"];
    }
    EXPECT_EQ(rank_of("high"), 1);
    EXPECT_EQ(rank_of("middle"), 2);
    EXPECT_EQ(rank_of("low"), 3);
    EXPECT_EQ(top_nicknames(2), (std::vector<std::string>{"high", "middle"}));
}

TEST_P(LeaderboardService, OnlyAHigherScoreReplacesTheBest) {
    expect_stored("ann", 100, 2);

    // An equal score, one just below and one far below. Each comes with level 3, so that a
    // declined submission which still changed the level would show.
    for (std::int64_t not_higher : {100, 99, 1}) {
        json answer = submit("ann", not_higher, 3);
        EXPECT_EQ(answer["success"], false) << not_higher;
        // A declined score carries a `message`, unlike refused requests, whose text the other
        // tests look for in `error`.
        EXPECT_TRUE(answer["message"].is_string() && !answer["message"].empty()) << answer;
    }
    json row = get("/api/scores/top")["scores"][0];
    EXPECT_EQ(row["score"], 100);
    EXPECT_EQ(row["level"], 2);

    // The level falls from 2 to 1 along with the higher score: it belongs to the game that set the
    // score and isn't a best of its own.
    expect_stored("ann", 101, 1);
    json top = get("/api/scores/top");
    // Still one row, as the new best replaces the old one instead of standing beside it.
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
    // `first` keeps the time at which it reached 100, so it stays ahead of `second`.
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"best", "first", "second"}));
    EXPECT_EQ(rank_of("first"), 2);
    EXPECT_EQ(rank_of("second"), 3);

    // Raising a score to an existing one puts it behind the row that had it first.
    expect_stored("third", 50);
    expect_stored("third", 200);
    // `third` reached 200 after `best` did, so it goes from last place to second and not to first.
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"best", "third", "first", "second"}));
}

TEST_P(LeaderboardService, ThresholdIsTheThirtiethScoreOnceThereAreThirty) {
    // Scores 1000, 990, ... so the n-th row holds 1010 - 10n.
    for (int n = 1; n <= 29; ++n) expect_stored("player" + std::to_string(n), 1010 - 10 * n);
    // With 29 rows there is still room in the top list, so the threshold is 0 and not the lowest
    // score.
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 0) << "29 rows";

    // 1010 - 10 * 30 = 710, the lowest of the thirty and so the threshold.
    expect_stored("player30", 710);
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 710) << "30 rows";

    // A 31st row above the 30th pushes the old 30th out.
    expect_stored("player31", 715);
    // 715 lies between player29's 720 and player30's 710, so the new row itself is now the
    // thirtieth.
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 715) << "31 rows";
    EXPECT_EQ(rank_of("player30"), 31);

    EXPECT_EQ(get("/api/scores/top")["scores"].size(), 30u) << "30 rows when no limit is given";
    // The larger limit reaches past the top thirty, so the row that was pushed out is still on the
    // board.
    EXPECT_EQ(get("/api/scores/top?limit=100")["scores"].size(), 31u);
    EXPECT_EQ(get("/api/scores/top?limit=1")["scores"].size(), 1u);
}

TEST_P(LeaderboardService, LimitOutsideOneToHundredIsRefused) {
    // Besides the two values just outside the range, these catch a lenient parser: "+5" and "%205"
    // both decode to a space and a 5, "5x" and "1e2" begin with a valid number, and the last one
    // is too long for 64 bits.
    for (const char* limit : {"0", "101", "-1", "1.5", "abc", "", "+5", "%205", "5x", "1e2",
                              "99999999999999999999999"}) {
        HttpAnswer answer = http_get(port(), std::string("/api/scores/top?limit=") + limit);
        EXPECT_EQ(answer.status, 400) << "limit=" << limit;
        EXPECT_EQ(answer.json()["success"], false) << "limit=" << limit;
        EXPECT_TRUE(answer.json()["error"].is_string()) << "limit=" << limit;
    }
    // The upper end itself is allowed.
    EXPECT_EQ(get("/api/scores/top?limit=100")["success"], true);
}

TEST_P(LeaderboardService, RankQueryDecodesFormEncodingAndComparesExactly) {
    // The scores fall from one nickname to the next, so ranks 1 to 5 each name one of them and a
    // wrong match shows in the number.
    expect_stored("Ann Lee", 300);
    expect_stored("Zoë", 200);
    expect_stored("名前", 150);
    expect_stored("a+b&c", 120);
    expect_stored("Ann Lee ", 100);  // not trimmed: a nickname of its own

    // A plus stands for a space and %2B for a plus, and hex digits may be of either case. The null
    // cases show that letter case, accents and prefixes aren't matched loosely. An empty nickname
    // is a valid question that no row answers.
    const std::vector<std::pair<std::string, json>> cases{
        {"Ann+Lee", 1},
        {"Ann%20Lee", 1},
        {"Zo%C3%AB", 2},
        {"Zo%c3%ab", 2},
        {"%E5%90%8D%E5%89%8D", 3},
        {"a%2Bb%26c", 4},
        {"Ann+Lee+", 5},
        {"ann+lee", nullptr},
        {"Zoe", nullptr},
        {"Ann", nullptr},
        {"", nullptr},
    };
    for (const auto& [encoded, rank] : cases) EXPECT_EQ(rank_of(encoded), rank) << encoded;
}

TEST_P(LeaderboardService, RankQueryWithoutNicknameIsRefused) {
    // No parameter, one with another name, an escape that isn't hex and one cut short. Unlike the
    // empty nickname, which gets a null rank, these are refused with 400.
    for (const char* target : {"/api/scores/rank", "/api/scores/rank?name=ann",
                               "/api/scores/rank?nickname=%zz", "/api/scores/rank?nickname=%4"}) {
        HttpAnswer answer = http_get(port(), target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(answer.json()["success"], false) << target;
        EXPECT_TRUE(answer.json()["error"].is_string()) << target;
    }
}

TEST_P(LeaderboardService, BadSubmissionsAreRefusedAndStoreNothing) {
    // One character over the longest nickname allowed, which is 15 code points.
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
        {"nickname of 16 beyond ASCII",
         R"({"nickname": "éééééééééééééééé", "score": 1, "level": 1})"},
        {"nickname with a line feed", R"({"nickname": "a\nb", "score": 1, "level": 1})"},
        {"nickname with NUL", R"({"nickname": "a\u0000b", "score": 1, "level": 1})"},
        {"nickname with DEL", R"({"nickname": "a\u007fb", "score": 1, "level": 1})"},
        {"nickname with C1 control", R"({"nickname": "a\u0085b", "score": 1, "level": 1})"},
        {"nickname bad UTF-8", "{\"nickname\": \"a\xff\", \"score\": 1, \"level\": 1}"},
        {"nickname overlong UTF-8", "{\"nickname\": \"a\xc0\xaf\", \"score\": 1, \"level\": 1}"},
        {"nickname lone surrogate", R"({"nickname": "a\ud800", "score": 1, "level": 1})"},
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
        // The exact status is left open within the 4xx range. A 5xx would mean that the service
        // had failed on the input instead of refusing it.
        EXPECT_GE(answer.status, 400) << what;
        EXPECT_LT(answer.status, 500) << what;
        json reply = answer.json();
        EXPECT_EQ(reply["success"], false) << what << ": " << answer.body;
        EXPECT_TRUE(reply["error"].is_string() && !reply["error"].empty()) << what;
    }

    std::string padded = submit_body("a", 1, 1);
    // The spaces go in after the opening brace, where JSON allows them. The body is thus still a
    // valid submission, and its 4097 bytes are the one thing wrong with it.
    padded.insert(1, std::string(4097 - padded.size(), ' '));
    HttpAnswer too_big = http_post(port(), "/api/scores/submit", padded);
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.json()["success"], false);
    EXPECT_TRUE(too_big.json()["error"].is_string());

    // One look at the end covers all the cases above: had any of them been stored, the list
    // wouldn't be empty.
    EXPECT_EQ(get("/api/scores/top")["scores"], json::array());
}

TEST_P(LeaderboardService, SubmissionsAtTheLimitsAreStored) {
    // The same padding, one byte shorter: 4096 bytes is the largest body accepted.
    std::string at_limit = submit_body("limit", 1, 1);
    at_limit.insert(1, std::string(4096 - at_limit.size(), ' '));
    ASSERT_EQ(at_limit.size(), 4096u);
    EXPECT_EQ(http_post(port(), "/api/scores/submit", at_limit).json()["success"], true);

    expect_stored("ééééééééééééééé", 1, 1);  // 15 code points, 30 bytes
    // 2^53 itself is accepted, and so is the top level, 3.
    expect_stored("x", 9007199254740992, 3);
    expect_stored("😀 emoji", 5, 1);
    expect_stored("Ann  Lee", 5, 2);  // the dialog keeps spaces inside a nickname

    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), 5u);
    EXPECT_EQ(top["scores"][0]["score"], 9007199254740992);
    EXPECT_EQ(top["scores"][0]["level"], 3);
    // The emoji nickname and "Ann  Lee" both have 5. The emoji one was stored first, so it ranks
    // right behind the 2^53 of "x".
    EXPECT_EQ(rank_of("%F0%9F%98%80+emoji"), 2);
}

TEST_P(LeaderboardService, UnknownPathsAndWrongMethodsAnswerJson) {
    // An unknown path gives 404 whatever the method, and a known path with the wrong method gives
    // 405. A trailing slash makes it another path.
    const std::vector<std::tuple<std::string, std::string, int>> cases{
        {"GET", "/", 404},
        {"GET", "/api/scores", 404},
        {"GET", "/api/scores/top/", 404},
        {"POST", "/api/scores/nothing", 404},
        {"GET", "/api/scores/submit", 405},
        {"POST", "/api/scores/top", 405},
        {"DELETE", "/api/scores/rank?nickname=a", 405},
        {"PUT", "/api/scores/submit", 405},
    };
    for (const auto& [method, target, status] : cases) {
        HttpAnswer answer = http_send(port(), method, target, method == "POST" ? "{}" : "");
        EXPECT_EQ(answer.status, status) << method << " " << target;
        EXPECT_EQ(answer.json()["success"], false) << method << " " << target;
        EXPECT_TRUE(answer.json()["error"].is_string()) << method << " " << target;
        // HTTP requires a 405 answer to list the methods that the path does take.
        if (status == 405) {
            EXPECT_NE(answer.head.find("Allow: "), std::string::npos);
        }
    }
}

TEST_P(LeaderboardService, KeepsAConnectionAliveAcrossRequests) {
    Connection connection(port());
    // Pipelined: each request is answered on the same connection after the one before.
    std::string body = submit_body("kept", 12, 1);
    // All three requests leave in one send. The last asks for the connection to be closed, which
    // gives read_to_end its end; without that, a connection kept alive would stay open.
    connection.send(
        "GET /api/scores/threshold HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body +
        "GET /api/scores/rank?nickname=kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = connection.read_to_end();

    std::vector<HttpAnswer> answers;
    // Each answer is found by its status line, and ++at steps past the one just found. The text
    // handed to parse_answer still has the later answers behind it.
    for (std::size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
        answers.push_back(parse_answer(all.substr(at)));
    }
    ASSERT_EQ(answers.size(), 3u) << all;
    EXPECT_EQ(answers[0].json()["threshold"], 0);
    EXPECT_EQ(answers[1].json()["success"], true);
    // The rank is 1 only if the submission before it had been applied by the time this request was
    // answered.
    EXPECT_EQ(answers[2].json()["rank"], 1);
}

TEST_P(LeaderboardService, OversizedOrBrokenRequestsAreRefused) {
    {
        Connection connection(port());
        // The filler alone is 16 KiB, so the whole header is larger than that.
        connection.send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-Filler: " +
                        std::string(16 * 1024, 'a') + "\r\n\r\n");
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
        // A single byte of the announced million is sent. A service that waited for the rest would
        // not get to its answer.
        connection.send("POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, 413);
    }
    {
        // Chunked, so that only counting the body as it comes can find it too big.
        Connection connection(port());
        // 3000 bytes is bb8 in hex, the chunk size written below. One chunk fits the 4096 byte
        // limit, and the second brings the body to 6000.
        std::string chunk(3000, ' ');
        connection.send("POST /api/scores/submit HTTP/1.1\r\nHost: x\r\n"
                        "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + chunk + "\r\nbb8\r\n" +
                        chunk + "\r\n0\r\n\r\n");
        HttpAnswer answer = parse_answer(connection.read_to_end());
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.json()["success"], false);
    }
    // After all these refusals the service must still answer an ordinary request.
    EXPECT_EQ(get("/api/scores/top")["success"], true);
}

TEST_P(LeaderboardService, AnUnfinishedRequestHoldsUpNoOneAndStopsCleanly) {
    // One connection whose header lacks the closing blank line, and below it one that sends
    // nothing at all.
    Connection stalled(port());
    stalled.send("GET /api/scores/top HTTP/1.1\r\nHost: x\r\n");
    Connection idle(port());

    // These requests go over other connections and must be answered while the two above stay open.
    expect_stored("other", 5);
    EXPECT_EQ(rank_of("other"), 1);

    // Exit status 0 with both connections still open: the stop doesn't wait for their clients.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // The unfinished request gets no answer, not even an error, before its connection closes.
    EXPECT_EQ(stalled.read_to_end(), "");
    EXPECT_EQ(idle.read_to_end(), "");
}

TEST_P(LeaderboardService, AStopFinishesTheAnswerUnderWayAndLosesNoAnsweredScore) {
    constexpr int SUBMISSIONS = 100;
    std::string pipelined;
    for (int i = 0; i < SUBMISSIONS; ++i) {
        // Each submission has a nickname of its own, so none can be declined for a score that is
        // already there.
        std::string body = submit_body(std::string("p").append(std::to_string(i)), 10 + i, 1);
        pipelined += "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    Connection connection(port());
    connection.send(pipelined);
    // Waiting for the first bytes makes sure that the service is already at work on the
    // submissions when the signal comes.
    std::string received = connection.read_some();
    ASSERT_FALSE(received.empty());
    // Wherever the stop lands among the submissions, each answer is whole and each answered
    // score is kept.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // Bytes sent before the process ended can still be read from the socket afterwards.
    received += connection.read_to_end();

    std::vector<int> answered;
    for (std::size_t at = 0; (at = received.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
        HttpAnswer answer = parse_answer(received.substr(at));
        ASSERT_EQ(answer.status, 200);
        ASSERT_EQ(answer.json()["success"], true) << answer.body;
        // Pipelined answers come in the order of the requests, so the k-th answer belongs to pk.
        // Pushing the size before the push gives 0, 1, 2 and so on.
        answered.push_back(static_cast<int>(answered.size()));
    }
    ASSERT_FALSE(answered.empty());

    start();
    // Only answered submissions are looked up. One that was stored but not answered before the
    // stop may be on the board or not, and neither is wrong.
    for (int i : answered) EXPECT_NE(rank_of(std::string("p").append(std::to_string(i))), nullptr) << "p" << i;
}

TEST_P(LeaderboardService, LogsOneLinePerRequest) {
    get("/api/scores/threshold");
    // Uses http_get directly, since the fixture's get expects a 200.
    http_get(port(), "/missing");
    // The log comes from another process, so the test waits for the line instead of reading the
    // log once.
    EXPECT_TRUE(service_->wait_for_log("GET /api/scores/threshold 200 "));
    EXPECT_TRUE(service_->wait_for_log("GET /missing 404 "));
    EXPECT_EQ(service_->stop(SIGINT), 0);
    // Read after the stop, so that the closing line is in it. The sum is two at the start, two
    // requests and one at the end: five.
    std::string log = service_->log();
    // Two lines at start-up, one at the end, and one per request.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
}

TEST_P(LeaderboardService, ScoresSurviveARestart) {
    // Two equal scores, so that the order after the restart depends on the stored times and not on
    // the scores alone.
    expect_stored("first", 100, 2);
    expect_stored("second", 100, 3);
    expect_stored("top", 500, 1);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    start();

    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), 3u);
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"top", "first", "second"}));
    // Row 1 is `first`, whose level 2 differs from `second`'s 3, so a mix-up of the two would
    // show.
    EXPECT_EQ(top["scores"][1]["level"], 2);
    // The best on record still decides after the restart, and a new tie still ranks last.
    EXPECT_EQ(submit("top", 500)["success"], false);
    // The time given after the restart must be later than those stored before it, or `third` would
    // rank ahead of the older rows with 100.
    expect_stored("third", 100);
    EXPECT_EQ(rank_of("third"), 4);
}

TEST_P(LeaderboardService, AnAnsweredSubmissionSurvivesKillNine) {
    expect_stored("before", 40);
    expect_stored("durable", 77, 3);
    // SIGKILL can't be caught, so no shutdown code gets to save anything, and there is no exit
    // status, hence -1. What is found after the restart had left the process before it died. This
    // covers the death of the process, not of the machine.
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    start();

    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), 2u);
    EXPECT_EQ(top["scores"][0]["nickname"], "durable");
    EXPECT_EQ(top["scores"][0]["score"], 77);
    EXPECT_EQ(top["scores"][0]["level"], 3);
}

TEST_P(LeaderboardService, ReadsAreAnsweredWhileAWriteWaits) {
    expect_stored("first", 10);

    // Taken after the first row is stored and before the next submission is sent, so that it's the
    // second write that waits.
    auto lock = hold_write_lock();

    // Sent over a raw connection because the fixture's submit waits for its answer, which can't
    // come before the lock is released further down.
    Connection waiting(port());
    std::string body = submit_body("waiting", 20, 1);
    waiting.send("POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"first"}));
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 0);
    EXPECT_EQ(rank_of("first"), 1);
    // The waiting score must not show before it's stored, or a reader could see one that is lost
    // if the write fails.
    EXPECT_EQ(rank_of("waiting"), nullptr);

    lock->release();
    // The request asked for the connection to be closed, so reading to the end returns once the
    // answer is complete.
    EXPECT_EQ(parse_answer(waiting.read_to_end()).json()["success"], true);
    // The submission was held up and not lost: its 20 now ranks above the 10 of `first`.
    EXPECT_EQ(rank_of("waiting"), 1);
}

TEST_P(LeaderboardService, ConcurrentSubmissionsLeaveEachNicknameItsBest) {
    const std::vector<std::string> nicknames{"alpha", "beta", "gamma", "delta"};
    // The callback gives the port for each request. There is one service here, so it ignores its
    // arguments.
    ConcurrentSubmissions sent = submit_concurrently(16, 12, nicknames, [&](int, int, std::size_t) { return port(); });

    EXPECT_EQ(sent.bad_answers, 0);
    json top = get("/api/scores/top");
    ASSERT_EQ(top["scores"].size(), nicknames.size());
    for (const json& row : top["scores"]) {
        // However the submissions interleaved, each nickname must end with the best score recorded
        // for it. A service that compared and stored in two separate steps could let a lower score
        // overwrite a higher one.
        EXPECT_EQ(row["score"], sent.best[row["nickname"]]) << row["nickname"];
    }
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST(LeaderboardServiceOptions, TakesItsSettingsFromTheEnvironment) {
    TempWorkDir dir;
    auto db = dir.path() / "from-env.db";
    // No arguments are given, so the settings can come only from the environment. Port 0 lets the
    // system pick a free one, which is then read back.
    ServiceProcess service({}, {"VANTRIQ_LEADERBOARD_HOST=127.0.0.1", "VANTRIQ_LEADERBOARD_PORT=0",
                                "VANTRIQ_LEADERBOARD_DB=" + db.string()});
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("env", 1, 1)).status, 200);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    // The file at this path shows that the database setting was used, and the log line below shows
    // the same for the host.
    EXPECT_TRUE(std::filesystem::exists(db));
    EXPECT_NE(service.log().find("listening on 127.0.0.1:"), std::string::npos);
}

TEST(LeaderboardServiceOptions, HelpAndBadOptions) {
    auto [help_status, help] = run_to_end({"--help"});
    EXPECT_EQ(help_status, 0);
    for (const char* option : {"--host", "--port", "--db", "--help"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Ports end at 65535.
    EXPECT_NE(run_to_end({"--port", "70000"}).first, 0);
    EXPECT_NE(run_to_end({"--port", "eighty"}).first, 0);
    EXPECT_NE(run_to_end({"--verbose"}).first, 0);
    // An option that needs a value but stands last on the line.
    EXPECT_NE(run_to_end({"--db"}).first, 0);
    // SQLite creates a missing file but not a missing folder. Port 0 keeps a port already in use
    // from being the reason for the failure.
    EXPECT_NE(run_to_end({"--port", "0", "--db", "/nonexistent/folder/scores.db"}).first, 0);
}

}  // namespace
