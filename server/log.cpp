#include "server/log.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// When standard error is not being read (a stalled pipe, a paused terminal), lines beyond this
// are dropped and counted instead of piling up in memory or holding up the answers.
constexpr std::size_t MAX_QUEUED_BYTES = 1 << 20;

class Logger {
public:
    Logger() : writer_([this] { write_loop(); }) {}
    // Runs at exit: what is still queued is written before the process ends.
    ~Logger() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        queued_.notify_one();
        writer_.join();
    }

    void add(std::string_view line) {
        bool was_empty;
        {
            std::lock_guard guard(lock_);
            if (pending_.size() > MAX_QUEUED_BYTES) {
                ++dropped_;
                return;
            }
            was_empty = pending_.empty();
            pending_.append(line);
            pending_ += '\n';
        }
        if (was_empty) queued_.notify_one();
    }

private:
    void write_loop() {
        std::string batch;
        for (;;) {
            {
                std::unique_lock guard(lock_);
                queued_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
                if (pending_.empty()) return;
                batch.swap(pending_);
                if (dropped_ > 0) {
                    batch += std::to_string(dropped_) + " log lines dropped: standard error was not read\n";
                    dropped_ = 0;
                }
            }
            write_all(batch);
            batch.clear();
        }
    }

    static void write_all(const std::string& text) {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t written = ::write(STDERR_FILENO, data, left);
            if (written <= 0) return;  // nowhere to report a failing stderr
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    std::mutex lock_;
    std::condition_variable queued_;
    std::string pending_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

// The process's one logger, so that every part of the service writes through the same queue.
Logger logger;

}  // namespace

void log_line(std::string_view line) { logger.add(line); }
