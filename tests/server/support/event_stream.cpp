/*
 * Reads a server-sent event stream from a raw connection and cuts it into events. The constructor
 * sends the request and splits the header off; whatever arrived after it stays in `pending_`,
 * where next() looks before it reads more. next_named() calls next() repeatedly under one
 * deadline. Once `ended_` is set, only events already buffered can still come out.
 */
#include "tests/server/support/event_stream.h"

#include <chrono>

namespace {

double seconds_left(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
}

}  // namespace

EventStream::EventStream(std::uint16_t port, const std::string& source, const std::string& target)
    : connection_(port, source) {
    connection_.send("GET " + target + " HTTP/1.1\r\nHost: test\r\nAccept: text/event-stream\r\n\r\n");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending_.find("\r\n\r\n") == std::string::npos) {
        auto more = connection_.read_within(seconds_left(until));
        if (!more || more->empty()) {
            ended_ = true;
            return;
        }
        pending_ += *more;
    }
    std::size_t end = pending_.find("\r\n\r\n");
    // The first CRLF of the blank line stays in `head_`, so its last header line is terminated
    // like the others. The erase below drops all four bytes, leaving `pending_` at the first byte
    // of the stream.
    head_ = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
}

// In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long. An empty head
// gives 0.
int EventStream::status() const { return head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0; }

std::optional<FeedEvent> EventStream::next(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(seconds));
    for (;;) {
        std::size_t end;
        // Fields before the first event (the reconnection delay) make an event of no name.
        while ((end = pending_.find("\n\n")) != std::string::npos) {
            // Keeps the newline of the block's last line, so the search for a line end below
            // succeeds for each line and `at` finishes exactly at the block's size.
            std::string block = pending_.substr(0, end + 1);
            pending_.erase(0, end + 2);
            FeedEvent event;
            for (std::size_t at = 0; at < block.size();) {
                std::size_t line_end = block.find('\n', at);
                std::string line = block.substr(at, line_end - at);
                at = line_end + 1;
                if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
                // Several data lines in one event are joined with nothing between them.
                if (line.rfind("data: ", 0) == 0) event.data += line.substr(6);
            }
            if (!event.name.empty()) return event;
        }
        // Checked only after the buffer holds no complete event, so events that have already
        // arrived are returned even with no time left or after the stream has ended.
        if (ended_ || seconds_left(until) <= 0) return std::nullopt;
        auto more = connection_.read_within(seconds_left(until));
        if (!more) return std::nullopt;
        if (more->empty()) {
            ended_ = true;
            return std::nullopt;
        }
        // A read may stop in the middle of an event; the part stays buffered, also across calls,
        // until its blank line arrives.
        pending_ += *more;
    }
}

std::optional<FeedEvent> EventStream::next_named(const std::string& name, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(seconds));
    while (seconds_left(until) > 0) {
        // Passes on the time that remains, so skipped events use up the caller's limit instead of
        // renewing it.
        auto event = next(seconds_left(until));
        if (!event) return std::nullopt;
        if (event->name == name) return event;
    }
    return std::nullopt;
}
