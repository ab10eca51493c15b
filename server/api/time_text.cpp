/*
 * Formats whole seconds through UTC calendar fields, then appends the milliseconds.
 */
#include "server/api/time_text.h"

#include <cstdio>
#include <ctime>

std::string iso8601_utc(std::int64_t micros) {
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    // For 1'234'567 the remainder 234'567 gives 234, so the text ends in 01.234Z.
    int millis = static_cast<int>((micros % 1'000'000) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    return text;
}
