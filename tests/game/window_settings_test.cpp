// The settings file: what a good file gives back, and the defaults with a reason for every kind
// of broken one.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "game/window_settings.h"
#include "tests/support/work_dir.h"

namespace {
// Binary mode puts the text in the file byte for byte, and the temporary stream closes when the
// statement ends, so the file is complete before the caller reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
}  // namespace

TEST(WindowSettings, WrittenSettingsReadBack) {
    TempWorkDir dir;
    const std::string path = (dir.path() / "config" / "vantriq" / "settings.json").string();
    // The middle value is the defaults themselves, so the empty problem text is what tells a good
    // file from a failed read here.
    for (const WindowSettings& settings : {WindowSettings{true, -40, 1200, 1000, 700, true}, WindowSettings{},
                                           WindowSettings{false, 0, 0, 200, 150, false}}) {
        // A result that tests false means the write worked; after a failed one the read below
        // would prove nothing.
        ASSERT_FALSE(write_window_settings(path, settings));  // the folders are made as needed
        std::string problem;
        EXPECT_EQ(read_window_settings(path, problem), settings);
        EXPECT_EQ(problem, "");
    }
}

TEST(WindowSettings, BrokenFilesGiveTheDefaultsAndSayWhy) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file at all
        // Whether a reason is expected; a missing file gives the defaults silently, as on a first
        // start.
        bool problem;
    };
    const Case cases[] = {
        {"missing", nullptr, false},
        {"not JSON", "{\"window\": {\"width\": 9", true},
        {"empty", "", true},
        {"no window", "{}", true},
        {"window not an object", "{\"window\": 3}", true},
        {"width a string", R"({"window": {"width": "800", "height": 600, "full_screen": false}})", true},
        {"height missing", R"({"window": {"width": 800, "full_screen": false}})", true},
        {"too small", R"({"window": {"width": 20, "height": 600, "full_screen": false}})", true},
        {"too large", R"({"window": {"width": 800, "height": 99999999999, "full_screen": false}})", true},
        {"fractional", R"({"window": {"width": 800.5, "height": 600, "full_screen": false}})", true},
        {"full screen a number", R"({"window": {"width": 800, "height": 600, "full_screen": 1}})", true},
        {"x without y", R"({"window": {"x": 5, "width": 800, "height": 600, "full_screen": false}})", true},
        {"corner far away", R"({"window": {"x": 5, "y": 9000000, "width": 800, "height": 600, "full_screen": false}})",
         true},
    };
    TempWorkDir dir;
    const std::string path = (dir.path() / "settings.json").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting without a file keeps the nullptr case independent of its place in the table.
        std::filesystem::remove(path);
        if (c.text) write(path, c.text);
        std::string problem;
        EXPECT_EQ(read_window_settings(path, problem), WindowSettings{});
        // Checks both directions: a broken file must give a reason and a missing one must not.
        EXPECT_EQ(!problem.empty(), c.problem) << problem;
        if (c.problem) {
            // The reason has to name the file, so that a player can find it.
            EXPECT_NE(problem.find(path), std::string::npos) << problem;
        }
    }
    // A folder in the file's place cannot be read either.
    std::filesystem::remove(path);
    // The last case's file has to be gone by now, since a folder cannot be made under a name that
    // is taken.
    std::filesystem::create_directory(path);
    std::string problem;
    EXPECT_EQ(read_window_settings(path, problem), WindowSettings{});
    EXPECT_FALSE(problem.empty());
}
