#pragma once
// The calls to the leaderboard service, each sorted into exactly one outcome.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/http_client.h"

enum class CallOutcome { success, declined, status_failure, transport_failure, malformed_answer };

// One call's outcome: the payload member's value on success, the status on a status failure,
// a readable description on a transport failure or a malformed answer, and on a decline the
// answer's "message" when it is text (empty otherwise).
struct CallResult {
    CallOutcome outcome = CallOutcome::transport_failure;
    nlohmann::ordered_json payload;
    // On success, the answer's object with the payload member taken out: the members beside it.
    nlohmann::ordered_json others;
    long status = 0;
    std::string error;
    std::string message;
};

// Sorts one exchange into an outcome, reading payload_member on success. Called by the calls
// below; public so that the sorting can be tried on its own.
CallResult sort_answer(const HttpReply& reply, const char* payload_member);

// "success" read as a truth value: false, null, 0, "", [] and {} are false. Called by sort_answer.
bool truthy(const nlohmann::ordered_json& value);

// GET /api/scores/top?limit=30 (the top list's length); the payload is "scores". Called by the fetch task.
CallResult call_top_list(const std::string& base_url, double timeout_seconds);
// GET /api/scores/threshold; the payload is "threshold". Called by the fetch task.
CallResult call_threshold(const std::string& base_url, double timeout_seconds);
// GET /api/scores/rank?nickname=...; the payload is "rank". Called by a rank task.
CallResult call_rank(const std::string& base_url, const std::string& nickname, double timeout_seconds);
// POST /api/scores/submit with {"nickname", "score", "level"}; keep_waiting as for
// http_post_json. Called by submit_score and by the submission task.
CallResult call_submit(const std::string& base_url, const std::string& nickname, std::int64_t score, std::int64_t level,
                       double timeout_seconds, const std::function<bool()>& keep_waiting = {});
// POST /api/replays with {"nickname", "score", "level", "replay"}, the replay's bytes in base64;
// success only is read. keep_waiting as for http_post_json. Called by the submission task,
// right before the submit call.
CallResult call_upload_replay(const std::string& base_url, const std::string& nickname, std::int64_t score,
                              std::int64_t level, const std::string& replay, double timeout_seconds,
                              const std::function<bool()>& keep_waiting = {});
// GET /api/replays?nickname=...; the payload is "replay", still in base64. Called by the
// watching of a nickname's game, from the command line or the leaderboard overlay.
CallResult call_fetch_replay(const std::string& base_url, const std::string& nickname, double timeout_seconds);
