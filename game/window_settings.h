#pragma once
// The settings file: where the window stood, how large it was and whether it was full screen
// when the game last ended, kept as JSON under the player's configuration folder.

#include <optional>
#include <string>

#include "playfield/picture_sizes.h"

// The picture's size, and the window's until the player changes it: as wide as the field the
// rules play on.
inline constexpr int WINDOW_WIDTH = FIELD_WIDTH;
inline constexpr int WINDOW_HEIGHT = 600;
// Below this the picture would be too small to play on; the window manager keeps to it.
inline constexpr int MIN_WINDOW_WIDTH = 200;
inline constexpr int MIN_WINDOW_HEIGHT = 150;

struct WindowSettings {
    // The top-left corner of the window's inside on the desktop; without one it is centred.
    bool placed = false;
    int x = 0;
    int y = 0;
    int width = WINDOW_WIDTH;  // the window's inside, without the frame, when not full screen
    int height = WINDOW_HEIGHT;
    bool full_screen = false;
    bool operator==(const WindowSettings&) const = default;
};

// Reads the settings at `path`. A missing file gives the defaults quietly; a file that cannot
// be read, is not JSON or holds a member of the wrong type or out of range gives the defaults
// and sets `problem` to say why, naming the file. Called by main before the window opens.
WindowSettings read_window_settings(const std::string& path, std::string& problem);

// Replaces the file at `path` (its folder made if missing) with `settings`. Returns a readable
// error, or nothing on success. Called by keep_window_settings and quit_program.
std::optional<std::string> write_window_settings(const std::string& path, const WindowSettings& settings);
