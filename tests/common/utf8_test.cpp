// The one UTF-8 decoder takes exactly the well-formed sequences of Unicode's table of them, and
// says how far a reader that replaces broken sequences goes on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace {

// Pins the UTF-8 decoder down in two ways: hand-picked byte strings with known answers, and a
// sweep that compares next_utf8_sequence with an independent predicate built from byte ranges. The
// hand-picked rows also fix how many bytes a broken sequence covers, which the sweep does not look
// at. A last test runs decode_utf8 over whole texts, where one broken sequence refuses the entire
// text.
struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    char32_t code_point;  // when valid
    // For a broken sequence this is the step to the next read: the bytes that could still begin a
    // well-formed sequence, and at least 1. E2 82 before "A" gives 2, so "A" is read next; E0 9F
    // BF gives 1, because 9F can never follow E0.
    std::size_t length;
};

TEST(Utf8Decoder, SequencesAtTheStartOfAText) {
    // A \x escape swallows every hex digit after it, so the row ending in "A" splits its literal.
    // The NUL row passes its size, since a plain literal would stop at the zero and give an empty
    // string.
    const Case cases[] = {
        {"ASCII", "A", true, U'A', 1},
        {"NUL is a character", std::string("\0", 1), true, 0, 1},
        {"DEL", "\x7f", true, 0x7F, 1},
        {"only the first character", "ab", true, U'a', 1},
        {"smallest of two bytes", "\xc2\x80", true, 0x80, 2},
        {"largest of two bytes", "\xdf\xbf", true, 0x7FF, 2},
        {"smallest of three bytes", "\xe0\xa0\x80", true, 0x800, 3},
        {"euro sign", "\xe2\x82\xac", true, 0x20AC, 3},
        {"just below the surrogates", "\xed\x9f\xbf", true, 0xD7FF, 3},
        {"just above the surrogates", "\xee\x80\x80", true, 0xE000, 3},
        {"a noncharacter is still UTF-8", "\xef\xbf\xbf", true, 0xFFFF, 3},
        {"smallest of four bytes", "\xf0\x90\x80\x80", true, 0x10000, 4},
        {"largest code point", "\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},

        {"overlong NUL", "\xc0\x80", false, 0, 1},
        {"overlong slash", "\xc0\xaf", false, 0, 1},
        {"overlong of two bytes with C1", "\xc1\xbf", false, 0, 1},
        {"overlong of three bytes", "\xe0\x9f\xbf", false, 0, 1},
        {"overlong of four bytes", "\xf0\x8f\xbf\xbf", false, 0, 1},
        {"first high surrogate", "\xed\xa0\x80", false, 0, 1},
        {"last low surrogate", "\xed\xbf\xbf", false, 0, 1},
        {"just past U+10FFFF", "\xf4\x90\x80\x80", false, 0, 1},
        {"lead byte F5", "\xf5\x80\x80\x80", false, 0, 1},
        {"lead byte F8", "\xf8\x88\x80\x80\x80", false, 0, 1},
        {"lead byte FF", "\xff", false, 0, 1},
        {"a lone continuation byte", "\x80", false, 0, 1},
        {"two bytes cut short", "\xc3", false, 0, 1},
        {"three bytes cut short after two", "\xe2\x82", false, 0, 2},
        {"four bytes cut short after three", "\xf0\x9f\x98", false, 0, 3},
        {"three bytes broken by ASCII",
         "\xe2\x82"
         "A",
         false, 0, 2},
        {"two bytes broken by a lead byte", "\xc3\xc3\xab", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Sequence sequence = next_utf8_sequence(c.bytes, 0);
        EXPECT_EQ(sequence.valid, c.valid);
        // Rows that expect a broken sequence carry 0 only as filler, so their code point is not
        // compared.
        if (c.valid) {
            EXPECT_EQ(sequence.code_point, c.code_point);
        }
        EXPECT_EQ(sequence.length, c.length);
    }
}

TEST(Utf8Decoder, ReadsAtAnyPositionOfALongText) {
    const std::string text = std::string(100, 'x') + "\xf0\x9f\x98\x80" + "\xe2\x82";
    const Utf8Sequence emoji = next_utf8_sequence(text, 100);
    EXPECT_TRUE(emoji.valid);
    // The payload bits of F0 9F 98 80 are 0, 1F, 18 and 0: 0x1F000 + 0x600 = 0x1F600.
    EXPECT_EQ(emoji.code_point, 0x1F600u);
    EXPECT_EQ(emoji.length, 4u);
    const Utf8Sequence cut = next_utf8_sequence(text, 104);
    EXPECT_FALSE(cut.valid);
    // Both remaining bytes are covered, so a reader goes from 104 to 106, the end of the text.
    EXPECT_EQ(cut.length, 2u);
}

// Unicode's table of well-formed byte sequences, written out as ranges of each byte.
bool well_formed(const std::uint8_t* b, std::size_t size) {
    auto in = [](std::uint8_t v, int lo, int hi) { return v >= lo && v <= hi; };
    const std::uint8_t lead = b[0];
    // The size must match exactly: "ab" starts with a good character but is not one sequence.
    if (lead <= 0x7F) return size == 1;
    // The size test comes first so that b[1] is read only when it belongs to the text.
    if (in(lead, 0xC2, 0xDF)) return size == 2 && in(b[1], 0x80, 0xBF);
    if (size == 3) {
        // A smaller second byte would be overlong: E0 9F BF would spell 0x7FF, which fits in two
        // bytes.
        if (lead == 0xE0) return in(b[1], 0xA0, 0xBF) && in(b[2], 0x80, 0xBF);
        if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) return in(b[1], 0x80, 0xBF) && in(b[2], 0x80, 0xBF);
        // ED A0 80 would spell 0xD800, the first surrogate, so the second byte ends at 9F.
        if (lead == 0xED) return in(b[1], 0x80, 0x9F) && in(b[2], 0x80, 0xBF);
    }
    if (size == 4) {
        const bool tail = in(b[2], 0x80, 0xBF) && in(b[3], 0x80, 0xBF);
        // F0 8F BF BF would spell 0xFFFF, which fits in three bytes.
        if (lead == 0xF0) return in(b[1], 0x90, 0xBF) && tail;
        if (in(lead, 0xF1, 0xF3)) return in(b[1], 0x80, 0xBF) && tail;
        // F4 90 80 80 would spell 0x110000, one past the last code point.
        if (lead == 0xF4) return in(b[1], 0x80, 0x8F) && tail;
    }
    return false;
}

// Every text of one, two and three bytes, and four-byte texts over the bytes at the edges of
// each range, is read as one whole sequence exactly when the table calls it well-formed.
TEST(Utf8Decoder, TakesExactlyTheWellFormedSequences) {
    std::size_t disagreements = 0;
    std::uint8_t bytes[4] = {};
    auto check = [&](std::size_t size) {
        // The view hides bytes beyond size, which keep values from earlier loop rounds.
        const std::string_view text(reinterpret_cast<const char*>(bytes), size);
        const Utf8Sequence sequence = next_utf8_sequence(text, 0);
        const bool taken_whole = sequence.valid && sequence.length == size;
        // The count rises only on a mismatch, and only the first ten are printed, so a badly
        // broken decoder does not flood the log.
        if (taken_whole != well_formed(bytes, size) && ++disagreements <= 10) {
            ADD_FAILURE() << "bytes " << testing::PrintToString(std::string(text));
        }
    };
    for (int a = 0; a < 256; ++a) {
        bytes[0] = static_cast<std::uint8_t>(a);
        check(1);
        for (int b = 0; b < 256; ++b) {
            bytes[1] = static_cast<std::uint8_t>(b);
            check(2);
            for (int c = 0; c < 256; ++c) {
                bytes[2] = static_cast<std::uint8_t>(c);
                check(3);
            }
        }
    }
    // Trying all four-byte texts would take too long; these values sit on both sides of the
    // second-byte limits 80, 8F, 90 and BF, giving 16 * 11^3 = 21,296 texts.
    const std::uint8_t edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    for (int a = 0xF0; a <= 0xFF; ++a) {
        bytes[0] = static_cast<std::uint8_t>(a);
        for (std::uint8_t b : edges) {
            for (std::uint8_t c : edges) {
                for (std::uint8_t d : edges) {
                    bytes[1] = b;
                    bytes[2] = c;
                    bytes[3] = d;
                    check(4);
                }
            }
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

TEST(Utf8Decoder, WholeTextsDecodeOrAreRefused) {
    struct Whole {
        const char* name;
        std::string bytes;
        std::optional<std::vector<char32_t>> code_points;
    };
    const Whole cases[] = {
        {"empty", "", std::vector<char32_t>{}},
        {"mixed lengths", "Zo\xc3\xab \xe2\x82\xac\xf0\x9f\x98\x80",
         std::vector<char32_t>{U'Z', U'o', 0xEB, U' ', 0x20AC, 0x1F600}},
        {"a broken byte at the end", "ok\xff", std::nullopt},
        {"a sequence cut short at the end", "ok\xe2\x82", std::nullopt},
        {"an overlong form inside", "a\xc0\xafz", std::nullopt},
        {"a surrogate inside", "a\xed\xa0\x80z", std::nullopt},
    };
    for (const Whole& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional differs from one holding an empty vector, so the empty text must
        // decode successfully to no characters.
        EXPECT_EQ(decode_utf8(c.bytes), c.code_points);
    }
}

}  // namespace
