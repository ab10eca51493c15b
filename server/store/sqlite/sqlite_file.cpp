#include "server/store/sqlite/sqlite_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sqlite_file {

namespace {

// Bytes of the log's index, in the machine's own byte order, as SQLite's WAL file format lays
// them out: two copies of its header (SQLite writes the second first; a reader finding them
// unequal has caught a commit writing them), then the checkpoint information.
constexpr std::size_t INDEX_HEADER = 48;
constexpr std::size_t INDEX_COMMITS = 8;
constexpr std::size_t INDEX_FRAMES = 16;
constexpr std::size_t INDEX_SALT = 32;
constexpr std::size_t INDEX_BACKFILL = 96;
constexpr std::size_t INDEX_BACKFILL_ATTEMPTED = 128;
constexpr std::size_t INDEX_READ = 132;
// Locks on the log's index: a checkpoint holds this byte while it copies the log into the file
// (and, for RESTART and TRUNCATE, until it has started the log again), and every connection
// holds a read lock on the other for as long as it is open (the "dead man switch").
constexpr off_t INDEX_CHECKPOINTER_BYTE = 121;
constexpr off_t INDEX_DMS_BYTE = 128;

// The process, other than this one, holding a lock on `byte` of the open file `fd`.
std::optional<pid_t> lock_holder(int fd, off_t byte) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
    return probe.l_pid;
}

bool exists(const std::string& path) {
    struct stat ignored {};
    return stat(path.c_str(), &ignored) == 0;
}

// The log's state, or nothing while a commit is writing the index's header.
std::optional<CheckpointState> checkpoint_state(int index_fd) {
    std::array<unsigned char, INDEX_READ> index{};
    if (pread(index_fd, index.data(), index.size(), 0) != static_cast<ssize_t>(index.size())) return CheckpointState{};
    if (std::memcmp(index.data(), index.data() + INDEX_HEADER, INDEX_HEADER) != 0) return std::nullopt;
    CheckpointState state;
    std::memcpy(state.salt.data(), index.data() + INDEX_SALT, sizeof state.salt);
    std::memcpy(&state.commits, index.data() + INDEX_COMMITS, sizeof state.commits);
    std::memcpy(&state.frames, index.data() + INDEX_FRAMES, sizeof state.frames);
    std::memcpy(&state.copied, index.data() + INDEX_BACKFILL, sizeof state.copied);
    std::memcpy(&state.attempted, index.data() + INDEX_BACKFILL_ATTEMPTED, sizeof state.attempted);
    return state;
}

bool checkpoint_under_way_elsewhere(int index_fd) { return lock_holder(index_fd, INDEX_CHECKPOINTER_BYTE).has_value(); }

}  // namespace

bool FileMark::operator==(const FileMark& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && header == other.header;
}

FileMark mark_of(int fd) {
    FileMark mark;
    struct stat now {};
    if (fstat(fd, &now) == 0) {
        mark.size = now.st_size;
        mark.modified = now.st_mtim;
    }
    // A short read (a file cut to nothing) leaves zeros, which differ from any database's header.
    if (pread(fd, mark.header.data(), mark.header.size(), 0) < 0) mark.header.fill(0);
    return mark;
}

// A checkpoint that copies anything holds the checkpointer's lock until it has counted the pages
// copied, so with the lock free before and after, and the same state read on both sides of the
// mark, no copy was under way or ended in between: the mark is the file the state describes.
// One read on its own could catch a checkpoint half done and take the file it was writing for
// one it had finished, which its end would then seem to overwrite.
std::optional<FileReading> settled_reading(int fd, int index_fd) {
    if (checkpoint_under_way_elsewhere(index_fd)) return std::nullopt;
    std::optional<CheckpointState> before = checkpoint_state(index_fd);
    FileMark mark = mark_of(fd);
    std::optional<CheckpointState> after = checkpoint_state(index_fd);
    if (!before || !after || *before != *after || checkpoint_under_way_elsewhere(index_fd)) return std::nullopt;
    return FileReading{mark, *before};
}

// Within one generation of the log a checkpoint that copies anything sets out further or copies
// further. A new generation begins only once the log was all in the file, so the pages that were
// not yet in it when `before` was read have been copied since. When they all were, only pages
// committed after `before` could have been copied: into the generation since started again,
// whose first commit made it, or into an older one, copied whole before the log began again.
// The commits are counted across generations, so more of them than the newest generation's
// first mean that some went into an older one.
bool checkpointed_since(const CheckpointState& before, const CheckpointState& now) {
    if (now.salt == before.salt) return now.attempted != before.attempted || now.copied != before.copied;
    if (before.copied != before.frames) return true;
    if (now.attempted != 0 || now.copied != 0) return true;
    std::uint32_t commits = now.commits - before.commits;
    return commits > (now.frames > 0 ? 1u : 0u);
}

std::string log_path(const std::string& path) { return path + "-wal"; }
std::string index_path(const std::string& path) { return path + "-shm"; }

std::optional<int> take_lock(const std::string& path, bool create) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EROFS || error == EPERM) {
            throw std::runtime_error("cannot write database " + path + ": " + std::strerror(error));
        }
        throw std::runtime_error("cannot open database " + path + ": " + std::strerror(error));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw std::runtime_error("cannot lock database " + path + ": " + std::strerror(error));
    }
    return fd;
}

std::optional<pid_t> holder_of_log(const std::string& path) {
    int fd = ::open(index_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> holder = lock_holder(fd, INDEX_DMS_BYTE);
    close(fd);
    return holder;
}

void refuse_orphaned_log(const std::string& path) {
    if (exists(path) || !exists(log_path(path))) return;
    if (auto holder = holder_of_log(path)) {
        throw std::runtime_error("database " + path + " is missing, but its log " + log_path(path) +
                                 " is still open in process " + std::to_string(*holder) +
                                 " (a service running on the removed file?); stop that process, then start again");
    }
    throw std::runtime_error("database " + path + " is missing, but an old log " + log_path(path) +
                             " is beside it, left by a service that ran on the removed file; move " + log_path(path) +
                             " and " + index_path(path) +
                             " away, or restore a backup with `admin restore`, then start again");
}

}  // namespace sqlite_file
