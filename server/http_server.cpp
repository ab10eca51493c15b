#include "server/http_server.h"

#include "server/log.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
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

class Session;

// What every connection shares: the handler and the list of open sessions, which a stop walks
// to close the idle ones.
struct Shared {
    Handler handler;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

    void remember(const std::shared_ptr<Session>& session);
    void forget(Session* session);
    void stop_sessions();
};

std::string error_body(std::string_view what) {
    return nlohmann::ordered_json{{"success", false}, {"error", what}}.dump();
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Shared> shared)
        : stream_(std::move(socket)), shared_(std::move(shared)) {}
    ~Session() { shared_->forget(this); }

    void start() {
        shared_->remember(shared_from_this());
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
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
        if (is_parse_error(ec)) return refuse(400, "malformed HTTP request");
        if (ec) return close();  // closed by the peer, timed out, or cancelled by a stop

        busy_ = true;
        auto message = parser_->release();
        keep_alive_ = message.keep_alive();
        version_ = message.version();
        HttpRequest request{std::string(message.method_string()), std::string(message.target()),
                            std::move(message.body())};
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
            std::string target(header.target());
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
        response_->set(http::field::content_type, "application/json");
        if (!response.allow.empty()) response_->set(http::field::allow, response.allow);
        response_->keep_alive(keep_alive_ && !shared_->stopping);
        response_->body() = std::move(response.body);
        response_->prepare_payload();

        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started_;
        char line[64];
        std::snprintf(line, sizeof line, " %d %.3fms", response.status, took.count());
        log_line(method_ + ' ' + path_ + line);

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
    beast::flat_buffer buffer_;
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

void Shared::remember(const std::shared_ptr<Session>& session) {
    std::lock_guard guard(lock);
    sessions.emplace(session.get(), session);
}

void Shared::forget(Session* session) {
    std::lock_guard guard(lock);
    sessions.erase(session);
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
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    void accept() {
        acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (ec) {
                log_line("accept failed: " + ec.message());
            } else {
                std::make_shared<Session>(std::move(socket), shared)->start();
            }
            accept();
        });
    }

    void stop() {
        net::post(acceptor.get_executor(), [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
        });
        shared->stop_sessions();
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, Handler handler)
    : state_(std::make_unique<State>()) {
    state_->shared->handler = std::move(handler);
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

void HttpServer::run_until_signalled(unsigned threads) {
    net::signal_set signals(state_->ioc, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code ec, int) {
        if (!ec) state_->stop();
    });
    state_->accept();

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { state_->ioc.run(); });
    state_->ioc.run();
    for (auto& thread : pool) thread.join();
}
