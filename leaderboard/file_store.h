#pragma once
// Whole-file reads and crash-safe whole-file replacement for the program's two JSON files.

#include <optional>
#include <string>

// A whole-file read: the file is missing, could not be read (error), or gave its content.
struct FileRead {
    bool missing = false;
    std::optional<std::string> content;
    std::string error;
};

// Reads the whole file at path. Called by load_player_info and load_cache_async.
FileRead read_whole_file(const std::string& path);

// Replaces the file at path with content: a temporary file in the same folder is written,
// flushed to disk and renamed over the old one, so an interrupted write never leaves a cut
// file. Returns a readable error, or nothing on success. Called by save_player_info and
// save_cache.
std::optional<std::string> replace_file(const std::string& path, const std::string& content);
