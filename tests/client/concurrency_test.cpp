/*
 * Checks what the manager shows to its callers while its background tasks run against a scripted
 * server. Gates hold chosen answers back, and the tests wait for a request or a logged line before
 * they go on, so the order of events is fixed by the test and not by timing. The last test instead
 * lets a reader thread run freely against a series of reads.
 */
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/fixture.h"

namespace {

class ConcurrencyTest : public ManagerTest {
protected:
    // A standing threshold answer for the reads of every test here; a test that needs the call
    // held sets its own in its place.
    ConcurrencyTest() { server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 777})")); }
};

TEST_F(ConcurrencyTest, OneFetchTaskAtATimeAndTheGuardIsSeenAtOnce) {
    auto gate = std::make_shared<AnswerGate>();
    ScriptedAnswer held = answer(200, top_body(3));
    held.hold = gate;
    // The queued answer serves the first read and the standing one any later read. Their 3 and 4
    // rows tell which read filled the list.
    server.queue_answer(TOP, held);
    server.set_answer(TOP, answer(200, top_body(4)));
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    manager->save_player_info("Ann", 0);

    manager->fetch_in_background();
    EXPECT_TRUE(manager->is_fetching);  // set before the task exists
    manager->fetch_in_background();
    manager->refresh_scores();
    // The first read is now waiting at the gate, so the submission below happens while it is
    // surely still running.
    ASSERT_TRUE(server.wait_for_requests(TOP, 1));
    EXPECT_TRUE(manager->submit_score(10, 1));  // succeeds, but starts no second read
    gate->release();
    wait_idle();

    // One request in all: the second fetch, the refresh and the submission each came while the
    // first read was running, and none was kept to be run afterwards.
    EXPECT_EQ(server.request_count(TOP), 1u);
    EXPECT_FALSE(manager->is_fetching);
    EXPECT_EQ(manager->scores_snapshot()->size(), 3u);

    manager->refresh_scores();  // with no read running, a refresh starts one
    wait_idle();
    EXPECT_EQ(server.request_count(TOP), 2u);
    EXPECT_EQ(manager->scores_snapshot()->size(), 4u);
}

TEST_F(ConcurrencyTest, OfOverlappingRankTasksTheLastToFinishSetsTheRank) {
    set_nickname("Ann");
    auto gate = std::make_shared<AnswerGate>();
    ScriptedAnswer slow = answer(200, R"({"success": true, "rank": 9})");
    slow.hold = gate;
    server.queue_answer(RANK, slow);
    server.set_answer(RANK, answer(200, R"({"success": true, "rank": 5})"));

    manager->update_player_rank_in_background();
    // The first task must have taken the held answer before the second starts, or the second could
    // take it and the ranks would come in the other order.
    ASSERT_TRUE(server.wait_for_requests(RANK, 1));
    manager->update_player_rank_in_background();
    // The line shows that the later task has finished while the earlier one is still held.
    // Releasing the gate then lets the older request overwrite 5 with 9.
    ASSERT_TRUE(capture.wait_for_line("Player rank updated: 5"));
    EXPECT_EQ(manager->rank_snapshot(), 5);

    gate->release();
    wait_idle();
    EXPECT_EQ(lines(), (Lines{"Player rank updated: 5", "Player rank updated: 9"}));
    EXPECT_EQ(manager->rank_snapshot(), 9);
}

TEST_F(ConcurrencyTest, DuringTheThresholdCallReadersSeeTheNewListWithTheOldThreshold) {
    {
        std::lock_guard guard(manager->data_lock);
        // 42 is a value that no scripted answer gives, so seeing it later proves that the
        // threshold has not been replaced yet.
        manager->score_threshold = 42;
    }
    auto gate = std::make_shared<AnswerGate>();
    ScriptedAnswer held = answer(200, R"({"success": true, "threshold": 777})");
    held.hold = gate;
    server.set_answer(THRESHOLD, held);
    server.set_answer(TOP, answer(200, top_body(30)));

    manager->fetch_in_background();
    // The threshold request goes out after the new list is in place, so its arrival marks the
    // moment between the two updates. The reads that follow must not wait for the task: this
    // thread opens the gate only after them, and would hang.
    ASSERT_TRUE(server.wait_for_requests(THRESHOLD, 1));
    EXPECT_EQ(manager->scores_snapshot()->size(), 30u);
    EXPECT_EQ(manager->threshold_snapshot(), 42);
    EXPECT_TRUE(manager->is_fetching);
    EXPECT_EQ(manager->get_formatted_rank(), "Your rank: Not ranked (set nickname first)");

    gate->release();
    wait_idle();
    EXPECT_EQ(manager->threshold_snapshot(), 777);
}

// A frame takes the list in one step, so it sees one whole list or another, never a mixture.
TEST_F(ConcurrencyTest, AFrameReadingTheListWhileAReadReplacesItSeesOneWholeList) {
    constexpr int READS = 12;
    for (int i = 0; i < READS; ++i) {
        // The first letter of the nicknames tells the lists apart: 30 rows with "a" for even
        // reads, 12 with "b" for odd ones. Read 11 is the last, so the test ends on 12 rows.
        server.queue_answer(TOP, answer(200, i % 2 == 0 ? top_body(30, 1000, "a") : top_body(12, 500, "b")));
    }
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<long> frames{0};
    std::thread frame([&] {
        while (!done) {
            // The whole pass works on this one snapshot; asking again for each row could mix two
            // lists by itself.
            auto rows = manager->scores_snapshot();
            std::int64_t threshold = manager->threshold_snapshot();
            bool qualifies = manager->check_score_qualifies(0);
            (void)threshold;
            (void)qualifies;
            // Before the first read is in, the list may have no rows, and front() needs one.
            if (rows->empty()) continue;
            char first = entry_nickname(rows->front())[0];
            std::size_t expected = first == 'a' ? 30 : 12;
            if (rows->size() != expected) ++mixed;
            for (const auto& row : *rows) {
                if (entry_nickname(row)[0] != first) ++mixed;
            }
            ++frames;
        }
    });
    for (int i = 0; i < READS; ++i) read_once();
    // Set before the join, since the reader loops until it sees the flag. The count of mixed lists
    // is checked only once the thread has ended.
    done = true;
    frame.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(server.request_count(TOP), static_cast<std::size_t>(READS));
    EXPECT_EQ(manager->scores_snapshot()->size(), 12u);
}

}  // namespace
