/*
 * One thread drains a bounded line: post adds a task under the lock and wakes run, which takes
 * tasks out oldest first and calls each with the lock released.
 */
#include "server/store/replay_tasks.h"

#include <utility>

ReplayTasks::ReplayTasks(std::size_t most) : most_(most), thread_([this] { run(); }) {}

ReplayTasks::~ReplayTasks() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

bool ReplayTasks::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        if (waiting_.size() >= most_) return false;
        waiting_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void ReplayTasks::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            ready_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
            // Stopping alone does not end the loop: it returns only once the line is empty.
            if (waiting_.empty()) return;
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        task();
    }
}
