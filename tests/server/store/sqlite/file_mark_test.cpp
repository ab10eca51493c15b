// The file's mark against SQLite itself: whatever SQLite connections beside the service do to the
// log (commits, checkpoints of every mode, the log started again or cut to nothing in between),
// a change of the file they made reads as a checkpoint; bytes written to the file by anything
// else, with SQLite's log going on around them, do not. And the looks of a loaded service, taken
// while another process commits and copies its log into the file: none of them catches that
// process half way and takes its checkpoint for a write of anyone else's.

#include "server/store/sqlite/sqlite_file.h"
#include "tests/server/support/database_file.h"
#include "tests/support/wait.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Step {
    admin_commits,
    service_commits,
    passive,
    full,
    restart,
    truncate,
    // A read transaction held across the next steps, which keeps the log from starting again.
    reader_begins,
    reader_ends,
    // Bytes written into the file in place, by anything but SQLite: here its application id.
    rewrite,
    // Where the service last marked the file.
    marked,
};

struct Sequence {
    std::string name;
    std::vector<Step> steps;
    bool checkpointed;
};

const char* checkpoint_sql(Step step) {
    switch (step) {
    case Step::passive: return "PRAGMA wal_checkpoint(PASSIVE)";
    case Step::full: return "PRAGMA wal_checkpoint(FULL)";
    case Step::restart: return "PRAGMA wal_checkpoint(RESTART)";
    default: return "PRAGMA wal_checkpoint(TRUNCATE)";
    }
}

std::vector<Sequence> sequences() {
    using enum Step;
    std::vector<Sequence> all;
    // The log holds pages not yet in the file when the service marks it; any checkpoint copies
    // them, and whatever writes next may start the log again.
    for (Step mode : {passive, full, restart, truncate}) {
        std::string name = checkpoint_sql(mode);
        all.push_back({name, {admin_commits, marked, mode}, true});
        all.push_back({name + ", then an admin command commits", {admin_commits, marked, mode, admin_commits}, true});
        all.push_back({name + ", then the service commits", {admin_commits, marked, mode, service_commits}, true});
        all.push_back({name + " twice, then both commit",
                       {admin_commits, marked, mode, service_commits, mode, admin_commits},
                       true});
    }
    // The log was all in the file when marked; a reader kept it from starting again, so a later
    // commit went on in the same log, and was copied before the log started again.
    all.push_back({"a commit after the mark, copied, then the log cut to nothing",
                   {admin_commits, reader_begins, passive, marked, admin_commits, reader_ends, truncate},
                   true});
    all.push_back(
        {"a commit after the mark, copied, then the log started again by the service",
         {admin_commits, reader_begins, passive, marked, admin_commits, reader_ends, passive, service_commits},
         true});
    all.push_back({"a commit after the mark, copied, then the log started again by the admin command",
                   {admin_commits, reader_begins, passive, marked, admin_commits, reader_ends, passive, admin_commits},
                   true});
    // The same writes by anything but SQLite.
    all.push_back({"bytes written over the file", {admin_commits, marked, rewrite}, false});
    all.push_back({"bytes written over the file beside a checkpoint with nothing to copy",
                   {admin_commits, passive, marked, passive, rewrite, passive},
                   false});
    all.push_back({"bytes written over the file, then the service's commit starts the log again",
                   {admin_commits, passive, marked, rewrite, service_commits},
                   false});
    all.push_back({"bytes written over the file, then the log, all in the file, cut to nothing",
                   {admin_commits, passive, marked, rewrite, truncate, truncate},
                   false});
    return all;
}

class FileMark : public ::testing::Test {
protected:
    fs::path db() const { return dir_.path() / "board.db"; }
    // The service's and an admin command's connections, the service's descriptors of the file and
    // its log's index, and a reader.
    void open_board() {
        service_ = std::make_unique<DatabaseFile>(db());
        service_->run("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (bytes BLOB)");
        admin_ = std::make_unique<DatabaseFile>(db());
        admin_->run("PRAGMA wal_autocheckpoint = 0");
        reader_ = std::make_unique<DatabaseFile>(db());
        file_ = ::open(db().c_str(), O_RDWR | O_CLOEXEC);
        index_ = ::open((db().string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file_, 0);
        ASSERT_GE(index_, 0);
    }
    void close_board() {
        service_.reset();
        admin_.reset();
        reader_.reset();
        if (file_ >= 0) close(file_);
        if (index_ >= 0) close(index_);
        file_ = index_ = -1;
    }
    void TearDown() override { close_board(); }
    void take(Step step) {
        switch (step) {
        case Step::admin_commits: admin_->run("INSERT INTO t VALUES (randomblob(9000))"); break;
        case Step::service_commits: service_->run("INSERT INTO t VALUES (randomblob(9000))"); break;
        case Step::reader_begins: reader_->run("BEGIN; SELECT COUNT(*) FROM t"); break;
        case Step::reader_ends: reader_->run("COMMIT"); break;
        case Step::rewrite: rewrite(); break;
        case Step::marked: marked_ = settled(); break;
        default:
            // "0" first: the checkpoint was not held up by a reader or a writer.
            EXPECT_EQ(admin_->query(checkpoint_sql(step)).substr(0, 2), "0 ") << checkpoint_sql(step);
        }
    }
    void rewrite() {
        unsigned char id = 0;
        ASSERT_EQ(pread(file_, &id, 1, APPLICATION_ID), 1);
        id ^= 0x5a;
        ASSERT_EQ(pwrite(file_, &id, 1, APPLICATION_ID), 1);
    }
    static constexpr off_t APPLICATION_ID = 68;
    // Nothing else is under way beside this process's own connections, so every reading settles.
    sqlite_file::FileReading settled() {
        std::optional<sqlite_file::FileReading> reading = sqlite_file::settled_reading(file_, index_);
        EXPECT_TRUE(reading.has_value());
        return reading.value_or(sqlite_file::FileReading{});
    }

    TempWorkDir dir_;
    std::unique_ptr<DatabaseFile> service_, admin_, reader_;
    int file_ = -1;
    int index_ = -1;
    sqlite_file::FileReading marked_;
};

TEST_F(FileMark, AChangeOfTheFileReadsAsACheckpointOnlyWhenSqliteMadeIt) {
    for (const Sequence& sequence : sequences()) {
        SCOPED_TRACE(sequence.name);
        close_board();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db().string() + suffix);
        open_board();
        for (Step step : sequence.steps) take(step);
        sqlite_file::FileReading now = settled();
        EXPECT_FALSE(now.mark == marked_.mark) << "the file was written after its mark";
        EXPECT_EQ(sqlite_file::checkpointed_since(marked_.checkpoints, now.checkpoints), sequence.checkpointed);
    }
}

// Admin commands, one after another until killed, in a process of their own (SQLite's locks on
// the log's index are the process's, so a thread of this one would hide them): each opens the
// file, commits enough pages for its commit to copy the log into the file now and then, and
// closes. A few also delete rows, so that pages already in the file are written again.
[[noreturn]] void run_admin_commands(const fs::path& db) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int command = 0;; ++command) {
        sqlite3* admin = nullptr;
        sqlite3_open(db.c_str(), &admin);
        sqlite3_busy_timeout(admin, 5000);
        sqlite3_exec(admin,
                     "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (bytes BLOB);"
                     "WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i WHERE n < 300)"
                     " INSERT INTO t SELECT randomblob(3000) FROM i",
                     nullptr, nullptr, nullptr);
        if (command % 7 == 6) sqlite3_exec(admin, "DELETE FROM t WHERE rowid % 3 = 0", nullptr, nullptr, nullptr);
        sqlite3_close(admin);
    }
}

// The admin commands' process, killed with the test.
class AdminCommands {
public:
    explicit AdminCommands(const fs::path& db) : pid_(fork()) {
        if (pid_ == 0) run_admin_commands(db);
    }
    ~AdminCommands() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    AdminCommands(const AdminCommands&) = delete;
    AdminCommands& operator=(const AdminCommands&) = delete;

private:
    pid_t pid_;
};

std::string described(const sqlite_file::FileReading& reading) {
    const sqlite_file::CheckpointState& log = reading.checkpoints;
    char modified[32];
    std::snprintf(modified, sizeof modified, "%lld.%09ld", static_cast<long long>(reading.mark.modified.tv_sec),
                  reading.mark.modified.tv_nsec);
    return "size " + std::to_string(reading.mark.size) + ", modified " + modified + "; log " +
           std::to_string(log.salt[0]) + "/" + std::to_string(log.salt[1]) + ", " + std::to_string(log.commits) +
           " commits, " + std::to_string(log.frames) + " pages, " + std::to_string(log.copied) + " copied, " +
           std::to_string(log.attempted) + " attempted";
}

// The looks a service takes, as the store takes them: a settled look compared with the file's
// last mark, which it replaces when the change reads as a checkpoint; now and then a commit of
// its own, and a checkpoint of its own, after which the file is marked again. One look at the
// index beside the mark, without the checkpointer's lock free and the log's state the same on
// both sides of it, fails here within a few changes of the file.
TEST(FileMarkBesideAnotherProcess, EveryChangeItSeesOfTheFileReadsAsACheckpoint) {
    constexpr int CHANGES = 30;
    constexpr long MAX_LOOKS = 50'000'000;
    TempWorkDir dir;
    const fs::path db = dir.path() / "board.db";
    AdminCommands admin(db);
    // Open, and reading the log, before the index is opened: the last connection to close
    // removes the index.
    DatabaseFile service(db);
    ASSERT_TRUE(
        within(20s, [&] { return service.query("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'") == "1"; }));
    service.run("PRAGMA wal_autocheckpoint = 0");
    int file = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    int index = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(index, 0);

    std::optional<sqlite_file::FileReading> marked;
    int changes = 0;
    for (long look = 1; changes < CHANGES && look <= MAX_LOOKS; ++look) {
        if (std::optional<sqlite_file::FileReading> now = sqlite_file::settled_reading(file, index)) {
            if (marked && !(now->mark == marked->mark)) {
                ++changes;
                if (!sqlite_file::checkpointed_since(marked->checkpoints, now->checkpoints)) {
                    ADD_FAILURE() << "a checkpoint read as a write of anyone else's:\n  marked " << described(*marked)
                                  << "\n  now    " << described(*now);
                    break;
                }
            }
            marked = now;
        }
        if (look % 64 == 0) service.run("INSERT INTO t VALUES (randomblob(100))");
        if (look % 256 == 0) {
            service.query("PRAGMA wal_checkpoint(PASSIVE)");
            if (std::optional<sqlite_file::FileReading> after = sqlite_file::settled_reading(file, index)) {
                marked = after;
            }
        }
    }
    close(file);
    close(index);
    if (!HasFailure()) {
        EXPECT_EQ(changes, CHANGES) << "the file changed too seldom for the looks to be tried";
    }
}

}  // namespace
