#include "server/http/loop.h"

#include "server/http/session.h"

#include "server/observe/log.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

namespace http_wire {

bool Shared::admit(const IpAddress& peer, bool capped) {
    std::lock_guard guard(lock);
    if (open.load(std::memory_order_relaxed) >= caps.total) {
        if (!at_total_cap) {
            log_line("connection cap reached: " + std::to_string(caps.total) +
                     " open; new connections are closed until some end");
            at_total_cap = true;
        }
        return false;
    }
    if (capped) {
        std::size_t& count = per_client[counted_address(peer, caps.ipv6_prefix).text()];
        if (count >= caps.per_client) return false;
        ++count;
    }
    if (at_total_cap) {
        log_line("below the connection cap again");
        at_total_cap = false;
    }
    open.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Shared::forget(const IpAddress& peer, bool capped) {
    std::lock_guard guard(lock);
    open.fetch_sub(1, std::memory_order_relaxed);
    if (!capped) return;
    auto found = per_client.find(counted_address(peer, caps.ipv6_prefix).text());
    if (found != per_client.end() && --found->second == 0) per_client.erase(found);
}

void Loop::remove(Session* session) {
    Session* last = sessions.back();
    sessions[session->slot_] = last;
    last->slot_ = session->slot_;
    sessions.pop_back();
    load.fetch_sub(1, std::memory_order_relaxed);
    if (stopping && sessions.empty() && !ending) sweep.cancel();
}

// Runs on the loop, for a connection the acceptor admitted and handed to it.
void Loop::start(Socket socket, IpAddress peer, bool capped) {
    Session::make(std::move(socket), *this, peer, capped)->start();
}

// Streams written to in one handler: at a few microseconds a write, a slice holds other answers
// back by well under a millisecond.
constexpr std::size_t DELIVERY_SLICE = 64;

void Loop::publish(std::shared_ptr<const StreamEvent> event) {
    if (!delivering) {
        delivering = std::move(event);
        delivered = 0;
        return deliver_slice();
    }
    if (event->state != 0 || !waiting) waiting = std::move(event);
}

void Loop::deliver_slice() {
    std::size_t end = std::min(streams.size(), delivered + DELIVERY_SLICE);
    for (; delivered < end; ++delivered) streams[delivered]->deliver(*delivering);
    if (delivered < streams.size()) return net::post(ioc, [this] { deliver_slice(); });
    delivering.reset();
    if (waiting) publish(std::move(waiting));
}

void Loop::sweep_after_tick() {
    sweep.expires_after(TICK);
    sweep.async_wait([this](beast::error_code ec) {
        if (ec) return;
        ++tick;
        for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i]->expire_at(tick);
        if (!stopping || !sessions.empty()) sweep_after_tick();
    });
}

void Loop::stop() {
    stopping = true;
    for (Session* session : sessions) session->close_if_idle();
    if (sessions.empty()) sweep.cancel();
}

// An exception that escapes one connection's work (a parser's, an allocator's) ends that
// connection, whose handlers are dropped with it, and never the service or its thread.
void Loop::run_guarded() {
    current_loop = this;
    gather_log_lines([this] { net::post(ioc, [] { flush_log_lines(); }); });
    sweep_after_tick();
    for (;;) {
        try {
            ioc.run();
            break;
        } catch (const std::exception& e) {
            log_line(std::string("connection failed: ") + e.what());
        } catch (...) {
            log_line("connection failed: unknown exception");
        }
    }
    stop_gathering_log_lines();
    current_loop = nullptr;
}

}  // namespace http_wire
