#include "server/http/http_server.h"

#include "server/http/loop.h"

#include "server/observe/log.h"
#include "server/observe/metrics.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using http_wire::Loop;
using http_wire::Shared;
using http_wire::Socket;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Out of file descriptors, accepting pauses this long before it tries again.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

IpAddress peer_address(const Socket& socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    IpAddress address;
    if (ec) return address;
    auto ip = endpoint.address();
    if (ip.is_v4()) ip = net::ip::make_address_v6(net::ip::v4_mapped, ip.to_v4());
    auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
    return address;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A descriptor on its way from the acceptor to another loop, closed if it never gets there.
class HeldDescriptor {
public:
    explicit HeldDescriptor(int descriptor) : descriptor_(descriptor) {}
    HeldDescriptor(HeldDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(HeldDescriptor&&) = delete;
    ~HeldDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

}  // namespace

// One acceptor, on the first loop, takes every connection, so that the caps see connections in
// the order they came, and hands each to the loop with the fewest open: listening sockets of
// each loop sharing the port would leave the choice to a hash of the client's address and port,
// which spreads a handful of busy connections unevenly over the threads.
struct HttpServer::State {
    Shared shared;
    // A list, so that a loop stays where it is while the others are made.
    std::list<Loop> loops;
    std::vector<Loop*> by_index;
    std::size_t next_choice = 0;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> pause;
    // Kept open so that, out of descriptors, one can be let go to accept and shed a connection.
    int spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool out_of_descriptors = false;

    ~State() {
        if (spare_descriptor >= 0) ::close(spare_descriptor);
    }

    // Called once by the constructor, the loops made: binds and listens, on the first loop.
    void listen(const std::string& host, std::uint16_t port) {
        std::string where = host + ":" + std::to_string(port);
        net::io_context& first = loops.front().ioc;
        acceptor.emplace(first);
        pause.emplace(first);
        try {
            tcp::resolver resolver(first);
            auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
            if (found.empty()) throw std::runtime_error("no address");
            tcp::endpoint endpoint = found.begin()->endpoint();
            acceptor->open(endpoint.protocol());
            acceptor->set_option(net::socket_base::reuse_address(true));
            acceptor->bind(endpoint);
            acceptor->listen(net::socket_base::max_listen_connections);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot listen on " + where + ": " + e.what());
        }
    }

    // Ties go round, so that short connections one after another do not all land on one loop.
    Loop& least_loaded() {
        std::size_t n = by_index.size();
        std::size_t best = next_choice % n;
        for (std::size_t k = 1; k < n; ++k) {
            std::size_t i = (next_choice + k) % n;
            if (by_index[i]->load.load(std::memory_order_relaxed) <
                by_index[best]->load.load(std::memory_order_relaxed)) {
                best = i;
            }
        }
        next_choice = best + 1;
        return *by_index[best];
    }

    void accept() {
        Loop& target = least_loaded();
        acceptor->async_accept(loops.front().ioc, [this, &target](beast::error_code ec, Socket socket) {
            if (!acceptor->is_open()) return;
            if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
                ec.value() == ENOMEM) {
                return wait_for_descriptors(ec);
            }
            if (ec) {
                log_line("accept failed: " + ec.message());
            } else {
                if (out_of_descriptors) {
                    log_line("accepting connections again");
                    out_of_descriptors = false;
                }
                take(std::move(socket), target);
            }
            accept();
        });
    }

    void take(Socket socket, Loop& target) {
        IpAddress peer = peer_address(socket);
        // The operator's own address is never held to one client's share, as its requests are
        // never limited; proxies carry many clients.
        bool capped = !shared.caps.proxies.trusts(peer) && !is_operator_address(peer);
        if (!shared.admit(peer, capped)) {
            shared.metrics->count_refused_connection();
            return;  // closed as `socket` goes
        }
        target.load.fetch_add(1, std::memory_order_relaxed);
        if (&target == &loops.front()) {
            return net::post(target.ioc, [&target, socket = std::move(socket), peer, capped]() mutable {
                target.start(std::move(socket), peer, capped);
            });
        }
        hand_over(std::move(socket), target, peer, capped);
    }

    // The socket was accepted on this loop; another loop's socket is made of its descriptor
    // on that loop's own thread, so that no two threads ever touch one socket's state.
    void hand_over(Socket socket, Loop& target, IpAddress peer, bool capped) {
        beast::error_code ec;
        tcp::endpoint local = socket.local_endpoint(ec);
        int descriptor = ec ? -1 : socket.release(ec);
        if (ec) {
            log_line("accept failed: " + ec.message());
            target.load.fetch_sub(1, std::memory_order_relaxed);
            shared.forget(peer, capped);
            return;
        }
        net::post(target.ioc,
                  [&target, held = HeldDescriptor(descriptor), protocol = local.protocol(), peer, capped]() mutable {
                      Socket socket(target.ioc);
                      beast::error_code failed;
                      socket.assign(protocol, held.release(), failed);
                      if (failed) {
                          log_line("accept failed: " + failed.message());
                          target.load.fetch_sub(1, std::memory_order_relaxed);
                          target.shared.forget(peer, capped);
                          return;
                      }
                      target.start(std::move(socket), peer, capped);
                  });
    }

    // Without a descriptor to accept into, the connection waiting first is taken with the spare
    // one and closed at once, so that its client learns now rather than at its time-out, and
    // accepting pauses instead of spinning on the same error.
    void wait_for_descriptors(const beast::error_code& ec) {
        if (!out_of_descriptors) {
            log_line("accept failed: " + ec.message() + "; pausing new connections until descriptors free up");
            out_of_descriptors = true;
        }
        if (spare_descriptor >= 0) {
            ::close(spare_descriptor);
            int shed = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (shed >= 0) ::close(shed);
            spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        shared.metrics->count_refused_connection();
        pause->expires_after(ACCEPT_PAUSE);
        pause->async_wait([this](beast::error_code waited) {
            if (!waited && acceptor->is_open()) accept();
        });
    }

    void stop() {
        shared.stopping = true;
        beast::error_code ignored;
        acceptor->close(ignored);
        pause->cancel();
        for (Loop& loop : loops) net::post(loop.ioc, [&loop] { loop.stop(); });
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, HttpService service, ConnectionCaps caps,
                       Metrics& metrics, unsigned threads)
    : state_(std::make_unique<State>()) {
    state_->shared.service = std::move(service);
    for (auto& [path, cap] : state_->shared.service.large_bodies) {
        cap = std::min(cap, MAX_LARGE_BODY_BYTES);
        state_->shared.largest_body = std::max(state_->shared.largest_body, cap);
    }
    state_->shared.caps = std::move(caps);
    state_->shared.metrics = &metrics;
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        state_->by_index.push_back(&state_->loops.emplace_back(state_->shared));
    }
    state_->listen(host, port);
}

HttpServer::~HttpServer() = default;

std::string HttpServer::local_address() const {
    auto endpoint = state_->acceptor->local_endpoint();
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

std::size_t HttpServer::open_connections() const { return state_->shared.open.load(std::memory_order_relaxed); }

void HttpServer::publish(StreamEvent event) {
    auto shared = std::make_shared<const StreamEvent>(std::move(event));
    for (Loop& loop : state_->loops) net::post(loop.ioc, [&loop, shared] { loop.publish(shared); });
}

void block_stop_signals() {
    sigset_t stop_signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

void HttpServer::run_until_signalled() {
    Loop& first = state_->loops.front();
    // The stop signals are blocked in every thread (block_stop_signals), so the kernel keeps one
    // pending until this thread takes it: none can land on a thread that is busy or asleep
    // elsewhere and be held there (as a sanitizer's runtime may hold a signal until the thread
    // that caught it next calls into the C library), and a stop asked for before the loops run
    // is taken as soon as they do.
    std::thread stopper([this, &first] {
        pthread_setname_np(pthread_self(), "vantriq-stop");
        sigset_t stop_signals = stop_signal_set();
        int taken = 0;
        while (sigwait(&stop_signals, &taken) != 0) {
        }
        net::post(first.ioc, [this] { state_->stop(); });
    });
    state_->accept();

    std::vector<std::thread> pool;
    for (auto loop = std::next(state_->loops.begin()); loop != state_->loops.end(); ++loop) {
        pool.emplace_back([&loop = *loop] {
            // Named, so that an operator's top -H tells the network threads from the others.
            pthread_setname_np(pthread_self(), "vantriq-net");
            loop.run_guarded();
        });
    }
    first.run_guarded();
    for (auto& thread : pool) thread.join();
    stopper.join();
}
