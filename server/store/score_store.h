#pragma once
// The store room: where the best scores are kept. This header is its door: the interface the
// routes and main see whether the board lives in an SQLite file on this machine or in a
// PostgreSQL database shared by many service processes. Beside it stand what both back-ends
// share (moderation.h, the operations of the admin commands; submission_queue.h, the
// submissions waiting for a writer; ban_list.h, the banned nicknames in memory; log_text.h and
// clock.h); below it, one folder per back-end, sqlite/ and postgres/, holding everything that
// speaks to that database's library, and factory/, the one factory that picks the back-end for
// the service, the admin commands and the benchmark seeder. What belongs here: keeping scores
// and moderation durable and following them. What does not: answer bodies and their words of
// HTTP (api/), the board's order (ranking/), logging and counting themselves (observe/).

#include "server/ranking/ranking.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A checked score from the submit call, made by the submit handler for `submit`.
struct Submission {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
};

// What became of a submission, given to its `Done`: stored (it beat the best on record, or was
// the first), declined (equal or lower), unverified (the board requires a verified replay and
// the nickname's best one is not of this score and level), banned (a moderator banned the
// nickname), failed (the database refused the transaction), unavailable (the database cannot be
// reached, or its file was removed or replaced; nothing was stored that anyone was told of).
enum class SubmitResult { stored, declined, unverified, banned, failed, unavailable };

// What the board makes of replays (--replays): off, none are taken and no row is marked;
// accept, a submission matched by the nickname's best verified replay (the same score and
// level) is stored marked verified, others as ever; require, only matched submissions are
// stored, and the board in memory holds only rows marked verified.
enum class ReplayMode { off, accept, require };

// A replay the verifier has played through to its claim, for `keep_replay`.
struct VerifiedReplay {
    std::string nickname;
    std::int64_t score = 0;
    std::int64_t level = 1;
    std::string bytes;
};

// A nickname's best verified replay as stored.
struct StoredReplay {
    std::int64_t score = 0;
    std::int64_t level = 1;
    std::string bytes;
    std::int64_t kept_us = 0;  // when it was stored, microseconds since the Unix epoch
};

// What became of a replay given to `keep_replay`, or of a look for one: done (kept, or a better
// one of the nickname was kept already; looked up, found or not), busy (too many wait for the
// database), unavailable (it cannot be reached, or the file is gone), failed (it refused).
enum class ReplayResult { done, busy, unavailable, failed };

// Whether the store answers, for /healthz; `reason` says why not.
struct StoreHealth {
    bool ok = true;
    std::string reason;
};

class Metrics;
class ModerationStore;

class ScoreStore {
public:
    using Done = std::function<void(SubmitResult)>;
    using KeepDone = std::function<void(ReplayResult)>;
    using FindDone = std::function<void(ReplayResult, std::optional<StoredReplay>)>;

    // Drains the submissions still queued, then closes the database.
    virtual ~ScoreStore() = default;

    // Called by the submit handler on a network thread; `done` runs on a store thread once the
    // outcome is committed (or has failed), after the ranking shows it.
    virtual void submit(Submission submission, Done done) = 0;

    // Called by the replay upload once the verifier has played `replay` through to its claim:
    // keeps it as the nickname's best unless one of a higher score is kept already (the first
    // of equal scores stays), and runs `done` on a store thread once that is durable.
    virtual void keep_replay(VerifiedReplay replay, KeepDone done) = 0;
    // Called by the replay read on a network thread: `done` runs on a store thread with the
    // nickname's best verified replay, nothing when it has none.
    virtual void find_replay(std::string nickname, FindDone done) = 0;

    // Called by main for its start-up line: the database in words, never with a password.
    virtual std::string description() const = 0;
    // Called by the submit handler for a submission answered `unavailable`: what keeps this
    // store from taking it, in words for the player's client.
    virtual std::string unavailable_reason() const = 0;

    // Called by the submit handler: banned nicknames are refused before they queue.
    virtual bool is_banned(const std::string& nickname) const = 0;
    // Called by /healthz from any thread.
    virtual StoreHealth health() const = 0;
};
