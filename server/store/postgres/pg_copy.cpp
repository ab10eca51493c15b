/*
 * Decodes a binary COPY stream, whose numbers are big-endian, checking each length against the
 * message's end before reading. The first message goes through after_header, then next_row runs
 * until each message is used up. The trailer sets ended_, and bytes after it are malformed.
 */
#include "server/store/postgres/pg_copy.h"

#include "server/store/postgres/pg_util.h"

#include <cstring>

namespace pg_copy {

namespace {

std::uint32_t number32(const char* at) {
    std::uint32_t value = 0;
    // Without the cast a byte of 0x80 or more could sign-extend and overwrite the higher bytes.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

std::uint16_t number16(const char* at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(at[0]) << 8) | static_cast<unsigned char>(at[1]));
}

[[noreturn]] void malformed() {
    throw pg_util::DatabaseError("the rows of the scores table came back in an unexpected form", false);
}

// A field's bytes; none of these columns is ever NULL.
std::string_view field(const char*& at, const char* end) {
    if (end - at < 4) malformed();
    std::uint32_t length = number32(at);
    at += 4;
    // A NULL's length of -1 reads here as 4294967295 and so ends as malformed.
    if (length > static_cast<std::uint32_t>(end - at)) malformed();
    std::string_view bytes(at, length);
    at += length;
    return bytes;
}

}  // namespace

const char* CopyRows::after_header(const char* data, std::size_t size) {
    static constexpr char SIGNATURE[] = "PGCOPY\n\377\r\n";
    // Nineteen bytes are the signature's 11, the last being the literal's own terminating null,
    // then 4 of flags and 4 of extension length.
    if (size < 19 || std::memcmp(data, SIGNATURE, 11) != 0) malformed();
    std::uint32_t extension = number32(data + 15);
    if (extension > size - 19) malformed();
    header_seen_ = true;
    return data + 19 + extension;
}

bool CopyRows::next_row(const char*& at, const char* end, CopiedRow& row) {
    if (ended_ || end - at < 2) malformed();
    // Signed, so that the trailer's 0xFFFF compares equal to -1.
    auto fields = static_cast<std::int16_t>(number16(at));
    at += 2;
    if (fields == -1) {
        ended_ = true;
        return false;
    }
    if (fields != 6) malformed();
    row.nickname = field(at, end);
    // The order must stay that of the COPY's columns: these four share one width, so a swap would
    // go unnoticed.
    std::int64_t* numbers[] = {&row.score, &row.level, &row.achieved_us, &row.seq};
    for (std::int64_t* number : numbers) {
        std::string_view bytes = field(at, end);
        if (bytes.size() != 8) malformed();
        std::uint64_t value = 0;
        for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
        *number = static_cast<std::int64_t>(value);
    }
    std::string_view mark = field(at, end);
    if (mark.size() != 1) malformed();
    row.verified = mark[0] != 0;
    return true;
}

}  // namespace pg_copy
