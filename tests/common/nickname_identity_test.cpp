// Who a nickname shows: the rule refuses names that read as another's or as no one, and the
// skeleton makes every look-alike of a name one text while names that read differently stay
// apart, in every script a player may type.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/nickname_rule.h"
#include "common/nickname_skeleton.h"
#include "common/utf8.h"

namespace {

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The look-alikes of "Ann" that a ban of it must cover.
const std::vector<std::string> ANN_LOOK_ALIKES{
    "ann",        // lower case
    "ANN",        // upper case
    "Ann\uFE0F",  // an emoji variation selector, drawn as nothing
    "\uFF21nn",   // full-width A
    "\u0410nn",   // Cyrillic A
    "An\u0144",   // n with acute, one code point
    "Ann\u0301",  // n and a combining acute
    "A\u200Bnn",  // a zero-width space inside, which a skeleton drops
};

TEST(NicknameSkeleton, EveryLookAlikeOfANameIsTheSameText) {
    const std::string ann = nickname_skeleton("Ann");
    for (const std::string& name : ANN_LOOK_ALIKES) EXPECT_EQ(nickname_skeleton(name), ann) << name;
    EXPECT_EQ(nickname_skeleton("rn"), nickname_skeleton("m")) << "letters drawn alike";
    EXPECT_EQ(nickname_skeleton("Jos\u00e9"), nickname_skeleton("Jose"));
}

TEST(NicknameSkeleton, NamesThatReadDifferentlyStayApart) {
    const std::vector<std::string> names{
        "Ann",
        "Anna",
        "Ben",
        "A nn",
        "Ann2",
        "\u540d\u524d",                    // Han
        "\u540d",                          // Han, one character
        "\u0416\u0435\u043d\u044f",        // Cyrillic Женя
        "\u0416\u0435\u043d",              // Cyrillic Жен
        "\u05d3\u05df",                    // Hebrew
        "\u0639\u0644\u064a",              // Arabic علي
        "\u0915\u0941\u092e\u093e\u0930",  // Devanagari with a vowel sign below (a mark of its own)
        "\u0915\u092e\u093e\u0930",        // the same without it
        "\uae40\ubbfc\uc218",              // Hangul
        "\u03a9\u03bc\u03b5\u03b3\u03b1",  // Greek
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            EXPECT_NE(nickname_skeleton(names[i]), nickname_skeleton(names[j])) << names[i] << " / " << names[j];
        }
    }
}

TEST(NicknameRule, NamesThatShowNoOneOrHideUnderMarksAreRefused) {
    struct Case {
        const char* what;
        std::string nickname;
    };
    const std::vector<Case> refused{
        {"a space at the end", "Ann "},
        {"a space at the start", " Ann"},
        {"Hangul filler alone", "\u3164"},
        {"blank Braille alone", "\u2800"},
        {"Hangul choseong filler alone", "\u115F"},
        {"Hangul jungseong filler alone", "\u1160"},
        {"half-width Hangul filler alone", "\uFFA0"},
        {"fillers and an inner space", "\u3164 \u2800"},
        {"a variation selector alone", "\uFE0F"},
        {"a letter under 14 marks", "a" + repeated("\u0301", 14)},
        {"a letter under 5 marks", "a" + repeated("\u0308", 5)},
        {"marks heaped on the second letter", "Ab" + repeated("\u0300\u0301", 3)},
    };
    for (const Case& c : refused) EXPECT_TRUE(nickname_problem(c.nickname)) << c.what;
}

TEST(NicknameRule, OrdinaryNamesInManyScriptsAreTaken) {
    const std::vector<std::string> taken{
        "Ann",
        "Ann Lee",
        "Zo\u00eb",                              // a precomposed accent
        "Zoe\u0308",                             // the same, decomposed
        "a" + repeated("\u0301", 4),             // four marks on one letter, the most taken
        "\u540d\u524d",                          // Han
        "\u0416\u0435\u043d\u044f",              // Cyrillic
        "\u05d3\u05b8\u05bc\u05df",              // Hebrew with points
        "\u0639\u064e\u0644\u0650\u064a",        // Arabic with vowel marks
        "\u0915\u094d\u0937\u093f",              // Devanagari conjunct
        "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",  // Thai
        "\u0f66\u0f90\u0fb1\u0f7c\u0f53",        // Tibetan stacked consonants
        "\uae40\ubbfc\uc218",                    // Hangul syllables
        "\u3164A",                               // a filler beside a letter still shows the letter
        "\u2764\uFE0F",                          // a heart with its emoji selector
    };
    for (const std::string& name : taken) {
        EXPECT_FALSE(nickname_problem(name)) << name;
        // The dialog asks the typed rule at every character, so each beginning of a name the
        // service takes must pass it, or the name could not be typed.
        for (std::size_t end = 1; end <= name.size(); ++end) {
            const std::string_view start(name.data(), end);
            if (!decode_utf8(start)) continue;  // cut inside a character
            EXPECT_FALSE(typed_nickname_problem(start)) << name << " up to byte " << end;
        }
    }
}

// What the dialog refuses as it is typed is what no later character or trimming mends; what
// only the whole name shows (blank, shows nothing, a space at an end) waits for Enter.
TEST(NicknameRule, TypedRuleRefusesOnlyWhatNoLaterKeyMends) {
    struct Case {
        const char* what;
        std::string typed;
        bool refused_as_typed;
        std::string trimmed;
        bool refused_on_enter;
    };
    const std::vector<Case> cases{
        {"spaces at the ends", "  Ann Lee  ", false, "Ann Lee", false},
        {"only spaces", "   ", false, "", true},
        {"nothing", "", false, "", true},
        {"a Hangul filler alone", "\u3164", false, "\u3164", true},
        {"a filler, then a letter", "\u3164A", false, "\u3164A", false},
        {"a variation selector alone", "\uFE0F", false, "\uFE0F", true},
        {"blank Braille between spaces", " \u2800 ", false, "\u2800", true},
        {"15 characters with spaces at the ends", " " + repeated("a", 13) + " ", false, repeated("a", 13), false},
        {"16 characters", repeated("a", 16), true, repeated("a", 16), true},
        {"a fifth mark on one letter", "a" + repeated("\u0301", 5), true, "a" + repeated("\u0301", 5), true},
        {"five marks and no letter", repeated("\u0301", 5), true, repeated("\u0301", 5), true},
        {"a control character", "A\tB", true, "A\tB", true},
        {"a zero-width joiner", "A\u200DB", true, "A\u200DB", true},
        {"broken UTF-8", "A\xff", true, "A\xff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(typed_nickname_problem(c.typed).has_value(), c.refused_as_typed);
        EXPECT_EQ(trimmed_nickname(c.typed), c.trimmed);
        EXPECT_EQ(nickname_problem(c.trimmed).has_value(), c.refused_on_enter);
    }
}

}  // namespace
