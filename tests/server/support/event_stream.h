#pragma once
// A page's live feed as a test reads it: GET /events on a connection of its own, its answer's
// header, then one server-sent event at a time.

#include "tests/server/support/http_client.h"

#include <cstdint>
#include <optional>
#include <string>

struct FeedEvent {
    std::string name;  // "top" or "beat"
    std::string data;
};

class EventStream {
public:
    // Connects from `source` and asks for the feed; the header is read before this returns.
    explicit EventStream(std::uint16_t port, const std::string& source = "127.0.0.1",
                         const std::string& target = "/events");

    // The status line and header; empty when the service closed without answering.
    const std::string& head() const { return head_; }
    int status() const;
    // The next event within `seconds`; nothing when none came or the stream ended.
    std::optional<FeedEvent> next(double seconds);
    // The next event named `name` within `seconds`, skipping others.
    std::optional<FeedEvent> next_named(const std::string& name, double seconds);
    // True once the service has ended the stream.
    bool ended() const { return ended_; }

private:
    Connection connection_;
    std::string head_;
    std::string pending_;
    bool ended_ = false;
};
