#pragma once
// Pictures in plain colours for the suites, drawn and saved as PNG files so that they go through
// the same loading as the game's own, and the pixels that drawing them leaves.

#include <filesystem>

#include <SDL.h>

#include "sprites/sdl_ptr.h"

// The colour of frame `frame` of a sheet from frame_sheet.
SDL_Color block_colour(int frame);

// A w x h surface in the format the pictures are loaded in, filled with `colour`.
SurfacePtr filled_surface(int w, int h, SDL_Color colour);

// A sheet of `columns` x `rows` frames of frame_w x frame_h, row by row, frame f filled with
// block_colour(f), and `extra_w`/`extra_h` transparent pixels beyond; at least 1 x 1.
SurfacePtr frame_sheet(int columns, int rows, int frame_w, int frame_h, int extra_w = 0, int extra_h = 0);

// Writes `surface` as a PNG at `path`. Throws std::runtime_error on failure.
void save_png(SDL_Surface* surface, const std::filesystem::path& path);

// The colour of the pixel at (x, y) of `surface`.
SDL_Color pixel_of(SDL_Surface* surface, int x, int y);
