#pragma once
// The database file itself, below SQLite: the lock that keeps one service per file, the mark
// that tells whether anyone but the service wrote it, and the two files SQLite keeps beside it
// in WAL mode, its log (`-wal`) and the log's index (`-shm`), with who holds them.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace sqlite_file {

// What any write to the database file changes: its size, its modification time and its header
// (the first 100 bytes, where SQLite keeps the change counter, the page count and the layout).
struct FileMark {
    off_t size = 0;
    timespec modified{};
    std::array<unsigned char, 100> header{};

    bool operator==(const FileMark& other) const;
};

// Called by the store before each commit and around each checkpoint, and once at start-up:
// the mark of the open database file `fd`.
FileMark mark_of(int fd);

// Where the log's index (open as `index_fd`) says the checkpoints stand: the log's generation
// (its salt, new each time the log starts again from its beginning) and how far a checkpoint
// last set out to copy it into the file, which SQLite writes before the checkpoint's first page.
struct CheckpointState {
    std::array<std::uint32_t, 2> salt{};
    std::uint32_t attempted = 0;

    bool operator==(const CheckpointState& other) const = default;
};

// Called by the store when the file's mark has changed: the state of the checkpoints now.
CheckpointState checkpoint_state(int index_fd);
// Called by the store with a checkpoint state it saw before the file changed: whether another
// connection (an admin command's, an operator's) checkpointed since, which explains the change.
bool checkpointed_since(const CheckpointState& before, const CheckpointState& now);
// Called by the store before and after it reads the file's mark: whether another process is
// copying the log into the file right now, so that the file may change under the reading.
bool checkpoint_under_way_elsewhere(int index_fd);

// The log and its index beside the database `path`.
std::string log_path(const std::string& path);
std::string index_path(const std::string& path);

// Called by the store at start-up and by `admin restore`: opens `path` (creating it when
// `create`) and takes the lock that one service per file keeps for its life. Returns the
// descriptor, which holds the lock until closed, or nothing when another process holds it;
// throws std::runtime_error with the reason when the file cannot be opened.
std::optional<int> take_lock(const std::string& path, bool create);

// Called at start-up through refuse_orphaned_log, and by `admin restore`: another process
// that has the database open through SQLite (every connection holds a lock on the log's index
// while it is open), if any; this process's own connections are not seen.
std::optional<pid_t> holder_of_log(const std::string& path);

// Called by the store at start-up, before it takes the lock (which creates a missing file):
// throws std::runtime_error naming the cause when the database is missing but its log is beside
// it, still open in the process that ran on the removed file or left behind by one; SQLite would
// lay that log over the new file.
void refuse_orphaned_log(const std::string& path);

}  // namespace sqlite_file
