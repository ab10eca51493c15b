#include "client/score_rows.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/top_list.h"

namespace {

using Json = nlohmann::ordered_json;

const Json* row_member(const ScoreEntry& row, const char* name) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(name);
    return it == row.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(v);
        }
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // -2^63 is a double and an int64; 2^63 is the first double beyond the range.
        constexpr double LOWEST = -9223372036854775808.0;
        constexpr double BEYOND = 9223372036854775808.0;
        if (std::isfinite(v) && v == std::trunc(v) && v >= LOWEST && v < BEYOND) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::int64_t fallback_threshold(const ScoreList& rows) {
    return rows.size() >= TOP_LIST_SIZE ? entry_score(rows.back()) : 0;
}

// A row that lacks a member, or holds it with the wrong type, keeps its place in the list and
// is drawn and compared with that member's default.
std::string entry_nickname(const ScoreEntry& row) {
    const Json* value = row_member(row, "nickname");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t entry_score(const ScoreEntry& row) {
    const Json* value = row_member(row, "score");
    return value ? whole_number(*value).value_or(0) : 0;
}

std::int64_t entry_level(const ScoreEntry& row) {
    const Json* value = row_member(row, "level");
    return value ? whole_number(*value).value_or(0) : 0;
}

std::optional<bool> entry_verified(const ScoreEntry& row) {
    const Json* value = row_member(row, "verified");
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}
