#pragma once
// One connection on its loop: its requests read (plain, or through the parser) within their
// size and time limits, each handed to the service's handler, its answer written and logged, the
// connection kept alive, drained and closed, or held open as a stream of events.

#include "server/http/field_room.h"
#include "server/http/http_server.h"
#include "server/http/loop.h"
#include "server/http/plain_request.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace http_wire {

// The deadline of a session with no I/O under way that a time-out could cut off.
constexpr std::uint64_t NO_DEADLINE = std::numeric_limits<std::uint64_t>::max();
// What a connection may hold unparsed: a whole header, or a chunked body's trailer, which the
// parser keeps until its end. Past it the request is refused rather than buffered.
constexpr std::size_t MAX_UNPARSED_BYTES = 16384;

class Session final : public ReplyTarget, public std::enable_shared_from_this<Session> {
public:
    // Called through `make` only: listed in its loop's sessions until it ends.
    Session(Socket socket, Loop& loop, IpAddress peer, bool capped);
    ~Session() override;

    // Made on the loop's thread, for a connection already admitted; the last owner may let it
    // go on another one (a writer that held an answer), and then it is handed back to its loop
    // to end there.
    static std::shared_ptr<Session> make(Socket socket, Loop& loop, IpAddress peer, bool capped);

    // Called by the loop once the session is made: reads the first request.
    void start();

    // Runs on the loop when the server stops: a connection waiting for its next request is
    // closed, one with an answer under way finishes it first.
    void close_if_idle();

    // Runs on the loop for each event published while this session is an open stream.
    void deliver(const StreamEvent& event);

    // Runs on the loop at each tick.
    void expire_at(std::uint64_t tick) {
        if (deadline_ <= tick) cancel();
    }

    // Called through a Reply, from any thread.
    void answer(HttpResponse response) override;

private:
    // Reading a request.
    void cancel();
    void read_request();
    void make_parser();
    void parse_buffered();
    bool advance();
    void read_more();
    void on_bytes(beast::error_code ec, std::size_t n);
    bool admit_header();
    void on_read(beast::error_code ec);
    void refuse_unread(beast::error_code ec);
    void take_parsed();
    void take_plain();
    void add_forwarded(std::string_view value);

    // Handing it to the handler, and watching the client while the answer waits.
    void handle_request();
    void watch_peer(std::uint64_t request);
    void on_peer_readable(beast::error_code ec, std::uint64_t request);

    // Refusing what cannot be read whole.
    std::size_t body_cap(beast::string_view target) const;
    void refuse_body(std::size_t cap);
    void refuse(int status, const std::string& what);

    // An open stream of events.
    void join_streams();
    void begin_stream();
    void read_until_gone();
    void write_event(std::shared_ptr<const std::string> bytes);
    void on_event_written(beast::error_code ec);
    void leave_streams();
    void end_stream();

    // Answering, and what follows an answer.
    void answer_here(HttpResponse&& response);
    void send(HttpResponse&& response);
    void log_answer(int status);
    void write_answer();
    void on_write(beast::error_code ec);
    void drain();
    void read_and_discard();
    void close();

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
    bool writing_ = false;         // a stream's write is under way, its first bytes' or an event's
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

}  // namespace http_wire
