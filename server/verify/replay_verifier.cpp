/*
 * Judges claimed scores by decoding and checking their replays, on a pool of threads fed from one
 * bounded queue. verify adds a claim under the lock and wakes a thread; run takes the oldest
 * claim, judges it with verify_claim and passes the verdict and the claim to its callback. The
 * destructor raises the stop flag and joins the threads, which leave only once the queue is empty.
 */
#include "server/verify/replay_verifier.h"

#include "playfield/replay.h"

#include <utility>

ReplayVerdict verify_claim(const ReplayClaim& claim) {
    std::string error;
    ReplayRefusal refusal = ReplayRefusal::malformed;
    std::optional<Replay> replay = decode_replay(claim.bytes, &error, &refusal);
    if (!replay) {
        switch (refusal) {
        case ReplayRefusal::too_large:
            return {ReplayVerdict::too_large, "replay is larger than " + std::to_string(REPLAY_MAX_BYTES) + " bytes"};
        // A game too long is a refusal of the claim (the replay may be well made), not of the bytes.
        case ReplayRefusal::too_long: return {ReplayVerdict::short_of_claim, error};
        case ReplayRefusal::malformed: break;
        }
        return {ReplayVerdict::malformed, error};
    }
    // Checked before the claim itself, since a replay made under other rules says nothing about
    // the score under these.
    if (replay->rules != rules_fingerprint()) {
        return {ReplayVerdict::other_rules, "the replay was made under other rules than this service plays by"};
    }
    std::string why = check_claim(*replay, claim.score, claim.level);
    if (!why.empty()) return {ReplayVerdict::short_of_claim, std::move(why)};
    return {};
}

ReplayVerifier::ReplayVerifier(unsigned threads, std::size_t most_waiting) : most_waiting_(most_waiting) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
}

ReplayVerifier::~ReplayVerifier() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool ReplayVerifier::verify(ReplayClaim claim, Done done) {
    {
        std::lock_guard guard(lock_);
        // Claims already being played have left the queue and don't count towards the limit.
        if (waiting_.size() >= most_waiting_) return false;
        waiting_.push_back({std::move(claim), std::move(done)});
    }
    ready_.notify_one();
    return true;
}

void ReplayVerifier::run() {
    for (;;) {
        Waiting next;
        {
            std::unique_lock guard(lock_);
            ready_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
            // Emptiness, not the flag, ends the thread: claims queued before the stop still get
            // their callback.
            if (waiting_.empty()) return;
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Runs without the lock, so a long replay holds up neither verify nor the other threads.
        ReplayVerdict verdict = verify_claim(next.claim);
        next.done(std::move(verdict), std::move(next.claim));
    }
}
