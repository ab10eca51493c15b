#pragma once
// What the two full-window screens share: the darkening layer and their text colours.

#include <SDL.h>

inline constexpr SDL_Color WHITE{255, 255, 255, 255};
inline constexpr SDL_Color YELLOW{255, 255, 0, 255};
inline constexpr SDL_Color LIGHT_GREY{200, 200, 200, 255};
inline constexpr Uint8 DIM_ALPHA = 200;

// Blends black at `alpha` over the whole of `target`, as a black layer of its size would.
// Called by draw_dimming_layer; tests compare it with SDL's own blend.
void blend_black_layer(SDL_Surface* target, Uint8 alpha);

// Blends the black 800 x 600 layer over the whole window. Called first by show_leaderboard_screen
// and show_nickname_input.
void draw_dimming_layer();

// Copies every pixel of `from` onto `to`, of the same size and format. Called by the frame loop
// for its kept picture.
void copy_pixels(const SDL_Surface* from, SDL_Surface* to);
