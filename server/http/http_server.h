#pragma once
// The http room: the wire. It holds the acceptor (this file), the network threads' loops
// (loop.h), the sessions (session.h) and the heads and log lines of their answers
// (answer_writer.h), the reader of the plain requests most clients send (plain_request.h), who a
// request comes from (client_address.h) and the token buckets that the routes limit each client
// with (rate_limit.h). How requests are read, framed, timed out and
// answered on the socket, the connection caps and the access log line belong here; what an
// answer says belongs to api/, which hands this layer its handler and its refusals' bodies.
//
// The HTTP/1.1 layer of the service: accepts connections within caps, reads requests within size
// and time limits, keeps connections alive, logs every answer and shuts down cleanly on a
// signal. What a request means is left to one handler.
// Each network thread runs an event loop of its own; one acceptor hands each new connection to
// the thread with the fewest, which keeps it: a request is read, answered and written by one
// thread, without locks shared with the others.

#include "server/http/client_address.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Metrics;

// What a handler sees of a request.
struct HttpRequest {
    std::string method;  // HEAD is given as sent; the handler answers it as GET
    std::string target;  // path and query; an absolute-form target is cut to them
    std::string body;
    IpAddress peer;
    std::string forwarded_for;  // every X-Forwarded-For value, joined with commas
    std::string if_none_match;  // the If-None-Match header, for answers that carry an ETag
};

// Called by the HTTP layer for the access log and the metrics, and by the routes to choose one:
// a target's path, without its query.
inline std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// What a handler answers; the body is JSON, but for /metrics and the board's page. A 304 goes
// out without a body, a Content-Type or a Content-Length.
struct HttpResponse {
    int status = 200;
    std::string body;
    std::string allow;    // the Allow header of a 405, empty otherwise
    int retry_after = 0;  // seconds, for the Retry-After header of a 429; 0 for none
    // A text that outlives the answer (a literal): a string of its own would cost every answer
    // an allocation, as this one is too long to be kept inside a std::string.
    std::string_view content_type = "application/json";
    // More header lines, each "Name: value\r\n": the page's caching and policies.
    std::string headers = std::string();
    // An answer that stays open: `body` is its first bytes, and every StreamEvent published from
    // then on whose state is newer than `stream_state` follows, until the client goes or the
    // service stops. It has no Content-Length and its connection closes at its end. To HEAD, only
    // the header is sent.
    bool stream = false;
    std::uint64_t stream_state = 0;
};

// What the service sends down every open stream at once.
struct StreamEvent {
    // Rises with each new state published; a stream that began on a newer state skips an older
    // one still on its way. 0 for a heartbeat, which every stream gets.
    std::uint64_t state = 0;
    std::shared_ptr<const std::string> bytes;
};

// The connection an answer goes to; implemented by the HTTP layer.
class ReplyTarget {
public:
    virtual ~ReplyTarget() = default;
    virtual void answer(HttpResponse response) = 0;
};

// A handler answers through `Reply` exactly once, from any thread, now or later; copies stand
// for the same answer. Given on the connection's own thread, the answer is sent at once;
// from another thread, it is handed to the connection's thread.
class Reply {
public:
    explicit Reply(std::shared_ptr<ReplyTarget> target) : target_(std::move(target)) {}
    void operator()(HttpResponse response) const { target_->answer(std::move(response)); }

private:
    std::shared_ptr<ReplyTarget> target_;
};
using Handler = std::function<void(const HttpRequest&, Reply)>;

// What the service gives the HTTP layer: the handler of every request read whole, and the answer
// to one the layer refuses itself (a request it cannot read, a handler that threw), so that every
// answer body, these included, comes from the service's one owner of them.
struct HttpService {
    Handler handle;
    // Called by the HTTP layer on the connection's thread: the answer of `status` for `what`.
    std::function<HttpResponse(int status, std::string_view what)> refuse;
    // Paths whose requests may carry a body larger than MAX_BODY_BYTES, each with its own cap
    // (at most MAX_LARGE_BODY_BYTES); every other path keeps MAX_BODY_BYTES.
    std::vector<std::pair<std::string, std::size_t>> large_bodies;
};

// The largest request body taken, but on the paths a service names as larger; longer ones are
// answered 413.
constexpr std::size_t MAX_BODY_BYTES = 4096;
// The largest cap a path may be given.
constexpr std::size_t MAX_LARGE_BODY_BYTES = 1 << 20;

struct ConnectionCaps {
    // Open connections in all; past it, new ones are closed at once.
    std::size_t total = 16384;
    // Open connections from one client (an address, or an IPv6 network, as below) that is
    // neither a trusted proxy nor 127.0.0.1 or ::1.
    std::size_t per_client = 64;
    // Peers that carry many clients' connections, held only to the total.
    TrustedProxies proxies = TrustedProxies::loopback();
    // IPv6 peers are held to the per-client cap by network of this many leading bits.
    unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX;
};

// Called by main before the first thread of the service starts, so that every thread inherits
// the mask: SIGINT and SIGTERM are then taken only by the server's own stop thread, and one that
// comes while the board is still loading stops the service as soon as it serves.
void block_stop_signals();

class HttpServer {
public:
    // Called once by main: binds and listens on host:port (port 0 picks a free one), to serve on
    // `threads` network threads; throws std::runtime_error when it cannot. `metrics` must
    // outlive the server.
    HttpServer(const std::string& host, std::uint16_t port, HttpService service, ConnectionCaps caps, Metrics& metrics,
               unsigned threads);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Called by main after construction, for the "listening on" line: host:port as bound.
    std::string local_address() const;
    // Called through the gauge main gives the metrics, when /metrics is asked; from any thread.
    std::size_t open_connections() const;
    // Called by the board's live feed, from its own thread, for each event: handed to every
    // network thread, which writes it to each of its open streams. A stream whose client reads
    // slower than events come holds one event waiting, the newest, and is cut when a write does
    // not move for as long as any other answer's may.
    void publish(StreamEvent event);

    // Called by main: serves on the network threads (this one among them) until SIGTERM or
    // SIGINT, then stops accepting on every one, closes idle connections, finishes the answers
    // under way and returns. The signals must have been blocked by block_stop_signals.
    void run_until_signalled();

private:
    struct State;
    std::unique_ptr<State> state_;
};
