// vantriq-leaderboard: the HTTP service that keeps the best score of each nickname, and the
// moderators' admin commands. Here the service starts: options (options.h), then the rooms
// wired together, then serving until a signal.

#include "server/admin.h"
#include "server/api/board_site.h"
#include "server/api/live_board.h"
#include "server/api/routes.h"
#include "server/http/http_server.h"
#include "server/observe/log.h"
#include "server/observe/metrics.h"
#include "server/options.h"
#include "server/ranking/ranking.h"
#include "server/store/factory/store_factory.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// The board's page from the folder given, which must hold its files, or else from where the
// service is installed; without them there, the service goes on without a page and says so.
std::unique_ptr<BoardSite> open_board_site(const ServiceSettings& settings, const Ranking& ranking,
                                           const LiveBoard& live) {
    if (!settings.web_dir.empty()) {
        return std::make_unique<BoardSite>(settings.web_dir, settings.board_name, ranking, live);
    }
    std::string looked;
    for (const std::filesystem::path& folder : BoardSite::default_folders()) {
        if (std::filesystem::exists(folder / "board.html")) {
            return std::make_unique<BoardSite>(folder, settings.board_name, ranking, live);
        }
        looked += (looked.empty() ? "" : " or ") + folder.lexically_normal().string();
    }
    log_line("no board page: its files are not in " + looked + " (--web-dir names their folder)");
    return nullptr;
}

int serve(const ServiceSettings& settings) {
    block_stop_signals();
    try {
        Metrics metrics;
        Ranking ranking;
        if (settings.routes.refuse_look_alikes) ranking.index_look_alikes();
        std::unique_ptr<ScoreStore> store = open_score_store(settings.db, ranking, metrics, settings.routes.replays);
        LiveBoard live(ranking, settings.routes.replays != ReplayMode::off);
        std::unique_ptr<BoardSite> site = open_board_site(settings, ranking, live);
        HttpServer server(settings.host, settings.port,
                          make_routes(settings.routes, ranking, *store, metrics, site.get()), settings.caps, metrics,
                          settings.threads);
        metrics.open_connections = [&server] { return server.open_connections(); };
        metrics.rows_on_board = [&ranking] { return ranking.size(); };
        log_line("loaded " + std::to_string(ranking.size()) + " scores from " + store->description());
        if (site) live.start([&server](StreamEvent event) { server.publish(std::move(event)); });
        log_line("listening on " + server.local_address());
        server.run_until_signalled();
        live.stop();
        log_line("stopped");
    } catch (const std::exception& e) {
        fail_and_exit(e.what());
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that goes away must not end the service; the lost lines are all it costs.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit reached is a write that fails, which the store reports, not a death.
    std::signal(SIGXFSZ, SIG_IGN);
    Options options = parse_options(argc, argv);
    if (options.is_admin) return run_admin(options.db, options.admin);
    return serve(service_settings(options));
}
