#include <gtest/gtest.h>

#include <cstdlib>

#include "game/options.h"

TEST(Options, ServerUrlFromTheOptionElseTheEnvironment) {
    struct Case {
        std::vector<const char*> args;
        const char* env;
        std::string want_url;
    };
    const Case cases[] = {
        {{"vantriq"}, nullptr, ""},
        {{"vantriq"}, "http://env:1", "http://env:1"},
        {{"vantriq", "--server-url", "http://a:2"}, "http://env:1", "http://a:2"},
        {{"vantriq", "--server-url=http://b:3"}, nullptr, "http://b:3"},
        {{"vantriq", "--server-url", ""}, "http://env:1", ""},  // given empty: offline
    };
    for (const Case& c : cases) {
        if (c.env) setenv("VANTRIQ_SERVER_URL", c.env, 1); else unsetenv("VANTRIQ_SERVER_URL");
        std::string error;
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->server_url, c.want_url);
    }
    unsetenv("VANTRIQ_SERVER_URL");
}

TEST(Options, BadArgumentsAreRefused) {
    for (std::vector<const char*> args : {std::vector<const char*>{"vantriq", "--server-url"},
                                          std::vector<const char*>{"vantriq", "--bogus"}}) {
        std::string error;
        EXPECT_FALSE(parse_options(static_cast<int>(args.size()), args.data(), error));
        EXPECT_FALSE(error.empty());
    }
    const char* help[] = {"vantriq", "--help"};
    std::string error;
    const auto options = parse_options(2, help, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->help);
    EXPECT_NE(usage_text().find("VANTRIQ_SERVER_URL"), std::string::npos);
    EXPECT_NE(usage_text().find("player_info.json"), std::string::npos);
}

TEST(Options, MuteAndFullScreen) {
    struct Case {
        std::vector<const char*> args;
        const char* env;  // VANTRIQ_MUTE
        bool mute, fullscreen;
    };
    const Case cases[] = {
        {{"vantriq"}, nullptr, false, false},
        {{"vantriq", "--mute"}, nullptr, true, false},
        {{"vantriq", "--fullscreen"}, nullptr, false, true},
        {{"vantriq", "--fullscreen", "--mute"}, nullptr, true, true},
        {{"vantriq"}, "1", true, false},
        {{"vantriq"}, "yes", true, false},
        {{"vantriq"}, "0", false, false},
        {{"vantriq"}, "", false, false},
        {{"vantriq", "--mute"}, "0", true, false},  // the option wins over the environment
    };
    for (const Case& c : cases) {
        if (c.env) setenv("VANTRIQ_MUTE", c.env, 1); else unsetenv("VANTRIQ_MUTE");
        std::string error;
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->mute, c.mute) << c.args.size() << " " << (c.env ? c.env : "(unset)");
        EXPECT_EQ(options->fullscreen, c.fullscreen) << c.args.size();
    }
    unsetenv("VANTRIQ_MUTE");
    for (const char* word : {"--mute", "--fullscreen", "VANTRIQ_MUTE", "F11", "M "}) {
        EXPECT_NE(usage_text().find(word), std::string::npos) << word;
    }
}
