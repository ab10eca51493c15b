/*
 * Carries an upload through two asynchronous steps, the verifier and then the store, and a read
 * through the store alone. Each callback holds its own copy of the reply, so the answer can be
 * given after the calling handler has returned. The callbacks also hold this object's address, so
 * it must live until they have run. Whatever ends a call early, a refused replay, a full queue or
 * a store that cannot serve, answers at that point and goes no further.
 */
#include "server/api/replay_calls.h"

#include "common/base64.h"
#include "server/api/routes.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace {

using json = nlohmann::ordered_json;

// What keeps an upload or a read from the store now, in words for the player's client.
HttpResponse store_refusal(ScoreStore& store, ReplayResult result) {
    switch (result) {
    case ReplayResult::busy: return error_answer(503, "too many replays wait for the database; try again later");
    case ReplayResult::unavailable: return error_answer(503, store.unavailable_reason());
    // The callers ask only about results other than done; it stands here so that the switch names
    // each case, and would get the general 503 below.
    case ReplayResult::failed:
    case ReplayResult::done: break;
    }
    return error_answer(503, "the replay could not be stored or read: the database failed");
}

HttpResponse verdict_refusal(const ReplayVerdict& verdict) {
    // Any other kind gets 400, even holds, so the caller must rule that one out first.
    int status = verdict.kind == ReplayVerdict::short_of_claim ? 422
                 : verdict.kind == ReplayVerdict::too_large    ? 413
                                                               : 400;
    return error_answer(status, verdict.why);
}

}  // namespace

ReplayCalls::ReplayCalls(unsigned verify_threads, std::size_t most_waiting, ScoreStore& store)
    : store_(store), verifier_(verify_threads, most_waiting) {}

void ReplayCalls::upload(ReplayClaim claim, const Reply& reply) {
    auto verified = [this, reply](ReplayVerdict verdict, ReplayClaim claim) {
        if (verdict.kind != ReplayVerdict::holds) return reply(verdict_refusal(verdict));
        // The verifier hands the claim back with its verdict, so the nickname and the bytes can be
        // moved on to the store without a copy.
        VerifiedReplay kept{std::move(claim.nickname), claim.score, claim.level, std::move(claim.bytes)};
        store_.keep_replay(std::move(kept), [this, reply](ReplayResult result) {
            if (result != ReplayResult::done) return reply(store_refusal(store_, result));
            // Sent only once the store reports done, so a replay that holds but could not be kept
            // is never answered as verified.
            reply({200, json{{"success", true}, {"verified", true}}.dump(), {}});
        });
    };
    // False means the claim was not queued, and the answer is given here instead. The lambda took
    // a copy of reply, so this one is still usable after the move.
    if (!verifier_.verify(std::move(claim), std::move(verified))) {
        reply(error_answer(503, "too many replays wait to be verified; try again later"));
    }
}

void ReplayCalls::fetch(std::string nickname, const Reply& reply) {
    // Copied before the call below: its arguments are evaluated in no fixed order, so a capture
    // taken from nickname itself could find it already moved out and answer with an empty name.
    std::string name = nickname;
    store_.find_replay(std::move(nickname),
                       [this, reply, name = std::move(name)](ReplayResult result, std::optional<StoredReplay> found) {
                           // Checked before the replay itself, so that a store that could not be
                           // read gives 503 and not a 404 that denies the replay exists.
                           if (result != ReplayResult::done) return reply(store_refusal(store_, result));
                           if (!found) return reply(error_answer(404, "this nickname has no verified replay"));
                           reply({200,
                                  json{{"success", true},
                                       {"nickname", name},
                                       {"score", found->score},
                                       {"level", found->level},
                                       {"replay", base64_encode(found->bytes)}}
                                      .dump(),
                                  {}});
                       });
}
