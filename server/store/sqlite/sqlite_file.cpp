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
// them out: the first copy of its header with the log's salt, and the checkpoint information.
constexpr off_t INDEX_SALT = 32;
constexpr off_t INDEX_BACKFILL_ATTEMPTED = 128;
// Locks on the log's index: a checkpoint holds this byte while it copies the log into the file,
// and every connection holds a read lock on the other for as long as it is open (the "dead man
// switch").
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

CheckpointState checkpoint_state(int index_fd) {
    CheckpointState state;
    unsigned char salt[8] = {};
    unsigned char attempted[4] = {};
    if (pread(index_fd, salt, sizeof salt, INDEX_SALT) == sizeof salt)
        std::memcpy(state.salt.data(), salt, sizeof salt);
    if (pread(index_fd, attempted, sizeof attempted, INDEX_BACKFILL_ATTEMPTED) == sizeof attempted) {
        std::memcpy(&state.attempted, attempted, sizeof attempted);
    }
    return state;
}

// Within one generation a checkpoint only ever sets out further. A new generation begins only
// once the log was copied whole: by this service, which marked the file then, or by another
// connection, whose checkpoint it was; one that has set out in the new generation is another's.
bool checkpointed_since(const CheckpointState& before, const CheckpointState& now) {
    if (now.salt == before.salt) return now.attempted != before.attempted;
    return now.attempted != 0;
}

bool checkpoint_under_way_elsewhere(int index_fd) { return lock_holder(index_fd, INDEX_CHECKPOINTER_BYTE).has_value(); }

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
