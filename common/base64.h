#pragma once
// Standard base64 (RFC 4648, the "+" and "/" alphabet, "=" padding), the form in which a game's
// replay travels inside the JSON bodies of the replay calls.

#include <optional>
#include <string>
#include <string_view>

// The base64 text of `bytes`, padded to a multiple of four characters. Called by the game's
// upload of a replay, and by the service's answer that hands one out.
std::string base64_encode(std::string_view bytes);

// The bytes of `text`, or nothing when it is not canonical padded base64: a length that is not
// a multiple of four, a character outside the alphabet (white space included), padding anywhere
// but at the end, or unused bits that are not zero. Called by the game's fetch of a replay, and
// by the service for an uploaded one.
std::optional<std::string> base64_decode(std::string_view text);
