// A sync of the SQLite store's log that the disk refuses. The pages it held may be gone while the
// log's index counts them, and every later commit chains on from them: nothing is answered stored
// from then on, not even once the disk syncs again, and the health says why until a restart.
//
// The disk's refusal is brought about here by standing in for `fdatasync` in this program: calls
// on a `-wal` file fail with EIO while `refuse_log_syncs` is set, every other call goes through.

#include "server/store/sqlite/sqlite_store.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "tests/server/support/store_calls.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::atomic<bool> refuse_log_syncs{false};
std::atomic<int> refused_syncs{0};

bool is_log(int fd) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), target, sizeof target);
    std::string path(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.size() > 4 && path.compare(path.size() - 4, 4, "-wal") == 0;
}

}  // namespace

extern "C" int fdatasync(int fd) {
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    if (refuse_log_syncs.load() && is_log(fd)) {
        ++refused_syncs;
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace {

TEST(SqliteFailingSync, NothingIsAnsweredStoredAfterARefusedSyncOfTheLogUntilARestart) {
    TempWorkDir dir;
    std::string db = (dir.path() / "board.db").string();
    Metrics metrics;
    {
        Ranking ranking;
        SqliteStore store(db, ranking, metrics);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(submit_and_wait(store, "kept" + std::to_string(i), 100 + i), SubmitResult::stored);

        refuse_log_syncs = true;
        EXPECT_EQ(submit_and_wait(store, "refused", 500), SubmitResult::failed);
        EXPECT_GT(refused_syncs.load(), 0) << "the store's sync of its log never came";
        EXPECT_FALSE(ranking.score_of("refused")) << "shown on the board though never durable";
        StoreHealth health = store.health();
        EXPECT_FALSE(health.ok);
        EXPECT_NE(health.reason.find("cannot make the log durable"), std::string::npos) << health.reason;

        // The disk syncs again, but what the failed sync held cannot be known to be on it.
        refuse_log_syncs = false;
        EXPECT_EQ(submit_and_wait(store, "after", 600), SubmitResult::failed);
        EXPECT_FALSE(ranking.score_of("after"));
        std::this_thread::sleep_for(600ms);  // past the writer's looks that end an episode of failures
        EXPECT_FALSE(store.health().ok) << "healthy again without a restart";
        EXPECT_EQ(ranking.score_of("kept19"), 119);
    }

    Ranking reopened;
    SqliteStore again(db, reopened, metrics);
    EXPECT_TRUE(again.health().ok) << again.health().reason;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reopened.score_of("kept" + std::to_string(i)), 100 + i) << i;
    EXPECT_EQ(submit_and_wait(again, "later", 700), SubmitResult::stored);
    EXPECT_EQ(reopened.score_of("later"), 700);
}

}  // namespace
