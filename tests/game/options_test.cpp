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
