#include "server/http/session.h"

#include "server/http/answer_writer.h"

#include "server/observe/log.h"
#include "server/observe/metrics.h"

#include <sys/socket.h>

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace http_wire {

namespace http = beast::http;

namespace {

// One budget for waiting on the next request of a kept-alive connection and for receiving it
// whole, so that a client trickling bytes cannot hold a connection longer than an idle one.
constexpr std::uint64_t REQUEST_TICKS = ticks_of(std::chrono::seconds(15));
constexpr std::uint64_t WRITE_TICKS = ticks_of(std::chrono::seconds(15));
// After the last answer on a connection, how long what the client still sends (the rest of a
// refused request, pipelined requests after a stop) is read and thrown away, so that closing
// does not reset the connection before the client has read that answer.
constexpr std::uint64_t DRAIN_TICKS = ticks_of(std::chrono::seconds(2));
constexpr std::size_t MAX_DRAIN_BYTES = 1 << 20;
constexpr std::uint32_t MAX_HEADER_BYTES = 8192;
// An answer's body up to this size is copied behind its head, so that it goes out in one plain
// send; the top list's is well within it. A connection's head keeps this much room at most.
constexpr std::size_t COPIED_BODY_BYTES = 4096;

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

// The access log line of an answer, built in one buffer per thread.
thread_local std::string access_line;

}  // namespace

Session::Session(Socket socket, Loop& loop, IpAddress peer, bool capped)
    : socket_(std::move(socket)), loop_(loop), peer_(peer), capped_(capped) {
    slot_ = loop_.sessions.size();
    loop_.sessions.push_back(this);
}

Session::~Session() {
    leave_streams();
    loop_.remove(this);
    if (!released_) loop_.shared.forget(peer_, capped_);
}

std::shared_ptr<Session> Session::make(Socket socket, Loop& loop, IpAddress peer, bool capped) {
    return std::shared_ptr<Session>(new Session(std::move(socket), loop, peer, capped), [](Session* session) {
        Loop& loop = session->loop_;
        if (current_loop == &loop) {
            delete session;
        } else {
            net::post(loop.ioc, [owned = std::unique_ptr<Session>(session)] {});
        }
    });
}

void Session::start() {
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    read_request();
}

void Session::close_if_idle() {
    if (streaming_) return end_stream();
    if (!busy_) cancel();
}

void Session::deliver(const StreamEvent& event) {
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

void Session::answer(HttpResponse response) {
    if (current_loop == &loop_) return answer_here(std::move(response));
    net::post(loop_.ioc, [self = shared_from_this(), response = std::move(response)]() mutable {
        self->answer_here(std::move(response));
    });
}

void Session::cancel() {
    deadline_ = NO_DEADLINE;
    beast::error_code ignored;
    socket_.cancel(ignored);
}

void Session::read_request() {
    if (loop_.shared.stopping.load(std::memory_order_relaxed)) return close();
    parser_.reset();
    header_admitted_ = false;
    deadline_ = loop_.tick + REQUEST_TICKS;
    parse_buffered();
}

// Called for a request that is not plain; the parser reads it from its first byte.
void Session::make_parser() {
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
void Session::parse_buffered() {
    if (!parser_) {
        if (buffer_.size() == 0) return read_more();
        std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        switch (read_plain_request(held, plain_)) {
        case PlainVerdict::whole: return take_plain();
        case PlainVerdict::not_yet: return read_more();
        case PlainVerdict::other: make_parser(); break;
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
bool Session::advance() {
    if (!parser_->is_header_done()) return true;
    if (!header_admitted_ && !admit_header()) return false;
    if (!parser_->is_done()) return true;
    on_read({});
    return false;
}

void Session::read_more() {
    // Room as the parser's own reads would make it; none left means that what is held
    // unparsed has reached its limit.
    std::size_t room = beast::read_size(buffer_, 65536);
    if (room == 0) return on_read(http::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->on_bytes(ec, n);
    });
}

void Session::on_bytes(beast::error_code ec, std::size_t n) {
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
bool Session::admit_header() {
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

void Session::on_read(beast::error_code ec) {
    started_ = std::chrono::steady_clock::now();
    if (ec) return refuse_unread(ec);
    take_parsed();
}

// A request the parser could not read whole is answered, when it was the client's doing.
void Session::refuse_unread(beast::error_code ec) {
    if (ec == http::error::body_limit) {
        return refuse_body(parser_ ? body_cap(parser_->get().target()) : loop_.shared.largest_body);
    }
    if (ec == http::error::header_limit) return refuse(431, "request header is too large");
    if (ec == http::error::buffer_overflow) {
        return refuse(431, parser_->is_header_done() ? "request trailer is too large" : "request header is too large");
    }
    if (ec == http::error::bad_transfer_encoding) {
        return refuse(501, "this transfer coding is not supported");
    }
    if (is_parse_error(ec)) return refuse(400, "malformed HTTP request");
    close();  // closed by the peer, timed out, or cancelled by a stop
}

// A request the parser read whole, its strings copied out before the parser goes.
void Session::take_parsed() {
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
void Session::take_plain() {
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
void Session::add_forwarded(std::string_view value) {
    if (!request_.forwarded_for.empty()) request_.forwarded_for += ',';
    request_.forwarded_for.append(value.data(), value.size());
}

// The request read whole, in `request_` (kept in the session, so that its strings keep
// their room from one request to the next), goes to the handler.
void Session::handle_request() {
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
void Session::watch_peer(std::uint64_t request) {
    watching_ = true;
    socket_.async_wait(Socket::wait_read, [self = shared_from_this(), request](beast::error_code ec) {
        self->on_peer_readable(ec, request);
    });
}

void Session::on_peer_readable(beast::error_code ec, std::uint64_t request) {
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
std::size_t Session::body_cap(beast::string_view target) const {
    std::string_view path = path_of(std::string_view(target.data(), target.size()));
    for (const auto& [large, cap] : loop_.shared.service.large_bodies) {
        if (path == large) return cap;
    }
    return MAX_BODY_BYTES;
}

void Session::refuse_body(std::size_t cap) {
    started_ = std::chrono::steady_clock::now();
    refuse(413, "request body is larger than " + std::to_string(cap) + " bytes");
}

// Answers a request that could not be read whole, then ends the connection.
void Session::refuse(int status, const std::string& what) {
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
void Session::join_streams() {
    streaming_ = true;
    stream_slot_ = loop_.streams.size();
    loop_.streams.push_back(this);
}

// After a stream's first bytes: the session stays, holding as little as it can, until the
// client goes (its read ends) or the service stops.
void Session::begin_stream() {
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
void Session::read_until_gone() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->end_stream();
        self->read_until_gone();
    });
}

void Session::write_event(std::shared_ptr<const std::string> bytes) {
    writing_ = true;
    writing_event_ = std::move(bytes);
    deadline_ = loop_.tick + WRITE_TICKS;
    net::async_write(socket_, net::buffer(*writing_event_),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_event_written(ec); });
}

void Session::on_event_written(beast::error_code ec) {
    writing_ = false;
    writing_event_.reset();
    deadline_ = NO_DEADLINE;
    if (ec || !streaming_) return end_stream();
    if (pending_event_) write_event(std::move(pending_event_));
}

void Session::leave_streams() {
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
void Session::end_stream() {
    leave_streams();
    pending_event_.reset();
    deadline_ = NO_DEADLINE;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// The one answer to the request read; a second one is dropped.
void Session::answer_here(HttpResponse&& response) {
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

void Session::send(HttpResponse&& response) {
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
    log_answer(response.status);
    write_answer();
}

// The access log line and the metrics of the answer being sent, timed from when its request
// was read.
void Session::log_answer(int status) {
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_);
    // Milliseconds to three places, rounded, without the cost of formatting a double.
    auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (took.count() + 500) / 1000));
    // What was read of the request: the handler's, or what a refusal could tell of it.
    std::string_view path = path_of(request_.target);
    write_access_line(access_line, request_.method, path, status, micros);
    log_line(access_line);
    loop_.shared.metrics->count_answer(path, status, static_cast<double>(took.count()) / 1e9);
}

void Session::write_answer() {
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

void Session::on_write(beast::error_code ec) {
    if (ec) return close();
    if (stream_after_write_ && streaming_) return begin_stream();
    if (!keep_after_write_) return drain();
    busy_ = false;
    read_request();
}

void Session::drain() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = loop_.tick + DRAIN_TICKS;
    read_and_discard();
}

void Session::read_and_discard() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (!ec && self->drained_ < MAX_DRAIN_BYTES) self->read_and_discard();
    });
}

void Session::close() {
    deadline_ = NO_DEADLINE;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}
}  // namespace http_wire
