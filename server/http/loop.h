#pragma once
// A network thread's event loop, the connections handed to it and what every loop shares; the
// acceptor (http_server.cpp) hands each connection to one loop, whose session (session.h) then
// reads, answers and writes it on that loop's thread alone.

#include "server/http/http_server.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace http_wire {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
// Sockets bound to their loop's own executor type, which spares each operation the cost of a
// type-erased executor.
using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;

// Time-outs are counted in ticks of each loop's sweep rather than with a timer per connection,
// which would cost every request a timer queue update; a time-out then lands up to one tick late.
constexpr auto TICK = std::chrono::milliseconds(500);
constexpr std::uint64_t ticks_of(std::chrono::milliseconds span) {
    return static_cast<std::uint64_t>((span + TICK - std::chrono::milliseconds(1)) / TICK) + 1;
}

class Session;
struct Loop;

// The loop of the network thread running now; none on other threads.
inline thread_local Loop* current_loop = nullptr;

// What every loop shares, touched once per connection, not per request: the caps.
struct Shared {
    HttpService service;
    std::size_t largest_body = MAX_BODY_BYTES;  // of any path's cap
    ConnectionCaps caps;
    Metrics* metrics = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};

    // Called on accept: false when a cap is reached and the connection is to be closed at once.
    bool admit(const IpAddress& peer, bool capped);
    // Called as a connection's session ends, on its loop.
    void forget(const IpAddress& peer, bool capped);

    std::mutex lock;
    std::unordered_map<std::string, std::size_t> per_client;  // only peers held to the per-client cap
    bool at_total_cap = false;                                // so that reaching the cap is logged once per episode
};

// One network thread's event loop and the connections handed to it.
struct Loop {
    explicit Loop(Shared& shared) : shared(shared) {}
    // Sessions that queued handlers still hold end as the context goes, after the timers.
    ~Loop() { ending = true; }

    Shared& shared;
    // Before the context, so that sessions its queued handlers still hold can leave them as the
    // context goes.
    std::vector<Session*> sessions;
    // The sessions among them that are open streams, which each published event goes to, and
    // the event under way to them (before the context too, as sessions ending with it look).
    std::vector<Session*> streams;
    std::shared_ptr<const StreamEvent> delivering;
    std::size_t delivered = 0;  // the streams before this slot have it
    std::shared_ptr<const StreamEvent> waiting;
    std::uint64_t tick = 0;
    bool stopping = false;
    bool ending = false;
    // Connections handed to this loop and not yet ended, read by the acceptor to choose a loop.
    std::atomic<std::size_t> load{0};
    // One thread runs the loop and only it works a connection's socket (the acceptor hands each
    // over to it whole), so a socket's operations take no lock; posts from other threads and
    // the registration of sockets still do.
    net::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    net::steady_timer sweep{ioc};

    // Called by the acceptor's handover, on this loop: a session for a connection already admitted.
    void start(Socket socket, IpAddress peer, bool capped);
    // Called as the loop starts, then by itself at each tick: the sessions' time-outs are swept.
    void sweep_after_tick();
    // Called on this loop once the server stops: idle connections close, answers under way finish.
    void stop();
    // Called once by the thread that runs this loop: runs it until the server has stopped and its
    // last connection has ended.
    void run_guarded();
    // Called by a session as it ends, on this loop.
    void remove(Session* session);

    // An event is written to the loop's streams a slice at a time, each slice a handler of its
    // own, so that answers to other clients go out between slices rather than after thousands of
    // writes. One event is under way at a time; of those that come meanwhile, the newest state
    // waits (a heartbeat only when nothing else does).
    void publish(std::shared_ptr<const StreamEvent> event);
    void deliver_slice();
};

}  // namespace http_wire
