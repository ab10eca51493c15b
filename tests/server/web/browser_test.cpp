// The board's page in a real headless Chromium (tests/server/web/board_browser.py, driven
// through chromedriver by Selenium), against the real service on each store: the table, the
// live feed across replicas, the rank field, hostile nicknames, and the page without JavaScript.

#include "tests/server/support/database_file.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string SCRIPT = std::string(VANTRIQ_SOURCE_DIR) + "/tests/server/web/board_browser.py";

// Nicknames a page must show as the characters they are: markup, quotes and entities, a
// right-to-left override, a zero-width space. The last two the service takes only from rows
// already in the database, as the game's dialog cannot type them.
const std::vector<std::string> HOSTILE{"<b>bold</b>", "<svg onload=1>", "\"'&amp;x", "\u202Eevil", "a\u200Bb",
                                       "<i>x</i>"};

// The checks themselves are in the script: the first word picks what it does, the rest are its
// arguments, and exit status 0 means it passed. Its output goes into the failure message, and the
// test runs on after a failure.
void expect_browser(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"/usr/bin/python3", SCRIPT};
    argv.insert(argv.end(), words.begin(), words.end());
    CommandResult result = run_command(argv);
    EXPECT_EQ(result.status, 0) << words[0] << ":\n" << result.out;
}

std::string page_of(const ServiceProcess& service) { return "http://127.0.0.1:" + std::to_string(service.port()) + "/"; }
std::string origin_of(const ServiceProcess& service) { return "http://127.0.0.1:" + std::to_string(service.port()); }

// The scores are distinct and do not simply rise with the number: player1 gets 8919, player12 gets
// 96028 and player13 wraps round to 3947. Levels go 2, 3, 1 and round again. A failed ASSERT here
// leaves only this function, not the test that called it.
void fill(const ServiceProcess& service, int count) {
    for (int i = 1; i <= count; ++i) {
        ASSERT_EQ(http_post(service.port(), "/api/scores/submit",
                            submit_body("player" + std::to_string(i), 1000 + (i * 7919) % 100000, 1 + i % 3))
                      .status,
                  200);
    }
}

TEST(BoardInABrowser, TheTableIsTheTopListOnAPhoneAndADesktop) {
    TempWorkDir dir;
    ServiceProcess service(ServiceProcess::loopback_args(dir.path() / "board.db", {"--board-name", "Vantriq"}));
    fill(service, 40);
    expect_browser({"rows", page_of(service), VANTRIQ_SCREENSHOT_DIR});
}

TEST(BoardInABrowser, ANewScoreShowsOnAnOpenPageWithoutAReload) {
    TempWorkDir dir;
    ServiceProcess service(ServiceProcess::loopback_args(dir.path() / "board.db"));
    fill(service, 10);
    expect_browser({"live", page_of(service), origin_of(service)});
}

TEST(BoardInABrowser, AScoreTakenByOneReplicaShowsOnAnotherReplicasPage) {
    PgCluster cluster;
    std::string db = cluster.uri(cluster.create_database());
    ServiceProcess taker(ServiceProcess::loopback_args(db));
    // Both processes get the same URI and share nothing else, so a score given to the taker can
    // reach the other's page only through the database.
    ServiceProcess shower(ServiceProcess::loopback_args(db));
    fill(taker, 10);
    expect_browser({"live", page_of(shower), origin_of(taker)});
}

TEST(BoardInABrowser, ThePageSaysWhenItLostTheServiceAndCatchesUpWhenItIsBack) {
    TempWorkDir dir;
    auto db = (dir.path() / "board.db").string();
    ServiceProcess service(ServiceProcess::loopback_args(db));
    fill(service, 3);
    // The command for a second start names the port the first one was given, because port 0 could
    // bring up another and the open page's address would no longer lead to the service.
    std::vector<std::string> again{VANTRIQ_LEADERBOARD_BINARY, "--host", "127.0.0.1", "--port",
                                   std::to_string(service.port()), "--db", db};
    // The command travels as one JSON word, which keeps its arguments apart. The service stays
    // this test's child, so its pid is not reused before the destructor reaps it, even if it ends
    // while the script runs.
    expect_browser({"lost", page_of(service), std::to_string(service.pid()), nlohmann::json(again).dump()});
}

TEST(BoardInABrowser, TheRankFieldFindsANicknameOrSaysThereIsNone) {
    TempWorkDir dir;
    ServiceProcess service(ServiceProcess::loopback_args(dir.path() / "board.db"));
    fill(service, 5);
    // The expected rank comes from the service itself, and both the page with JavaScript and the
    // one without are held to it. Among five players, player3's 24757 is the middle score, between
    // 8919 and 40595.
    nlohmann::json rank = http_get(service.port(), "/api/scores/rank?nickname=player3").json()["rank"];
    expect_browser({"rank", page_of(service), "player3", rank.dump()});
    expect_browser({"nojs", page_of(service), "player3", rank.dump()});
}

TEST(BoardInABrowser, HostileNicknamesAreInertWithAndWithoutJavaScript) {
    TempWorkDir dir;
    auto db = dir.path() / "board.db";
    {
        // A first run creates the scores table that the INSERTs below need, and it is over before
        // they write to the file.
        ServiceProcess first(ServiceProcess::loopback_args(db));
        first.stop(SIGTERM);
    }
    DatabaseFile file(db);
    std::int64_t score = 500;
    for (const std::string& name : HOSTILE) {
        std::string quoted;
        // A single quote is doubled to stay inside the SQL literal: a'b becomes a''b.
        for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        ++score;
        // Scores run from 501 to 506 and the times differ by a microsecond each, so no two rows
        // tie.
        file.run("INSERT INTO scores (nickname, score, level, achieved_us) VALUES ('" + quoted + "', " + std::to_string(score) + ", 1, " +
                 std::to_string(1'700'000'000'000'000 + score) + ")");
    }
    ServiceProcess service(ServiceProcess::loopback_args(db));
    // Every row must come back from the service first, or the browser's check would run on an
    // incomplete list.
    ASSERT_EQ(http_get(service.port(), "/api/scores/top").json()["scores"].size(), HOSTILE.size());
    expect_browser({"hostile", page_of(service), nlohmann::json(HOSTILE).dump()});
    // The nickname is percent-encoded for the query, where %3C, %3E and %2F are its angle brackets
    // and slash; the script gets it as plain text.
    nlohmann::json rank = http_get(service.port(), "/api/scores/rank?nickname=%3Cb%3Ebold%3C%2Fb%3E").json()["rank"];
    expect_browser({"nojs", page_of(service), "<b>bold</b>", rank.dump()});
}

}  // namespace
