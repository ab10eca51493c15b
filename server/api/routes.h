#pragma once
// The api room: what the service says. It holds the route table (the four calls of the
// leaderboard, the two replay calls (replay_calls.h), /healthz and /metrics) as small handlers, the checks of their input, the limits
// per client in front of them, and every answer body, the refusals the HTTP layer gives itself
// included, with the time text in them (time_text.h). A new call, a changed answer or error
// text, a new check of a request belongs here; how bytes are read and written belongs to
// http/, what the board holds to ranking/, what is stored to store/.

#include "server/http/client_address.h"
#include "server/http/http_server.h"
#include "server/http/rate_limit.h"
#include "server/store/score_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Metrics;
class Ranking;

struct RouteSettings {
    // Per client address; the operator's own requests (127.0.0.1 or ::1 without a forwarded
    // header) are never limited.
    RateLimit submit_rate{10, 10.0 / 60};  // a burst of 10, then 1 every 6 s
    RateLimit read_rate{120, 4};           // a burst of 120, then 4 a second
    TrustedProxies trusted = TrustedProxies::loopback();
    // IPv6 clients are counted by network of this many leading bits (IPv4 by address).
    unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX;
    // A nickname not on the board that looks the same as one that is, is refused (409).
    bool refuse_look_alikes = false;
    // /metrics for everyone, not only loopback and the trusted proxies.
    bool metrics_public = false;
    // Whether the replay calls exist, and what the board makes of verified games; the store is
    // opened with the same mode.
    ReplayMode replays = ReplayMode::accept;
    // Threads that play uploaded replays, and how many uploads may wait for one (past it, 503).
    unsigned verify_threads = 1;
    std::size_t verify_queue = 64;
};

// Called once by main: what the HTTP layer is given, the routes' handler and error_answer for
// its own refusals. Reads are answered from `ranking`, submissions go through `store`; they and
// `metrics` must outlive the server.
HttpService make_routes(const RouteSettings& settings, Ranking& ranking, ScoreStore& store, Metrics& metrics);

// Called by the handlers for every refusal, and by the HTTP layer through make_routes' service for
// the requests it refuses itself: {"success": false, "error": what}.
HttpResponse error_answer(int status, std::string_view what);

// Called by the top-list handler for its limit and by the options for their numbers: a whole
// number in decimal digits only (no sign, no spaces) within [low, high]; nothing otherwise.
std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t low, std::uint64_t high);
