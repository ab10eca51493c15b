#pragma once
// Where the game reads its images and sounds and keeps the player's files. From the build tree
// these are data/ and the working folder; the installed launcher points them elsewhere. The
// window's settings live in the player's configuration folder.

#include <string>
#include <string_view>

// The data folder's file at `relative` ("images/paddle.png"), as a path under game.data_dir.
// Called by game_init and its block sheet reader whenever they load an image, and by main for the
// sounds.
std::string data_path(std::string_view relative);

// The settings file: $XDG_CONFIG_HOME/vantriq/settings.json, else ~/.config/vantriq/settings.json;
// empty when neither an absolute XDG_CONFIG_HOME nor HOME is set. Called by main at start.
std::string settings_path();

// Keeps player_info.json and scores_cache.json in `dir` instead of the working folder, making
// the folder (and its parents) if missing. Returns a readable error when it cannot be made; the
// files' own reads and writes then report as usual. Called by main before game_init.
std::string use_save_dir(const std::string& dir);
