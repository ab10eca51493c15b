#pragma once
// The HTTP/1.1 layer of the service: accepts connections, reads requests within size and time
// limits, keeps connections alive, logs every answer and shuts down cleanly on a signal. What a
// request means is left to one handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What a handler sees of a request.
struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
};

// What a handler answers; the body is always JSON.
struct HttpResponse {
    int status = 200;
    std::string body;
    std::string allow;  // the Allow header of a 405, empty otherwise
};

// A handler answers through `Reply` exactly once, from any thread, now or later.
using Reply = std::function<void(HttpResponse)>;
using Handler = std::function<void(const HttpRequest&, Reply)>;

// The largest request body taken; longer ones are answered 413.
constexpr std::size_t MAX_BODY_BYTES = 4096;

class HttpServer {
public:
    // Called once by main: binds and listens on host:port (port 0 picks a free one); throws
    // std::runtime_error when it cannot.
    HttpServer(const std::string& host, std::uint16_t port, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Called by main after construction, for the "listening on" line: host:port as bound.
    std::string local_address() const;

    // Called by main: serves on `threads` threads until SIGTERM or SIGINT, then stops accepting,
    // closes idle connections, finishes the answers under way and returns.
    void run_until_signalled(unsigned threads);

private:
    struct State;
    std::unique_ptr<State> state_;
};
