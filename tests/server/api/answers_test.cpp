// The time text of the top list and the admin listings.

#include "server/api/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(TimeText, MicrosecondsAsIso8601Utc) {
    struct Case {
        std::int64_t micros;
        const char* text;
    };
    const std::vector<Case> cases{
        {0, "1970-01-01T00:00:00.000Z"},
        {999, "1970-01-01T00:00:00.000Z"},             // below a millisecond
        {1'999'999, "1970-01-01T00:00:01.999Z"},       // cut, not rounded up
        {1'700'000'000'123'456, "2023-11-14T22:13:20.123Z"},
        {951'782'400'000'000, "2000-02-29T00:00:00.000Z"},  // a leap day
        {253'402'300'799'999'000, "9999-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(iso8601_utc(c.micros), c.text) << c.micros;
}

}  // namespace
