/*
 * Checks that diagnostic lines go to standard output, or to a sink instead while one is set.
 */
#include <string>

#include <gtest/gtest.h>

#include "leaderboard/diagnostics.h"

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
    // The sink refers to the local `seen`, so it must be gone before this test returns.
    set_diagnostic_sink({});
    ::testing::internal::CaptureStdout();
    diagnostic_line("b");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "b\n");
    // No "b|": the cleared sink got nothing more.
    EXPECT_EQ(seen, "a|");
}

}  // namespace
