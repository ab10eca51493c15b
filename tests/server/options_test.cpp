// The service's options as its hosts give them: from the environment, checked at start, listed
// by --help.

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Starts the service with settings from arguments, from the environment or from both, and judges
// them by what can be seen outside: exit status, printed text, and answers over HTTP. Settings
// that must be refused go through helpers that run the program to its end, while accepted ones
// keep a ServiceProcess alive to be asked. Each started service has a database in a temporary
// folder declared before it, so the process is gone before the folder is.
TEST(LeaderboardServiceOptions, TakesItsSettingsFromTheEnvironment) {
    TempWorkDir dir;
    auto db = dir.path() / "from-env.db";
    // No arguments at all, so host, port and file can only come from the environment. Port 0 lets
    // the system pick a free one, which port() then reports.
    ServiceProcess service({}, {"VANTRIQ_LEADERBOARD_HOST=127.0.0.1", "VANTRIQ_LEADERBOARD_PORT=0",
                                "VANTRIQ_LEADERBOARD_DB=" + db.string()});
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("env", 1, 1)).status, 200);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::exists(db));
    EXPECT_NE(service.log().find("listening on 127.0.0.1:"), std::string::npos);
}

TEST(LeaderboardServiceOptions, HelpAndBadOptions) {
    // The pair is the exit status and the text printed.
    auto [help_status, help] = run_to_end({"--help"});
    EXPECT_EQ(help_status, 0);
    for (const char* option : {"--host", "--port", "--db", "--help"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // The highest port number is 65535.
    EXPECT_NE(run_to_end({"--port", "70000"}).first, 0);
    EXPECT_NE(run_to_end({"--port", "eighty"}).first, 0);
    EXPECT_NE(run_to_end({"--verbose"}).first, 0);
    // An option that takes a value, given last without one.
    EXPECT_NE(run_to_end({"--db"}).first, 0);
    EXPECT_NE(run_to_end({"--port", "0", "--db", "/nonexistent/folder/scores.db"}).first, 0);
}

TEST(PublicBoardOptions, RatesAndProxiesAreChecked) {
    // Only the first element names its type; the braces after it convert to the same one. The loop
    // copies each list, since the elements are const and the binary is put in front below.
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
        // After this args[1] is the option under test, which the failure message names.
        args.insert(args.begin(), "{binary}");
        CommandResult result = run_command(args);
        EXPECT_EQ(result.status, 1) << args[1];
        // The program's own prefix tells a reported error from another exit with status 1.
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
    // No trusted proxy is named here, and the forwarded addresses below are still taken from
    // 127.0.0.1.
    ServiceProcess service({"--host", "127.0.0.1", "--port", "0", "--db", (dir.path() / "env.db").string()},
                           {"VANTRIQ_LEADERBOARD_REFUSE_LOOK_ALIKES=1", "VANTRIQ_LEADERBOARD_IPV6_PREFIX=128",
                            "VANTRIQ_LEADERBOARD_SUBMIT_RATE=1/60"});
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("Ann", 1, 1)).status, 200);
    // Differs from the stored Ann only in case: a conflict, not a second row.
    EXPECT_EQ(http_post(service.port(), "/api/scores/submit", submit_body("ann", 1, 1)).status, 409);
    // The two addresses differ only in their last bits. At one submission a minute a shared bucket
    // would answer the second with 429; a prefix of 128 keeps them apart.
    for (const char* client : {"2001:db8::1", "2001:db8::2"}) {
        EXPECT_EQ(http_from(service.port(), "127.0.0.1", "POST", "/api/scores/submit", submit_body(client, 1, 1),
                            {std::string("X-Forwarded-For: ") + client})
                      .status,
                  200)
            << "by /128, each address its own: " << client;
    }
}

TEST(PublicBoardOptions, ReplaysAreSetFromTheEnvironment) {
    TempWorkDir dir;
    ServiceProcess service({"--host", "127.0.0.1", "--port", "0", "--db", (dir.path() / "env.db").string()},
                           {"VANTRIQ_LEADERBOARD_REPLAYS=require", "VANTRIQ_LEADERBOARD_VERIFY_THREADS=2"});
    ASSERT_NE(service.port(), 0);
    // With replays required, a score sent without one is declined in the body while the status
    // stays 200.
    HttpAnswer declined = http_post(service.port(), "/api/scores/submit", submit_body("unverified", 1, 1));
    EXPECT_EQ(declined.status, 200);
    EXPECT_EQ(declined.json()["success"], false) << declined.body;
    // Runs beside the first service, so it needs a database file of its own: a file serves one
    // service at a time.
    ServiceProcess off({"--host", "127.0.0.1", "--port", "0", "--db", (dir.path() / "off.db").string()},
                       {"VANTRIQ_LEADERBOARD_REPLAYS=off"});
    EXPECT_EQ(http_get(off.port(), "/api/replays?nickname=x").status, 404);
}

}  // namespace
