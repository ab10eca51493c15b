#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace {

TEST(Base64, KnownTextsBothWays) {
    // RFC 4648's own vectors, and bytes that use the last two letters of the alphabet.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {"VQRP\x01", "VlFSUAE="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        const auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes) << text;
    }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t cut = 0; cut < 3; ++cut) {
        const std::string part = bytes.substr(cut);
        EXPECT_EQ(base64_decode(base64_encode(part)), part) << cut;
    }
}

TEST(Base64, TextsThatAreNotCanonicalAreRefused) {
    const char* const cases[] = {
        "Zg",          // unpadded
        "Zg=",         // short
        "Zm9vY",       // not a multiple of four
        "Zg==Zg==",    // padding inside
        "Z===",        // three padding characters
        "=g==",        // padding first
        "Zm9\n",       // white space in a group of four
        "Zm 9",        // a space
        "Zm9-",        // the URL alphabet's letter
        "Zm9_",        // the URL alphabet's other letter
        "Zh==",        // unused bits set
        "Zm9=",        // unused bits set, one padding
        "Zm\xc3\xa9",  // bytes outside ASCII
    };
    for (const char* text : cases) EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
