#pragma once
// The board's page as HTML: its template cut into parts at start-up, then filled with the top
// list, the board's name and the answer to a rank lookup. Every text from outside (nicknames,
// the name, a looked-up nickname) is escaped here and nowhere else, so that it shows as the
// characters it is and never as markup.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A rank lookup and its answer: the position counted from 1, or nothing without a row.
struct RankLookup {
    std::string nickname;
    std::optional<std::size_t> rank;
};

// What fills a page besides its rows.
struct PageFill {
    std::string_view board_name;
    std::string_view style_url;   // relative, versioned: "board.css?v=..."
    std::string_view script_url;  // likewise
    const RankLookup* lookup = nullptr;
};

class PageTemplate {
public:
    // Called once at start-up with the template's text; throws std::invalid_argument naming a
    // {{marker}} it does not know or one left open.
    explicit PageTemplate(std::string_view text);

    // Called by the page route: the page for `rows`, each as score_row_json makes it.
    std::string render(const nlohmann::ordered_json& rows, const PageFill& fill) const;

private:
    enum class Slot { none, board_name, style, script, rows, nickname_value, rank_answer };
    struct Part {
        std::string text;  // what comes before the slot
        Slot slot = Slot::none;
    };
    std::vector<Part> parts_;
};

// Called by the renderer for every outside text, and by the tests: `text` with & < > " '
// as character references, and each broken UTF-8 sequence as U+FFFD.
void append_html_text(std::string& out, std::string_view text);
