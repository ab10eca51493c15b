#pragma once
// The verify room: replays played through the game's own rules library, to tell whether a
// claimed score holds. A replay is played on a bounded pool of threads of its own, never on a
// network thread: a long game takes a while, and a crowd of uploads must not hold up the reads.
// What a verdict means to a client (its status and words) belongs to api/; the rules to
// playfield/.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An upload's claim: the replay's bytes as decoded from its base64, with the score and level the
// game says they reach.
struct ReplayClaim {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
    std::string bytes;
};

// What playing a claim found: holds (the replay ends waiting for a launch, or on the game-over
// picture, at exactly the claimed score and level); too_large (past REPLAY_MAX_BYTES); malformed (the bytes are no replay: bad
// magic, truncated, trailing bytes, counts that disagree); other_rules (a replay made under rules
// other than this build's); short_of_claim (it does not reach the claim, plays past game over,
// or is longer than four hours of play). `why` says which, in words for an answer.
struct ReplayVerdict {
    enum Kind { holds, too_large, malformed, other_rules, short_of_claim } kind = holds;
    std::string why;
};

// Called by the verifier's threads, and by the tests and benchmarks on their own: the verdict
// on `claim`, on the calling thread.
ReplayVerdict verify_claim(const ReplayClaim& claim);

class ReplayVerifier {
public:
    // Given the verdict and the claim back, whose bytes a replay that holds is kept with.
    using Done = std::function<void(ReplayVerdict, ReplayClaim)>;

    // Made once by the routes: `threads` threads play replays, and at most `most_waiting`
    // claims wait for one.
    ReplayVerifier(unsigned threads, std::size_t most_waiting);
    // Plays what waits, then stops the threads.
    ~ReplayVerifier();
    ReplayVerifier(const ReplayVerifier&) = delete;
    ReplayVerifier& operator=(const ReplayVerifier&) = delete;

    // Called by the upload handler on a network thread: false, with `claim` and `done` dropped,
    // when the line is full; otherwise `done` runs on a verifier thread with the verdict.
    bool verify(ReplayClaim claim, Done done);

private:
    struct Waiting {
        ReplayClaim claim;
        Done done;
    };
    void run();

    const std::size_t most_waiting_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Waiting> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
