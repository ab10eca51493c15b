// The page's text in-process: what outside text becomes in HTML, and which templates are taken.

#include "server/api/board_page.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks the two steps that turn data into the page: append_html_text, which makes outside text
// fit for HTML, and PageTemplate, which checks its slots when built and fills them in render. The
// rendered page is searched for fragments and not compared whole, so the markup around them may
// change.
TEST(PageText, OutsideTextIsEscapedAndKeptAsTheCharactersItIs) {
    struct Case {
        std::string text;
        std::string html;
    };
    const std::vector<Case> cases{
        {"<script>", "&lt;script&gt;"},
        {"a&b", "a&amp;b"},
        {"\"'", "&quot;&#39;"},
        {"&amp;", "&amp;amp;"},
        // Right-to-left override, zero-width space and letters of other scripts pass as they are;
        // the page isolates and names them.
        {"\u202Eevil", "\u202Eevil"},
        {"a\u200Bb", "a\u200Bb"},
        {"Ж日本", "Ж日本"},
        // A broken sequence becomes one replacement character, and what follows is read on.
        {"a\xFF<", "a\xEF\xBF\xBD&lt;"},
        {"\xE6\x97", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, since the function adds to what is already there.
        std::string out;
        append_html_text(out, c.text);
        EXPECT_EQ(out, c.html) << c.text;
    }
}

TEST(PageText, TheTemplateMustNameOnlyItsOwnSlots) {
    // A name the template does not know, a slot left open and an empty name.
    for (const char* bad : {"<p>{{nickname}}</p>", "<p>{{rows</p>", "{{}}"}) {
        // The braces matter: with parentheses the statement would declare a variable called bad
        // and not build a template from the text.
        EXPECT_THROW(PageTemplate{bad}, std::invalid_argument) << bad;
    }
    PageTemplate page("<h1>{{board-name}}</h1><tbody>{{rows}}</tbody>{{rank-answer}}");
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // This row has no "verified" key, which must count the same as not verified.
    rows.push_back({{"nickname", "a\u200Bb"}, {"score", 1234567}, {"level", 2}, {"achieved_at", "2026-01-02T13:45:12.345Z"}});
    rows.push_back({{"nickname", "V"}, {"score", 5}, {"level", 1}, {"achieved_at", "2026-01-02T13:45:12.345Z"},
                    {"verified", true}});
    // A lookup with no rank is what makes the answer say "No score for".
    RankLookup lookup{"<x>", std::nullopt};
    std::string html = page.render(rows, {"Mine & yours", "", "", &lookup});
    EXPECT_NE(html.find("<h1>Mine &amp; yours</h1>"), std::string::npos);
    EXPECT_NE(html.find("<bdi class=\"name\">a\u200Bb</bdi> <span class=\"hidden-chars\""), std::string::npos)
        << "an invisible character is named beside the nickname";
    EXPECT_NE(html.find(">U+200B</span>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"score\">1,234,567</td>"), std::string::npos);
    // The attribute keeps the full time, while the visible text is cut to the minute: 13:45:12.345
    // reads 13:45.
    EXPECT_NE(html.find("<time datetime=\"2026-01-02T13:45:12.345Z\">2026-01-02 13:45 UTC</time>"), std::string::npos);
    // First and last match being the same place rules out a second mark. Two failed searches would
    // be equal as well, so the next line is what proves that the mark is there, beside V.
    EXPECT_EQ(html.find("class=\"verified\""), html.rfind("class=\"verified\"")) << "one verified row, one mark";
    EXPECT_NE(html.find("<bdi class=\"name\">V</bdi> <span class=\"verified\""), std::string::npos);
    EXPECT_NE(html.find("No score for <bdi class=\"name\">&lt;x&gt;</bdi> on the board."), std::string::npos);
}

}  // namespace
