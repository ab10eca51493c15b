#pragma once
// The board on the web: its page (board_page.h), the page's style and script, and its live
// feed (live_board.h), as the answers the routes give. The files are read once at start-up
// from a folder installed with the service; what goes with them on the wire (ETag, caching,
// the content security policy) is decided here.

#include "server/api/board_page.h"
#include "server/http/http_server.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LiveBoard;
class Ranking;

class BoardSite {
public:
    // Called once by main: reads board.html, board.css and board.js from `folder`; throws
    // std::runtime_error naming the file it cannot read or the template's fault. `ranking` and
    // `live` must outlive the site.
    BoardSite(const std::filesystem::path& folder, std::string board_name, const Ranking& ranking,
              const LiveBoard& live);

    // Called by main when no folder is given: where an installed service, then one run from
    // its build folder, finds the files, relative to its own program.
    static std::vector<std::filesystem::path> default_folders();

    // Called by the page route: the page with the top list, and the answer to `lookup` when
    // one was asked; 304 when `if_none_match` names it as it is.
    HttpResponse page(const RankLookup* lookup, std::string_view if_none_match) const;
    // Called by the file routes: the style or the script at `path`; kept by browsers for a
    // year when asked by the version the page names in `query`.
    HttpResponse file(std::string_view path, std::string_view query, std::string_view if_none_match) const;
    // Called by the events route: a stream of the live feed, beginning with the list as it is.
    HttpResponse events() const;

private:
    struct File {
        std::string body;
        std::string etag;
        std::string version;  // what the page's link to it carries as ?v=
        std::string content_type;
    };

    PageTemplate template_;
    std::string board_name_;
    File style_;
    File script_;
    std::string style_url_;
    std::string script_url_;
    const Ranking& ranking_;
    const LiveBoard& live_;
    std::uint64_t id_;
};
