// The service's options as its hosts give them: from the environment, checked at start, listed
// by --help.

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(LeaderboardServiceOptions, TakesItsSettingsFromTheEnvironment) {
    TempWorkDir dir;
    auto db = dir.path() / "from-env.db";
    ServiceProcess service({}, {"VANTRIQ_LEADERBOARD_HOST=127.0.0.1", "VANTRIQ_LEADERBOARD_PORT=0",
                                "VANTRIQ_LEADERBOARD_DB=" + db.string()});
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("env", 1, 1)).status, 200);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::exists(db));
    EXPECT_NE(service.log().find("listening on 127.0.0.1:"), std::string::npos);
}

TEST(LeaderboardServiceOptions, HelpAndBadOptions) {
    auto [help_status, help] = run_to_end({"--help"});
    EXPECT_EQ(help_status, 0);
    for (const char* option : {"--host", "--port", "--db", "--help"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_NE(run_to_end({"--port", "70000"}).first, 0);
    EXPECT_NE(run_to_end({"--port", "eighty"}).first, 0);
    EXPECT_NE(run_to_end({"--verbose"}).first, 0);
    EXPECT_NE(run_to_end({"--db"}).first, 0);
    EXPECT_NE(run_to_end({"--port", "0", "--db", "/nonexistent/folder/scores.db"}).first, 0);
}

TEST(PublicBoardOptions, RatesAndProxiesAreChecked) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--submit-rate", "fast"},
                                          {"--read-rate", "10/0"},
                                          {"--trusted-proxy", "10.0.0.0/40"},
                                          {"--max-connections", "0"},
                                          {"--max-connections-per-client", "x"},
                                          {"--ipv6-prefix", "0"},
                                          {"--ipv6-prefix", "129"},
                                          {"--ipv6-prefix", "/64"},
                                          {"--replays", "sometimes"},
                                          {"--replays", ""},
                                          {"--verify-threads", "0"},
                                          {"--verify-threads", "65"}}) {
        args.insert(args.begin(), "{binary}");
        CommandResult result = run_command(args);
        EXPECT_EQ(result.status, 1) << args[1];
        EXPECT_NE(result.out.find("vantriq-leaderboard: "), std::string::npos) << result.out;
    }
    CommandResult help = run_command({"{binary}", "--help"});
    for (const char* option :
         {"--submit-rate", "--read-rate", "--trusted-proxy", "--max-connections", "--max-connections-per-client",
          "--metrics-public", "--ipv6-prefix", "--refuse-look-alikes", "VANTRIQ_LEADERBOARD_IPV6_PREFIX",
          "VANTRIQ_LEADERBOARD_REFUSE_LOOK_ALIKES", "--replays", "VANTRIQ_LEADERBOARD_REPLAYS", "--verify-threads",
          "VANTRIQ_LEADERBOARD_VERIFY_THREADS", "admin"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

TEST(PublicBoardOptions, LookAlikesAndIPv6NetworksAreSetFromTheEnvironment) {
    TempWorkDir dir;
    ServiceProcess service({"--host", "127.0.0.1", "--port", "0", "--db", (dir.path() / "env.db").string()},
                           {"VANTRIQ_LEADERBOARD_REFUSE_LOOK_ALIKES=1", "VANTRIQ_LEADERBOARD_IPV6_PREFIX=128",
                            "VANTRIQ_LEADERBOARD_SUBMIT_RATE=1/60"});
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("Ann", 1, 1)).status, 200);
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("ann", 1, 1)).status, 409);
    for (const char* client : {"2001:db8::1", "2001:db8::2"}) {
        EXPECT_EQ(http_from(service.port(), "127.0.0.1", "POST", "/api/scores/submit", submit_body(client, 1, 1),
                            {std::string("X-Forwarded-For: ") + client})
                      .status,
                  200)
            << "by /128, each address its own: " << client;
    }
}

TEST(BoardPageOptions, TheBoardsNameIsShownAsTextAndChecked) {
    TempWorkDir dir;
    ServiceProcess service(ServiceProcess::loopback_args(dir.path() / "named.db", {}),
                           {"VANTRIQ_LEADERBOARD_BOARD_NAME=<i>Ann's</i> & co"});
    std::string page = http_get(service.port(), "/").body;
    EXPECT_NE(page.find("<h1>&lt;i&gt;Ann&#39;s&lt;/i&gt; &amp; co</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>&lt;i&gt;Ann&#39;s&lt;/i&gt; &amp; co"), std::string::npos);
    EXPECT_NE(http_get(ServiceProcess(ServiceProcess::loopback_args(dir.path() / "default.db")).port(), "/")
                  .body.find("<h1>Vantriq</h1>"),
              std::string::npos);

    for (const std::string& name : {std::string(), std::string(65, 'x'), std::string("tab\there"),
                                    std::string("bad\xFF")}) {
        CommandResult result = run_command({"{binary}", "--port", "0", "--db", (dir.path() / "x.db").string(),
                                            "--board-name", name});
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_NE(result.out.find("board name must be"), std::string::npos) << result.out;
    }
    CommandResult help = run_command({"{binary}", "--help"});
    for (const char* option : {"--board-name", "--web-dir", "VANTRIQ_LEADERBOARD_BOARD_NAME", "VANTRIQ_LEADERBOARD_WEB_DIR"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// The folder given must hold the page's files; without one given, a service whose files are not
// installed beside it serves the board without a page.
TEST(BoardPageOptions, ThePagesFilesComeFromTheirFolder) {
    TempWorkDir dir;
    auto db = (dir.path() / "web.db").string();
    CommandResult missing = run_command({"{binary}", "--port", "0", "--db", db, "--web-dir", (dir.path() / "none").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("board.html"), std::string::npos) << missing.out;

    std::filesystem::path broken = dir.path() / "broken";
    std::filesystem::copy(std::filesystem::path(VANTRIQ_LEADERBOARD_BINARY).parent_path() / "web", broken);
    {
        std::ofstream(broken / "board.html") << "<p>{{score-of-the-day}}</p>";
    }
    CommandResult bad = run_command({"{binary}", "--port", "0", "--db", db, "--web-dir", broken.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("unknown marker {{score-of-the-day}}"), std::string::npos) << bad.out;

    {
        std::ofstream(broken / "board.html") << "<h1>{{board-name}}, our own</h1>";
    }
    ServiceProcess own(ServiceProcess::loopback_args(db, {"--web-dir", broken.string()}));
    EXPECT_EQ(http_get(own.port(), "/").body, "<h1>Vantriq, our own</h1>");
    own.stop(SIGTERM);

    // The program alone, copied where no page files are.
    std::filesystem::path alone = dir.path() / "bin" / "vantriq-leaderboard";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(VANTRIQ_LEADERBOARD_BINARY, alone);
    CommandResult served = run_command({"/usr/bin/timeout", "-s", "TERM", "2", alone.string(), "--port", "0", "--db", db});
    EXPECT_NE(served.out.find("no board page: its files are not in "), std::string::npos) << served.out;
    EXPECT_NE(served.out.find("listening on"), std::string::npos) << served.out;
}

TEST(PublicBoardOptions, ReplaysAreSetFromTheEnvironment) {
    TempWorkDir dir;
    ServiceProcess service({"--host", "127.0.0.1", "--port", "0", "--db", (dir.path() / "env.db").string()},
                           {"VANTRIQ_LEADERBOARD_REPLAYS=require", "VANTRIQ_LEADERBOARD_VERIFY_THREADS=2"});
    ASSERT_NE(service.port(), 0);
    HttpAnswer declined = http_post(service.port(), "/api/scores/submit", submit_body("unverified", 1, 1));
    EXPECT_EQ(declined.status, 200);
    EXPECT_EQ(declined.json()["success"], false) << declined.body;
    ServiceProcess off({"--host", "127.0.0.1", "--port", "0", "--db", (dir.path() / "off.db").string()},
                       {"VANTRIQ_LEADERBOARD_REPLAYS=off"});
    EXPECT_EQ(http_get(off.port(), "/api/replays?nickname=x").status, 404);
}

}  // namespace
