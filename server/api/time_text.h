#pragma once
// How the service writes a moment for people and clients to read: the top list's achieved_at and
// the admin command's listings show the same text.

#include <cstdint>
#include <string>

// Called by the top-list answer for each row it makes, and by the admin command's list and bans:
// microseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ", the milliseconds cut, not rounded.
std::string iso8601_utc(std::int64_t micros);
