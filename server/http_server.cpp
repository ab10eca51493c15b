#include "server/http_server.h"

#include "server/log.h"
#include "server/metrics.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/range/iterator_range.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// One budget for waiting on the next request of a kept-alive connection and for receiving it
// whole, so that a client trickling bytes cannot hold a connection longer than an idle one.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(15);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(15);
// After the last answer on a connection, how long what the client still sends (the rest of a
// refused request, pipelined requests after a stop) is read and thrown away, so that closing
// does not reset the connection before the client has read that answer.
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t MAX_DRAIN_BYTES = 1 << 20;
constexpr std::uint32_t MAX_HEADER_BYTES = 8192;
// What a connection may hold unparsed: a whole header, or a chunked body's trailer, which the
// parser keeps until its end. Past it the request is refused rather than buffered.
constexpr std::size_t MAX_UNPARSED_BYTES = 16384;
// Out of file descriptors, accepting pauses this long before it tries again.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

class Session;

// What every connection shares: the handler and the list of open sessions, which a stop walks
// to close the idle ones.
struct Shared {
    Handler handler;
    ConnectionCaps caps;
    Metrics* metrics = nullptr;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, std::size_t> per_client;  // only peers held to the per-client cap
    bool at_total_cap = false;  // so that reaching the cap is logged once per episode

    // Called on accept: false when a cap is reached and the connection is to be closed at once.
    bool admit(const std::shared_ptr<Session>& session, const IpAddress& peer, bool capped);
    void forget(Session* session, const IpAddress& peer, bool capped);
    void stop_sessions();
    std::size_t open() {
        std::lock_guard guard(lock);
        return sessions.size();
    }
};

std::string error_body(std::string_view what) {
    return nlohmann::ordered_json{{"success", false}, {"error", what}}.dump();
}

IpAddress peer_address(const tcp::socket& socket) {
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

// "http://host:port/path?query" to "/path?query"; an origin-form target stays as it is.
std::string origin_form(beast::string_view beast_target) {
    std::string_view target(beast_target.data(), beast_target.size());
    if (target.empty() || target.front() == '/') return std::string(target);
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string(target);
    std::size_t path = target.find_first_of("/?", scheme_end + 3);
    if (path == std::string_view::npos) return "/";
    if (target[path] == '?') return "/" + std::string(target.substr(path));
    return std::string(target.substr(path));
}

// The one transfer coding the service reads is chunked, alone.
bool is_plain_chunked(beast::string_view coding) {
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    return beast::iequals(coding, "chunked");
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Shared> shared, IpAddress peer, bool capped)
        : stream_(std::move(socket)), shared_(std::move(shared)), peer_(peer), capped_(capped) {}
    ~Session() {
        if (admitted_) shared_->forget(this, peer_, capped_);
    }

    // False when a cap turned the connection away; it is then closed as the session goes.
    bool start() {
        if (!shared_->admit(shared_from_this(), peer_, capped_)) return false;
        admitted_ = true;
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
        return true;
    }

    // Runs on the session's strand when the server stops: a connection waiting for its next
    // request is closed, one with an answer under way finishes it first.
    void close_if_idle() {
        if (!busy_) stream_.cancel();
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

private:
    void read_request() {
        if (shared_->stopping) return close();
        parser_.emplace();
        parser_->header_limit(MAX_HEADER_BYTES);
        parser_->body_limit(MAX_BODY_BYTES);
        stream_.expires_after(REQUEST_TIMEOUT);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    // The header is whole: refuse what the body need not be read for, then read the body.
    void on_header(beast::error_code ec, std::size_t) {
        if (ec) return on_read(ec, 0);
        const auto& header = parser_->get();
        if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
            started_ = std::chrono::steady_clock::now();
            return refuse(400, "an HTTP/1.1 request needs a Host header");
        }
        auto coding = header.find(http::field::transfer_encoding);
        if (coding != header.end() && !is_plain_chunked(coding->value())) {
            started_ = std::chrono::steady_clock::now();
            return refuse(501, "transfer coding " + std::string(coding->value()) + " is not supported");
        }
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        started_ = std::chrono::steady_clock::now();
        if (ec == http::error::body_limit) {
            return refuse(413, "request body is larger than " + std::to_string(MAX_BODY_BYTES) +
                                   " bytes");
        }
        if (ec == http::error::header_limit) return refuse(431, "request header is too large");
        if (ec == http::error::buffer_overflow) {
            return refuse(431, parser_->is_header_done() ? "request trailer is too large"
                                                         : "request header is too large");
        }
        if (ec == http::error::bad_transfer_encoding) {
            return refuse(501, "this transfer coding is not supported");
        }
        if (is_parse_error(ec)) return refuse(400, "malformed HTTP request");
        if (ec) return close();  // closed by the peer, timed out, or cancelled by a stop

        busy_ = true;
        auto message = parser_->release();
        keep_alive_ = message.keep_alive();
        version_ = message.version();
        HttpRequest request{std::string(message.method_string()), origin_form(message.target()),
                            std::move(message.body()), peer_, {}};
        for (const auto& field : boost::make_iterator_range(message.equal_range("X-Forwarded-For"))) {
            if (!request.forwarded_for.empty()) request.forwarded_for += ',';
            request.forwarded_for.append(field.value().data(), field.value().size());
        }
        method_ = request.method;
        path_ = request.target.substr(0, request.target.find('?'));

        // The answer may come from the database writer after this thread has moved on; the
        // tracked executor keeps the server running until it has been sent.
        auto work = net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked);
        Reply reply = [self = shared_from_this(), work](HttpResponse response) {
            net::post(work, [self, response = std::move(response)]() mutable {
                self->send(std::move(response));
            });
        };
        try {
            shared_->handler(request, reply);
        } catch (const std::exception& e) {
            log_line(std::string("handler failed: ") + e.what());
            reply({500, error_body("internal error"), {}});
        }
    }

    // Answers a request that could not be read whole, then ends the connection.
    void refuse(int status, const std::string& what) {
        busy_ = true;
        keep_alive_ = false;
        // A body over the limit is refused from its Content-Length, before the header counts as
        // done, so look at what was read rather than at the parser's state.
        if (parser_ && !parser_->get().target().empty()) {
            const auto& header = parser_->get();
            version_ = header.version();
            method_ = std::string(header.method_string());
            std::string target = origin_form(header.target());
            path_ = target.substr(0, target.find('?'));
        } else {
            method_ = "-";
            path_ = "-";
        }
        send({status, error_body(what), {}});
    }

    void send(HttpResponse response) {
        response_.emplace();
        response_->result(static_cast<http::status>(response.status));
        response_->version(version_);
        response_->set(http::field::content_type, response.content_type);
        if (!response.allow.empty()) response_->set(http::field::allow, response.allow);
        if (response.retry_after > 0) {
            response_->set(http::field::retry_after, std::to_string(response.retry_after));
        }
        response_->keep_alive(keep_alive_ && !shared_->stopping);
        if (method_ == "HEAD") {
            // The header a GET would have, without its body.
            response_->content_length(response.body.size());
        } else {
            response_->body() = std::move(response.body);
            response_->prepare_payload();
        }

        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
        char line[64];
        std::snprintf(line, sizeof line, " %d %.3fms", response.status, took.count() * 1000);
        log_line(method_ + ' ' + path_ + line);
        shared_->metrics->count_answer(path_, response.status, took.count());

        stream_.expires_after(WRITE_TIMEOUT);
        http::async_write(stream_, *response_,
                          beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return close();
        bool keep = response_->keep_alive();
        response_.reset();
        if (!keep) return drain();
        busy_ = false;
        read_request();
    }

    void drain() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(DRAIN_TIMEOUT);
        read_and_discard();
    }

    void read_and_discard() {
        stream_.async_read_some(
            net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->drained_ += n;
                if (!ec && self->drained_ < MAX_DRAIN_BYTES) self->read_and_discard();
            });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<Shared> shared_;
    IpAddress peer_;
    bool capped_;
    bool admitted_ = false;
    beast::flat_buffer buffer_{MAX_UNPARSED_BYTES};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
    bool busy_ = false;
    bool keep_alive_ = false;
    unsigned version_ = 11;
    std::string method_;
    std::string path_;
    std::chrono::steady_clock::time_point started_;
};

bool Shared::admit(const std::shared_ptr<Session>& session, const IpAddress& peer, bool capped) {
    std::lock_guard guard(lock);
    if (sessions.size() >= caps.total) {
        if (!at_total_cap) {
            log_line("connection cap reached: " + std::to_string(caps.total) +
                     " open; new connections are closed until some end");
            at_total_cap = true;
        }
        return false;
    }
    if (capped) {
        std::size_t& open = per_client[peer.text()];
        if (open >= caps.per_client) return false;
        ++open;
    }
    if (at_total_cap) {
        log_line("below the connection cap again");
        at_total_cap = false;
    }
    sessions.emplace(session.get(), session);
    return true;
}

void Shared::forget(Session* session, const IpAddress& peer, bool capped) {
    std::lock_guard guard(lock);
    sessions.erase(session);
    if (!capped) return;
    auto found = per_client.find(peer.text());
    if (found != per_client.end() && --found->second == 0) per_client.erase(found);
}

void Shared::stop_sessions() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard guard(lock);
        stopping = true;
        for (auto& [raw, weak] : sessions) {
            if (auto session = weak.lock()) open.push_back(std::move(session));
        }
    }
    for (auto& session : open) {
        net::post(session->executor(), [session] { session->close_if_idle(); });
    }
}

}  // namespace

struct HttpServer::State {
    net::io_context ioc;
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::steady_timer pause{acceptor.get_executor()};
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    // Kept open so that, out of descriptors, one can be let go to accept and shed a connection.
    int spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool out_of_descriptors = false;

    ~State() {
        if (spare_descriptor >= 0) ::close(spare_descriptor);
    }

    void accept() {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (!acceptor.is_open()) return;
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
                take(std::move(socket));
            }
            accept();
        });
    }

    void take(tcp::socket socket) {
        IpAddress peer = peer_address(socket);
        // The operator's own address is never held to one client's share, as its requests are
        // never limited; proxies carry many clients.
        bool capped = !shared->caps.proxies.trusts(peer) && !is_operator_address(peer);
        auto session = std::make_shared<Session>(std::move(socket), shared, peer, capped);
        if (!session->start()) shared->metrics->count_refused_connection();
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
            int shed = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (shed >= 0) ::close(shed);
            spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        shared->metrics->count_refused_connection();
        pause.expires_after(ACCEPT_PAUSE);
        pause.async_wait([this](beast::error_code waited) {
            if (!waited && acceptor.is_open()) accept();
        });
    }

    void stop() {
        net::post(acceptor.get_executor(), [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            pause.cancel();
        });
        shared->stop_sessions();
    }

    // An exception that escapes one connection's work (a parser's, an allocator's) ends that
    // connection, whose handlers are dropped with it, and never the service.
    void run_guarded() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                log_line(std::string("connection failed: ") + e.what());
            } catch (...) {
                log_line("connection failed: unknown exception");
            }
        }
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, Handler handler,
                       ConnectionCaps caps, Metrics& metrics)
    : state_(std::make_unique<State>()) {
    state_->shared->handler = std::move(handler);
    state_->shared->caps = std::move(caps);
    state_->shared->metrics = &metrics;
    std::string where = host + ":" + std::to_string(port);
    try {
        tcp::resolver resolver(state_->ioc);
        auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
        if (found.empty()) throw std::runtime_error("no address");
        tcp::endpoint endpoint = found.begin()->endpoint();
        auto& acceptor = state_->acceptor;
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot listen on " + where + ": " + e.what());
    }
}

HttpServer::~HttpServer() = default;

std::string HttpServer::local_address() const {
    auto endpoint = state_->acceptor.local_endpoint();
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

std::size_t HttpServer::open_connections() const { return state_->shared->open(); }

void HttpServer::run_until_signalled(unsigned threads) {
    net::signal_set signals(state_->ioc, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code ec, int) {
        if (!ec) state_->stop();
    });
    state_->accept();

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { state_->run_guarded(); });
    state_->run_guarded();
    for (auto& thread : pool) thread.join();
}
