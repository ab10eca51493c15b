#pragma once
// A store's calls as a test makes them one at a time: called from the suites that drive a store
// directly, without the service around it.

#include "server/store/score_store.h"

#include <cstdint>
#include <future>
#include <string>

// Submits a level-1 score and waits for the store's answer.
inline SubmitResult submit_and_wait(ScoreStore& store, const std::string& nickname, std::int64_t score) {
    std::promise<SubmitResult> answered;
    auto outcome = answered.get_future();
    store.submit({nickname, score, 1}, [&answered](SubmitResult result) { answered.set_value(result); });
    return outcome.get();
}
