// The SQLite store's database file under the service: one service per file with the admin
// command beside it, a file removed, replaced or unwritable, writes that fail as on a full disk,
// and rows edited by hand.

#include "tests/server/support/public_board.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the service as a process of its own, spoils its SQLite file from outside and checks what
// clients and the log are told. The file is removed or swapped, held to a size limit, made
// unwritable or given bad rows, the last through sql(), which opens its own connection. Answers
// come over HTTP, while the log shows the cause and how often it was said. Several tests stop the
// service and start it again, so that the board is read afresh from the file.
void sql(const fs::path& db, const std::string& statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, sqlite3_close);
    sqlite3_busy_timeout(raw, 5000);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n"
                                                                                         << statement;
}

TEST_F(PublicBoard, OneServicePerDatabaseFileAndAdminBesideIt) {
    start();
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("first", 10)).status, 200);
    // Port 0 lets the system pick a free port, so the second service cannot fail over the port;
    // what is left to refuse it is the database file the first one holds.
    CommandResult second = run_command({"{binary}", "--port", "0", "--db", db().string()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("in use by another service"), std::string::npos) << second.out;
    CommandResult list = admin({"list"});
    EXPECT_EQ(list.status, 0) << list.out;
    // rfind from position 0 can match at the very start only, so this asks for a prefix; what
    // follows the fourth tab is left open.
    EXPECT_EQ(list.out.rfind("1\tfirst\t10\t1\t", 0), 0u) << list.out;
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("second", 5)).status, 200);
}

TEST_F(PublicBoard, ARemovedOrReplacedDatabaseFileAcknowledgesNothing) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        // The second round must not begin with the file the first one left; a path that does not
        // exist is no error for fs::remove.
        fs::remove(db());
        start();
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("before", 10)).status, 200);
        if (replace) {
            std::ofstream(dir_.path() / "other.db") << "";
            // The rename puts another inode at the path, while a descriptor the service already
            // has open still leads to the old one, where writes could succeed and be lost to the
            // next start.
            fs::rename(dir_.path() / "other.db", db());
        } else {
            fs::remove(db());
        }
        for (int i = 0; i < 5; ++i) {
            HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("after" + std::to_string(i), 20));
            EXPECT_EQ(answer.status, 503) << answer.body;
            EXPECT_EQ(answer.json()["success"], false);
        }
        EXPECT_EQ(http_get(port(), "/healthz").status, 503);
        EXPECT_TRUE(service_->wait_for_log(replace ? "was replaced by another file" : "was removed"));
        EXPECT_EQ(service_->stop(SIGTERM), 0);
        // Counted after the stop, over five refused submissions and a failed health check.
        EXPECT_EQ(count_of(service_->log(), "submissions are refused"), 1u) << "once, not per submission";

        start();
        EXPECT_EQ(rank_of("after0"), nullptr) << "nothing answered 503 is in the file";
        EXPECT_EQ(service_->stop(SIGTERM), 0);
    }
}

TEST_F(PublicBoard, StoreFailuresSayTheirCauseOncePerEpisode) {
    start();
    ASSERT_EQ(http_get(port(), "/healthz").json(), (json{{"status", "ok"}}));
    // Past the file size limit every write fails, as on a full disk.
    rlimit small{1, RLIM_INFINITY};
    // Only the soft limit drops, to one byte; the hard limit stays unlimited, so that an
    // unprivileged test can raise the soft one again below.
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("full" + std::to_string(i), 5));
        EXPECT_EQ(answer.status, 503) << answer.body;
    }
    HttpAnswer health = http_get(port(), "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_TRUE(health.json()["error"].is_string()) << health.body;
    // The service's log is written by a thread of its own, which may come after the answers.
    EXPECT_TRUE(service_->wait_for_log(" failed: "));
    EXPECT_EQ(count_of(service_->log(), " failed: "), 1u) << service_->log();

    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    // There is no restart in between: the service has to find out by itself that writes go through
    // again, which may take a moment, hence the polling.
    EXPECT_TRUE(within(3s, [&] { return http_get(port(), "/healthz").status == 200; }));
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("later", 5)).status, 200);
    EXPECT_TRUE(service_->wait_for_log("works again"));
    EXPECT_EQ(count_of(service_->log(), " failed: "), 1u) << "once for the whole episode";
    EXPECT_EQ(rank_of("full0"), nullptr);
}

TEST_F(PublicBoard, AnUnwritableDatabaseEndsTheStartWithItsReason) {
    start();
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("kept", 10)).status, 200);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    std::vector<std::string> argv{"{binary}", "--port", "0", "--db", db().string()};
    if (geteuid() == 0) {
        // Root writes anything; an unprivileged user meets the file as a service account would.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // setpriv goes in front: it switches to the given user and group, drops the supplementary
        // groups and then executes the rest of argv, which is the service's command.
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        // Without root the test and the service share one user, so taking the owner's write bit
        // off the file is enough.
        fs::permissions(db(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    CommandResult result = run_command(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("cannot write database " + db().string()), std::string::npos) << result.out;
}

TEST_F(PublicBoard, HandEditedRowsAreRefusedAtLoad) {
    start();
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("good", 10)).status, 200);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // Put in while the service is down, since the check under test is the one at load. Four of the
    // five rows score 300 to 500, above good's 10, so one let through would show ahead of it; the
    // row with -5 would come behind, which the size check catches.
    sql(db(),
        "INSERT INTO scores (nickname, score, level, achieved_us) VALUES (CAST(X'61FF62' AS TEXT), 500, 1, 1000000);"
        "INSERT INTO scores (nickname, score, level, achieved_us) VALUES ('far future', 400, 1, 9223372036854775807);"
        "INSERT INTO scores (nickname, score, level, achieved_us) VALUES ('negative', -5, 1, 1000000);"
        "INSERT INTO scores (nickname, score, level, achieved_us) VALUES ('', 300, 1, 1000000);"
        "INSERT INTO scores (nickname, score, level, achieved_us) VALUES ('line' || char(10) || 'feed', 300, 1, 1000000);");
    start();
    HttpAnswer top = http_get(port(), "/api/scores/top");
    ASSERT_EQ(top.status, 200);
    json rows = top.json();
    ASSERT_TRUE(rows.is_object()) << top.body;
    ASSERT_EQ(rows["scores"].size(), 1u) << top.body;
    EXPECT_EQ(rows["scores"][0]["nickname"], "good");
    EXPECT_EQ(count_of(service_->log(), "ignored row "), 5u) << service_->log();
    // This reason belongs to the row whose achieved_us is the largest signed 64-bit value; the
    // other four carry an ordinary 1000000.
    EXPECT_NE(service_->log().find("achieved_us out of range"), std::string::npos);
}

}  // namespace
