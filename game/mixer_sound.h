#pragma once
// The one place that talks to SDL_mixer: the program's SoundOutput.

#include <memory>
#include <string>

#include "game/sound.h"

// Opens the audio device and loads every effect from `folder` (the data folder's sounds/). With
// no device, a missing or broken file, it writes one line to standard error and returns nullptr:
// the game is then silent. Called by main after game_init.
std::unique_ptr<SoundOutput> open_mixer_sound(const std::string& folder);
