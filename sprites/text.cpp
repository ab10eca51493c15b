/*
 * Opens fonts, keeps rendered texts in a least-recently-used cache and places them on a surface.
 * The draw functions and their area twins share the same placing step, which renders through the
 * cache, so an area asked for beforehand matches what is then drawn. The surfaces stay the cache's
 * own, and each is blitted before the cache is called again.
 */
#include "sprites/text.h"

#include <stdexcept>

#include "sprites/font_fallback.h"

// Multiplies before dividing, since 2 / 3 alone is 0 in whole numbers; the result is cut down, so
// 32 gives 64 / 3 = 21.
int font_point_size(int requested_size) { return requested_size * 2 / 3; }

FontPtr open_font(const std::string& path, int requested_size) {
    FontPtr font(TTF_OpenFont(path.c_str(), font_point_size(requested_size)));
    if (!font) throw std::runtime_error("cannot open font " + path + ": " + TTF_GetError());
    return font;
}

namespace {
// The font's address and the four colour bytes have a fixed length and come first, so two
// different requests cannot run together into one key, whatever bytes the text holds. The font
// counts by address, not by file or size.
std::string cache_key(TTF_Font* font, SDL_Color colour, std::string_view text) {
    std::string key(reinterpret_cast<const char*>(&font), sizeof font);
    key.push_back(static_cast<char>(colour.r));
    key.push_back(static_cast<char>(colour.g));
    key.push_back(static_cast<char>(colour.b));
    key.push_back(static_cast<char>(colour.a));
    key.append(text);
    return key;
}
}  // namespace

void TextCache::use_fallbacks(TTF_Font* font, std::vector<FontPtr> fallbacks) {
    fallbacks_[font] = std::move(fallbacks);
}

// The span looks into the stored vector, so it holds only until use_fallbacks replaces the fonts
// of this same font.
std::span<const FontPtr> TextCache::fallbacks(TTF_Font* font) const {
    const auto found = fallbacks_.find(font);
    if (found == fallbacks_.end()) return {};
    return found->second;
}

TextCache::Rendered TextCache::render_text(TTF_Font* font, SDL_Color colour, std::string_view text) {
    if (text.empty()) return {};
    std::string key = cache_key(font, colour, text);
    if (auto found = index_.find(key); found != index_.end()) {
        // Moves the entry to the front as the most recently used. Splicing relinks the list node
        // without copying it, so the iterator and the key view in index_ stay valid.
        entries_.splice(entries_.begin(), entries_, found->second);
        return {found->second->surface.get(), found->second->rise};
    }
    const auto fallbacks = fallbacks_.find(font);
    RenderedText rendered = render_with_fallbacks(font,
                                                  fallbacks == fallbacks_.end() ? std::span<const FontPtr>{}
                                                                                : fallbacks->second,
                                                  colour, text);
    // A text without a surface is not kept, so the next call tries to render it again.
    if (!rendered.surface) return {};
    SDL_SetSurfaceRLE(rendered.surface.get(), 1);
    entries_.push_front(Entry{std::move(key), std::move(rendered.surface), rendered.rise});
    // The index's key is a view of the string inside the list entry, so it is taken after `key`
    // has moved there. A view of the local string could dangle.
    index_.emplace(entries_.front().key, entries_.begin());
    if (entries_.size() > capacity_) {
        // The index entry goes first, because its key views the string that pop_back frees. Each
        // call adds at most one entry, so dropping one is enough to return to capacity.
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
    return {entries_.front().surface.get(), entries_.front().rise};
}

int text_width(TTF_Font* font, std::string_view text) {
    int w = 0;
    int h = 0;
    const std::string owned(text);
    if (TTF_SizeUTF8(font, owned.c_str(), &w, &h) != 0) return 0;
    return w;
}

std::string_view visible_part(TTF_Font* font, std::string_view text, int width) {
    // Up to this length a text is drawn whole: every text of the game's own, and every row of a
    // well-behaved service.
    constexpr std::size_t DRAWN_WHOLE_BYTES = 64;
    if (text.size() <= DRAWN_WHOLE_BYTES) return text;
    if (width <= 0) return {};
    // A glyph that starts this far past the edge cannot reach back into it, whatever its bearing.
    const int margin = 2 * TTF_FontHeight(font);
    // Doubles the length until the part is wide enough, so a text of 300 bytes is measured at 64,
    // 128 and 256 bytes at most before it is returned whole. A cut inside a UTF-8 character steps
    // back to its first byte: if a three-byte character fills bytes 63 to 65, the cut at 64
    // becomes 63.
    for (std::size_t bytes = DRAWN_WHOLE_BYTES; bytes < text.size(); bytes *= 2) {
        std::size_t cut = bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        const std::string_view part = text.substr(0, cut);
        if (text_width(font, part) >= width + margin) return part;
    }
    return text;
}

namespace {
// A rendered text and where it stands; no surface when nothing is drawn.
struct PlacedText {
    SDL_Surface* rendered = nullptr;
    SDL_Rect area{};
};

PlacedText place_text(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int x, int y,
                      std::string_view text) {
    // A text far wider than the window (a hostile nickname) would cost its full rendering for
    // pixels that are never seen.
    if (x >= target->w) return {};
    // The room is counted from x to the target's right edge, so a text that starts left of the
    // target gets more: at x = -50 on 800 pixels it is 850.
    const auto [rendered, rise] = cache.render_text(font, colour, visible_part(font, text, target->w - x));
    if (!rendered) return {};
    return {rendered, {x, y - rise, rendered->w, rendered->h}};
}

PlacedText place_centred_text(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int y,
                              std::string_view text) {
    // Rendered whole, without visible_part, since the place depends on the full width: 301 pixels
    // on a target of 800 start at 400 - 150 = 250.
    const auto [rendered, rise] = cache.render_text(font, colour, text);
    if (!rendered) return {};
    // The rendered surface is as wide as the text, so its width is the text's width.
    return {rendered, {target->w / 2 - rendered->w / 2, y - rise, rendered->w, rendered->h}};
}

SDL_Rect blit_text(const PlacedText& placed, SDL_Surface* target) {
    if (!placed.rendered) return {};
    SDL_Rect dest = placed.area;  // the blit cuts it to the clip rectangle
    SDL_BlitSurface(placed.rendered, nullptr, target, &dest);
    // SDL writes the clipped rectangle into `dest`, so the untouched area is what is returned.
    return placed.area;
}
}  // namespace

SDL_Rect text_area(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int x, int y,
                   std::string_view text) {
    return place_text(target, cache, font, colour, x, y, text).area;
}

SDL_Rect centred_text_area(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int y,
                           std::string_view text) {
    return place_centred_text(target, cache, font, colour, y, text).area;
}

SDL_Rect draw_text(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int x, int y,
                   std::string_view text) {
    return blit_text(place_text(target, cache, font, colour, x, y, text), target);
}

SDL_Rect draw_centred_text(SDL_Surface* target, TextCache& cache, TTF_Font* font, SDL_Color colour, int y,
                           std::string_view text) {
    return blit_text(place_centred_text(target, cache, font, colour, y, text), target);
}
