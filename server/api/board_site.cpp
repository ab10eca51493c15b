/*
 * Builds the HTTP answers for the board's page, its style and script, and its event stream. The
 * constructor reads the files and puts a hash of the style and of the script into their links, so
 * that changed content gets a new URL after a restart. Pages and files both end in tagged(), which
 * adds the headers and answers 304 when the client already holds the same bytes. The plain page is
 * kept per thread until the ranking's generation moves on; a page with a lookup is rendered for
 * each request.
 */
#include "server/api/board_site.h"

#include "common/top_list.h"
#include "server/api/live_board.h"
#include "server/api/score_rows.h"
#include "server/ranking/ranking.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Nothing but the service's own files: no inline script or style, no other host, no framing.
constexpr std::string_view POLICY_HEADERS =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";
// no-cache lets a browser keep its copy but makes it ask each time; the ETag then turns most of
// that asking into a short 304.
constexpr std::string_view REVALIDATE = "Cache-Control: no-cache\r\n";
// Fits only a URL whose content cannot change, since a browser may not ask again for a year;
// file() therefore gives it only when the query names the current version.
constexpr std::string_view KEEP_A_YEAR = "Cache-Control: public, max-age=31536000, immutable\r\n";
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the board's page file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// FNV-1a over the bytes: a tag that changes with the content, not a defence against anyone.
std::string content_hash(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    // The bytes must be read as unsigned: a negative char would be sign-extended and flip the
    // upper bits of the hash too.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Room for 16 hex digits and the terminating zero; the padding keeps leading zeros, so each
    // hash has the same length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The quotes are part of the tag on the wire, and names_tag compares with them included.
std::string etag_of(const std::string& hash) { return "\"" + hash + "\""; }

// If-None-Match holds "*" or a list of tags, each perhaps weak (W/"...").
bool names_tag(std::string_view if_none_match, std::string_view etag) {
    // Takes one tag per round. For W/"a", "b" against "b", the first round strips W/ and finds
    // "a", the second trims the space and matches. Splitting at commas suits the tags made here,
    // which are quoted hex digits.
    while (!if_none_match.empty()) {
        std::size_t comma = if_none_match.find(',');
        std::string_view tag = if_none_match.substr(0, comma);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        if (tag == "*" || tag == etag) return true;
        if_none_match = comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    }
    return false;
}

// A 304 keeps the same headers as the full answer but leaves the body empty.
HttpResponse tagged(std::string body, const std::string& etag, const char* type, std::string_view caching,
                    std::string_view if_none_match) {
    HttpResponse answer;
    answer.content_type = type;
    // The 8 is "ETag: " with 6 characters and the line end with 2.
    answer.headers.reserve(POLICY_HEADERS.size() + caching.size() + etag.size() + 8);
    answer.headers += POLICY_HEADERS;
    answer.headers += caching;
    answer.headers += "ETag: ";
    answer.headers += etag;
    answer.headers += "\r\n";
    if (names_tag(if_none_match, etag)) {
        answer.status = 304;
    } else {
        answer.body = std::move(body);
    }
    return answer;
}

// The page without a lookup, made once per network thread for each state of the board.
struct PageCache {
    // Ids start at 1, so 0 matches no site and a fresh cache is always filled first.
    std::uint64_t site = 0;
    std::uint64_t generation = 0;
    bool made = false;
    std::string body;
    std::string etag;
};
// One cache per thread needs no lock, at the price of one rendering per thread after a change.
thread_local PageCache page_cache;
// The caches can outlive a site, so each site gets its own number and cannot be served another's
// page. Relaxed order is enough because only the uniqueness of the numbers matters.
std::atomic<std::uint64_t> sites_made{0};

// The program's own folder, from the kernel's link to it.
std::filesystem::path program_folder() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : program.parent_path();
}

}  // namespace

// The template has to be built in the initialiser list, so a lambda holds the try block that adds
// the file's path to a template error. A file that cannot be read throws runtime_error, which
// passes through unchanged.
BoardSite::BoardSite(const std::filesystem::path& folder, std::string board_name, const Ranking& ranking,
                     const LiveBoard& live)
    : template_([&] {
          try {
              return PageTemplate(read_whole(folder / "board.html"));
          } catch (const std::invalid_argument& e) {
              throw std::runtime_error((folder / "board.html").string() + ": " + e.what());
          }
      }()),
      board_name_(std::move(board_name)),
      ranking_(ranking),
      live_(live),
      id_(sites_made.fetch_add(1, std::memory_order_relaxed) + 1) {
    // Works in a fixed order: the version comes from the body, and the tag and the returned link
    // from the version.
    auto load = [&](File& file, const char* name, const char* type) {
        file.body = read_whole(folder / name);
        file.version = content_hash(file.body);
        file.etag = etag_of(file.version);
        file.content_type = type;
        return std::string(name) + "?v=" + file.version;
    };
    style_url_ = load(style_, "board.css", "text/css; charset=utf-8");
    script_url_ = load(script_, "board.js", "text/javascript; charset=utf-8");
}

std::vector<std::filesystem::path> BoardSite::default_folders() {
    std::filesystem::path here = program_folder();
    if (here.empty()) return {};
    return {here / VANTRIQ_WEB_DIR_FROM_BIN, here / "web"};
}

HttpResponse BoardSite::page(const RankLookup* lookup, std::string_view if_none_match) const {
    PageFill fill{board_name_, style_url_, script_url_, lookup};
    auto rows_of = [this](const std::vector<ScoreRow>& top) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const ScoreRow& row : top) rows.push_back(score_row_json(row, live_.marked()));
        return rows;
    };
    // The answer differs with the nickname asked for, so it stays out of the cache; its tag still
    // covers the whole body, and repeating a lookup with an unchanged result can give a 304.
    if (lookup) {
        std::string body = template_.render(rows_of(ranking_.top(TOP_LIST_SIZE)), fill);
        std::string etag = etag_of(content_hash(body));
        return tagged(std::move(body), etag, HTML_TYPE, REVALIDATE, if_none_match);
    }
    PageCache& cache = page_cache;
    if (cache.site != id_ || !cache.made || cache.generation != ranking_.generation()) {
        std::uint64_t generation = 0;
        // Takes the generation from the same call as the rows, not from the check above: the board
        // may change between the two, and the page must be filed under the state it shows.
        auto top = ranking_.top(TOP_LIST_SIZE, &generation);
        cache.body = template_.render(rows_of(top), fill);
        cache.etag = etag_of(content_hash(cache.body));
        // The keys are set after the rendering, so an exception there leaves the old ones in place
        // and the next request tries again.
        cache.site = id_;
        cache.generation = generation;
        cache.made = true;
    }
    // Hands over a copy of the body, as the cache must keep its own for later requests.
    return tagged(cache.body, cache.etag, HTML_TYPE, REVALIDATE, if_none_match);
}

HttpResponse BoardSite::file(std::string_view path, std::string_view query, std::string_view if_none_match) const {
    // Any path but /board.css gives the script, so the caller must pass only the two known paths.
    const File& file = path == "/board.css" ? style_ : script_;
    // The whole query must match. A link from an older page still gets the current file, but with
    // revalidation, so new content is not kept for a year under an old version's URL.
    bool versioned = query == "v=" + file.version;
    return tagged(file.body, file.etag, file.content_type.c_str(), versioned ? KEEP_A_YEAR : REVALIDATE, if_none_match);
}

// Does not go through tagged(): a live stream has no fixed body to hash, and no-store keeps it out
// of caches. The opening text is the first part of the stream, and the state that came with it
// travels in the answer.
HttpResponse BoardSite::events() const {
    auto [opening, state] = live_.opening();
    HttpResponse answer;
    answer.body = std::move(opening);
    answer.content_type = "text/event-stream; charset=utf-8";
    // A proxy that buffers answers (nginx does, unless told) would hold the events back.
    answer.headers = "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nX-Content-Type-Options: nosniff\r\n";
    answer.stream = true;
    answer.stream_state = state;
    return answer;
}
