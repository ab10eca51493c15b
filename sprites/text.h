#pragma once
// Text drawing: fonts of the default typeface, a bounded cache of rendered texts, and texts
// drawn onto any surface.

#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

#include "sprites/sdl_ptr.h"

// Owns a font from open_font.
struct FontDeleter {
    void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
using FontPtr = std::unique_ptr<TTF_Font, FontDeleter>;

// The layouts ask for sizes 36, 32 and 48; FreeSans Bold at two thirds of that fits them:
// size 36 becomes 24 points, a line skip of 27 pixels within the 30-pixel pitch, and the
// longest dialog line stays about 700 pixels wide.
int font_point_size(int requested_size);

// Opens `path` at the point size for `requested_size`. Throws std::runtime_error on failure.
FontPtr open_font(const std::string& path, int requested_size);

// Rendered texts, kept between frames so that an unchanged screen renders nothing anew.
// Least recently used entries go first once `capacity` texts are kept.
class TextCache {
public:
    TextCache() = default;
    explicit TextCache(std::size_t capacity) : capacity_(capacity) {}
    // From now on, the characters that `font` has no glyph for are drawn in the first of
    // `fallbacks` that has them (font_fallback.h). Called by game_init beside each font it opens.
    void use_fallbacks(TTF_Font* font, std::vector<FontPtr> fallbacks);
    // The fonts that stand in for `font`, in their order; none when use_fallbacks named none.
    std::span<const FontPtr> fallbacks(TTF_Font* font) const;

    // A rendering and how many of its rows stand above the top of a line of its font.
    struct Rendered {
        SDL_Surface* surface = nullptr;
        int rise = 0;
    };
    // The antialiased rendering of `text`, with the font's fallbacks; no surface for an empty
    // text. Owned by the cache and valid until the next call.
    Rendered render_text(TTF_Font* font, SDL_Color colour, std::string_view text);
    SDL_Surface* render(TTF_Font* font, SDL_Color colour, std::string_view text) {
        return render_text(font, colour, text).surface;
    }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        SurfacePtr surface;
        int rise = 0;
    };
    std::size_t capacity_ = 256;
    std::list<Entry> entries_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::unordered_map<TTF_Font*, std::vector<FontPtr>> fallbacks_;
};

// Width in pixels of `text` rendered in `font`.
int text_width(TTF_Font* font, std::string_view text);

// The beginning of `text` that covers every pixel that a target `width` pixels wide shows of it
// (a text of up to 64 bytes whole). Called by draw_text; public so that the cut can be checked.
std::string_view visible_part(TTF_Font* font, std::string_view text, int width);

// Draws `text` in `colour` with its top-left corner at (x, y) onto `target`, through `cache`
// (glyphs of a fallback font that reach above the line's top stand above y). Only the part of a long text that can show in the target is rendered. Both return the
// rectangle that the rendered text covers, whole whatever the target's clip rectangle, which
// may reach past the target's edges; empty when nothing is drawn.
SDL_Rect draw_text(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int x, int y,
                   std::string_view text);

// The rectangle that draw_text, or draw_centred_text, would cover with the same arguments,
// rendering the text through `cache` if it holds none.
SDL_Rect text_area(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int x, int y,
                   std::string_view text);
SDL_Rect centred_text_area(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int y,
                           std::string_view text);

// Draws `text` centred horizontally in `target`: x = floor(target width / 2) - floor(width / 2),
// 400 - floor(width / 2) on the 800-pixel picture.
SDL_Rect draw_centred_text(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int y,
                           std::string_view text);
