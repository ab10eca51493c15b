/*
 * Runs a score manager against a scripted server and a temporary folder, and checks the background
 * read of the top list, the threshold and rank calls that go with it, and the cache and profile
 * files. Most tests script the answers, start the work, wait until its tasks have ended, and then
 * compare the captured lines, the manager's state and the server's request counts. The wait has to
 * come before the checks, since the work runs in background tasks. Table-driven tests share one
 * manager and one server across their cases, so state is set anew for a case and running request
 * counts are compared as differences.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "client/file_store.h"
#include "tests/client/fixture.h"

namespace {

// Compares lines, where an expected line ending in "*" only has to start with what precedes it.
void expect_lines(const Lines& actual, const Lines& expected, const std::string& context) {
    // A size mismatch ends only this helper, which keeps the loop from indexing past actual; the
    // calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << context << "\n" << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& want = expected[i];
        if (!want.empty() && want.back() == '*') {
            // rfind with start position 0 can match only at 0, so this is a prefix test: "Error
            // saving cache: *" accepts any text after the colon and space, and a line that starts
            // otherwise gives npos.
            EXPECT_EQ(actual[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << context << ": " << actual[i];
        } else {
            EXPECT_EQ(actual[i], want) << context;
        }
    }
}

std::shared_ptr<const ScoreList> rows_of(const std::string& list_text) {
    auto rows = std::make_shared<ScoreList>();
    // The parsed list is a temporary that the range-for keeps alive until the loop ends.
    // ordered_json keeps each row's members in their written order.
    for (auto& row : nlohmann::ordered_json::parse(list_text)) rows->push_back(row);
    return rows;
}

class FetchTest : public ManagerTest {
protected:
    std::string fetching_line() const { return "Fetching scores from server: " + server.base_url(); }

    // Sets rows and threshold together under data_lock, giving a known starting state from which a
    // later check can tell a replaced list from an untouched one.
    void preset_list(const std::string& list_text, std::int64_t threshold) {
        std::lock_guard guard(manager->data_lock);
        manager->top_scores = rows_of(list_text);
        manager->score_threshold = threshold;
    }
};

struct TopCase {
    const char* name;
    ScriptedAnswer top;
    Lines lines;  // after the fetching line
    // True when both the rows and the threshold are expected to come from the server; otherwise
    // the preset ones must survive.
    bool replaced;
    // The flag's value after the read, which starts with the flag raised: false means the outcome
    // cleared it.
    bool fetch_error;
    bool cache_written;
    bool rank_asked;
};

TEST_F(FetchTest, TopListOutcomes) {
    const TopCase cases[] = {
        {"success",
         answer(200, top_body(2)),
         {"Cache saved successfully", "Successfully fetched scores from server", "Player rank updated: 3"},
         true,
         false,
         true,
         true},
        {"declined", answer(200, R"({"success": false})"), {}, false, true, false, false},
        {"status failure", answer(503, "{}"), {"Server returned error: 503"}, false, true, false, false},
        {"HTML page",
         answer(200, "<html>down</html>"),
         {"Network error fetching scores: *"},
         false,
         true,
         false,
         false},
        {"no scores",
         answer(200, R"({"success": true})"),
         {"Error fetching scores: answer has no \"scores\" member"},
         false,
         true,
         false,
         false},
        {"scores not a list",
         answer(200, R"({"success": true, "scores": {"a": 1}})"),
         {"Error fetching scores: \"scores\" is not a list"},
         false,
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A cache file left by an earlier case would satisfy the existence check below.
        std::filesystem::remove(manager->settings.cache_file);
        preset_list(R"([{"nickname": "old", "score": 1, "level": 1}])", 42);
        set_nickname("Ann");
        manager->fetch_error = true;  // shows which outcomes clear it and which leave it
        server.set_answer(TOP, c.top);
        // Threshold and rank have good answers in every case, so a threshold that stays 42 and a
        // rank that stays unset show that a failed top read adopts neither.
        server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 7})"));
        server.set_answer(RANK, answer(200, R"({"success": true, "rank": 3})"));
        // The server's count runs on across the cases, so only the difference belongs to this one.
        std::size_t rank_calls = server.request_count(RANK);
        capture.clear();

        read_once();

        Lines expected = {fetching_line()};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expect_lines(lines(), expected, c.name);
        auto rows = manager->scores_snapshot();
        if (c.replaced) {
            ASSERT_EQ(rows->size(), 2u);
            EXPECT_EQ(entry_nickname((*rows)[0]), "p1");
            EXPECT_EQ(manager->threshold_snapshot(), 7);
        } else {
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(entry_nickname((*rows)[0]), "old");
            EXPECT_EQ(manager->threshold_snapshot(), 42);
        }
        EXPECT_EQ(manager->fetch_error, c.fetch_error);
        EXPECT_FALSE(manager->is_fetching);
        EXPECT_EQ(dir.exists("scores_cache.json"), c.cache_written);
        EXPECT_EQ(server.request_count(RANK) - rank_calls, c.rank_asked ? 1u : 0u);
        EXPECT_EQ(manager->rank_snapshot(), c.rank_asked ? std::optional<std::int64_t>(3) : std::nullopt);
        std::lock_guard guard(manager->data_lock);
        // Without this the rank 3 of the success case would still be there when the next case
        // expects no rank.
        manager->player_rank.reset();
    }
}

// Complements the declined case of the table, where a raised flag stays raised: a decline neither
// sets nor clears the flag. It also ends the read before the threshold is asked for.
TEST_F(FetchTest, DeclinedReadLeavesAFalseErrorFlagFalse) {
    server.set_answer(TOP, answer(200, R"({"success": false})"));
    read_once();
    EXPECT_FALSE(manager->fetch_error);
    EXPECT_EQ(server.request_count(THRESHOLD), 0u);
}

struct ThresholdCase {
    const char* name;
    int rows;
    ScriptedAnswer threshold;
    bool times_out;
    std::int64_t expected;
};

TEST_F(FetchTest, ThresholdOutcomesAndFallback) {
    // The cases that time out wait for this long, so a small value keeps the test quick.
    manager->settings.threshold_timeout = 0.2;
    // top_body gives row i the score 1000 - i, so the thirtieth row, with i = 29, has 971.
    const int last_of_30 = 1000 - 29;
    // A usable answer is adopted, and a decline or failure status keeps the preset 42. A time-out
    // or malformed answer falls back on the rows just read: the last row's score for the lists of
    // 30 and 31 rows (971 and 970), but 0 for 12 rows. 1e2 and 777.0 count as whole numbers; 5.5,
    // the text "500" and 1e19, which does not fit in 64 bits, count as malformed.
    const ThresholdCase cases[] = {
        {"success", 30, answer(200, R"({"success": true, "threshold": 777})"), false, 777},
        {"declined", 30, answer(200, R"({"success": false})"), false, 42},
        {"status failure", 30, answer(500, R"({"success": true, "threshold": 777})"), false, 42},
        {"time-out after 30 rows", 30, answer(200, R"({"success": true, "threshold": 777})"), true, last_of_30},
        {"time-out after 31 rows", 31, answer(200, R"({"success": true, "threshold": 777})"), true, 1000 - 30},
        {"time-out after 12 rows", 12, answer(200, R"({"success": true, "threshold": 777})"), true, 0},
        {"not JSON after 12 rows", 12, answer(200, "oops"), false, 0},
        {"malformed after 30 rows", 30, answer(200, R"({"success": true})"), false, last_of_30},
        {"fraction after 30 rows", 30, answer(200, R"({"success": true, "threshold": 5.5})"), false, last_of_30},
        {"text after 12 rows", 12, answer(200, R"({"success": true, "threshold": "500"})"), false, 0},
        {"whole number with an exponent", 12, answer(200, R"({"success": true, "threshold": 1e2})"), false, 100},
        {"whole number with a fraction part", 30, answer(200, R"({"success": true, "threshold": 777.0})"), false, 777},
        {"beyond 64 bits after 30 rows", 30, answer(200, R"({"success": true, "threshold": 1e19})"), false, last_of_30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preset_list("[]", 42);
        server.set_answer(TOP, answer(200, top_body(c.rows)));
        ScriptedAnswer threshold = c.threshold;
        // The gate holds the answer back so that the manager's wait runs out. Each case gets a new
        // gate, because the one before it has been released.
        if (c.times_out) threshold.hold = std::make_shared<AnswerGate>();
        server.set_answer(THRESHOLD, threshold);
        capture.clear();

        read_once();
        // Released only after the read has ended, so the answer cannot arrive in time to be used.
        if (threshold.hold) threshold.hold->release();

        EXPECT_EQ(manager->threshold_snapshot(), c.expected);
        EXPECT_EQ(manager->scores_snapshot()->size(), static_cast<std::size_t>(c.rows));
        // The same three lines are expected whatever became of the threshold: its failure is not
        // reported and does not make the read a failure.
        expect_lines(lines(), {fetching_line(), "Cache saved successfully", "Successfully fetched scores from server"},
                     c.name);
        EXPECT_FALSE(manager->fetch_error);
    }
}

struct RankCase {
    const char* name;
    ScriptedAnswer rank;
    Lines lines;
    // No value means the rank is expected to be cleared, which is what a null rank from the server
    // does.
    std::optional<std::int64_t> expected;
};

TEST_F(FetchTest, RankOutcomes) {
    // No scripted answer carries rank 4, so a 4 after the call proves that the old rank was left
    // alone.
    const std::optional<std::int64_t> before = 4;
    // Null counts as an answer and clears the rank. A decline, a failure status or a body that is
    // not JSON keeps the old rank without a line, while a successful answer whose rank is absent,
    // text or a fraction keeps it and writes an error line. 1.0 and 2e1 are whole numbers and are
    // printed as 1 and 20.
    const RankCase cases[] = {
        {"success", answer(200, R"({"success": true, "rank": 7})"), {"Player rank updated: 7"}, 7},
        {"success with rank 0", answer(200, R"({"success": true, "rank": 0})"), {"Player rank updated: 0"}, 0},
        {"success with null",
         answer(200, R"({"success": true, "rank": null})"),
         {"Player rank updated: null"},
         std::nullopt},
        {"declined", answer(200, R"({"success": false})"), {}, before},
        {"status failure", answer(404, R"({"success": true, "rank": 7})"), {}, before},
        {"not JSON", answer(200, "<html/>"), {}, before},
        {"no rank",
         answer(200, R"({"success": true})"),
         {"Error updating player rank: answer has no \"rank\" member"},
         before},
        {"rank as text",
         answer(200, R"({"success": true, "rank": "7"})"),
         {"Error updating player rank: \"rank\" is not a whole number"},
         before},
        {"whole number with a fraction part",
         answer(200, R"({"success": true, "rank": 1.0})"),
         {"Player rank updated: 1"},
         1},
        {"whole number with an exponent",
         answer(200, R"({"success": true, "rank": 2e1})"),
         {"Player rank updated: 20"},
         20},
        {"a fraction",
         answer(200, R"({"success": true, "rank": 1.5})"),
         {"Error updating player rank: \"rank\" is not a whole number"},
         before},
    };
    set_nickname("Jo Anne");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Held only for this inner block, so the lock is free again before the background task
            // is started.
            std::lock_guard guard(manager->data_lock);
            manager->player_rank = before;
        }
        server.set_answer(RANK, c.rank);
        capture.clear();
        manager->update_player_rank_in_background();
        wait_idle();
        expect_lines(lines(), c.lines, c.name);
        EXPECT_EQ(manager->rank_snapshot(), c.expected);
    }
    // The nickname travels form-encoded, so the space in "Jo Anne" arrives as a plus sign.
    for (const auto& request : server.requests(RANK)) EXPECT_EQ(request.query, "nickname=Jo+Anne");
}

TEST_F(FetchTest, RankCallThatCannotConnectWritesNoLine) {
    {
        // This server lives only until the block ends, so the URL kept in the settings then leads
        // to a port where nothing should be listening.
        TestServer gone;
        manager->settings.server_url = gone.base_url();
    }
    set_nickname("Ann");
    manager->update_player_rank_in_background();
    wait_idle();
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(manager->rank_snapshot());
}

TEST_F(FetchTest, EmptyBaseUrlFailsEveryReadAndTheGameGoesOn) {
    // A read with nowhere to go ends like any other network error: one line, a raised flag, and
    // tasks that finish, which read_once relies on.
    manager->settings.server_url = "";
    read_once();
    expect_lines(lines(), {"Fetching scores from server: ", "Network error fetching scores: no server URL is set"},
                 "empty URL");
    EXPECT_TRUE(manager->fetch_error);
}

// The same kind of successful read does ask for the rank in TopListOutcomes, where a nickname is
// set first.
TEST_F(FetchTest, ReadWithoutNicknameStartsNoRankTask) {
    server.set_answer(TOP, answer(200, top_body(3)));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 0})"));
    read_once();
    EXPECT_EQ(server.request_count(RANK), 0u);
}

TEST_F(FetchTest, CacheIsWrittenInTheProgramsForm) {
    // The two rows differ in member order, and the first has members beyond nickname, score and
    // level, to show that rows are carried through rather than rebuilt.
    server.set_answer(TOP, answer(200, R"({"success": true, "scores": [)"
                                       R"({"nickname": "Zo\u00eb", "score": 900, "level": 3, "id": 17, "at": 1.50}, )"
                                       R"({"level": 1, "score": 800, "nickname": "b\"c"}]})"));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 777})"));
    read_once();
    // The comparison is byte for byte. Members keep their order, id and at survive, the non-ASCII
    // letter stays escaped, 1.50 is written as 1.5, and the timestamp is the fixture's fixed
    // clock.
    EXPECT_EQ(dir.read_file("scores_cache.json"),
              R"({"timestamp": 1700000000.5, "scores": [{"nickname": "Zo\u00eb", "score": 900, "level": 3, "id": 17, )"
              R"("at": 1.5}, {"level": 1, "score": 800, "nickname": "b\"c"}], "threshold": 777})");
    // Nothing but the cache itself is left in the folder.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // The entry named data is passed over; a second file left beside the cache would make the
        // count 2.
        if (entry.path().filename() != "data") ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(FetchTest, CacheThatCannotBeWrittenStillCountsAsSuccess) {
    // The parent folder does not exist, so creating the file fails while the rest of the read
    // works.
    manager->settings.cache_file = (dir.path() / "missing" / "scores_cache.json").string();
    // Raised beforehand to show that a successful read clears it even when the cache could not be
    // written.
    manager->fetch_error = true;
    server.set_answer(TOP, answer(200, top_body(2)));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 0})"));
    read_once();
    expect_lines(lines(), {fetching_line(), "Error saving cache: *", "Successfully fetched scores from server"},
                 "cache write");
    // The starred pattern leaves the end of the line open, so the system's wording of the cause is
    // looked for here.
    EXPECT_NE(lines()[1].find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(manager->fetch_error);
    EXPECT_EQ(manager->scores_snapshot()->size(), 2u);
}

// Builds a cache with one row, c1, and threshold 9, the values an adopted cache is recognised by.
// std::to_string writes six decimals, so CLOCK_NOW - 3599 becomes 1699996401.500000 and the half
// second is not lost.
std::string cache_text(double timestamp) {
    return "{\"timestamp\": " + std::to_string(timestamp) +
           R"(, "scores": [{"nickname": "c1", "score": 50, "level": 2}], "threshold": 9})";
}

// What start-up does with the cache: takes it over without a request, reads from the server
// instead, or writes an error line and does neither.
enum class Start { adopted, read, error };

struct CacheCase {
    const char* name;
    std::optional<std::string> content;  // no value: no file
    Start start;
};

TEST_F(FetchTest, CacheAtStartUp) {
    const double now = CLOCK_NOW;
    // An age of 3599 seconds is still fresh and 3600 is not; a timestamp 500 seconds ahead counts
    // as fresh too. Text that cannot be parsed, or an object without a timestamp, leads to a
    // server read, whereas parsed JSON of the wrong shape is an error. The literal timestamp
    // 1700000000 is half a second old by the fixture's clock.
    const CacheCase cases[] = {
        {"no file", std::nullopt, Start::read},
        {"empty file", "", Start::read},
        {"not JSON", "scores!", Start::read},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), Start::read},
        {"3599 seconds old", cache_text(now - 3599), Start::adopted},
        {"3600 seconds old", cache_text(now - 3600), Start::read},
        {"from the future", cache_text(now + 500), Start::adopted},
        {"no timestamp", R"({"scores": [], "threshold": 9})", Start::read},
        {"a JSON list", "[1, 2]", Start::error},
        {"timestamp as text", R"({"timestamp": "now", "scores": []})", Start::error},
        {"fresh, scores not a list", R"({"timestamp": 1700000000, "scores": 5})", Start::error},
        {"fresh, threshold a fraction", R"({"timestamp": 1700000000, "threshold": 2.5})", Start::error},
        {"fresh, threshold written as 9.0",
         R"({"timestamp": 1700000000, "scores": [{"nickname": "c1", "score": 50, "level": 2}], "threshold": 9.0})",
         Start::adopted},
        {"fresh, threshold written as 9e0",
         R"({"timestamp": 1700000000, "scores": [{"nickname": "c1", "score": 50, "level": 2}], "threshold": 9e0})",
         Start::adopted},
        {"fresh, lone surrogate in a row",
         R"({"timestamp": 1700000000, "scores": [{"nickname": "c1", "score": 50, "level": 2, "x": "\udc01"}], "threshold": 9})",
         Start::adopted},
    };
    server.set_answer(TOP, answer(200, top_body(2)));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 1})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(manager->settings.cache_file);
        if (c.content) dir.write_file("scores_cache.json", *c.content);
        // Emptied so that neither c1 nor the server's rows from an earlier case can pass for this
        // one's result.
        preset_list("[]", 0);
        std::size_t reads = server.request_count(TOP);
        capture.clear();

        manager->load_cache_async();
        wait_idle();

        switch (c.start) {
        case Start::adopted:
            expect_lines(lines(), {"Loaded scores from cache"}, c.name);
            ASSERT_EQ(manager->scores_snapshot()->size(), 1u);
            EXPECT_EQ(entry_nickname((*manager->scores_snapshot())[0]), "c1");
            EXPECT_EQ(manager->threshold_snapshot(), 9);
            // Adopting the cache must cost no request for the top list.
            EXPECT_EQ(server.request_count(TOP), reads);
            break;
        case Start::read:
            expect_lines(lines(),
                         {fetching_line(), "Cache saved successfully", "Successfully fetched scores from server"},
                         c.name);
            EXPECT_EQ(server.request_count(TOP), reads + 1);
            break;
        case Start::error:
            expect_lines(lines(), {"Error loading cache: *"}, c.name);
            // After an error the list stays as preset: nothing is taken from the faulty cache or
            // from the server.
            EXPECT_TRUE(manager->scores_snapshot()->empty());
            EXPECT_EQ(server.request_count(TOP), reads);
            break;
        }
        EXPECT_FALSE(manager->fetch_error);
        // No nickname is set in this test, so even the cases that read from the server leave the
        // rank unset.
        EXPECT_FALSE(manager->rank_snapshot());
    }
}

TEST_F(FetchTest, CacheThatExistsButCannotBeReadWritesOneLine) {
    // A directory in the cache's place exists but cannot be read as a file. Unlike a missing
    // cache, which leads to a server read, it gives an error line and no request.
    std::filesystem::create_directory(manager->settings.cache_file);
    manager->load_cache_async();
    wait_idle();
    expect_lines(lines(), {"Error loading cache: *"}, "unreadable");
    EXPECT_EQ(server.request_count(TOP), 0u);
}

TEST_F(FetchTest, RowsOfTheWrongShapeKeepTheirPlaceWithDefaults) {
    // The second row lacks a nickname and has a text score and a fractional level. The third is a
    // bare number, not an object. The fourth has a number as nickname, a score too large for a
    // signed 64-bit integer, and no level.
    dir.write_file(
        "scores_cache.json",
        R"({"timestamp": 1700000000, "scores": [{"nickname": "a", "score": 9, "level": 2}, )"
        R"({"score": "8", "level": 1.5}, 7, {"nickname": 3, "score": 18446744073709551615}], "threshold": 1})");
    // No wait follows, so the check relies on the cache having been taken over by the time the
    // call returns.
    manager->load_cache_async();
    auto rows = manager->scores_snapshot();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ(entry_nickname((*rows)[0]), "a");
    EXPECT_EQ(entry_score((*rows)[0]), 9);
    EXPECT_EQ(entry_level((*rows)[0]), 2);
    // Unusable fields read as an empty nickname or 0, and no row is dropped, so later rows keep
    // their position.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(entry_nickname((*rows)[i]), "") << i;
        EXPECT_EQ(entry_score((*rows)[i]), 0) << i;
        EXPECT_EQ(entry_level((*rows)[i]), 0) << i;
    }
}

// The same rows read from the service and, after a restart, from the cache written from them:
// every whole number means the same in both, whichever way the service wrote it.
TEST_F(FetchTest, WholeNumbersInAnyFormAgreeBeforeAndAfterARestart) {
    std::string top = R"({"success": true, "scores": [)";
    // Thirty rows are needed here: with a list as short as 12 the threshold fallback would give 0
    // instead of the last score. Scores run from 3000.0 down to 2971.0.
    for (int i = 0; i < 30; ++i) {
        if (i > 0) top += ", ";
        top += R"({"nickname": "p)" + std::to_string(i) + R"(", "score": )" + std::to_string(3000 - i) + ".0, " +
               R"("level": 2e0})";
    }
    top += "]}";
    server.set_answer(TOP, answer(200, top));
    server.set_answer(THRESHOLD, answer(200, "oops"));  // the fallback takes the last row's score
    read_once();
    const auto from_service = manager->scores_snapshot();
    ASSERT_EQ(from_service->size(), 30u);
    EXPECT_EQ(entry_score((*from_service)[0]), 3000);
    EXPECT_EQ(entry_level((*from_service)[0]), 2);
    EXPECT_EQ(manager->threshold_snapshot(), 2971);
    // The threshold itself does not qualify; a score has to be above it.
    EXPECT_FALSE(manager->check_score_qualifies(2971));
    EXPECT_TRUE(manager->check_score_qualifies(2972));

    ScoreManager restarted;
    // The copied settings carry the cache path and the fixed clock, so the new manager finds a
    // file that is 0 seconds old and adopts it.
    restarted.settings = manager->settings;
    restarted.load_cache_async();
    const auto from_cache = restarted.scores_snapshot();
    ASSERT_EQ(from_cache->size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(entry_score((*from_cache)[i]), entry_score((*from_service)[i])) << i;
        EXPECT_EQ(entry_level((*from_cache)[i]), entry_level((*from_service)[i])) << i;
    }
    EXPECT_EQ(restarted.threshold_snapshot(), 2971);
    EXPECT_FALSE(restarted.check_score_qualifies(2971));
    EXPECT_TRUE(restarted.check_score_qualifies(2972));
}

TEST_F(FetchTest, RowNumbersAreWholeWhateverTheirForm) {
    // Fractions and values outside the signed 64-bit range read as 0. 9.3e18 lies just above the
    // largest such integer, about 9.22e18, while the smallest one is accepted because a double
    // holds it exactly.
    const struct {
        const char* number;
        std::int64_t value;
    } cases[] = {
        {"1500", 1500}, {"1500.0", 1500}, {"1.5e3", 1500},
        {"1e3", 1000},  {"-0.0", 0},      {"-7.0", -7},
        {"1.5", 0},     {"1e19", 0},      {"-9223372036854775808.0", INT64_MIN},
        {"9.3e18", 0},  {"1e-3", 0},
    };
    for (const auto& c : cases) {
        // The number is spliced in without quotes, so the parser sees it in exactly the form
        // listed.
        const auto row = nlohmann::ordered_json::parse(std::string(R"({"score": )") + c.number + R"(, "level": )" +
                                                       c.number + "}");
        EXPECT_EQ(entry_score(row), c.value) << c.number;
        EXPECT_EQ(entry_level(row), c.value) << c.number;
    }
}

// A FIFO, a device or a huge file in a file's place can neither hold start-up nor fill memory:
// each is a file that cannot be read, with its line, and it is left as it is.
TEST_F(FetchTest, FilesThatAreNotSmallRegularFilesAreNotRead) {
    const auto cache = std::filesystem::path(manager->settings.cache_file);
    const auto profile = std::filesystem::path(manager->settings.player_file);
    const struct {
        const char* name;
        // Creates the unusual file at the given path; it is called twice in a case, once for the
        // cache and once for the profile.
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
    } cases[] = {
        {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"a sparse file of 8 GiB",
         [](const auto& p) {
             { std::ofstream(p.string()) << "{}"; }
             // Resizing extends the file without writing 8 GiB of data. The stream above sits in
             // its own block so that it is flushed and closed first.
             std::filesystem::resize_file(p, 8ull << 30);
         },
         "larger than 1048576 bytes"},
        {"one byte over 1 MiB",
         [](const auto& p) { std::ofstream(p.string()) << "{}" << std::string(MAX_FILE_BYTES - 1, ' '); },
         "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away what the case before left; for a symbolic link this removes the link, not
        // its target.
        std::filesystem::remove(cache);
        std::filesystem::remove(profile);
        c.make(cache);
        c.make(profile);
        // symlink_status does not follow links, so the /dev/zero case compares the link itself,
        // and replacing it with a regular file would show.
        const auto cache_type = std::filesystem::symlink_status(cache).type();
        capture.clear();
        manager->initialize();
        // A second initialize does nothing while this flag is set, so it is lowered for the next
        // case.
        manager->is_initialized = false;
        wait_idle();
        expect_lines(lines(), {"Error loading player info: *", "Error loading cache: *"}, c.name);
        // The patterns above leave the reason open; here both lines, for profile and cache, must
        // end with it.
        for (const auto& line : lines()) EXPECT_TRUE(line.ends_with(c.reason)) << line;
        EXPECT_EQ(manager->player_nickname, "");
        EXPECT_EQ(manager->player_best_score, 0);
        EXPECT_EQ(std::filesystem::symlink_status(cache).type(), cache_type);
        EXPECT_EQ(std::filesystem::symlink_status(profile).type(), cache_type);
        EXPECT_EQ(server.request_count(TOP), 0u);
    }
    // Exactly 1 MiB is still read.
    std::filesystem::remove(profile);
    { std::ofstream(profile.string()) << R"({"nickname": "Ann"})" << std::string(MAX_FILE_BYTES - 19, ' '); }
    // The JSON text is 19 bytes long, and the spaces after it, which JSON allows, fill the file up
    // to exactly the limit.
    ASSERT_EQ(std::filesystem::file_size(profile), MAX_FILE_BYTES);
    capture.clear();
    manager->load_player_info();
    EXPECT_EQ(lines(), Lines{"Loaded player nickname: Ann, best score: 0"});
}

TEST_F(FetchTest, ServersBytesQuotedInALineAreValidUtf8) {
    // The body opens a JSON string, contains a byte that is not UTF-8 and never closes the string,
    // so parsing fails and the error text can quote that byte.
    server.set_answer(TOP, answer(200, "\"bad\xff"));
    read_once();
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1].rfind("Network error fetching scores: ", 0), 0u);
    // valid_utf8 leaves valid text unchanged, so equality means the line was valid already. The
    // next check shows that the bad byte was replaced, not left out.
    EXPECT_EQ(lines()[1], valid_utf8(lines()[1]));
    EXPECT_NE(lines()[1].find("\xef\xbf\xbd"), std::string::npos) << lines()[1];
}

TEST_F(FetchTest, InitializeReadsTheProfileFirstAndRunsOnce) {
    dir.write_file("player_info.json", R"({"nickname": "Ann", "best_score": 5})");
    dir.write_file("scores_cache.json", cache_text(CLOCK_NOW - 10));
    manager->initialize();
    // The exact list of two lines below would fail if this second call loaded anything again.
    manager->initialize();
    expect_lines(lines(), {"Loaded player nickname: Ann, best score: 5", "Loaded scores from cache"}, "initialize");
    EXPECT_TRUE(manager->is_initialized);
    // The cache is 10 seconds old and is adopted, and although a nickname is known, that alone
    // sends no rank request.
    EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
