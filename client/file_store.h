#pragma once
// Whole-file reads and crash-safe whole-file replacement for the program's two JSON files.

#include <cstddef>
#include <optional>
#include <string>

// A whole-file read: the file is missing, could not be read (error), or gave its content.
struct FileRead {
    bool missing = false;
    std::optional<std::string> content;
    std::string error;
};

// The largest file that read_whole_file reads: the answer cap, which bounds what a cache holds.
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;

// Reads the whole file at path. A path that is not a regular file (after symbolic links), or a
// file larger than MAX_FILE_BYTES, cannot be read: error says which. Called by load_player_info
// and load_cache_async.
FileRead read_whole_file(const std::string& path);

// Replaces the file at path with content: a temporary file in the same folder is written,
// flushed to disk and renamed over the old one, so an interrupted write never leaves a cut
// file. Returns a readable error, or nothing on success. Called by the profile's writes
// (and load_player_info's copy of an unreadable profile) and by save_cache.
std::optional<std::string> replace_file(const std::string& path, const std::string& content);
