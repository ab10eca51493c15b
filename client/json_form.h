#pragma once
// The program's one JSON form, for both files and the submit body, and the one depth-limited
// reader for the service's answers and both files.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Deeper nesting than this is treated as text that is not valid JSON.
inline constexpr int JSON_DEPTH_LIMIT = 64;

// Thrown by parse_json_text for any text that is not valid JSON, nesting too deep included;
// what() is the parser's own message.
class JsonTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses text, keeping members in the order received. Called for every answer body and for
// both files; throws JsonTextError.
nlohmann::ordered_json parse_json_text(std::string_view text);

// Writes value on one line: ", " and ": " between tokens, ASCII only, short escapes, \u escapes
// with lower-case hex and surrogate pairs, whole numbers in decimal, other numbers in the
// shortest form that reads back as the same double. Called for both files and the submit body.
std::string write_json(const nlohmann::ordered_json& value);

// The shortest decimal form of value that reads back as the same double. Called by write_json
// and by save_cache for the cache's time stamp.
std::string shortest_double(double value);
