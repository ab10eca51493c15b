#include "client/file_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string system_error_text(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Closes a descriptor on every path out of a function.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int value = fd;
        fd = -1;
        return value;
    }
};

std::atomic<unsigned> temp_counter{0};

}  // namespace

FileRead read_whole_file(const std::string& path) {
    FileRead result;
    // Non-blocking, so that a FIFO in the file's place cannot hold the open; it is refused below.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) {
        if (errno == ENOENT) {
            result.missing = true;
        } else {
            result.error = system_error_text(path, errno);
        }
        return result;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        result.error = system_error_text(path, errno);
        return result;
    }
    // A device, a FIFO or a huge file would hold start-up or exhaust memory; neither is ours.
    if (!S_ISREG(info.st_mode)) {
        result.error = path + ": not a regular file";
        return result;
    }
    const std::string too_large = path + ": larger than " + std::to_string(MAX_FILE_BYTES) + " bytes";
    if (info.st_size > static_cast<off_t>(MAX_FILE_BYTES)) {
        result.error = too_large;
        return result;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            result.error = system_error_text(path, errno);
            return result;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (content.size() > MAX_FILE_BYTES) {
            result.error = too_large;
            return result;
        }
    }
    result.content = std::move(content);
    return result;
}

std::optional<std::string> replace_file(const std::string& path, const std::string& content) {
    // Unique per process and per write, so the fetch task and the main thread never share one.
    std::string temp_path = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter++);
    FileDescriptor file(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.fd < 0) return system_error_text(path, errno);

    auto fail = [&](int error) {
        ::close(file.release());
        ::unlink(temp_path.c_str());
        return system_error_text(path, error);
    };
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t put = ::write(file.fd, content.data() + written, content.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(file.fd) != 0) return fail(errno);
    if (::close(file.release()) != 0) {
        int error = errno;
        ::unlink(temp_path.c_str());
        return system_error_text(path, error);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp_path.c_str());
        return system_error_text(path, error);
    }
    // Makes the rename itself durable; a failure here leaves the new file in place regardless.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return std::nullopt;
}
