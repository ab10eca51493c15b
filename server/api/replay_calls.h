#pragma once
// The replay calls behind their checks: an upload's claim verified off the network threads and
// kept in the store, a nickname's kept replay read back, and every answer of both. The route
// table (routes.cpp) checks a request's claim or query as it checks a submission's, and the
// limits per client, before it hands them here.

#include "server/http/http_server.h"
#include "server/store/score_store.h"
#include "server/verify/replay_verifier.h"

#include <cstddef>
#include <string>

// The largest upload body: a replay of REPLAY_MAX_BYTES in base64, and the claim beside it.
constexpr std::size_t MAX_UPLOAD_BODY_BYTES = 512 * 1024;

class ReplayCalls {
public:
    // Made once with the routes: replays are verified on `verify_threads` threads, with up to
    // `most_waiting` uploads waiting for one; `store` must outlive this.
    ReplayCalls(unsigned verify_threads, std::size_t most_waiting, ScoreStore& store);

    // Called by the upload handler once the claim's nickname, score and level are checked and
    // its replay decoded from base64: 200 once the replay holds and is durably kept, 400 or
    // 422 with why it does not, 503 when the verifiers or the store cannot take it now.
    void upload(ReplayClaim claim, const Reply& reply);
    // Called by the read handler with a checked nickname: 200 with its kept replay, 404
    // without one, 503 when the store cannot be read now.
    void fetch(std::string nickname, const Reply& reply);

private:
    ScoreStore& store_;
    ReplayVerifier verifier_;
};
