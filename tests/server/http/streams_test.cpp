// Open pages' live feeds as connections like any other: held to the caps and the read rate,
// let go when their client goes, ended when the service stops.

#include "tests/server/support/event_stream.h"
#include "tests/server/support/public_board.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST_F(PublicBoard, ALivePageCountsTowardsItsClientsConnections) {
    start({"--max-connections-per-client", "2"});
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < 2; ++i) {
        pages.push_back(std::make_unique<EventStream>(port(), "127.0.0.7"));
        ASSERT_EQ(pages.back()->status(), 200);
    }
    Connection third(port(), "127.0.0.7");
    EXPECT_TRUE(third.closed_within(2)) << "two open pages are the client's two connections";
    EXPECT_EQ(http_from(port(), "127.0.0.8", "GET", "/").status, 200) << "another client is served";

    pages.pop_back();
    EXPECT_TRUE(within(5s, [&] { return EventStream(port(), "127.0.0.7").status() == 200; }))
        << "a page closed gives its connection back";
}

TEST_F(PublicBoard, OpeningTheFeedIsARead) {
    start({"--read-rate", "2/60"});
    EventStream first(port(), "127.0.0.9");
    EventStream second(port(), "127.0.0.9");
    EXPECT_EQ(first.status(), 200);
    EXPECT_EQ(second.status(), 200);
    HttpAnswer third = http_from(port(), "127.0.0.9", "GET", "/events");
    EXPECT_EQ(third.status, 429);
    EXPECT_NE(header_of(third, "Retry-After"), "");
}

TEST_F(PublicBoard, FeedsEndWhenTheServiceStopsAndHeadSendsOnlyTheHeader) {
    start();
    HttpAnswer head = http_send(port(), "HEAD", "/events", "");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header_of(head, "Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_TRUE(head.body.empty());

    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<EventStream>(port()));
        ASSERT_TRUE(pages.back()->next_named("top", 5));
    }
    EXPECT_EQ(service_->stop(SIGTERM), 0) << "open feeds do not hold the service up";
    for (auto& page : pages) {
        EXPECT_FALSE(page->next(5));
        EXPECT_TRUE(page->ended());
    }
}

// A loop writes an event to its streams a slice at a time; streams that end meanwhile move
// others into the slots it has passed, and none of those may miss the list.
TEST_F(PublicBoard, EveryOpenFeedGetsTheNewListWhileOthersEnd) {
    start({"--threads", "1"});
    std::vector<std::unique_ptr<EventStream>> pages;
    for (int i = 0; i < 400; ++i) {
        pages.push_back(std::make_unique<EventStream>(port()));
        ASSERT_TRUE(pages.back()->next_named("top", 10)) << i;
    }
    for (int round = 0; round < 3; ++round) {
        std::string leader = "leader" + std::to_string(round);
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body(leader, 1000 + round)).status, 200);
        // Pages close while the list goes out.
        for (std::size_t i = round; i < pages.size(); i += 7) pages[i].reset();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (!pages[i]) continue;
            auto list = pages[i]->next_named("top", 10);
            ASSERT_TRUE(list) << "page " << i << " in round " << round;
            EXPECT_NE(list->data.find(leader), std::string::npos) << "page " << i << " in round " << round;
        }
    }
}

}  // namespace
