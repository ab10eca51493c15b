#include "server/observe/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

// When standard error is not being read (a stalled pipe, a paused terminal), lines beyond this
// are dropped and counted instead of piling up in memory or holding up the answers.
constexpr std::size_t MAX_QUEUED_BYTES = 1 << 20;
// After each write the writer waits this long before the next, so that a busy service hands it
// a few large batches a second rather than one small one per turn of each event loop.
constexpr auto WRITE_PAUSE = std::chrono::milliseconds(1);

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

    // `text` is whole lines, `lines` of them; queued or dropped as one.
    void add(std::string_view text, std::size_t lines) {
        bool was_empty;
        {
            std::lock_guard guard(lock_);
            if (pending_.size() > MAX_QUEUED_BYTES) {
                dropped_ += lines;
                return;
            }
            was_empty = pending_.empty();
            pending_.append(text);
        }
        if (was_empty) queued_.notify_one();
    }

private:
    void write_loop() {
        // Started before main, ahead of the mask that main sets for every thread of the
        // service: the stop signals are for the server's stop thread alone.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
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
            std::this_thread::sleep_for(WRITE_PAUSE);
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

// The lines a network thread has gathered since its last flush.
struct GatheredLines {
    bool gathering = false;
    std::string text;
    std::size_t lines = 0;
    std::function<void()> schedule_flush;
};
thread_local GatheredLines gathered;

}  // namespace

void log_line(std::string_view line) {
    if (!gathered.gathering) {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text += '\n';
        logger.add(text, 1);
        return;
    }
    bool first = gathered.text.empty();
    gathered.text.append(line);
    gathered.text += '\n';
    ++gathered.lines;
    if (first) gathered.schedule_flush();
}

void gather_log_lines(std::function<void()> schedule_flush) {
    gathered.schedule_flush = std::move(schedule_flush);
    gathered.gathering = true;
}

void flush_log_lines() {
    if (gathered.text.empty()) return;
    logger.add(gathered.text, gathered.lines);
    gathered.text.clear();
    gathered.lines = 0;
}

void stop_gathering_log_lines() {
    flush_log_lines();
    gathered.gathering = false;
    gathered.schedule_flush = nullptr;
}
