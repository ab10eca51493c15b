#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_ttf.h>

#include "sprites/font_fallback.h"
#include "sprites/text.h"

namespace {

constexpr SDL_Color WHITE{255, 255, 255, 255};
constexpr int REQUESTED_SIZE = 36;  // the game's main font

Uint8 alpha_at(SDL_Surface* s, int x, int y) {
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(s->pixels) + y * s->pitch);
    return static_cast<Uint8>((row[x] & s->format->Amask) >> s->format->Ashift);
}

// The smallest rectangle holding every pixel of `s` that shows; empty when none does.
SDL_Rect ink_of(SDL_Surface* s) {
    int left = s->w, top = s->h, right = 0, bottom = 0;
    for (int y = 0; y < s->h; ++y) {
        for (int x = 0; x < s->w; ++x) {
            if (alpha_at(s, x, y) == 0) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    }
    return left < right ? SDL_Rect{left, top, right - left, bottom - top} : SDL_Rect{};
}

// The x positions at which the ink of `piece` stands in `picture`, in coverage, with every pixel
// of the piece's ink rectangle (its holes too) within a small difference of the picture's.
std::vector<int> places_of(SDL_Surface* piece, SDL_Surface* picture) {
    const SDL_Rect ink = ink_of(piece);
    std::vector<int> places;
    if (ink.w == 0) return places;
    for (int y = 0; y + ink.h <= picture->h; ++y) {
        for (int x = 0; x + ink.w <= picture->w; ++x) {
            bool same = true;
            for (int j = 0; j < ink.h && same; ++j) {
                for (int i = 0; i < ink.w && same; ++i) {
                    same = std::abs(alpha_at(piece, ink.x + i, ink.y + j) - alpha_at(picture, x + i, y + j)) <= 40;
                }
            }
            if (same) places.push_back(x);
        }
    }
    return places;
}

class FallbackText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SDL_Init(0);
        TTF_Init();
    }
    void SetUp() override {
        font_ = open_font(VANTRIQ_DEFAULT_FONT, REQUESTED_SIZE);
        fallbacks_ = open_fallback_fonts(REQUESTED_SIZE);
        // Every stand-in of the game's list, as `scripts/setup play` installs them.
        ASSERT_EQ(fallbacks_.size(), FALLBACK_FONT_FILES.size());
    }

    RenderedText render(const std::string& text) { return render_with_fallbacks(font_.get(), fallbacks_, WHITE, text); }
    SurfacePtr render_alone(const std::string& text) {
        return SurfacePtr(TTF_RenderUTF8_Blended(font_.get(), text.c_str(), WHITE));
    }
    // What every font draws for a character it has no glyph for: U+FFFF, which none has.
    std::vector<SurfacePtr> missing_glyph_boxes() {
        std::vector<SurfacePtr> boxes;
        boxes.push_back(render_alone("\uffff"));
        for (const FontPtr& f : fallbacks_) boxes.emplace_back(TTF_RenderUTF8_Blended(f.get(), "\uffff", WHITE));
        return boxes;
    }
    bool shows_a_box(SDL_Surface* picture) {
        for (const SurfacePtr& box : missing_glyph_boxes()) {
            if (box && !places_of(box.get(), picture).empty()) return true;
        }
        return false;
    }

    FontPtr font_;
    std::vector<FontPtr> fallbacks_;
};

TEST_F(FallbackText, TextTheFontCoversIsRenderedAsBefore) {
    const char* const texts[] = {
        "SCORE 1234",
        "Zo\u00eb",                        // Latin with a diacritic
        "\u0416\u0435\u043d\u044f",        // Cyrillic
        "\u0391\u03b8\u03b7\u03bd\u03ac",  // Greek
        "Press ENTER to return to game, R to refresh",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const RenderedText rendered = render(text);
        const SurfacePtr before = render_alone(text);
        ASSERT_TRUE(rendered.surface && before);
        EXPECT_EQ(rendered.rise, 0);
        ASSERT_EQ(rendered.surface->w, before->w);
        ASSERT_EQ(rendered.surface->h, before->h);
        ASSERT_EQ(rendered.surface->format->format, before->format->format);
        for (int y = 0; y < before->h; ++y) {
            const auto* a = static_cast<const Uint8*>(rendered.surface->pixels) + y * rendered.surface->pitch;
            const auto* b = static_cast<const Uint8*>(before->pixels) + y * before->pitch;
            ASSERT_TRUE(std::equal(a, a + before->w * 4, b)) << "row " << y;
        }
    }
}

TEST_F(FallbackText, NamesOfOtherScriptsShowNoBoxAndAReasonableWidth) {
    struct Case {
        const char* script;
        const char* name;
        int characters;  // as a reader counts them
        bool boxed_before = true;
    };
    const Case cases[] = {
        {"Chinese", "\u5f20\u4f1f", 2},
        {"Japanese kana", "\u3055\u304f\u3089", 3},
        {"Hangul", "\uae40\ubbfc\uc900", 3},
        {"Arabic", "\u0645\u062d\u0645\u062f", 4},
        {"Devanagari, which the game's font has", "\u0939\u093f\u0928\u094d\u0926\u0940", 3, false},
        {"Tamil", "\u0ba4\u0bae\u0bbf\u0bb4\u0bcd", 3},
        {"Thai", "\u0e2a\u0e21\u0e0a\u0e32\u0e22", 5},
        {"Bengali", "\u09b0\u09be\u099c\u09be", 2},
        {"emoji", "\U0001F600\U0001F3AE", 2},
        {"Latin and an emoji", "Ann\U0001F600", 4},
        {"Latin and Chinese", "Li \u674e", 4},
    };
    const int line_height = TTF_FontHeight(font_.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The detector sees what the game drew before: the font's own boxes.
        EXPECT_EQ(shows_a_box(render_alone(c.name).get()), c.boxed_before);
        const RenderedText rendered = render(c.name);
        ASSERT_TRUE(rendered.surface);
        EXPECT_FALSE(shows_a_box(rendered.surface.get()));
        const SDL_Rect ink = ink_of(rendered.surface.get());
        EXPECT_GE(ink.w, c.characters * line_height / 3);
        EXPECT_LE(ink.w, c.characters * line_height * 3 / 2);
        // Tall glyphs may stand a little above the line, never a line's worth.
        EXPECT_LE(rendered.rise, line_height / 3);
        EXPECT_LE(rendered.surface->h - rendered.rise, line_height * 3 / 2);
    }
}

TEST_F(FallbackText, RunsOfTheFontAndOfItsFallbacksShareTheBaseline) {
    // "Ann" is drawn by the game's font as it would be alone, and the ideograph beside it
    // stands on the same line: its foot no more than a few pixels from that of the letters.
    const RenderedText mixed = render("Ann\u674e");
    const SurfacePtr latin = render_alone("Ann");
    ASSERT_TRUE(mixed.surface && latin);
    const SDL_Rect latin_ink = ink_of(latin.get());
    for (int y = 0; y < latin->h; ++y) {
        for (int x = 0; x < latin->w; ++x) {
            ASSERT_EQ(alpha_at(latin.get(), x, y), alpha_at(mixed.surface.get(), x, y + mixed.rise)) << x << "," << y;
        }
    }
    SurfacePtr ideograph(
        SDL_CreateRGBSurfaceWithFormat(0, mixed.surface->w - latin->w, mixed.surface->h, 32, SDL_PIXELFORMAT_ARGB8888));
    SDL_Rect right_part{latin->w, 0, ideograph->w, ideograph->h};
    SDL_SetSurfaceBlendMode(mixed.surface.get(), SDL_BLENDMODE_NONE);
    SDL_BlitSurface(mixed.surface.get(), &right_part, ideograph.get(), nullptr);
    const SDL_Rect ideograph_ink = ink_of(ideograph.get());
    const int latin_foot = latin_ink.y + latin_ink.h + mixed.rise;
    EXPECT_LE(std::abs(ideograph_ink.y + ideograph_ink.h - latin_foot), 4);
}

TEST_F(FallbackText, RightToLeftTextReadsInItsOrder) {
    struct Case {
        const char* name;
        const char* text;
        const char* left;   // stands left of
        const char* right;  // this
    };
    const Case cases[] = {
        // Dal and meem, which do not join: the first read stands rightmost.
        {"Arabic letters", "\u062f \u0645", "\u0645", "\u062f"},
        {"Arabic name, then Latin", "\u0645\u062d\u0645\u062f Ali", "Ali", "\u0645\u062d\u0645\u062f"},
        {"Latin, then an Arabic name", "Ali \u0645\u062d\u0645\u062f", "Ali", "\u0645\u062d\u0645\u062f"},
        // Hebrew, which the game's own font has: right to left as well.
        {"Hebrew letters", "\u05d0\u05d1", "\u05d1", "\u05d0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderedText text = render(c.text);
        const RenderedText left = render(c.left);
        const RenderedText right = render(c.right);
        ASSERT_TRUE(text.surface && left.surface && right.surface);
        const std::vector<int> left_at = places_of(left.surface.get(), text.surface.get());
        const std::vector<int> right_at = places_of(right.surface.get(), text.surface.get());
        ASSERT_FALSE(left_at.empty());
        ASSERT_FALSE(right_at.empty());
        EXPECT_LT(left_at.front(), right_at.back());
    }
}

TEST_F(FallbackText, ScriptsAreShapedByTheirRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* apart;     // a letter as it stands alone, which shaping changes in the text
        const char* unshaped;  // the same letters kept apart, where it stands as it is
    };
    const Case cases[] = {
        // Hah between two meems takes its medial form.
        {"Arabic letters joined", "\u0645\u062d\u0645\u062f", "\u062d", "\u0645 \u062d \u0645\u062f"},
        // Ka, virama and ssa make one conjunct, in the game's own font as well.
        {"Devanagari conjunct", "\u0915\u094d\u0937", "\u0915", "\u0915 \u0937"},
        {"Bengali conjunct, in a fallback font", "\u0995\u09cd\u09b7", "\u0995", "\u0995 \u09b7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderedText text = render(c.text);
        const RenderedText apart = render(c.apart);
        const RenderedText unshaped = render(c.unshaped);
        ASSERT_TRUE(text.surface && apart.surface && unshaped.surface);
        EXPECT_FALSE(places_of(apart.surface.get(), unshaped.surface.get()).empty());
        EXPECT_TRUE(places_of(apart.surface.get(), text.surface.get()).empty());
    }
}

TEST(FallbackFonts, AMissingFileIsLeftOutAndItsCharactersStayBoxes) {
    SDL_Init(0);
    TTF_Init();
    const char* const files[] = {"/nonexistent/NotoSansCJK-Bold.ttc", FALLBACK_FONT_FILES.back()};
    EXPECT_EQ(open_fallback_fonts(REQUESTED_SIZE, files).size(), 1u);
    EXPECT_TRUE(open_fallback_fonts(REQUESTED_SIZE, std::span<const char* const>{}).empty());

    // With no stand-in, a name is what the font alone draws.
    FontPtr font = open_font(VANTRIQ_DEFAULT_FONT, REQUESTED_SIZE);
    const std::string name = "\u5f20\u4f1f";
    const RenderedText rendered = render_with_fallbacks(font.get(), {}, WHITE, name);
    const SurfacePtr alone(TTF_RenderUTF8_Blended(font.get(), name.c_str(), WHITE));
    ASSERT_TRUE(rendered.surface && alone);
    EXPECT_EQ(rendered.surface->w, alone->w);
    EXPECT_EQ(rendered.rise, 0);
}

}  // namespace
