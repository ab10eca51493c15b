/*
 * Runs parse_options over tables of argument lists and compares the parsed options, or the
 * refusal, with what each row expects. Where an environment variable can stand in for an option,
 * the row sets or removes it just before the call, because the answer then depends on process-wide
 * state too. Those tests remove the variable at the end so that a later test in the same process
 * does not inherit it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "game/options.h"

TEST(Options, ServerUrlFromTheOptionElseTheEnvironment) {
    struct Case {
        std::vector<const char*> args;
        // Null removes the variable, which is a different state from setting it to an empty
        // string.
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
        // Each row settles the variable itself, or a value left by the row before would decide
        // this one.
        if (c.env)
            setenv("VANTRIQ_SERVER_URL", c.env, 1);
        else
            unsetenv("VANTRIQ_SERVER_URL");
        std::string error;
        // The vector has no closing null pointer, unlike main's argv, so the count is the parser's
        // only bound.
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        // Stops on a refusal and prints the reason, because the next line reads through the
        // result.
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->server_url, c.want_url);
    }
    unsetenv("VANTRIQ_SERVER_URL");
}

// The spellings with a space and with an equals sign feed the same setting and override each
// other: "--data-dir a" and then "--data-dir=b" gives b, even with another option between them.
TEST(Options, DataAndSaveFoldersTheLastGivenWins) {
    // The installed launcher puts its own folders first; the player's come after and win.
    struct Case {
        std::vector<const char*> args;
        std::string want_data, want_save;
    };
    const Case cases[] = {
        {{"vantriq"}, "", ""},
        {{"vantriq", "--data-dir", "/opt/d", "--save-dir", "/home/s"}, "/opt/d", "/home/s"},
        {{"vantriq", "--data-dir=/opt/d", "--save-dir=s"}, "/opt/d", "s"},
        {{"vantriq", "--data-dir", "/usr/share/vantriq", "--save-dir", "/x", "--save-dir", "mine"},
         "/usr/share/vantriq",
         "mine"},
        {{"vantriq", "--data-dir", "a", "--server-url", "http://h:1", "--data-dir=b"}, "b", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->data_dir, c.want_data);
        EXPECT_EQ(options->save_dir, c.want_save);
    }
}

// An earlier valid value does not excuse a bare --save-dir at the end. An empty folder is an
// error, although an empty server URL is accepted.
TEST(Options, BadArgumentsAreRefused) {
    // Each list names its type because the loop can only deduce an initializer list whose elements
    // share one type.
    for (std::vector<const char*> args :
         {std::vector<const char*>{"vantriq", "--server-url"}, std::vector<const char*>{"vantriq", "--bogus"},
          std::vector<const char*>{"vantriq", "--data-dir"}, std::vector<const char*>{"vantriq", "--data-dir", ""},
          std::vector<const char*>{"vantriq", "--save-dir="},
          std::vector<const char*>{"vantriq", "--save-dir", "s", "--save-dir"}}) {
        std::string error;
        EXPECT_FALSE(parse_options(static_cast<int>(args.size()), args.data(), error));
        EXPECT_FALSE(error.empty());
    }
    const char* help[] = {"vantriq", "--help"};
    std::string error;
    // Asking for help is a successful parse with a flag set, not a refusal.
    const auto options = parse_options(2, help, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->help);
    EXPECT_NE(usage_text().find("VANTRIQ_SERVER_URL"), std::string::npos);
    for (const char* mentioned :
         {"player_info.json", "scores_cache.json", "--data-dir", "--save-dir", "XDG_DATA_HOME"}) {
        EXPECT_NE(usage_text().find(mentioned), std::string::npos) << mentioned;
    }
}

TEST(Options, MuteAndFullScreen) {
    struct Case {
        std::vector<const char*> args;
        const char* env;  // VANTRIQ_MUTE
        bool mute, fullscreen;
    };
    // Being set is not enough to mute: "1" and "yes" do, while "0" and an empty value do not.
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
        if (c.env)
            setenv("VANTRIQ_MUTE", c.env, 1);
        else
            unsetenv("VANTRIQ_MUTE");
        std::string error;
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        ASSERT_TRUE(options) << error;
        // A null pointer must not be streamed as a C string, hence the text for an unset variable.
        EXPECT_EQ(options->mute, c.mute) << c.args.size() << " " << (c.env ? c.env : "(unset)");
        EXPECT_EQ(options->fullscreen, c.fullscreen) << c.args.size();
    }
    unsetenv("VANTRIQ_MUTE");
    // The space in "M " keeps the M of VANTRIQ_MUTE from satisfying the search.
    for (const char* word : {"--mute", "--fullscreen", "VANTRIQ_MUTE", "F11", "M "}) {
        EXPECT_NE(usage_text().find(word), std::string::npos) << word;
    }
}

// The later of --fullscreen and --windowed clears the earlier, so no row expects both; with
// neither given, both stay false.
TEST(Options, WindowedAgainstFullScreenTheLastWinsAndIntegerScale) {
    struct Case {
        std::vector<const char*> args;
        bool fullscreen, windowed, integer_scale;
    };
    const Case cases[] = {
        {{"vantriq"}, false, false, false},
        {{"vantriq", "--windowed"}, false, true, false},
        {{"vantriq", "--fullscreen", "--windowed"}, false, true, false},
        {{"vantriq", "--windowed", "--fullscreen"}, true, false, false},
        {{"vantriq", "--integer-scale", "--fullscreen"}, true, false, true},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->fullscreen, c.fullscreen) << c.args.size();
        EXPECT_EQ(options->windowed, c.windowed) << c.args.size();
        EXPECT_EQ(options->integer_scale, c.integer_scale) << c.args.size();
    }
    for (const char* word : {"--windowed", "--integer-scale", "settings.json"}) {
        EXPECT_NE(usage_text().find(word), std::string::npos) << word;
    }
}

// The later option also empties the other's field: "--watch Ann" and then "--replay f" leaves the
// file f and no nickname.
TEST(Options, ReplayOrWatchTheLastGivenWins) {
    // --watch needs a server URL, which the environment can supply, so a leftover value must not
    // reach the refused rows.
    unsetenv("VANTRIQ_SERVER_URL");
    struct Case {
        std::vector<const char*> args;
        std::string want_file, want_nickname;
    };
    const Case cases[] = {
        {{"vantriq"}, "", ""},
        {{"vantriq", "--replay", "best.replay"}, "best.replay", ""},
        {{"vantriq", "--replay=a b.replay"}, "a b.replay", ""},
        {{"vantriq", "--server-url", "http://h:1", "--watch", "Zo\xc3\xab"}, "", "Zo\xc3\xab"},
        {{"vantriq", "--server-url=http://h:1", "--watch=Jo Ann"}, "", "Jo Ann"},
        {{"vantriq", "--server-url", "http://h:1", "--watch", "Ann", "--replay", "f"}, "f", ""},
        {{"vantriq", "--server-url", "http://h:1", "--replay", "f", "--watch", "Ann"}, "", "Ann"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto options = parse_options(static_cast<int>(c.args.size()), c.args.data(), error);
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->replay_file, c.want_file) << c.args.size();
        EXPECT_EQ(options->watch_nickname, c.want_nickname) << c.args.size();
    }
    // The exact text matters, as a missing value and an empty one are told apart: "--replay" needs
    // a value, "--replay=" needs a file.
    const struct {
        std::vector<const char*> args;
        std::string error;
    } refused[] = {
        {{"vantriq", "--replay"}, "--replay needs a value"},
        {{"vantriq", "--replay="}, "--replay needs a file"},
        {{"vantriq", "--server-url", "http://h:1", "--watch", ""}, "--watch needs a nickname"},
        {{"vantriq", "--watch", "Ann"}, "--watch needs a leaderboard service: give --server-url"},
        {{"vantriq", "--watch", "Ann", "--server-url", ""}, "--watch needs a leaderboard service: give --server-url"},
    };
    for (const auto& r : refused) {
        std::string error;
        EXPECT_FALSE(parse_options(static_cast<int>(r.args.size()), r.args.data(), error));
        EXPECT_EQ(error, r.error);
    }
    for (const char* word : {"--replay FILE", "--watch NICKNAME", "player_info.json.replay", "W watches"}) {
        EXPECT_NE(usage_text().find(word), std::string::npos) << word;
    }
}
