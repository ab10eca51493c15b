#include "server/store/sqlite/sqlite_restore.h"

#include "server/store/sqlite/sqlite_file.h"
#include "server/store/sqlite/sqlite_moderation.h"
#include "server/store/sqlite/sqlite_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace sqlite_util;

namespace {

// What the service reads at start-up; a file without these tables and columns is no board.
const char* const BOARD_TABLES[] = {
    "SELECT nickname, score, level, achieved_us FROM scores LIMIT 0",
    "SELECT nickname, since_us, by_user FROM bans LIMIT 0",
    "SELECT id, action, nickname, at_us, by_user FROM moderation_audit LIMIT 0",
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The copy beside the database until it is renamed over it; removed, with whatever SQLite made
// beside it, if the restore stops before.
class Copy {
public:
    explicit Copy(const std::string& path) : path_(path + ".restore-XXXXXX") {
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) throw std::runtime_error("cannot make a file beside " + path + ": " + std::strerror(errno));
    }
    ~Copy() {
        close(fd_);
        if (placed_) return;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    void placed() { placed_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool placed_ = false;
};

std::string errno_text() { return std::strerror(errno); }

void remove_if_there(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove " + path + ": " + errno_text());
    }
}

// A backup of a file in WAL mode gets a log and an index when SQLite reads it; those that this
// command made, still empty, go again, so that nothing is left beside the operator's backup.
class BackupCompanions {
public:
    explicit BackupCompanions(const std::string& backup)
        : log_(sqlite_file::log_path(backup)),
          index_(sqlite_file::index_path(backup)),
          had_log_(access(log_.c_str(), F_OK) == 0),
          had_index_(access(index_.c_str(), F_OK) == 0) {}
    ~BackupCompanions() {
        struct stat log {};
        if (had_log_ || stat(log_.c_str(), &log) != 0 || log.st_size != 0) return;
        unlink(log_.c_str());
        if (!had_index_) unlink(index_.c_str());
    }
    BackupCompanions(const BackupCompanions&) = delete;
    BackupCompanions& operator=(const BackupCompanions&) = delete;

private:
    std::string log_;
    std::string index_;
    bool had_log_;
    bool had_index_;
};

Database open_backup(const std::string& backup) {
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(backup.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot read backup " + backup + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

// The board's rows, once the backup proves sound and of a layout the service opens.
std::size_t check_board(sqlite3* db, const std::string& backup) {
    auto fail = [&](const std::string& why) { throw std::runtime_error("backup " + backup + " " + why); };
    auto one_value = [&](const char* sql) {
        Statement statement;
        try {
            statement = prepare(db, sql);
        } catch (const std::exception& e) {
            fail(std::string("cannot be read: ") + e.what());
        }
        if (sqlite3_step(statement.get()) != SQLITE_ROW) fail(std::string("cannot be read: ") + sqlite3_errmsg(db));
        return column_text(statement.get(), 0);
    };
    std::string integrity = one_value("PRAGMA integrity_check");
    if (integrity != "ok") fail("is damaged: " + integrity);
    for (const char* sql : BOARD_TABLES) {
        try {
            prepare(db, sql);
        } catch (const std::exception& e) {
            fail(std::string("is not a leaderboard database (") + e.what() + ")");
        }
    }
    long long layout = std::stoll(one_value("PRAGMA user_version"));
    if (layout > sqlite_moderation::LAYOUT_VERSION) {
        fail("has layout " + std::to_string(layout) + ", newer than this build's " +
             std::to_string(sqlite_moderation::LAYOUT_VERSION));
    }
    return std::stoull(one_value(layout == 0 ? "SELECT COUNT(*) FROM scores" : "SELECT COUNT(*) FROM best_scores"));
}

void copy_board(sqlite3* from, const Copy& copy, const std::string& backup) {
    Database to = sqlite_util::open(copy.path());
    sqlite3_backup* step = sqlite3_backup_init(to.get(), "main", from, "main");
    if (!step) throw std::runtime_error("cannot copy backup " + backup + ": " + sqlite3_errmsg(to.get()));
    sqlite3_backup_step(step, -1);
    if (sqlite3_backup_finish(step) != SQLITE_OK) {
        throw std::runtime_error("cannot copy backup " + backup + ": " + sqlite3_errmsg(to.get()));
    }
}

// The service's own lock on the database, or -1 when there is no file to lock yet.
int service_lock(const std::string& path) {
    if (access(path.c_str(), F_OK) != 0) return -1;
    std::optional<int> fd = sqlite_file::take_lock(path, false);
    if (!fd) throw std::runtime_error("database " + path + " is in use by a running service; stop it before restoring");
    return *fd;
}

// The restored file belongs to whoever owned the database, so that the service can still write
// it when root restores; a new one is made as the service makes its own.
void take_owner_of(const std::string& path, const Copy& copy) {
    struct stat old {};
    if (stat(path.c_str(), &old) != 0) {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(copy.fd(), 0644 & ~mask);
        return;
    }
    if (fchown(copy.fd(), old.st_uid, old.st_gid) != 0 && geteuid() == 0) {
        throw std::runtime_error("cannot give " + copy.path() + " the owner of " + path + ": " + errno_text());
    }
    fchmod(copy.fd(), old.st_mode & 07777);
}

void sync_directory_of(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || fsync(fd.get()) != 0) {
        throw std::runtime_error("cannot sync the folder of " + path + ": " + errno_text());
    }
}

}  // namespace

std::size_t restore_sqlite_board(const std::string& path, const std::string& backup) {
    // The service's lock, held to the end, keeps a service from starting on the file meanwhile.
    Descriptor lock(service_lock(path));
    if (auto holder = sqlite_file::holder_of_log(path)) {
        throw std::runtime_error("database " + path + " is open in process " + std::to_string(*holder) +
                                 "; close it before restoring");
    }
    BackupCompanions untouched(backup);
    Database from = open_backup(backup);
    std::size_t rows = check_board(from.get(), backup);
    Copy copy(path);
    copy_board(from.get(), copy, backup);
    from.reset();
    take_owner_of(path, copy);
    if (fsync(copy.fd()) != 0) throw std::runtime_error("cannot sync " + copy.path() + ": " + errno_text());
    // The old log first: a stop between the two leaves the old board without its log, never the
    // restored one with it.
    remove_if_there(sqlite_file::log_path(path));
    remove_if_there(sqlite_file::index_path(path));
    if (std::rename(copy.path().c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot put the backup in place of " + path + ": " + errno_text());
    }
    copy.placed();
    sync_directory_of(path);
    return rows;
}
