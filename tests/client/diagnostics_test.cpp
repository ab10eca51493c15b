/*
 * Checks how diagnostic lines leave the client: on standard output with a newline added, or
 * through an installed sink that gets the bare line. It also checks that bytes which are not valid
 * UTF-8 turn into U+FFFD, both in the conversion itself and in what is printed.
 */
#include <string>

#include <gtest/gtest.h>

#include "client/diagnostics.h"

namespace {

TEST(DiagnosticLine, GoesToStandardOutputAsOneBareLine) {
    ::testing::internal::CaptureStdout();
    diagnostic_line("Cache saved successfully");
    diagnostic_line("Player rank updated: 7");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cache saved successfully\nPlayer rank updated: 7\n");
}

TEST(DiagnosticLine, ASinkTakesTheLinesUntilItIsCleared) {
    std::string seen;
    set_diagnostic_sink([&](std::string_view line) { seen += std::string(line) + "|"; });
    diagnostic_line("a");
    // Clearing before the test ends matters, because the lambda refers to the local seen.
    set_diagnostic_sink({});
    ::testing::internal::CaptureStdout();
    diagnostic_line("b");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "b\n");
    EXPECT_EQ(seen, "a|");
}

TEST(DiagnosticLine, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
    const std::string FFFD = "\xef\xbf\xbd";
    // The cut sequence E2 82 gives one replacement character, but the surrogate bytes ED A0 80
    // give three, one for each byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"Zo\xc3\xab \xf0\x9f\x8e\xae", "Zo\xc3\xab \xf0\x9f\x8e\xae"},
        {"last read: '\"bad\xff'", "last read: '\"bad" + FFFD + "'"},
        {"cut \xe2\x82", "cut " + FFFD},                   // a sequence cut short
        {"\xc0\xaf overlong", FFFD + FFFD + " overlong"},  // an overlong slash
        {"\xed\xa0\x80 surrogate", FFFD + FFFD + FFFD + " surrogate"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& [raw, clean] : cases) EXPECT_EQ(valid_utf8(raw), clean) << raw;

    ::testing::internal::CaptureStdout();
    diagnostic_line("Error fetching scores: \x80\x81");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error fetching scores: " + FFFD + FFFD + "\n");
}

}  // namespace
