#include "server/api/live_board.h"

#include "common/top_list.h"
#include "server/api/score_rows.h"
#include "server/ranking/ranking.h"

#include <pthread.h>

#include <utility>

namespace {

// A page that loses its stream asks again this soon (the browser's own default is 3 s or more).
constexpr const char* RECONNECT = "retry: 1000\n";

}  // namespace

LiveBoard::LiveBoard(const Ranking& ranking, bool marked)
    : ranking_(ranking), marked_(marked), heartbeat_(std::make_shared<const std::string>("event: beat\ndata: {}\n\n")) {
    latest_ = std::make_shared<const std::string>(list_event(&latest_generation_));
    generation_seen_ = state_ = latest_generation_;
}

LiveBoard::~LiveBoard() { stop(); }

// The same rows as /api/scores/top, in the same body.
std::string LiveBoard::list_event(std::uint64_t* generation) const {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const ScoreRow& row : ranking_.top(TOP_LIST_SIZE, generation)) rows.push_back(score_row_json(row, marked_));
    std::string event = "event: top\ndata: ";
    event += nlohmann::ordered_json{{"success", true}, {"scores", std::move(rows)}}.dump();
    event += "\n\n";
    return event;
}

void LiveBoard::start(std::function<void(StreamEvent)> publish) {
    publish_ = std::move(publish);
    last_list_ = last_sent_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vantriq-live");
        run();
    });
}

void LiveBoard::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::pair<std::string, std::uint64_t> LiveBoard::opening() const {
    {
        std::lock_guard guard(lock_);
        if (latest_generation_ == ranking_.generation()) return {RECONNECT + *latest_, state_};
    }
    // The board moved since the last list went out. A list the feed took before this one may
    // still be on its way: its generation is no newer than this list's, so the stream skips it
    // rather than show an older board after a newer one.
    std::uint64_t generation = 0;
    std::string list = list_event(&generation);
    return {RECONNECT + list, generation};
}

void LiveBoard::run() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        wake_.wait_for(guard, LIVE_POLL);
        if (stopping_) break;
        guard.unlock();
        look(std::chrono::steady_clock::now());
        guard.lock();
    }
}

void LiveBoard::look(std::chrono::steady_clock::time_point now) {
    if (ranking_.generation() != generation_seen_ && now - last_list_ >= LIVE_MIN_GAP) {
        auto event = std::make_shared<const std::string>(list_event(&generation_seen_));
        std::uint64_t state = 0;
        {
            std::lock_guard guard(lock_);
            latest_generation_ = generation_seen_;
            // A change below the top list changes no page. A list's state is the ranking's
            // generation it was taken at, which only rises.
            if (*event != *latest_) {
                latest_ = event;
                state = state_ = generation_seen_;
            }
        }
        if (state != 0) {
            last_list_ = last_sent_ = now;
            return publish_({state, std::move(event)});
        }
    }
    if (now - last_sent_ >= LIVE_HEARTBEAT) {
        last_sent_ = now;
        publish_({0, heartbeat_});
    }
}
