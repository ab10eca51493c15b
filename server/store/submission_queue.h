#pragma once
// The submissions a store has taken and not yet written, shared by its submit calls on the
// network threads and its writer threads: each writer takes them in arrival order, as many as a
// batch may hold, when the store's own rule lets a batch leave.

#include "server/store/score_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

// One submission waiting for its batch, whom to tell what became of it, and since when it waits.
struct Pending {
    Submission submission;
    ScoreStore::Done done;
    std::chrono::steady_clock::time_point queued_at;
};

class SubmissionQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Made by each store: a batch holds at most `most` submissions, and with
    // `once_per_nickname` a nickname at most once, a second submission for it staying queued in
    // its place for a later batch, which sees the first as the best on record.
    SubmissionQueue(std::size_t most, bool once_per_nickname) : most_(most), once_per_nickname_(once_per_nickname) {}

    // Called by the store's submit on a network thread.
    void push(Submission submission, ScoreStore::Done done);
    // Called once by the store's destructor: the writers take what is left, then stop.
    void stop();

    // Called by a writer for its next batch: waits until submissions are queued and
    // `may_take(queued, stopping)` lets a batch leave, or until `until` passes, and moves the
    // batch into `batch` (left empty when none left); `taken(size)` runs under the queue's lock
    // as a batch leaves. Both run under the queue's lock, so that the writers' own bookkeeping
    // of batches can live under it too. Returns false once the queue is stopped and empty.
    template <typename MayTake, typename Taken>
    bool take(std::vector<Pending>& batch, std::optional<Clock::time_point> until, MayTake may_take, Taken taken) {
        std::unique_lock guard(lock_);
        auto ready = [&] { return queue_.empty() ? stopping_ : may_take(queue_.size(), stopping_); };
        if (until) {
            ready_.wait_until(guard, *until, ready);
        } else {
            ready_.wait(guard, ready);
        }
        if (stopping_ && queue_.empty()) return false;
        if (!queue_.empty() && may_take(queue_.size(), stopping_)) {
            move_batch(batch);
            taken(batch.size());
        }
        return true;
    }
    // The same, for a store whose batches may leave whenever submissions are queued.
    bool take(std::vector<Pending>& batch, Clock::time_point until) {
        return take(
            batch, until, [](std::size_t, bool) { return true; }, [](std::size_t) {});
    }

    // Called by a writer to change what its `may_take` reads: `change` runs under the queue's
    // lock, and every waiting writer then looks again.
    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard guard(lock_);
            change();
        }
        ready_.notify_all();
    }

private:
    // Under lock_.
    void move_batch(std::vector<Pending>& batch);

    const std::size_t most_;
    const bool once_per_nickname_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
};
