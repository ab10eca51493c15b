/*
 * Builds the leaderboard page as one HTML string. The constructor cuts the template at its markers
 * into parts, each a run of text and the slot that follows it, so a wrong marker fails at
 * construction and not while a page is served. Rendering walks the parts in order, copying the
 * text and filling the slots. Table rows and the rank answer share one way of writing a nickname,
 * which escapes it and names its invisible characters.
 */
#include "server/api/board_page.h"

#include "common/utf8.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace {

using json = nlohmann::ordered_json;

struct Marker {
    std::string_view name;
    int slot;
};

// "1234567" as "1,234,567", as the page's script writes it.
std::string grouped(std::int64_t value) {
    // The longest 64-bit value, with its sign, takes 20 characters, so to_chars has room. It
    // writes no terminator, hence the length taken from its end pointer.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    std::string_view plain(digits, static_cast<std::size_t>(end - digits));
    std::string out;
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in "1234567" at index 1 with six left and index 4 with three. Starting after lead keeps
    // "123" and "-123" from getting a comma before their first digit.
    std::size_t lead = plain.front() == '-' ? 1 : 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > lead && (plain.size() - i) % 3 == 0) out += ',';
        out += plain[i];
    }
    return out;
}

// "2026-01-02T13:45:12.345Z" as "2026-01-02 13:45 UTC", as the script writes it.
std::string shown_time(std::string_view iso) {
    // The cuts below need 16 characters, up to the minutes; anything shorter is shown as it came.
    // Seconds are dropped, not rounded, so 13:45:59 shows as 13:45.
    if (iso.size() < 16) return std::string(iso);
    std::string out(iso.substr(0, 10));
    out += ' ';
    out += iso.substr(11, 5);
    out += " UTC";
    return out;
}

// Format characters (zero-width spaces and joiners, direction marks and overrides) show
// nothing, or reorder what follows; the page names them beside the nickname. The script finds
// the same ones by the same Unicode category.
std::string hidden_characters(std::string_view text) {
    std::string names;
    for (std::size_t at = 0; at < text.size();) {
        Utf8Sequence sequence = next_utf8_sequence(text, at);
        // Moves on before the test, so that skipping a character still advances. The loop relies
        // on a broken sequence having a length of at least 1.
        at += sequence.length;
        if (!sequence.valid || u_charType(static_cast<UChar32>(sequence.code_point)) != U_FORMAT_CHAR) continue;
        // The largest code point gives "U+10FFFF", eight characters and a terminator, which fits.
        // Small ones are padded to four digits: 0xAD becomes U+00AD.
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(sequence.code_point));
        if (!names.empty()) names += ' ';
        names += code;
    }
    return names;
}

// A nickname isolated from the text around it, so that right-to-left letters or marks in it
// cannot reorder the row.
void append_nickname(std::string& out, std::string_view nickname) {
    out += "<bdi class=\"name\">";
    append_html_text(out, nickname);
    out += "</bdi>";
    std::string hidden = hidden_characters(nickname);
    if (!hidden.empty()) {
        out += " <span class=\"hidden-chars\" title=\"invisible characters in this nickname\">";
        // Holds only U+ codes and spaces, so it needs no escaping.
        out += hidden;
        out += "</span>";
    }
}

void append_row(std::string& out, std::size_t rank, const json& row) {
    out += "<tr><th scope=\"row\">";
    out += std::to_string(rank);
    out += "</th><td class=\"nickname\">";
    append_nickname(out, row.value("nickname", ""));
    // Shown where the service marks a row verified; rows without the member have no mark.
    if (auto verified = row.find("verified"); verified != row.end() && *verified == true) {
        out += " <span class=\"verified\" title=\"verified\">&#10003;<span class=\"visually-hidden\"> verified</span></span>";
    }
    out += "</td><td class=\"score\">";
    out += grouped(row.value("score", std::int64_t{0}));
    out += "</td><td class=\"level\">";
    out += std::to_string(row.value("level", std::int64_t{0}));
    out += "</td><td class=\"when\"><time datetime=\"";
    // Written twice: in full in the attribute for programs, then shortened for readers. Both are
    // escaped, since a quote in the first would end the attribute.
    std::string iso = row.value("achieved_at", "");
    append_html_text(out, iso);
    out += "\">";
    append_html_text(out, shown_time(iso));
    out += "</time></td></tr>\n";
}

// The rank is the row's position in the array, so the rows have to arrive best first and start at
// the top of the board. The colspan of 5 matches the five cells that append_row writes.
void append_rows(std::string& out, const json& rows) {
    if (rows.empty()) {
        out += "<tr class=\"empty\"><td colspan=\"5\">No scores yet.</td></tr>\n";
        return;
    }
    std::size_t rank = 0;
    for (const json& row : rows) append_row(out, ++rank, row);
}

void append_rank_answer(std::string& out, const RankLookup& lookup) {
    if (lookup.rank) {
        append_nickname(out, lookup.nickname);
        out += " is number ";
        out += std::to_string(*lookup.rank);
        out += " on the board.";
    } else {
        out += "No score for ";
        append_nickname(out, lookup.nickname);
        out += " on the board.";
    }
}

}  // namespace

void append_html_text(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        Utf8Sequence sequence = next_utf8_sequence(text, at);
        if (!sequence.valid) {
            out += "\xEF\xBF\xBD";
        } else if (sequence.length > 1) {
            out.append(text.substr(at, sequence.length));
        } else {
            switch (text[at]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += text[at];
            }
        }
        at += sequence.length;
    }
}

PageTemplate::PageTemplate(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, Slot>, 6> MARKERS{{
        {"board-name", Slot::board_name},
        {"style", Slot::style},
        {"script", Slot::script},
        {"rows", Slot::rows},
        {"nickname-value", Slot::nickname_value},
        {"rank-answer", Slot::rank_answer},
    }};
    Part part;
    while (!text.empty()) {
        std::size_t open = text.find("{{");
        // Without a further marker, open is npos and this takes all the remaining text, so it has
        // to run before the break.
        part.text.append(text.substr(0, open));
        if (open == std::string_view::npos) break;
        std::size_t close = text.find("}}", open);
        if (close == std::string_view::npos) throw std::invalid_argument("a {{ without its }}");
        std::string_view name = text.substr(open + 2, close - open - 2);
        part.slot = Slot::none;
        // The name has to match exactly: spaces inside the braces make it unknown.
        for (const auto& [marker, slot] : MARKERS) {
            if (marker == name) part.slot = slot;
        }
        if (part.slot == Slot::none) throw std::invalid_argument("unknown marker {{" + std::string(name) + "}}");
        parts_.push_back(std::move(part));
        part = Part{};
        text.remove_prefix(close + 2);
    }
    // The text after the last marker, with no slot: "a{{rows}}b" becomes "a" with the rows slot,
    // then "b" with none.
    parts_.push_back(std::move(part));
}

std::string PageTemplate::render(const json& rows, const PageFill& fill) const {
    std::string out;
    out.reserve(8192);
    for (const Part& part : parts_) {
        // The template's own text is markup and goes out unescaped; only what fills the slots is
        // escaped.
        out += part.text;
        switch (part.slot) {
        case Slot::none: break;
        case Slot::board_name: append_html_text(out, fill.board_name); break;
        case Slot::style: append_html_text(out, fill.style_url); break;
        case Slot::script: append_html_text(out, fill.script_url); break;
        case Slot::rows: append_rows(out, rows); break;
        // Without a lookup, this slot and the answer's stay empty, so one template serves both
        // kinds of page.
        case Slot::nickname_value:
            if (fill.lookup) append_html_text(out, fill.lookup->nickname);
            break;
        case Slot::rank_answer:
            if (fill.lookup) append_rank_answer(out, *fill.lookup);
            break;
        }
    }
    return out;
}
