/*
 * Turns each leaderboard request into a single CallResult. A call checks that there is a base URL,
 * builds its path or JSON body, does one HTTP exchange and hands the reply to sort_answer, which
 * alone decides how an answer is read. No state is kept between calls. The base URL is joined
 * directly to paths that begin with a slash.
 */
#include "client/service_client.h"

#include <string>

#include "common/base64.h"
#include "common/top_list.h"
#include "client/json_form.h"

namespace {

// The whole top list, as long as the service keeps it.
const std::string TOP_LIST_PATH = "/api/scores/top?limit=" + std::to_string(TOP_LIST_SIZE);

using Json = nlohmann::ordered_json;

// The other fields keep their defaults, so status stays 0 here; only a status failure sets it.
CallResult transport_failure(std::string error) {
    CallResult result;
    result.outcome = CallOutcome::transport_failure;
    result.error = std::move(error);
    return result;
}

CallResult malformed(std::string error) {
    CallResult result;
    result.outcome = CallOutcome::malformed_answer;
    result.error = std::move(error);
    return result;
}

// With no base URL there is no service to reach: every call fails as if it found no host.
bool has_base(const std::string& base_url) { return !base_url.empty(); }
const char* const NO_BASE_URL = "no server URL is set";

}  // namespace

// The type decides, not the text: the string "false" is not empty and so counts as true, as does
// "0", while the number 0 and -0.0 are false.
bool truthy(const nlohmann::ordered_json& value) {
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
    }
}

// The checks run from the outside in, and the first that fails names the outcome: exchange,
// status, JSON, object, "success", payload. A null payload_member means that success alone
// matters, and leaves both payload and others null.
CallResult sort_answer(const HttpReply& reply, const char* payload_member) {
    if (!reply.answered) return transport_failure(reply.error);
    // Any status but 200 ends here, 201 and 204 included, and the body is not looked at.
    if (reply.status != 200) {
        CallResult result;
        result.outcome = CallOutcome::status_failure;
        result.status = reply.status;
        return result;
    }
    Json body;
    try {
        body = parse_json_text(reply.body);
    } catch (const JsonTextError& e) {
        // A 200 answer that is not JSON is reported like a network error.
        return transport_failure(e.what());
    }
    if (!body.is_object()) return malformed("answer is not a JSON object");
    auto success = body.find("success");
    if (success == body.end()) return malformed("answer has no \"success\" member");
    if (!truthy(*success)) {
        CallResult result;
        result.outcome = CallOutcome::declined;
        auto message = body.find("message");
        // The type is checked first because get<std::string> throws on a value that is not text.
        if (message != body.end() && message->is_string()) result.message = message->get<std::string>();
        return result;
    }
    if (payload_member == nullptr) {
        CallResult result;
        result.outcome = CallOutcome::success;
        return result;
    }
    // Only the member's presence is checked, not its type: {"success": true, "rank": null} is a
    // success with a null payload.
    auto payload = body.find(payload_member);
    if (payload == body.end()) return malformed(std::string("answer has no \"") + payload_member + "\" member");
    CallResult result;
    result.outcome = CallOutcome::success;
    // The value is moved out before the erase, which removes the member and invalidates the
    // iterator. What remains, "success" included, becomes others.
    result.payload = std::move(*payload);
    body.erase(payload);
    result.others = std::move(body);
    return result;
}

CallResult call_top_list(const std::string& base_url, double timeout_seconds) {
    if (!has_base(base_url)) return transport_failure(NO_BASE_URL);
    return sort_answer(http_get(base_url + TOP_LIST_PATH, timeout_seconds), "scores");
}

CallResult call_threshold(const std::string& base_url, double timeout_seconds) {
    if (!has_base(base_url)) return transport_failure(NO_BASE_URL);
    return sort_answer(http_get(base_url + "/api/scores/threshold", timeout_seconds), "threshold");
}

CallResult call_rank(const std::string& base_url, const std::string& nickname, double timeout_seconds) {
    if (!has_base(base_url)) return transport_failure(NO_BASE_URL);
    // The nickname rule lets in characters such as "&" and "=", which would break up the query if
    // they went in unencoded.
    std::string url = base_url + "/api/scores/rank?nickname=" + form_encode(nickname);
    return sort_answer(http_get(url, timeout_seconds), "rank");
}

CallResult call_submit(const std::string& base_url, const std::string& nickname, std::int64_t score, std::int64_t level,
                       double timeout_seconds, const std::function<bool()>& keep_waiting) {
    if (!has_base(base_url)) return transport_failure(NO_BASE_URL);
    Json body = Json::object();
    body["nickname"] = nickname;
    body["score"] = score;
    body["level"] = level;
    // No payload is asked for, so a 200 answer with a true "success" is enough.
    return sort_answer(http_post_json(base_url + "/api/scores/submit", write_json(body), timeout_seconds, keep_waiting),
                       nullptr);
}

CallResult call_upload_replay(const std::string& base_url, const std::string& nickname, std::int64_t score,
                              std::int64_t level, const std::string& replay, double timeout_seconds,
                              const std::function<bool()>& keep_waiting) {
    if (!has_base(base_url)) return transport_failure(NO_BASE_URL);
    Json body = Json::object();
    body["nickname"] = nickname;
    body["score"] = score;
    body["level"] = level;
    // The replay is raw bytes, which a JSON string cannot carry unless they are valid UTF-8.
    // Base64 makes every 3 bytes 4 characters, padded: 4 bytes become 8.
    body["replay"] = base64_encode(replay);
    return sort_answer(http_post_json(base_url + "/api/replays", write_json(body), timeout_seconds, keep_waiting),
                       nullptr);
}

// Success does not promise a usable replay: the payload may be of any JSON type, so a caller must
// check that it is text, and that it decodes.
CallResult call_fetch_replay(const std::string& base_url, const std::string& nickname, double timeout_seconds) {
    if (!has_base(base_url)) return transport_failure(NO_BASE_URL);
    std::string url = base_url + "/api/replays?nickname=" + form_encode(nickname);
    return sort_answer(http_get(url, timeout_seconds), "replay");
}
