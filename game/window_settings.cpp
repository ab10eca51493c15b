/*
 * Turns the JSON settings file into a WindowSettings and back. Reading passes the text through the
 * parser, then checks each member by type and range. One bad member rejects the whole file, so the
 * caller gets either the file's values or the defaults, never a mix. Writing leaves out the corner
 * of an unplaced window, which is how the reader recognises one.
 */
#include "game/window_settings.h"

#include <filesystem>
#include <system_error>

#include "client/file_store.h"
#include "client/json_form.h"

namespace {
// Wider than any desktop of today, narrow enough that a stray number cannot ask SDL for a
// window it would refuse.
constexpr int LARGEST_SIDE = 16384;
// Applied on both sides of zero, since a desktop can extend left of or above its origin: an x of
// -1920 is accepted.
constexpr int FARTHEST_CORNER = 65536;

// Both bounds are inclusive, and out changes only on success. A width of 200 passes and 199 is
// refused, not clamped.
bool read_int(const nlohmann::ordered_json& window, const char* name, int low, int high, int& out,
              std::string& problem) {
    const auto member = window.find(name);
    // A number written as 800.0 is parsed as a float, so it is refused here.
    if (member == window.end() || !member->is_number_integer()) {
        problem = std::string("\"") + name + "\" is missing or not a whole number";
        return false;
    }
    const auto value = member->get<long long>();
    if (value < low || value > high) {
        problem = std::string("\"") + name + "\" is out of range";
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// May leave out partly filled when it returns false, so the caller must then discard it.
bool read_settings(const nlohmann::ordered_json& json, WindowSettings& out, std::string& problem) {
    const auto window = json.is_object() ? json.find("window") : json.end();
    if (!json.is_object() || window == json.end() || !window->is_object()) {
        problem = "no \"window\" object";
        return false;
    }
    if (!read_int(*window, "width", MIN_WINDOW_WIDTH, LARGEST_SIDE, out.width, problem) ||
        !read_int(*window, "height", MIN_WINDOW_HEIGHT, LARGEST_SIDE, out.height, problem)) {
        return false;
    }
    const auto full_screen = window->find("full_screen");
    if (full_screen == window->end() || !full_screen->is_boolean()) {
        problem = "\"full_screen\" is missing or not true or false";
        return false;
    }
    out.full_screen = full_screen->get<bool>();
    // A window never placed by hand has no corner of its own.
    out.placed = window->contains("x") || window->contains("y");
    // One coordinate alone counts as placed, so a file with x but no y fails.
    if (out.placed && (!read_int(*window, "x", -FARTHEST_CORNER, FARTHEST_CORNER, out.x, problem) ||
                       !read_int(*window, "y", -FARTHEST_CORNER, FARTHEST_CORNER, out.y, problem))) {
        return false;
    }
    return true;
}
}  // namespace

WindowSettings read_window_settings(const std::string& path, std::string& problem) {
    const FileRead file = read_whole_file(path);
    if (file.missing) return {};
    if (!file.content) {
        problem = file.error;
        return {};
    }
    WindowSettings settings;
    try {
        if (read_settings(parse_json_text(*file.content), settings, problem)) return settings;
        problem = path + ": " + problem;
    } catch (const JsonTextError& e) {
        problem = path + ": not JSON: " + e.what();
    }
    // Fresh defaults, because settings may already hold members read before the failure.
    return {};
}

std::optional<std::string> write_window_settings(const std::string& path, const WindowSettings& settings) {
    const std::filesystem::path file = path;
    std::error_code error;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return file.parent_path().string() + ": " + error.message();
    nlohmann::ordered_json window;
    if (settings.placed) {
        window["x"] = settings.x;
        window["y"] = settings.y;
    }
    window["width"] = settings.width;
    window["height"] = settings.height;
    window["full_screen"] = settings.full_screen;
    nlohmann::ordered_json json;
    json["window"] = std::move(window);
    return replace_file(path, write_json(json) + "\n");
}
