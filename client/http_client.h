#pragma once
// The HTTP client of the leaderboard calls, on libcurl: one easy handle per call, nothing
// shared, so calls may run on any threads at once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// An answer body larger than this is cut off and the call counts as a transport failure.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;

// What one HTTP exchange gave: either an answer (status and, for status 200, the body) or no
// answer at all, with a readable description.
struct HttpReply {
    bool answered = false;
    long status = 0;
    std::string body;   // read only when the status is 200
    std::string error;  // set when nothing was answered
};

// Initialises libcurl once and ignores SIGPIPE, which calls made with CURLOPT_NOSIGNAL leave to
// the program. Called by main before any thread starts, and by tests; later calls do nothing.
void http_global_init();

// GET url with a time-out in seconds (fractions allowed). Called by the service calls on the
// fetch and rank tasks, and by the fetch of a replay to watch.
HttpReply http_get(const std::string& url, double timeout_seconds);

// POST a JSON body to url with the only header of our own, Content-Type: application/json.
// While the answer is awaited, keep_waiting (when set) is asked about every 20 ms on the calling
// thread; false ends the call at once as a transport failure. Called by the submit and replay
// upload calls on the submission task.
HttpReply http_post_json(const std::string& url, const std::string& body, double timeout_seconds,
                         const std::function<bool()>& keep_waiting = {});

// application/x-www-form-urlencoded of UTF-8 text: a space becomes "+", every byte outside the
// unreserved characters "%XX". Called for the rank and replay queries.
std::string form_encode(std::string_view text);
