// vantriq-leaderboard: the HTTP service that keeps the best score of each nickname.

#include "server/http_server.h"
#include "server/log.h"
#include "server/ranking.h"
#include "server/routes.h"
#include "server/score_store.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

const char* const USAGE = R"(Usage: vantriq-leaderboard [--host HOST] [--port PORT] [--db PATH|URI]

Serves the Vantriq leaderboard over HTTP.

  --host HOST   address to listen on (default 127.0.0.1; env VANTRIQ_LEADERBOARD_HOST)
  --port PORT   port to listen on, 0 for any free one (default 8080; env VANTRIQ_LEADERBOARD_PORT)
  --db PATH     SQLite database file (default leaderboard.db; env VANTRIQ_LEADERBOARD_DB)
  --db URI      or a PostgreSQL connection URI, postgresql://user@host:port/dbname?..., shared
                by any number of services; the password comes from the URI, PGPASSWORD or
                ~/.pgpass and is never logged
  --help        show this text
)";

// Enough network threads to keep the cores of a small host busy; more only adds switching.
constexpr unsigned MAX_NETWORK_THREADS = 8;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string db = "leaderboard.db";
};

[[noreturn]] void fail(const std::string& message) {
    log_line("vantriq-leaderboard: " + message);
    std::exit(EXIT_FAILURE);
}

void take_environment(Options& options) {
    if (const char* host = std::getenv("VANTRIQ_LEADERBOARD_HOST")) options.host = host;
    if (const char* port = std::getenv("VANTRIQ_LEADERBOARD_PORT")) options.port = port;
    if (const char* db = std::getenv("VANTRIQ_LEADERBOARD_DB")) options.db = db;
}

// Command-line options win over the environment; both "--port 80" and "--port=80" are taken.
Options parse_options(int argc, char** argv) {
    Options options;
    take_environment(options);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(EXIT_SUCCESS);
        }
        std::string_view name = arg.substr(0, arg.find('='));
        std::string* target = name == "--host" ? &options.host
                              : name == "--port" ? &options.port
                              : name == "--db"   ? &options.db
                                                 : nullptr;
        if (!target) fail("unknown option " + std::string(arg) + " (see --help)");
        if (name.size() < arg.size()) {
            *target = std::string(arg.substr(name.size() + 1));
        } else if (i + 1 < argc) {
            *target = argv[++i];
        } else {
            fail("option " + std::string(name) + " needs a value");
        }
    }
    return options;
}

std::uint16_t parse_port(const std::string& text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
        fail("port must be a whole number from 0 to 65535, not \"" + text + "\"");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that goes away must not end the service; the lost lines are all it costs.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parse_options(argc, argv);
    std::uint16_t port = parse_port(options.port);
    try {
        Ranking ranking;
        std::unique_ptr<ScoreStore> store = open_score_store(options.db, ranking);
        HttpServer server(options.host, port, make_routes(ranking, *store));
        log_line("loaded " + std::to_string(ranking.size()) + " scores from " + store->description());
        log_line("listening on " + server.local_address());
        unsigned cores = std::thread::hardware_concurrency();
        server.run_until_signalled(std::clamp(cores, 1u, MAX_NETWORK_THREADS));
        log_line("stopped");
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return EXIT_SUCCESS;
}
