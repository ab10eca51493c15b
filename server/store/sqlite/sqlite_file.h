#pragma once
// The database file itself, below SQLite: the lock that keeps one service per file, the mark
// that tells whether anyone but SQLite wrote it, and the two files SQLite keeps beside it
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

// Called by the store (through settled_reading) and by tests that compare the file with a mark:
// the mark of the open database file `fd`.
FileMark mark_of(int fd);

// Where the log's index says the log and its checkpoints stand: the log's generation (its salt,
// new each time the log starts again from its beginning, which SQLite does only once all of it
// is in the file), the commits made since the index was made, the pages in this generation of
// the log, how many of them are in the file, and how far a checkpoint last set out to copy them
// (which SQLite writes before the checkpoint's first page).
struct CheckpointState {
    std::array<std::uint32_t, 2> salt{};
    std::uint32_t commits = 0;
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
    std::uint32_t attempted = 0;

    bool operator==(const CheckpointState& other) const = default;
};

// The file's mark with the log's state at the same moment.
struct FileReading {
    FileMark mark;
    CheckpointState checkpoints;
};

// Called by the store at start-up, before and after each commit and after each checkpoint of its
// own: the file `fd` and the log's index `index_fd` read while no other process copied the log
// into the file or wrote the index; nothing when one did, as the two may not agree then.
std::optional<FileReading> settled_reading(int fd, int index_fd);
// Called by the store with the checkpoints' state `before` it saw beside the file's last mark,
// once the file no longer bears that mark: whether SQLite (another connection's checkpoint, an
// admin command's, an operator's) may have copied pages of the log into the file since. False
// only when nothing SQLite did since can have written the file.
bool checkpointed_since(const CheckpointState& before, const CheckpointState& now);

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
