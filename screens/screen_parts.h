#pragma once
// screens/ draws what stands over the playfield: the HUD (hud.h), the leaderboard overlay
// (leaderboard_screen.h) and the nickname dialog (nickname_dialog.h), and what they share
// (this file). Each screen takes its inputs once a frame into a value and draws from that
// value only, so that the frame can tell an unchanged screen; the dialog also takes its own
// keys. What belongs here decides how a screen looks or what its keys do; when it is drawn
// is the frame's, and the list and the profile are the score manager's.
//
// What the HUD and the two full-window screens share: their text colours, their texts drawn
// onto the window's picture, and the darkening layer.

#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

inline constexpr SDL_Color WHITE{255, 255, 255, 255};
inline constexpr SDL_Color YELLOW{255, 255, 0, 255};
inline constexpr SDL_Color LIGHT_GREY{200, 200, 200, 255};
inline constexpr Uint8 DIM_ALPHA = 200;

// Draws `text` in `font` and `colour` onto game.screen through game.text_cache, its top-left
// corner at (x, y), or centred horizontally at y. Called by the HUD and both screens for every
// text they draw.
void draw_screen_text(TTF_Font* font, SDL_Color colour, int x, int y, std::string_view text);
void draw_centred_screen_text(TTF_Font* font, SDL_Color colour, int y, std::string_view text);

// Fills `area` of game.screen with `colour`. Called by the dialog for its box.
void fill_screen_area(SDL_Rect area, SDL_Color colour);

// The areas that the three functions above covered since the last call, each whole whatever
// the clip rectangle, and forgets them. Called by the drawing steps around a screen's texts, to
// know what to take back when those change.
std::vector<SDL_Rect> take_drawn_areas();

// Blends black at `alpha` over the whole of `target`, as a black layer of its size would.
// Called by draw_dimming_layer; tests compare it with SDL's own blend.
void blend_black_layer(SDL_Surface* target, Uint8 alpha);

// Blends the black 800 x 600 layer over the whole window. Called by the drawing steps when the
// picture under a screen is drawn anew, and first by show_leaderboard_screen and
// show_nickname_input.
void draw_dimming_layer();

// Copies every pixel of `from` onto `to`, of the same size and format, or those of `area` cut
// to the surfaces. Called by the drawing steps for their kept picture.
void copy_pixels(const SDL_Surface* from, SDL_Surface* to);
void copy_pixels(const SDL_Surface* from, SDL_Surface* to, SDL_Rect area);
