#include "server/http/http_server.h"

#include "server/http/plain_request.h"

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
#include <boost/beast/core.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <limits>
#include <list>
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
// Sockets bound to their loop's own executor type, which spares each operation the cost of a
// type-erased executor.
using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;

namespace {

// Time-outs are counted in ticks of each loop's sweep rather than with a timer per connection,
// which would cost every request a timer queue update; a time-out then lands up to one tick late.
constexpr auto TICK = std::chrono::milliseconds(500);
constexpr std::uint64_t ticks_of(std::chrono::milliseconds span) {
    return static_cast<std::uint64_t>((span + TICK - std::chrono::milliseconds(1)) / TICK) + 1;
}
// One budget for waiting on the next request of a kept-alive connection and for receiving it
// whole, so that a client trickling bytes cannot hold a connection longer than an idle one.
constexpr std::uint64_t REQUEST_TICKS = ticks_of(std::chrono::seconds(15));
constexpr std::uint64_t WRITE_TICKS = ticks_of(std::chrono::seconds(15));
// After the last answer on a connection, how long what the client still sends (the rest of a
// refused request, pipelined requests after a stop) is read and thrown away, so that closing
// does not reset the connection before the client has read that answer.
constexpr std::uint64_t DRAIN_TICKS = ticks_of(std::chrono::seconds(2));
constexpr std::uint64_t NO_DEADLINE = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t MAX_DRAIN_BYTES = 1 << 20;
constexpr std::uint32_t MAX_HEADER_BYTES = 8192;
// What a connection may hold unparsed: a whole header, or a chunked body's trailer, which the
// parser keeps until its end. Past it the request is refused rather than buffered.
constexpr std::size_t MAX_UNPARSED_BYTES = 16384;
// An answer's body up to this size is copied behind its head, so that it goes out in one plain
// send; the top list's is well within it. A connection's head keeps this much room at most.
constexpr std::size_t COPIED_BODY_BYTES = 4096;
// Out of file descriptors, accepting pauses this long before it tries again.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

class Session;
struct Loop;

// The loop of the network thread running now; none on other threads.
thread_local Loop* current_loop = nullptr;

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
    // One thread runs the loop and only it works a connection's socket (HttpServer::State::take
    // hands each over to it whole), so a socket's operations take no lock; posts from other
    // threads and the registration of sockets still do.
    net::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    net::steady_timer sweep{ioc};

    void start(Socket socket, IpAddress peer, bool capped);
    void sweep_after_tick();
    void stop();
    void run_guarded();
    void remove(Session* session);

    // An event is written to the loop's streams a slice at a time, each slice a handler of its
    // own, so that answers to other clients go out between slices rather than after thousands of
    // writes. One event is under way at a time; of those that come meanwhile, the newest state
    // waits (a heartbeat only when nothing else does).
    void publish(std::shared_ptr<const StreamEvent> event);
    void deliver_slice();
};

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

// "http://host:port/path?query" to "/path?query"; an origin-form target stays as it is.
void assign_origin_form(std::string& out, beast::string_view beast_target) {
    std::string_view target(beast_target.data(), beast_target.size());
    if (target.empty() || target.front() == '/') return void(out.assign(target));
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return void(out.assign(target));
    std::size_t path = target.find_first_of("/?", scheme_end + 3);
    if (path == std::string_view::npos) return void(out.assign("/"));
    out.clear();
    if (target[path] == '?') out += '/';
    out.append(target.substr(path));
}

// The one transfer coding the service reads is chunked, alone.
bool is_plain_chunked(beast::string_view coding) {
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    return beast::iequals(coding, "chunked");
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes text into room made for it beforehand: a literal's copy is then a few moves rather
// than a call that measures and grows a string, which was most of the cost of an answer's head.
class TextCursor {
public:
    explicit TextCursor(char* at) : at_(at) {}
    template <std::size_t N>
    void put(const char (&literal)[N]) {
        std::memcpy(at_, literal, N - 1);
        at_ += N - 1;
    }
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) { *at_++ = c; }
    void number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + MAX_DIGITS, value).ptr; }
    char* at() const { return at_; }

    static constexpr std::size_t MAX_DIGITS = 20;

private:
    char* at_;
};

// `out` made `bound` long for `write` to fill through a cursor, then cut to what it wrote; its
// room stays from one answer to the next.
template <typename Write>
void write_text(std::string& out, std::size_t bound, Write write) {
    out.resize(bound);
    TextCursor cursor(out.data());
    write(cursor);
    out.resize(static_cast<std::size_t>(cursor.at() - out.data()));
}

// The status line and header of an answer, field for field as Beast's serializer writes them.
// A stream's body ends with its connection, so it has no length; a 304 has neither body nor type.
void write_head(std::string& out, unsigned version, const HttpResponse& response, bool keep_alive,
                std::size_t content_length) {
    bool not_modified = response.status == 304;
    auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    // Every fixed part of a head, its names and line ends, fits in 160 bytes with room to spare.
    std::size_t bound = 160 + 3 * TextCursor::MAX_DIGITS + reason.size() + response.content_type.size() +
                        response.allow.size() + response.headers.size();
    write_text(out, bound, [&](TextCursor& head) {
        head.put("HTTP/");
        head.put(static_cast<char>('0' + version / 10));
        head.put('.');
        head.put(static_cast<char>('0' + version % 10));
        head.put(' ');
        head.number(static_cast<std::uint64_t>(std::max(0, response.status)));
        head.put(' ');
        head.put(std::string_view(reason.data(), reason.size()));
        if (!not_modified) {
            head.put("\r\nContent-Type: ");
            head.put(response.content_type);
        }
        if (!response.allow.empty()) {
            head.put("\r\nAllow: ");
            head.put(response.allow);
        }
        if (response.retry_after > 0) {
            head.put("\r\nRetry-After: ");
            head.number(static_cast<std::uint64_t>(response.retry_after));
        }
        if (version >= 11 && !keep_alive) head.put("\r\nConnection: close");
        if (version < 11 && keep_alive) head.put("\r\nConnection: keep-alive");
        if (!response.stream && !not_modified) {
            head.put("\r\nContent-Length: ");
            head.number(content_length);
        }
        head.put("\r\n");
        head.put(response.headers);
        head.put("\r\n");
    });
}

// Room for the fields of one request, and for the start line the parser keeps apart: a request's
// few fields are laid out here rather than each taken from the heap and given back. A request
// with more than fits takes the rest from the heap.
struct FieldRoom {
    static constexpr std::size_t SIZE = 512;
    alignas(std::max_align_t) std::array<unsigned char, SIZE> bytes;
    std::size_t used = 0;
};

template <typename T>
class FieldAllocator {
public:
    using value_type = T;
    explicit FieldAllocator(FieldRoom& room) : room_(&room) {}
    template <typename U>
    FieldAllocator(const FieldAllocator<U>& other) : room_(other.room_) {}

    T* allocate(std::size_t n) {
        constexpr std::size_t ALIGN = alignof(std::max_align_t);
        std::size_t size = (n * sizeof(T) + ALIGN - 1) / ALIGN * ALIGN;
        if (size > FieldRoom::SIZE - room_->used) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* at = room_->bytes.data() + room_->used;
        room_->used += size;
        return static_cast<T*>(at);
    }
    // Room is taken back all at once, when the next request's parser is made.
    void deallocate(T* p, std::size_t n) {
        auto at = reinterpret_cast<std::uintptr_t>(p);
        auto first = reinterpret_cast<std::uintptr_t>(room_->bytes.data());
        if (at >= first && at < first + FieldRoom::SIZE) return;
        ::operator delete(p, n * sizeof(T));
    }

    template <typename U>
    bool operator==(const FieldAllocator<U>& other) const {
        return room_ == other.room_;
    }
    template <typename U>
    bool operator!=(const FieldAllocator<U>& other) const {
        return room_ != other.room_;
    }

private:
    template <typename U>
    friend class FieldAllocator;
    FieldRoom* room_;
};

using RequestParser = http::request_parser<http::string_body, FieldAllocator<char>>;

// The access log line of an answer, built in one buffer per thread.
thread_local std::string access_line;

class Session final : public ReplyTarget, public std::enable_shared_from_this<Session> {
public:
    Session(Socket socket, Loop& loop, IpAddress peer, bool capped)
        : socket_(std::move(socket)), loop_(loop), peer_(peer), capped_(capped) {
        slot_ = loop_.sessions.size();
        loop_.sessions.push_back(this);
    }
    ~Session() override {
        leave_streams();
        loop_.remove(this);
        if (!released_) loop_.shared.forget(peer_, capped_);
    }

    // Made on the loop's thread, for a connection already admitted; the last owner may let it
    // go on another one (a writer that held an answer), and then it is handed back to its loop
    // to end there.
    static std::shared_ptr<Session> make(Socket socket, Loop& loop, IpAddress peer, bool capped) {
        return std::shared_ptr<Session>(new Session(std::move(socket), loop, peer, capped), [](Session* session) {
            Loop& loop = session->loop_;
            if (current_loop == &loop) {
                delete session;
            } else {
                net::post(loop.ioc, [owned = std::unique_ptr<Session>(session)] {});
            }
        });
    }

    void start() {
        beast::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        read_request();
    }

    // Runs on the loop when the server stops: a connection waiting for its next request is
    // closed, one with an answer under way finishes it first.
    void close_if_idle() {
        if (streaming_) return end_stream();
        if (!busy_) cancel();
    }

    // Runs on the loop for each event published while this session is an open stream.
    void deliver(const StreamEvent& event) {
        if (event.state != 0) {
            if (event.state <= stream_state_) return;
            stream_state_ = event.state;
        }
        if (!writing_) return write_event(event.bytes);
        // Only the newest state matters to a client that is behind; a heartbeat never displaces one.
        if (event.state != 0 || !pending_event_) {
            pending_event_ = event.bytes;
            pending_is_state_ = event.state != 0;
        } else if (!pending_is_state_) {
            pending_event_ = event.bytes;
        }
    }

    // Runs on the loop at each tick.
    void expire_at(std::uint64_t tick) {
        if (deadline_ <= tick) cancel();
    }

    // Called through a Reply, from any thread.
    void answer(HttpResponse response) override {
        if (current_loop == &loop_) return answer_here(std::move(response));
        net::post(loop_.ioc, [self = shared_from_this(), response = std::move(response)]() mutable {
            self->answer_here(std::move(response));
        });
    }

private:
    void cancel() {
        deadline_ = NO_DEADLINE;
        beast::error_code ignored;
        socket_.cancel(ignored);
    }

    void read_request() {
        if (loop_.shared.stopping.load(std::memory_order_relaxed)) return close();
        parser_.reset();
        header_admitted_ = false;
        deadline_ = loop_.tick + REQUEST_TICKS;
        parse_buffered();
    }

    // Called for a request that is not plain; the parser reads it from its first byte.
    void make_parser() {
        field_room_.used = 0;
        parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator<char>(field_room_)));
        parser_->header_limit(MAX_HEADER_BYTES);
        // The header says the path, and so the cap, only once it is read: until then the
        // largest cap of any path holds, and admit_header applies the path's own.
        parser_->body_limit(loop_.shared.largest_body);
    }

    // What the connection holds is read as a plain request when it is one, and otherwise given
    // to the parser, a pipelined request's bytes among them; the socket is read only when more
    // is wanted: one read for each burst the client sends, the bytes going straight into the
    // connection's buffer.
    void parse_buffered() {
        if (!parser_) {
            if (buffer_.size() == 0) return read_more();
            std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            switch (read_plain_request(held, plain_)) {
            case PlainVerdict::whole:
                return take_plain();
            case PlainVerdict::not_yet:
                return read_more();
            case PlainVerdict::other:
                make_parser();
                break;
            }
        }
        beast::error_code ec;
        while (buffer_.size() != 0) {
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more || (!ec && used == 0)) break;
            if (ec) return on_read(ec);
            if (!advance()) return;
        }
        read_more();
    }

    // After the parser took bytes without an error: the header is checked once it is whole, and
    // a request read whole is handled. False when the parser is to be given no more.
    bool advance() {
        if (!parser_->is_header_done()) return true;
        if (!header_admitted_ && !admit_header()) return false;
        if (!parser_->is_done()) return true;
        on_read({});
        return false;
    }

    void read_more() {
        // Room as the parser's own reads would make it; none left means that what is held
        // unparsed has reached its limit.
        std::size_t room = beast::read_size(buffer_, 65536);
        if (room == 0) return on_read(http::error::buffer_overflow);
        socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->on_bytes(ec, n);
        });
    }

    void on_bytes(beast::error_code ec, std::size_t n) {
        buffer_.commit(n);
        if (ec == net::error::eof) {
            // A client that ends part way through a request is told nothing; one that ends
            // between requests has ended its connection.
            if (!parser_) {
                return on_read(buffer_.size() == 0 ? http::error::end_of_stream : http::error::partial_message);
            }
            if (!parser_->got_some()) return on_read(http::error::end_of_stream);
            ec = {};
            parser_->put_eof(ec);
            if (ec) return on_read(ec);
            if (advance()) close();
            return;
        }
        if (ec) return on_read(ec);  // timed out, cancelled by a stop, or reset
        parse_buffered();
    }

    // The header is whole: refuse what the body need not be read for. False when refused.
    bool admit_header() {
        header_admitted_ = true;
        const auto& header = parser_->get();
        // One pass over the few fields a request has, rather than a search of them for each name.
        bool has_host = false;
        std::optional<beast::string_view> coding;
        for (const auto& field : header) {
            if (field.name() == http::field::host) has_host = true;
            if (field.name() == http::field::transfer_encoding && !coding) coding = field.value();
        }
        if (header.version() >= 11 && !has_host) {
            started_ = std::chrono::steady_clock::now();
            refuse(400, "an HTTP/1.1 request needs a Host header");
            return false;
        }
        if (coding && !is_plain_chunked(*coding)) {
            started_ = std::chrono::steady_clock::now();
            refuse(501, "transfer coding " + std::string(*coding) + " is not supported");
            return false;
        }
        std::size_t cap = body_cap(header.target());
        if (auto length = parser_->content_length(); length && *length > cap) {
            refuse_body(cap);
            return false;
        }
        parser_->body_limit(cap);
        // The rest of the body, whatever of it is held, in one call rather than a piece a call.
        parser_->eager(true);
        return true;
    }

    void on_read(beast::error_code ec) {
        started_ = std::chrono::steady_clock::now();
        if (ec == http::error::body_limit) {
            return refuse_body(parser_ ? body_cap(parser_->get().target()) : loop_.shared.largest_body);
        }
        if (ec == http::error::header_limit) return refuse(431, "request header is too large");
        if (ec == http::error::buffer_overflow) {
            return refuse(431,
                          parser_->is_header_done() ? "request trailer is too large" : "request header is too large");
        }
        if (ec == http::error::bad_transfer_encoding) {
            return refuse(501, "this transfer coding is not supported");
        }
        if (is_parse_error(ec)) return refuse(400, "malformed HTTP request");
        if (ec) return close();  // closed by the peer, timed out, or cancelled by a stop

        auto& message = parser_->get();
        keep_alive_ = message.keep_alive();
        version_ = message.version();
        request_.method.assign(message.method_string().data(), message.method_string().size());
        assign_origin_form(request_.target, message.target());
        request_.body = std::move(message.body());
        request_.forwarded_for.clear();
        request_.if_none_match.clear();
        bool tagged = false;
        for (const auto& field : message) {
            if (field.name() == http::field::if_none_match && !tagged) {
                tagged = true;
                request_.if_none_match.assign(field.value().data(), field.value().size());
            } else if (field.name() == http::field::unknown && beast::iequals(field.name_string(), "X-Forwarded-For")) {
                add_forwarded(std::string_view(field.value().data(), field.value().size()));
            }
        }
        parser_.reset();
        handle_request();
    }

    // A plain request, its strings copied out before its bytes are let go.
    void take_plain() {
        started_ = std::chrono::steady_clock::now();
        keep_alive_ = plain_.keep_alive;
        version_ = plain_.version;
        request_.method.assign(plain_.method);
        request_.target.assign(plain_.target);
        request_.body.clear();
        request_.forwarded_for.clear();
        for (std::size_t i = 0; i < plain_.forwarded_count; ++i) add_forwarded(plain_.forwarded_for[i]);
        request_.if_none_match.assign(plain_.if_none_match);
        buffer_.consume(plain_.length);
        handle_request();
    }

    // X-Forwarded-For fields are read as one list, in their order.
    void add_forwarded(std::string_view value) {
        if (!request_.forwarded_for.empty()) request_.forwarded_for += ',';
        request_.forwarded_for.append(value.data(), value.size());
    }

    // The request read whole, in `request_` (kept in the session, so that its strings keep
    // their room from one request to the next), goes to the handler.
    void handle_request() {
        busy_ = true;
        deadline_ = NO_DEADLINE;
        request_.peer = peer_;
        // The answer may come from the database writer after this thread has moved on; the
        // work counted keeps the loop running until it has been sent.
        awaiting_.emplace(loop_.ioc.get_executor());
        try {
            loop_.shared.service.handle(request_, Reply(shared_from_this()));
        } catch (const std::exception& e) {
            log_line(std::string("handler failed: ") + e.what());
            answer(loop_.shared.service.refuse(500, "internal error"));
        }
        if (awaiting_) watch_peer(++watched_);
    }

    // While the answer waits on the store, a client that gives up and closes ends the
    // connection at once, so that clients giving up cannot fill the cap; the answer, when it
    // comes, goes nowhere. The session itself lasts until then, holding no socket.
    void watch_peer(std::uint64_t request) {
        watching_ = true;
        socket_.async_wait(Socket::wait_read, [self = shared_from_this(), request](beast::error_code ec) {
            self->on_peer_readable(ec, request);
        });
    }

    void on_peer_readable(beast::error_code ec, std::uint64_t request) {
        if (ec || !awaiting_ || request != watched_) return;
        watching_ = false;
        char byte;
        ssize_t peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A pipelined request is read after the answer, as ever.
        if (peeked > 0) return;
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_peer(request);
        released_ = true;
        beast::error_code ignored;
        socket_.close(ignored);
        loop_.shared.forget(peer_, capped_);
    }

    // The cap of the body of a request for `target`.
    std::size_t body_cap(beast::string_view target) const {
        std::string_view path = path_of(std::string_view(target.data(), target.size()));
        for (const auto& [large, cap] : loop_.shared.service.large_bodies) {
            if (path == large) return cap;
        }
        return MAX_BODY_BYTES;
    }

    void refuse_body(std::size_t cap) {
        started_ = std::chrono::steady_clock::now();
        refuse(413, "request body is larger than " + std::to_string(cap) + " bytes");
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
            request_.method.assign(header.method_string().data(), header.method_string().size());
            assign_origin_form(request_.target, header.target());
        } else {
            request_.method = "-";
            request_.target = "-";
        }
        send(loop_.shared.service.refuse(status, what));
    }

    // A stream takes events from the moment its answer is sent, so that none published while its
    // first bytes are on their way is missed; they wait until those are written.
    void join_streams() {
        streaming_ = true;
        stream_slot_ = loop_.streams.size();
        loop_.streams.push_back(this);
    }

    // After a stream's first bytes: the session stays, holding as little as it can, until the
    // client goes (its read ends) or the service stops.
    void begin_stream() {
        writing_ = false;
        deadline_ = NO_DEADLINE;
        buffer_.clear();
        buffer_.shrink_to_fit();
        std::string().swap(head_);
        std::string().swap(body_);
        std::string().swap(request_.body);
        std::string().swap(request_.target);
        read_until_gone();
        if (pending_event_) write_event(std::move(pending_event_));
    }

    // A stream's client has nothing to say; what it sends is thrown away, and its end ends the stream.
    void read_until_gone() {
        socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->end_stream();
            self->read_until_gone();
        });
    }

    void write_event(std::shared_ptr<const std::string> bytes) {
        writing_ = true;
        writing_event_ = std::move(bytes);
        deadline_ = loop_.tick + WRITE_TICKS;
        net::async_write(socket_, net::buffer(*writing_event_),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_event_written(ec); });
    }

    void on_event_written(beast::error_code ec) {
        writing_ = false;
        writing_event_.reset();
        deadline_ = NO_DEADLINE;
        if (ec || !streaming_) return end_stream();
        if (pending_event_) write_event(std::move(pending_event_));
    }

    void leave_streams() {
        if (!streaming_) return;
        streaming_ = false;
        Session* last = loop_.streams.back();
        loop_.streams[stream_slot_] = last;
        last->stream_slot_ = stream_slot_;
        loop_.streams.pop_back();
        // The last stream, not yet reached by the event under way, moves into a slot it has passed.
        if (loop_.delivering && last != this && stream_slot_ < loop_.delivered) last->deliver(*loop_.delivering);
    }

    // The handlers under way end with the socket, and the session with them.
    void end_stream() {
        leave_streams();
        pending_event_.reset();
        deadline_ = NO_DEADLINE;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // The one answer to the request read; a second one is dropped.
    void answer_here(HttpResponse&& response) {
        if (!awaiting_) return;
        awaiting_.reset();
        if (released_) return;
        if (watching_) {
            watching_ = false;
            beast::error_code ignored;
            socket_.cancel(ignored);
        }
        send(std::move(response));
    }

    void send(HttpResponse&& response) {
        bool head_only = request_.method == "HEAD";
        bool keep = keep_alive_ && !response.stream && !loop_.shared.stopping.load(std::memory_order_relaxed);
        stream_after_write_ = response.stream && !head_only;
        stream_state_ = response.stream_state;
        if (stream_after_write_) {
            writing_ = true;
            join_streams();
        }
        write_head(head_, version_, response, keep, response.body.size());
        // HEAD: the header a GET would have, without its body.
        if (head_only) response.body.clear();
        body_ = std::move(response.body);
        keep_after_write_ = keep;

        auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_);
        // Milliseconds to three places, rounded, without the cost of formatting a double.
        auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (took.count() + 500) / 1000));
        // What was read of the request: the handler's, or what a refusal could tell of it.
        std::string_view path = path_of(request_.target);
        write_text(access_line, request_.method.size() + path.size() + 4 * TextCursor::MAX_DIGITS, [&](TextCursor& line) {
            line.put(request_.method);
            line.put(' ');
            line.put(path);
            line.put(' ');
            line.number(static_cast<std::uint64_t>(std::max(0, response.status)));
            line.put(' ');
            line.number(micros / 1000);
            line.put('.');
            line.put(static_cast<char>('0' + micros % 1000 / 100));
            line.put(static_cast<char>('0' + micros % 100 / 10));
            line.put(static_cast<char>('0' + micros % 10));
            line.put("ms");
        });
        log_line(access_line);
        loop_.shared.metrics->count_answer(path, response.status, static_cast<double>(took.count()) / 1e9);

        deadline_ = loop_.tick + WRITE_TICKS;
        auto written = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); };
        // A small body goes out behind its head from one buffer, a plain send; a large one is
        // not copied, and goes out with its head in one gathering write.
        if (body_.size() <= COPIED_BODY_BYTES) {
            head_.append(body_);
            return net::async_write(socket_, net::buffer(head_), std::move(written));
        }
        std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
        net::async_write(socket_, buffers, std::move(written));
    }

    void on_write(beast::error_code ec) {
        if (ec) return close();
        if (stream_after_write_ && streaming_) return begin_stream();
        if (!keep_after_write_) return drain();
        busy_ = false;
        read_request();
    }

    void drain() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        deadline_ = loop_.tick + DRAIN_TICKS;
        read_and_discard();
    }

    void read_and_discard() {
        socket_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (!ec && self->drained_ < MAX_DRAIN_BYTES) self->read_and_discard();
                                });
    }

    void close() {
        deadline_ = NO_DEADLINE;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    friend struct Loop;
    Socket socket_;
    Loop& loop_;
    std::size_t slot_ = 0;  // where the loop lists it
    IpAddress peer_;
    bool capped_;
    std::uint64_t deadline_ = NO_DEADLINE;  // the loop's tick at which the I/O under way is cut off
    beast::flat_buffer buffer_{MAX_UNPARSED_BYTES};
    FieldRoom field_room_;  // before the parser, which gives its room back as it goes
    std::optional<RequestParser> parser_;
    bool header_admitted_ = false;
    PlainRequest plain_;
    // The request read; for one refused, the method and target as far as they were read, for the log.
    HttpRequest request_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> awaiting_;
    std::uint64_t watched_ = 0;  // the request whose answer the watch on the peer is for
    bool watching_ = false;
    bool released_ = false;  // its peer closed while an answer waited: socket and slot gone
    std::string head_;
    std::string body_;
    bool keep_after_write_ = false;
    bool stream_after_write_ = false;
    bool streaming_ = false;
    bool writing_ = false;  // a stream's write is under way, its first bytes' or an event's
    std::size_t stream_slot_ = 0;  // where the loop lists it among the streams
    std::uint64_t stream_state_ = 0;
    std::shared_ptr<const std::string> writing_event_;
    std::shared_ptr<const std::string> pending_event_;
    bool pending_is_state_ = false;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
    bool busy_ = false;
    bool keep_alive_ = false;
    unsigned version_ = 11;
    std::chrono::steady_clock::time_point started_;
};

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

}  // namespace

namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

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
        // The socket was accepted on this loop; another loop's socket is made of its descriptor
        // on that loop's own thread, so that no two threads ever touch one socket's state.
        beast::error_code ec;
        tcp::endpoint local = socket.local_endpoint(ec);
        int descriptor = ec ? -1 : socket.release(ec);
        if (ec) {
            log_line("accept failed: " + ec.message());
            target.load.fetch_sub(1, std::memory_order_relaxed);
            shared.forget(peer, capped);
            return;
        }
        net::post(target.ioc, [&target, held = HeldDescriptor(descriptor), protocol = local.protocol(), peer,
                               capped]() mutable {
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
    std::string where = host + ":" + std::to_string(port);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        state_->by_index.push_back(&state_->loops.emplace_back(state_->shared));
    }
    net::io_context& first = state_->loops.front().ioc;
    state_->acceptor.emplace(first);
    state_->pause.emplace(first);
    try {
        tcp::resolver resolver(first);
        auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
        if (found.empty()) throw std::runtime_error("no address");
        tcp::endpoint endpoint = found.begin()->endpoint();
        auto& acceptor = *state_->acceptor;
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
