/*
 * Turns one service call into either a game's decoded bytes or a sentence saying why there are
 * none. Each failure leaves through problem(), so bytes is empty exactly when the problem text is
 * set. Score and level are read only once the payload has decoded, and their absence does not fail
 * the fetch.
 */
#include "client/replay_fetch.h"

#include "common/base64.h"
#include "client/service_client.h"

namespace {
FetchedReplay problem(std::string why) {
    FetchedReplay fetched;
    fetched.problem = std::move(why);
    return fetched;
}

// A member sent as 3 is returned; 3.0, "3" or an absent member gives no value, because the parser
// keeps 3.0 as a floating-point number.
std::optional<std::int64_t> whole_number(const nlohmann::ordered_json& answer, const char* member) {
    auto it = answer.find(member);
    if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}
}  // namespace

FetchedReplay fetch_replay(const std::string& base_url, const std::string& nickname, double timeout_seconds) {
    const CallResult result = call_fetch_replay(base_url, nickname, timeout_seconds);
    switch (result.outcome) {
    case CallOutcome::success: break;
    // The service answers 404 when it keeps no verified game of the nickname, and so does a
    // service without replays at all: either way there is nothing to watch.
    case CallOutcome::status_failure:
        if (result.status == 404) return problem("no verified game of " + nickname);
        return problem("the service answered " + std::to_string(result.status));
    case CallOutcome::declined: return problem("the service declined to hand out the game of " + nickname);
    case CallOutcome::transport_failure: return problem("the service cannot be reached: " + result.error);
    case CallOutcome::malformed_answer: return problem("the service's answer is not understood: " + result.error);
    }
    // The type check has to come first: get_ref throws when the value is not a string.
    if (!result.payload.is_string()) return problem("the service's answer is not understood: \"replay\" is not text");
    auto bytes = base64_decode(result.payload.get_ref<const std::string&>());
    if (!bytes) return problem("the service's answer is not understood: \"replay\" is not base64");
    FetchedReplay fetched;
    fetched.bytes = std::move(bytes);
    fetched.score = whole_number(result.others, "score");
    fetched.level = whole_number(result.others, "level");
    return fetched;
}
