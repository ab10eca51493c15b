#include "sprites/font_fallback.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/utf8.h"

std::vector<FontPtr> open_fallback_fonts(int requested_size, std::span<const char* const> files) {
    std::vector<FontPtr> fonts;
    for (const char* file : files) {
        if (FontPtr font{TTF_OpenFont(file, font_point_size(requested_size))}) fonts.push_back(std::move(font));
    }
    return fonts;
}

namespace {
// One character of the text, where it starts in the text's UTF-16 and which font draws it
// (0: the text's own font, i: fallbacks[i - 1]).
struct Character {
    UChar32 code_point = 0;
    int32_t utf16_start = 0;
    std::size_t font = 0;
};

// Characters that belong to the one before them: marks, joiners, variation selectors, emoji
// skin tones and tags. Drawn apart from it, a mark would stand as a box or on a dotted circle.
bool joins_previous(UChar32 c) {
    const auto category = u_charType(c);
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK ||
           c == 0x200C || c == 0x200D || u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

// HarfBuzz draws these as nothing when a font lacks them, so that they never ask for a font.
bool invisible(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

bool reads_right_to_left(UChar32 c) {
    switch (u_charDirection(c)) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_RIGHT_TO_LEFT_ISOLATE: return true;
    default: return false;
    }
}

bool provides(TTF_Font* font, UChar32 c) { return invisible(c) || TTF_GlyphIsProvided32(font, c) != 0; }

std::vector<TTF_Font*> fonts_in_order(TTF_Font* font, std::span<const FontPtr> fallbacks) {
    std::vector<TTF_Font*> fonts{font};
    for (const FontPtr& fallback : fallbacks) fonts.push_back(fallback.get());
    return fonts;
}

bool provides_all(TTF_Font* font, const std::vector<Character>& text, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (!provides(font, text[i].code_point)) return false;
    }
    return true;
}

// The first of `fonts` that has a glyph for every character of [begin, end), if any.
std::optional<std::size_t> font_for_all(const std::vector<TTF_Font*>& fonts, const std::vector<Character>& text,
                                        std::size_t begin, std::size_t end) {
    for (std::size_t f = 0; f < fonts.size(); ++f) {
        if (provides_all(fonts[f], text, begin, end)) return f;
    }
    return std::nullopt;
}

std::size_t cluster_end(const std::vector<Character>& text, std::size_t begin) {
    std::size_t end = begin + 1;
    while (end < text.size() && (joins_previous(text[end].code_point) || text[end - 1].code_point == 0x200D)) ++end;
    return end;
}

UScriptCode script_of(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_SUCCESS(status) ? script : USCRIPT_COMMON;
}

bool has_own_script(UChar32 c) {
    const UScriptCode script = script_of(c);
    return script != USCRIPT_COMMON && script != USCRIPT_INHERITED && script != USCRIPT_UNKNOWN;
}

// Scripts that HarfBuzz shapes by rules of their own (joined letters, vowel signs reordered,
// conjuncts), which it follows only when told the script. The game's font has some (Devanagari,
// Hebrew), which it drew unshaped before.
bool shaped_by_script(UScriptCode script) {
    switch (script) {
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED:
    case USCRIPT_UNKNOWN:
    case USCRIPT_LATIN:
    case USCRIPT_GREEK:
    case USCRIPT_CYRILLIC:
    case USCRIPT_ARMENIAN:
    case USCRIPT_GEORGIAN: return false;
    default: return true;
    }
}

// Picks each character's font: the first of `fonts` that has every glyph of its cluster, so that
// the game's font draws all it can. A word of a shaped script is kept to one font where one has
// all its letters (Devanagari in the game's font lacking one letter would lose its conjuncts).
void choose_fonts(const std::vector<TTF_Font*>& fonts, std::vector<Character>& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Spaces, digits and symbols go with the script before them.
        UScriptCode script = USCRIPT_COMMON;
        std::size_t end = begin;
        for (; end < text.size(); ++end) {
            const UChar32 c = text[end].code_point;
            if (!has_own_script(c)) continue;
            if (script == USCRIPT_COMMON) {
                script = script_of(c);
            } else if (script_of(c) != script) {
                break;
            }
        }
        std::optional<std::size_t> word_font;
        if (shaped_by_script(script)) {
            for (std::size_t f = 0; f < fonts.size() && !word_font; ++f) {
                bool all = true;
                for (std::size_t i = begin; i < end && all; ++i) {
                    all = script_of(text[i].code_point) != script || provides(fonts[f], text[i].code_point);
                }
                if (all) word_font = f;
            }
        }
        for (std::size_t c = begin; c < end;) {
            const std::size_t after = std::min(cluster_end(text, c), end);
            std::size_t font = 0;
            // Spaces and punctuation between the words are the game's font's where it has them.
            if (word_font && script_of(text[c].code_point) == script &&
                provides_all(fonts[*word_font], text, c, after)) {
                font = *word_font;
            } else {
                font = font_for_all(fonts, text, c, after).value_or(font_for_all(fonts, text, c, c + 1).value_or(0));
            }
            for (std::size_t i = c; i < after; ++i) text[i].font = font;
            c = after;
        }
        begin = end;
    }
}

// One piece of the text drawn in one font and one direction.
struct Run {
    std::size_t font = 0;
    bool right_to_left = false;
    UScriptCode script = USCRIPT_COMMON;
    std::u16string text;
};

void append(Run& run, const Character& c) {
    // The bidirectional controls have done their work once the runs are found: SDL_ttf would
    // look for glyphs for them.
    if (u_hasBinaryProperty(c.code_point, UCHAR_BIDI_CONTROL)) return;
    char16_t units[U16_MAX_LENGTH];
    int32_t length = 0;
    U16_APPEND_UNSAFE(units, length, c.code_point);  // a code point that U16_NEXT read
    run.text.append(units, static_cast<std::size_t>(length));
    if (run.script == USCRIPT_COMMON && has_own_script(c.code_point)) run.script = script_of(c.code_point);
}

// The runs in the order they stand from left to right.
std::vector<Run> visual_runs(const std::u16string& utf16, const std::vector<Character>& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
    // A text takes its direction from its first letter, as the board's page shows a name.
    ubidi_setPara(bidi.get(), utf16.data(), static_cast<int32_t>(utf16.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
    const int32_t count = U_SUCCESS(status) ? ubidi_countRuns(bidi.get(), &status) : 0;
    if (U_FAILURE(status)) {
        Run whole;
        for (const Character& c : text) append(whole, c);
        return {whole};
    }
    std::vector<Run> runs;
    for (int32_t r = 0; r < count; ++r) {
        int32_t start = 0;
        int32_t length = 0;
        const bool rtl = ubidi_getVisualRun(bidi.get(), r, &start, &length) == UBIDI_RTL;
        std::vector<Run> pieces;
        for (const Character& c : text) {
            if (c.utf16_start < start || c.utf16_start >= start + length) continue;
            if (pieces.empty() || pieces.back().font != c.font) {
                pieces.emplace_back();
                pieces.back().font = c.font;
                pieces.back().right_to_left = rtl;
            }
            append(pieces.back(), c);
        }
        if (rtl) std::reverse(pieces.begin(), pieces.end());
        for (Run& piece : pieces) {
            if (!piece.text.empty()) runs.push_back(std::move(piece));
        }
    }
    return runs;
}

std::string utf8_of(const char16_t* utf16, int32_t length) {
    std::string utf8(static_cast<std::size_t>(length) * 3, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, utf16, length, &status);
    utf8.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
    return utf8;
}

// Renders one run, shaped for its script and direction. The text's own font keeps SDL_ttf's
// defaults for a left-to-right run of a script shaped without rules of its own, so that such a
// run is shaped as every text of the game is.
SurfacePtr render_run(TTF_Font* font, bool own_font, const Run& run, const std::string& utf8, SDL_Color colour) {
    const bool shaped = !own_font || run.right_to_left || shaped_by_script(run.script);
    if (shaped) {
        // Set on the font for this rendering alone: the font's next text is shaped as before.
        TTF_SetFontDirection(font, run.right_to_left ? TTF_DIRECTION_RTL : TTF_DIRECTION_LTR);
        TTF_SetFontScriptName(font, uscript_getShortName(run.script));
    }
    SurfacePtr surface(TTF_RenderUTF8_Blended(font, utf8.c_str(), colour));
    if (shaped) {
        TTF_SetFontDirection(font, TTF_DIRECTION_LTR);
        TTF_SetFontScriptName(font, "Zzzz");
    }
    return surface;
}

// The first and one past the last row of `surface` (32 bits with alpha, as Blended makes) with
// a pixel that shows; first == last when none does.
std::pair<int, int> shown_rows(SDL_Surface* surface) {
    int first = surface->h;
    int last = 0;
    SDL_LockSurface(surface);
    for (int y = 0; y < surface->h; ++y) {
        const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(surface->pixels) +
                                                          y * surface->pitch);
        if (std::any_of(row, row + surface->w, [&](Uint32 p) { return (p & surface->format->Amask) != 0; })) {
            first = std::min(first, y);
            last = y + 1;
        }
    }
    SDL_UnlockSurface(surface);
    return first < last ? std::pair{first, last} : std::pair{0, 0};
}

struct PlacedRun {
    SurfacePtr surface;
    int x = 0;
    int top = 0;  // relative to the top of a line of the text's own font
};

RenderedText compose(std::vector<PlacedRun> runs, int width, int line_height) {
    int top = 0;
    int bottom = line_height;
    for (const PlacedRun& run : runs) {
        const auto [first, last] = shown_rows(run.surface.get());
        if (first == last) continue;
        top = std::min(top, run.top + first);
        bottom = std::max(bottom, run.top + last);
    }
    SurfacePtr composed(SDL_CreateRGBSurfaceWithFormat(0, width, bottom - top, 32, SDL_PIXELFORMAT_ARGB8888));
    if (!composed) return {};
    SDL_FillRect(composed.get(), nullptr, 0);
    for (PlacedRun& run : runs) {
        // Copied, not blended: runs stand side by side, and blending onto the transparent
        // picture would darken their antialiased edges.
        SDL_SetSurfaceBlendMode(run.surface.get(), SDL_BLENDMODE_NONE);
        SDL_Rect at{run.x, run.top - top, run.surface->w, run.surface->h};
        SDL_BlitSurface(run.surface.get(), nullptr, composed.get(), &at);
    }
    SDL_SetSurfaceBlendMode(composed.get(), SDL_BLENDMODE_BLEND);
    return {std::move(composed), -top};
}
}  // namespace

RenderedText render_with_fallbacks(TTF_Font* font, std::span<const FontPtr> fallbacks, SDL_Color colour,
                                   std::string_view text) {
    const auto plain = [&] {
        const std::string owned(text);
        return RenderedText{SurfacePtr(TTF_RenderUTF8_Blended(font, owned.c_str(), colour)), 0};
    };
    if (fallbacks.empty()) return plain();
    std::u16string utf16(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return plain();
    utf16.resize(static_cast<std::size_t>(length));

    std::vector<Character> characters;
    bool font_alone = true;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U16_NEXT(utf16.data(), i, length, c);
        characters.push_back({c, start, 0});
        font_alone = font_alone && provides(font, c) && !reads_right_to_left(c) && !shaped_by_script(script_of(c));
    }
    if (font_alone) return plain();

    const std::vector<TTF_Font*> fonts = fonts_in_order(font, fallbacks);
    choose_fonts(fonts, characters);
    const int ascent = TTF_FontAscent(font);
    std::vector<PlacedRun> placed;
    int x = 0;
    for (const Run& run : visual_runs(utf16, characters)) {
        TTF_Font* run_font = fonts[run.font];
        const std::string utf8 = utf8_of(run.text.data(), static_cast<int32_t>(run.text.size()));
        SurfacePtr surface = render_run(run_font, run.font == 0, run, utf8, colour);
        if (!surface) continue;
        const int width = surface->w;
        placed.push_back({std::move(surface), x, ascent - TTF_FontAscent(run_font)});
        x += width;
    }
    if (placed.empty()) return {};
    return compose(std::move(placed), x, TTF_FontHeight(font));
}

std::string isolated_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(text, at);
        // First strong isolate ... pop directional isolate.
        if (sequence.valid && reads_right_to_left(static_cast<UChar32>(sequence.code_point))) {
            return "\u2068" + std::string(text) + "\u2069";
        }
        at += sequence.length;
    }
    return std::string(text);
}
