#pragma once
// Pictures read from PNG files, for the game's window alone: the rules run without them.

#include <string>

#include "sprites/sdl_ptr.h"
#include "sprites/sprite.h"

// Loads a PNG converted for drawing with per-pixel alpha. Throws std::runtime_error on failure.
// Called by MySprite::load and load_sheet.
SurfacePtr load_image(const std::string& path);

// Called by the game's block sheet reader at every level.
SharedSheet load_sheet(const std::string& path);
