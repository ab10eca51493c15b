#pragma once
// The scores table's rows as PostgreSQL's binary COPY sends them, read by the follower's
// catch-up while the server still sends: no round trip per batch of rows, no result holding
// many of them and no digits to parse.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pg_copy {

// One row; the nickname points into the message it was read from.
struct CopiedRow {
    std::string_view nickname;
    std::int64_t score;
    std::int64_t level;
    std::int64_t achieved_us;
    std::int64_t seq;
    bool verified;
};

// The rows of a binary COPY of (nickname, score, level, achieved_us, seq, verified): the server sends a
// header, one message per row, and a trailer. Anything else is a fault of the stream, thrown as
// a pg_util::DatabaseError.
class CopyRows {
public:
    // Called by the catch-up with each message of the COPY in turn: `each` runs for every row.
    template <typename Each>
    void read(const char* data, std::size_t size, Each&& each) {
        const char* at = data;
        const char* end = data + size;
        if (!header_seen_) at = after_header(data, size);
        while (at < end) {
            CopiedRow row{};
            if (next_row(at, end, row)) each(row);
        }
    }
    // Called by the catch-up once the COPY is over: whether the trailer came.
    bool ended() const { return ended_; }

private:
    const char* after_header(const char* data, std::size_t size);
    // Reads one row, or the trailer (false), from `at` on.
    bool next_row(const char*& at, const char* end, CopiedRow& row);

    bool header_seen_ = false;
    bool ended_ = false;
};

}  // namespace pg_copy
