/*
 * Queues submissions from the submit calls and hands them to writers in batches. All of it works
 * under one lock, and take in the header calls move_batch with that lock already held. Stopping
 * only sets a flag and wakes the writers, so whatever is queued can still leave.
 */
#include "server/store/submission_queue.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>

void SubmissionQueue::push(Submission submission, ScoreStore::Done done) {
    auto now = Clock::now();
    {
        std::lock_guard guard(lock_);
        queue_.push_back({std::move(submission), std::move(done), now});
    }
    ready_.notify_one();
}

void SubmissionQueue::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
}

void SubmissionQueue::move_batch(std::vector<Pending>& batch) {
    if (!once_per_nickname_) {
        auto end = queue_.begin() + static_cast<long>(std::min(queue_.size(), most_));
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
        queue_.erase(queue_.begin(), end);
        return;
    }
    batch.clear();
    batch.reserve(most_);  // the names below point into the batch: it must not move
    std::unordered_set<std::string_view> in_batch;
    auto kept = queue_.begin();
    // With most_ 2 and nicknames A, A, B, C queued, the batch gets the first A and B; the second A
    // and C slide to the front in order.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (batch.size() < most_ && !in_batch.count(it->submission.nickname)) {
            batch.push_back(std::move(*it));
            in_batch.insert(batch.back().submission.nickname);
        } else {
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
    }
    queue_.erase(kept, queue_.end());
}
