#pragma once
// The board's live feed: the top list as server-sent events, published to every open page
// whenever it changes, and a heartbeat while it does not, so that a page can tell a quiet
// board from a lost service.

#include "server/http/http_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Ranking;

// How often the feed looks at the ranking, the least time between two lists it sends (a burst
// of submissions becomes one event, not one per score) and the heartbeat's period. A change
// reaches every page within the first two and the time to write it.
constexpr auto LIVE_POLL = std::chrono::milliseconds(100);
constexpr auto LIVE_MIN_GAP = std::chrono::milliseconds(250);
constexpr auto LIVE_HEARTBEAT = std::chrono::seconds(5);

class LiveBoard {
public:
    // Called once by main after the store has loaded the board: the feed's first list is the
    // board as it stands. `marked`: the rows carry their verified mark (the board takes replays).
    LiveBoard(const Ranking& ranking, bool marked);
    ~LiveBoard();
    LiveBoard(const LiveBoard&) = delete;
    LiveBoard& operator=(const LiveBoard&) = delete;

    // Called once by main when the server is made: from then on, on a thread of the feed's own,
    // each new top list and each heartbeat goes to `publish`.
    void start(std::function<void(StreamEvent)> publish);
    // Called by main once the server has stopped serving, before it goes.
    void stop();

    // Called by the events route for each new stream: its first bytes (the reconnection delay
    // and the list as it is now, which may be ahead of the newest published) and that list's
    // state, so that the stream gets every newer list published after it and none older.
    std::pair<std::string, std::uint64_t> opening() const;

    // Whether rows carry their verified mark; the board's page renders its rows the same way.
    bool marked() const { return marked_; }

private:
    // The list as the ranking holds it, and the ranking's generation it was taken at.
    std::string list_event(std::uint64_t* generation = nullptr) const;
    void run();
    // On the feed's thread: publishes what has changed since it last looked.
    void look(std::chrono::steady_clock::time_point now);

    const Ranking& ranking_;
    const bool marked_;
    std::function<void(StreamEvent)> publish_;
    std::shared_ptr<const std::string> heartbeat_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Under the lock: the newest list published, and its state: the ranking's generation it
    // was taken at.
    std::shared_ptr<const std::string> latest_;
    std::uint64_t latest_generation_ = 0;
    std::uint64_t state_ = 0;

    // The feed thread's own.
    std::uint64_t generation_seen_ = 0;
    std::chrono::steady_clock::time_point last_list_{};
    std::chrono::steady_clock::time_point last_sent_{};
    std::thread thread_;
};
