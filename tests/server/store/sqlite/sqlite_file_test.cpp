// The SQLite database file under the service: a copy laid over it in place while the service
// runs is refused and then served as it stands, never mixed with the log of what it replaced;
// a checkpoint by another connection is not mistaken for such a copy; a start beside the log of
// a removed file says why it cannot go on; `admin restore` puts a backup in place only when that
// is safe.

#include "server/store/sqlite/sqlite_file.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/database_file.h"
#include "tests/server/support/service_process.h"
#include "tests/support/wait.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process copying the log into the file right now: SQLite holds byte 121 of the log's
// index (the checkpointer's lock) for the whole of a checkpoint.
std::optional<pid_t> checkpointer_of(int index_fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 121;
    probe.l_len = 1;
    if (fcntl(index_fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
    return probe.l_pid;
}

class SqliteFile : public ::testing::Test {
protected:
    fs::path db() const { return dir_.path() / "board.db"; }
    fs::path backup() const { return dir_.path() / "backup.db"; }
    void start() {
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db()));
        ASSERT_NE(service_->port(), 0);
    }
    std::uint16_t port() const { return service_->port(); }
    int submit(const std::string& nickname, std::int64_t score) {
        return http_post(port(), "/api/scores/submit", submit_body(nickname, score)).status;
    }
    // The board's nicknames, best first.
    std::string board() {
        std::string names;
        json top = http_get(port(), "/api/scores/top?limit=100").json();
        for (const json& row : top["scores"]) {
            names += (names.empty() ? "" : ",") + row["nickname"].get<std::string>();
        }
        return names;
    }
    CommandResult admin(const std::vector<std::string>& words) { return run_admin(db().string(), words); }
    // `pages` pages in the log beside the running service, which its next commit, or an admin
    // command's, copies into the file.
    void fill_log(int pages) {
        DatabaseFile filler(db());
        filler.run("PRAGMA wal_autocheckpoint = 0");
        filler.run("CREATE TABLE filler (bytes BLOB)");
        filler.run("WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < " + std::to_string(pages) +
                   ") INSERT INTO filler SELECT randomblob(4000) FROM i");
    }
    // The service copies its log into the file once it has folded a commit of its own and is
    // idle. On a loaded machine that can come while the log is filled or an admin command runs:
    // the service then copies the filler's pages itself, either before the admin command's
    // commit, which finds the log all in the file, starts it again with a few pages and has
    // nothing to copy, or while that commit's own copy is refused the checkpointer's lock; either
    // way the pages the case looks for were copied by the service, not by the admin command.
    // Until it commits again the service copies nothing more, so a copy after this one is
    // another process's. Over once the log's index, read with no checkpoint under way, has every
    // page of the log in the file.
    void wait_for_the_services_own_copy() {
        int file = ::open(db().c_str(), O_RDONLY | O_CLOEXEC);
        int index = ::open((db().string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
        bool copied = file >= 0 && index >= 0 && within(20s, [&] {
                          std::optional<sqlite_file::FileReading> now = sqlite_file::settled_reading(file, index);
                          return now && now->checkpoints.frames > 0 &&
                                 now->checkpoints.copied == now->checkpoints.frames;
                      });
        if (file >= 0) close(file);
        if (index >= 0) close(index);
        ASSERT_TRUE(copied) << "the service copied its own commit into the file";
    }
    // After `admin ban villain` beside the running service: the ban holds, the service still
    // takes scores and never took its file for overwritten, and a restart reads `expected`.
    void expect_banned_and_still_ours(const std::string& expected) {
        EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("villain", 10)).status, 403);
        EXPECT_EQ(submit("after", 200), 200);
        EXPECT_EQ(http_get(port(), "/healthz").status, 200);
        EXPECT_EQ(service_->stop(SIGTERM), 0);
        EXPECT_EQ(service_->log().find("overwritten"), std::string::npos) << service_->log();
        start();
        EXPECT_EQ(board(), expected);
    }
    // A running service with "kept" in its file and `backup()` taken of it; "later" is answered
    // after the backup, in the log only.
    void start_with_a_backup() {
        start();
        ASSERT_EQ(submit("kept", 100), 200);
        DatabaseFile(db()).back_up_to(backup());
        ASSERT_EQ(submit("later", 200), 200);
    }

    TempWorkDir dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SqliteFile, ACopyLaidOverTheLiveFileIsRefusedAndNextServedAsItStands) {
    struct Case {
        const char* what;
        int stop_signal;
        int stop_status;
    };
    for (const Case& c : {Case{"clean stop", SIGTERM, 0}, Case{"killed", SIGKILL, -1}}) {
        SCOPED_TRACE(c.what);
        for (const char* suffix : {"", "-wal", "-shm", "-wal-set-aside"}) fs::remove(db().string() + suffix);
        fs::remove(backup());
        start_with_a_backup();
        std::string copy = bytes_of(backup());

        CommandResult cp = run_command({"/bin/cp", backup().string(), db().string()});
        ASSERT_EQ(cp.status, 0) << cp.out;
        for (int i = 0; i < 3; ++i) {
            HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("after" + std::to_string(i), 300));
            EXPECT_EQ(answer.status, 503) << "the very next submission: " << answer.body;
        }
        EXPECT_EQ(http_get(port(), "/healthz").status, 503);
        EXPECT_TRUE(within(2s, [&] { return service_->log().find("was overwritten in place") != std::string::npos; }));
        EXPECT_EQ(service_->stop(c.stop_signal), c.stop_status);
        EXPECT_TRUE(bytes_of(db()) == copy) << "neither a checkpoint nor the stop wrote over the copy";

        start();
        EXPECT_EQ(board(), "kept") << "the copy as it stands, without the old log's rows";
        EXPECT_EQ(submit("new", 50), 200);
        EXPECT_EQ(board(), "kept,new");
        EXPECT_EQ(service_->stop(SIGTERM), 0);
    }
}

// Past its thousandth page in the log, an admin command's own commit copies the log into the
// file; the service must take that for what it is.
TEST_F(SqliteFile, ACheckpointByAnAdminCommandBesideTheServiceIsNoOverwrite) {
    start();
    ASSERT_EQ(submit("kept", 100), 200);
    wait_for_the_services_own_copy();
    fill_log(1500);
    auto before = fs::last_write_time(db());
    CommandResult ban = admin({"ban", "villain"});
    ASSERT_EQ(ban.status, 0) << ban.out;
    ASSERT_NE(fs::last_write_time(db()), before) << "the admin command checkpointed";
    expect_banned_and_still_ours("after,kept");
}

// An operator's checkpoint of each mode, one of them starting the log again at once and one
// cutting it to nothing, with the service's commits between them.
TEST_F(SqliteFile, AnOperatorsCheckpointOfAnyModeIsNoOverwrite) {
    start();
    std::string expected;
    int score = 100;
    for (const char* mode : {"PASSIVE", "FULL", "RESTART", "TRUNCATE", "PASSIVE"}) {
        SCOPED_TRACE(mode);
        std::string nickname = "before" + std::to_string(score);
        ASSERT_EQ(submit(nickname, score), 200);
        expected = nickname + (expected.empty() ? "" : ",") + expected;
        DatabaseFile operator_file(db());
        EXPECT_EQ(operator_file.query(std::string("PRAGMA wal_checkpoint(") + mode + ")").substr(0, 2), "0 ");
        score += 10;
    }
    EXPECT_EQ(submit("after", score), 200);
    EXPECT_EQ(http_get(port(), "/healthz").status, 200);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    EXPECT_EQ(service_->log().find("overwritten"), std::string::npos) << service_->log();
    start();
    EXPECT_EQ(board(), "after," + expected);
}

// The service's own checkpoint, asked for by its commit while an admin command's is half done,
// finds the copy under way; the file it sees then is neither's to mark.
TEST_F(SqliteFile, AnAdminCommandsCheckpointCaughtHalfDoneIsNoOverwrite) {
    start();
    ASSERT_EQ(submit("kept", 100), 200);
    // So that the copy caught below is the admin command's.
    wait_for_the_services_own_copy();
    int index = ::open((db().string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(index, 0);
    fill_log(6000);
    std::atomic<bool> admin_done = false;
    CommandResult ban;
    std::thread admin_thread([&] {
        ban = admin({"ban", "villain"});
        admin_done = true;
    });
    // Stopped once its checkpoint has begun to write the file, with much of the log still to copy.
    std::uintmax_t size = fs::file_size(db());
    std::optional<pid_t> checkpointer;
    while (!admin_done && !(checkpointer && fs::file_size(db()) != size)) {
        std::optional<pid_t> holder = checkpointer_of(index);
        checkpointer = holder && *holder != service_->pid() ? holder : std::nullopt;
    }
    if (admin_done) checkpointer.reset();
    if (checkpointer) kill(*checkpointer, SIGSTOP);
    close(index);
    if (checkpointer) {
        EXPECT_EQ(submit("during", 150), 200);
        // Time for the service's own copy of the log, which that commit is due to start, to try
        // beside the stopped one.
        std::this_thread::sleep_for(300ms);
        kill(*checkpointer, SIGCONT);
    }
    admin_thread.join();
    ASSERT_TRUE(checkpointer.has_value()) << "the admin command's checkpoint was over before it could be caught";
    ASSERT_EQ(ban.status, 0) << ban.out;
    expect_banned_and_still_ours("after,during,kept");
}

// A service that noticed its file removed sets its log aside; one stopped before it could, or
// killed, leaves it beside the path.
TEST_F(SqliteFile, AStartBesideTheLogOfARemovedFileSaysWhy) {
    start_with_a_backup();
    ASSERT_EQ(kill(service_->pid(), SIGSTOP), 0);
    fs::remove(db());
    // Bounded, for a second service that would start and serve.
    std::vector<std::string> second{"/usr/bin/timeout", "20", "{binary}", "--port", "0", "--db", db().string()};
    CommandResult beside = run_command(second);
    EXPECT_EQ(beside.status, 1);
    EXPECT_NE(beside.out.find("is still open in process " + std::to_string(service_->pid())), std::string::npos)
        << beside.out;
    EXPECT_FALSE(fs::exists(db())) << "no empty file made for the first service to trip over";

    EXPECT_EQ(service_->stop(SIGKILL), -1);
    CommandResult left = run_command(second);
    EXPECT_EQ(left.status, 1);
    EXPECT_NE(left.out.find("an old log " + db().string() + "-wal is beside it"), std::string::npos) << left.out;

    CommandResult restore = admin({"restore", backup().string()});
    EXPECT_EQ(restore.status, 0) << restore.out;
    start();
    EXPECT_EQ(board(), "kept");
}

TEST_F(SqliteFile, RestoreReplacesTheBoardOnlyWhenThatIsSafe) {
    start_with_a_backup();
    ASSERT_EQ(submit("unbacked", 300), 200);
    {
        DatabaseFile(dir_.path() / "other.db").run("CREATE TABLE notes (text TEXT)");
        DatabaseFile newer(dir_.path() / "newer.db");
        newer.run(
            "CREATE TABLE scores (nickname TEXT, score INTEGER, level INTEGER, achieved_us INTEGER);"
            "CREATE TABLE bans (nickname TEXT, since_us INTEGER, by_user TEXT);"
            "CREATE TABLE moderation_audit (id INTEGER, action TEXT, nickname TEXT, at_us INTEGER, by_user TEXT);"
            "PRAGMA user_version = 7");
        std::ofstream(dir_.path() / "text.db") << "not a database at all, just some words in a file\n";
    }
    CommandResult running = admin({"restore", backup().string()});
    EXPECT_EQ(running.status, 1);
    EXPECT_NE(running.out.find("in use by a running service"), std::string::npos) << running.out;
    EXPECT_EQ(board(), "unbacked,later,kept");

    // Killed, the service leaves its log beside the file.
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    ASSERT_TRUE(fs::exists(db().string() + "-wal"));
    struct Refused {
        std::string file;
        std::string why;
    };
    const std::vector<Refused> refused{
        {"missing.db", "cannot read backup"},
        {"text.db", "file is not a database"},
        {"other.db", "is not a leaderboard database (no such table: scores)"},
        {"newer.db", "has layout 7, newer than this build's 2"},
    };
    std::string wal = bytes_of(db().string() + "-wal");
    for (const Refused& r : refused) {
        CommandResult result = admin({"restore", (dir_.path() / r.file).string()});
        EXPECT_EQ(result.status, 1) << r.file;
        EXPECT_NE(result.out.find(r.why), std::string::npos) << r.file << ": " << result.out;
        EXPECT_TRUE(bytes_of(db().string() + "-wal") == wal) << r.file << ": the log is left with its file";
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos) << entry.path();
    }

    CommandResult restore = admin({"restore", backup().string()});
    EXPECT_EQ(restore.status, 0) << restore.out;
    EXPECT_NE(restore.out.find("1 scores"), std::string::npos) << restore.out;
    EXPECT_FALSE(fs::exists(db().string() + "-wal"));
    EXPECT_FALSE(fs::exists(backup().string() + "-wal")) << "nothing left beside the backup";
    start();
    EXPECT_EQ(board(), "kept") << "the backup, not the old log laid over it";
    EXPECT_EQ(submit("next", 10), 200);
}

// The restore is the store factory's to give: a database whose back-end has none of its own is
// refused as a usage error before anything is opened, and so is a restore without its file.
TEST(AdminRestore, RefusesWhatItCannotRestoreBeforeOpeningAnything) {
    TempWorkDir dir;
    const std::string backup = (dir.path() / "backup.db").string();
    std::ofstream(backup) << "whatever it holds, nobody reads it\n";
    struct Case {
        std::string db;
        std::vector<std::string> words;
        std::string out;
    };
    const std::string no_file = "vantriq-leaderboard admin: restore takes one backup file (see admin --help)\n";
    const std::string not_sqlite =
        "vantriq-leaderboard admin: restore is for an SQLite database; restore PostgreSQL with its own tools "
        "(see admin --help)\n";
    const std::vector<Case> cases{
        {(dir.path() / "board.db").string(), {"restore"}, no_file},
        {(dir.path() / "board.db").string(), {"restore", backup, backup}, no_file},
        // Port 1 refuses: an attempt to connect would say so instead.
        {"postgresql://nobody@127.0.0.1:1/board", {"restore", backup}, not_sqlite},
        {"postgres://nobody@127.0.0.1:1/board", {"restore", backup}, not_sqlite},
    };
    for (const Case& c : cases) {
        CommandResult result = run_admin(c.db, c.words);
        EXPECT_EQ(result.status, 2) << c.db;
        EXPECT_EQ(result.out, c.out) << c.db;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "board.db")) << "no database made for a refused restore";
    EXPECT_EQ(bytes_of(backup), "whatever it holds, nobody reads it\n");
}

}  // namespace
