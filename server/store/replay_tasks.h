#pragma once
// The replays' own thread in each store: uploads kept and replays looked up run here, one after
// another on the thread's own connection, so that a large replay written or read never holds up
// the score writers, and none of it runs on a network thread. What waits is bounded; a task that
// finds the line full is not taken.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class ReplayTasks {
public:
    // Made by each store once its connection for replays is open: tasks are run on a thread of
    // their own, at most `most` waiting.
    explicit ReplayTasks(std::size_t most);
    // Runs what is still waiting, then stops the thread.
    ~ReplayTasks();
    ReplayTasks(const ReplayTasks&) = delete;
    ReplayTasks& operator=(const ReplayTasks&) = delete;

    // Called by the store's keep_replay and find_replay on a network or verifier thread: false,
    // and `task` dropped, when `most` tasks wait already.
    bool post(std::function<void()> task);

private:
    void run();

    const std::size_t most_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};
