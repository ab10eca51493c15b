#pragma once
// Texts with characters that their font has no glyph for (a nickname in Arabic, Chinese or
// Devanagari, an emoji): the fonts that stand in for it, and the rendering of such a text run by
// run, each run in the first font that has its glyphs, on the font's baseline and in reading order.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

#include "sprites/sdl_ptr.h"
#include "sprites/text.h"

// Debian's files of the fonts that stand in, tried in this order (fonts-noto-core, fonts-noto-cjk,
// fonts-symbola). Bold where Debian has it, as the game's own face is. Noto Color Emoji is not
// among them: SDL_ttf draws its bitmaps only at their one size, 109 pixels, four times a line.
inline constexpr std::array<const char*, 25> FALLBACK_FONT_FILES{
    "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansHebrew-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansBengali-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansGurmukhi-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansGujarati-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansOriya-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansTamil-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansTelugu-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansKannada-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMalayalam-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansSinhala-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansThai-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansLao-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansKhmer-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMyanmar-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansGeorgian-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansArmenian-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansEthiopic-Bold.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansSymbols-Bold.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
    "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
    "/usr/share/fonts/truetype/noto/NotoSansMath-Regular.ttf",
};

// The fonts of `files` that open, at the point size for `requested_size`, in their order. A file
// that is missing or unreadable is left out: its characters stay the game's font's boxes, and
// the game starts all the same. Called by game_init beside each font it opens.
std::vector<FontPtr> open_fallback_fonts(int requested_size, std::span<const char* const> files = FALLBACK_FONT_FILES);

// A text rendered with its stand-in fonts. `rise` is how many rows of it stand above the top of
// a line of the text's own font (tall glyphs of another font), so that its baselines meet.
struct RenderedText {
    SurfacePtr surface;
    int rise = 0;
};

// The antialiased rendering of `text` in `colour`: exactly TTF_RenderUTF8_Blended's in `font`
// when `font` has a glyph for every character, nothing reads right to left and no script needs
// rules of its own to be shaped (Latin, Greek, Cyrillic: every text of the game's own); else
// runs in the first of `font` and `fallbacks` that has their glyphs, laid out left to right in
// the order that the text reads (Unicode's bidirectional order), each shaped by SDL_ttf's
// HarfBuzz for its script and direction. A null surface for a text that draws nothing. Called
// by TextCache::render_text.
RenderedText render_with_fallbacks(TTF_Font* font, std::span<const FontPtr> fallbacks, SDL_Color colour,
                                   std::string_view text);

// `text` set apart in reading order from what stands around it, as the board's page sets a
// nickname apart: a right-to-left name followed by the game's own words (" (YOU)") keeps them
// on its right. `text` itself when nothing in it reads right to left. Called by the overlay for
// the player's row.
std::string isolated_text(std::string_view text);
