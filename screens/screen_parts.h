#pragma once
// screens/ draws what stands over the playfield: the HUD (hud.h), the leaderboard overlay
// (leaderboard_screen.h) and the nickname dialog (nickname_dialog.h), and what they share
// (this file). Each screen is given its inputs once a frame as a value, filled by the game, and
// draws from that value only, so that the frame can tell an unchanged screen; the dialog also
// takes its own keys and answers what they did. What belongs here decides how a screen looks or
// what its keys do; when it is drawn, and what it is drawn from, is the game's, and the list and
// the profile are the score manager's. Nothing here reads the game's state.
//
// What the HUD and the two full-window screens share: the picture they draw on, their text
// colours, their texts drawn onto that picture, and the darkening layer.

#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

#include "sprites/sdl_ptr.h"
#include "sprites/text.h"

// What the screens draw onto and with. The game's state is one (GameState derives from it), whose
// window gives the picture and whose start opens the fonts; the rest the screens keep between
// frames.
struct ScreenCanvas {
    // The 800 x 600 picture that every drawing step writes: the window's own surface (owned by
    // SDL) while the window has that size, else a picture of the game's that is scaled to fit.
    SDL_Surface* screen = nullptr;
    FontPtr font;           // requested size 36
    FontPtr nickname_font;  // requested size 32
    FontPtr title_font;     // requested size 48, the screens' titles
    TextCache text_cache;
    SurfacePtr dim_layer;               // the darkening layer where SDL must blend it, made on first use
    std::vector<SDL_Rect> drawn_areas;  // what the screens' texts covered, see take_drawn_areas
};

inline constexpr SDL_Color WHITE{255, 255, 255, 255};
inline constexpr SDL_Color YELLOW{255, 255, 0, 255};
inline constexpr SDL_Color LIGHT_GREY{200, 200, 200, 255};
inline constexpr Uint8 DIM_ALPHA = 200;

// Draws `text` in `font` and `colour` onto the canvas's picture through its text cache, its
// top-left corner at (x, y), or centred horizontally at y. Called by the HUD and both screens for
// every text they draw.
void draw_screen_text(ScreenCanvas& canvas, TTF_Font* font, SDL_Color colour, int x, int y, std::string_view text);
void draw_centred_screen_text(ScreenCanvas& canvas, TTF_Font* font, SDL_Color colour, int y, std::string_view text);

// Fills `area` of the canvas's picture with `colour`. Called by the dialog for its box and by the
// overlay for its marks of verified rows.
void fill_screen_area(ScreenCanvas& canvas, SDL_Rect area, SDL_Color colour);

// The areas that the three functions above covered on `canvas` since the last call, each whole
// whatever the clip rectangle, and forgets them. Called by the drawing steps around a screen's
// texts, to know what to take back when those change.
std::vector<SDL_Rect> take_drawn_areas(ScreenCanvas& canvas);

// Blends black at `alpha` over the whole of `target`, as a black layer of its size would; where
// SDL must blend it, through `sdl_layer`, made or remade to the target's size. Called by
// draw_dimming_layer; tests compare it with SDL's own blend.
void blend_black_layer(SDL_Surface* target, Uint8 alpha, SurfacePtr& sdl_layer);

// Blends the black layer over the whole of the canvas's picture. Called by the drawing steps when
// the picture under a screen is drawn anew, and first by show_leaderboard_screen and
// show_nickname_input.
void draw_dimming_layer(ScreenCanvas& canvas);

// Copies every pixel of `from` onto `to`, of the same size and format, or those of `area` cut
// to the surfaces. Called by the drawing steps for their kept picture.
void copy_pixels(const SDL_Surface* from, SDL_Surface* to);
void copy_pixels(const SDL_Surface* from, SDL_Surface* to, SDL_Rect area);
