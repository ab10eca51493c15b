// The timeline guard's rule on sequences of servers a replica meets: which it may write to, and
// why it refuses the others.

#include "server/store/postgres/pg_timeline.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Feeds a pg_timeline::Guard the servers a replica meets, one after the other, and checks which it
// admits. Each row of the table is a sequence of meetings and runs as a test of its own. Refusals
// come in two kinds: an older timeline of the same system, and another system whatever its
// timeline.
struct Meeting {
    pg_timeline::Place place;
    bool admitted;
    std::string reason_holds = "";  // a part of the refusal's reason
};

struct Sequence {
    const char* what;
    std::vector<Meeting> meetings;
};

const std::vector<Sequence> SEQUENCES{
    {"TheFirstServerIsTakenAsItIs", {{{"7001", 4}, true}, {{"7001", 4}, true}}},
    {"AFormerPrimaryAfterItsPromotedStandby",
     {{{"7001", 1}, true}, {{"7001", 2}, true}, {{"7001", 1}, false, "timeline 1, older than timeline 2"}}},
    {"RefusedUntilANewerOneThenTheNewestIsKept",
     {{{"7001", 3}, true},
      {{"7001", 2}, false, "timeline 2, older than timeline 3"},
      {{"7001", 2}, false},
      {{"7001", 5}, true},
      {{"7001", 4}, false, "timeline 4, older than timeline 5"},
      {{"7001", 5}, true}}},
    {"AnotherSystemWhateverItsTimeline",
     {{{"7001", 2}, true},
      {{"9002", 7}, false, "database system 9002, not to system 7001"},
      {{"9002", 1}, false, "system 9002"},
      {{"7001", 2}, true},
      {{"7001", 3}, true}}},
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.what; }

class TimelineGuardRule : public ::testing::TestWithParam<Sequence> {};

TEST_P(TimelineGuardRule, AdmitsOnlyTheNewestTimelineOfOneSystem) {
    // One guard lives through the whole sequence, since its answer depends on what it admitted
    // before: after timeline 3 it refuses 2 twice, admits 5, and from then on refuses 4 as older
    // than 5.
    pg_timeline::Guard guard;
    int n = 0;
    for (const Meeting& meeting : GetParam().meetings) {
        ++n;
        std::optional<std::string> refusal = guard.judge(meeting.place);
        EXPECT_EQ(!refusal, meeting.admitted) << "meeting " << n << ": " << refusal.value_or("");
        if (refusal) {
            EXPECT_NE(refusal->find(meeting.reason_holds), std::string::npos) << *refusal;
        }
    }
}

// The row's text becomes part of the test's name, so it must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Sequences, TimelineGuardRule, ::testing::ValuesIn(SEQUENCES),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
