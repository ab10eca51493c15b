// vantriq-leaderboard: the HTTP service that keeps the best score of each nickname, and the
// moderators' admin commands.

#include "server/admin.h"
#include "server/http/client_address.h"
#include "server/http/http_server.h"
#include "server/observe/log.h"
#include "server/observe/metrics.h"
#include "server/http/rate_limit.h"
#include "server/ranking/ranking.h"
#include "server/api/routes.h"
#include "server/store/score_store.h"

#include <sched.h>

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
#include <vector>

namespace {

const char* const USAGE = R"(Usage: vantriq-leaderboard [OPTIONS]
       vantriq-leaderboard admin [--db PATH] COMMAND   (see admin --help)

Serves the Vantriq leaderboard over HTTP.

  --host HOST        address to listen on (default 127.0.0.1; env VANTRIQ_LEADERBOARD_HOST)
  --port PORT        port to listen on, 0 for any free one (default 8080; env VANTRIQ_LEADERBOARD_PORT)
  --db PATH          SQLite database file (default leaderboard.db; env VANTRIQ_LEADERBOARD_DB)
  --db URI           or a PostgreSQL connection URI, postgresql://user@host:port/dbname?...,
                     shared by any number of services; the password comes from the URI,
                     PGPASSWORD or ~/.pgpass and is never logged
  --submit-rate B/S  submissions per client address: a burst of B, refilled over S seconds
                     (default 10/60: 10 at once, then 1 every 6 s; 0 for no limit;
                     env VANTRIQ_LEADERBOARD_SUBMIT_RATE)
  --read-rate B/S    reads per client address, the same way (default 120/30: 120 at once, then
                     4 a second; 0 for no limit; env VANTRIQ_LEADERBOARD_READ_RATE)
  --trusted-proxy CIDR
                     a proxy whose X-Forwarded-For is believed; repeatable (default 127.0.0.1
                     and ::1; env VANTRIQ_LEADERBOARD_TRUSTED_PROXIES, comma-separated)
  --max-connections N
                     open connections in all (default 16384; env VANTRIQ_LEADERBOARD_MAX_CONNECTIONS)
  --max-connections-per-client N
                     open connections from one address that is no trusted proxy (default 64;
                     env VANTRIQ_LEADERBOARD_MAX_CONNECTIONS_PER_CLIENT)
  --threads N        network threads (default: the CPUs this process may run on, at most 64;
                     env VANTRIQ_LEADERBOARD_THREADS)
  --metrics-public   serve /metrics to everyone, not only loopback and the trusted proxies
                     (env VANTRIQ_LEADERBOARD_METRICS_PUBLIC=1)
  --help             show this text
  --version          show the version

Requests from 127.0.0.1 or ::1 without X-Forwarded-For are the operator's own and not limited.
)";

// One network thread per CPU the process may run on, up to this many by default; more only
// adds switching. An operator may ask for up to MAX_NETWORK_THREADS.
constexpr unsigned DEFAULT_MAX_NETWORK_THREADS = 64;
constexpr unsigned MAX_NETWORK_THREADS = 256;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string db = "leaderboard.db";
    std::string submit_rate = "10/60";
    std::string read_rate = "120/30";
    std::vector<std::string> trusted_proxies;
    std::string max_connections = "16384";
    std::string max_per_client = "64";
    std::string threads;  // empty for one per CPU this process may run on
    bool metrics_public = false;
    std::vector<std::string> admin;  // the words after "admin", when it is the command
    bool is_admin = false;
};

[[noreturn]] void fail(const std::string& message) {
    log_line("vantriq-leaderboard: " + message);
    std::exit(EXIT_FAILURE);
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        std::size_t comma = text.find_first_of(", ");
        std::string_view item = text.substr(0, comma);
        if (!item.empty()) items.emplace_back(item);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return items;
}

bool is_yes(std::string_view text) { return text == "1" || text == "true" || text == "yes"; }

void take_environment(Options& options) {
    auto take = [](const char* name, std::string& into) {
        if (const char* value = std::getenv(name)) into = value;
    };
    take("VANTRIQ_LEADERBOARD_HOST", options.host);
    take("VANTRIQ_LEADERBOARD_PORT", options.port);
    take("VANTRIQ_LEADERBOARD_DB", options.db);
    take("VANTRIQ_LEADERBOARD_SUBMIT_RATE", options.submit_rate);
    take("VANTRIQ_LEADERBOARD_READ_RATE", options.read_rate);
    take("VANTRIQ_LEADERBOARD_MAX_CONNECTIONS", options.max_connections);
    take("VANTRIQ_LEADERBOARD_MAX_CONNECTIONS_PER_CLIENT", options.max_per_client);
    take("VANTRIQ_LEADERBOARD_THREADS", options.threads);
    if (const char* proxies = std::getenv("VANTRIQ_LEADERBOARD_TRUSTED_PROXIES")) {
        options.trusted_proxies = split_list(proxies);
    }
    if (const char* open = std::getenv("VANTRIQ_LEADERBOARD_METRICS_PUBLIC")) {
        options.metrics_public = is_yes(open);
    }
}

// Command-line options win over the environment; both "--port 80" and "--port=80" are taken.
Options parse_options(int argc, char** argv) {
    Options options;
    take_environment(options);
    bool proxies_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(options.is_admin ? ADMIN_USAGE : USAGE, stdout);
            std::exit(EXIT_SUCCESS);
        }
        if (arg == "--version") {
            std::fputs("vantriq-leaderboard " VANTRIQ_VERSION "\n", stdout);
            std::exit(EXIT_SUCCESS);
        }
        if (!options.is_admin && arg == "admin") {
            options.is_admin = true;
            continue;
        }
        if (arg == "--metrics-public" && !options.is_admin) {
            options.metrics_public = true;
            continue;
        }
        if (options.is_admin && (arg.empty() || arg.front() != '-' || arg == "-")) {
            options.admin.emplace_back(arg);
            continue;
        }
        std::string_view name = arg.substr(0, arg.find('='));
        std::string proxy;
        std::string* target = name == "--db" ? &options.db : nullptr;
        if (!options.is_admin) {
            target = name == "--host"                           ? &options.host
                     : name == "--port"                         ? &options.port
                     : name == "--db"                           ? &options.db
                     : name == "--submit-rate"                  ? &options.submit_rate
                     : name == "--read-rate"                    ? &options.read_rate
                     : name == "--max-connections"              ? &options.max_connections
                     : name == "--max-connections-per-client"   ? &options.max_per_client
                     : name == "--threads"                      ? &options.threads
                     : name == "--trusted-proxy"                ? &proxy
                                                                : nullptr;
        }
        if (!target) fail("unknown option " + std::string(arg) + " (see --help)");
        if (name.size() < arg.size()) {
            *target = std::string(arg.substr(name.size() + 1));
        } else if (i + 1 < argc) {
            *target = argv[++i];
        } else {
            fail("option " + std::string(name) + " needs a value");
        }
        if (target == &proxy) {
            // Given on the command line, the proxies replace those of the environment.
            if (!proxies_given) options.trusted_proxies.clear();
            proxies_given = true;
            options.trusted_proxies.push_back(proxy);
        }
    }
    return options;
}

std::uint64_t parse_whole(const std::string& text, const char* what, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        fail(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

RateLimit parse_rate_option(const std::string& text, const char* what) {
    auto rate = parse_rate(text);
    if (!rate) fail(std::string(what) + " must be BURST/SECONDS (like 10/60) or 0, not \"" + text + "\"");
    return *rate;
}

TrustedProxies parse_proxies(const Options& options) {
    if (options.trusted_proxies.empty()) return TrustedProxies::loopback();
    std::vector<Cidr> ranges;
    for (const std::string& text : options.trusted_proxies) {
        auto range = parse_cidr(text);
        if (!range) fail("trusted proxy must be an address or address/prefix, not \"" + text + "\"");
        ranges.push_back(*range);
    }
    return TrustedProxies(std::move(ranges));
}

// The CPUs this process may run on (`taskset -c 0-2` gives 3), rather than all the machine has.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

unsigned network_threads(const Options& options) {
    if (!options.threads.empty()) {
        return static_cast<unsigned>(parse_whole(options.threads, "threads", 1, MAX_NETWORK_THREADS));
    }
    return std::clamp(usable_cpus(), 1u, DEFAULT_MAX_NETWORK_THREADS);
}

int serve(const Options& options) {
    auto port = static_cast<std::uint16_t>(parse_whole(options.port, "port", 0, 65535));
    RouteSettings settings;
    settings.submit_rate = parse_rate_option(options.submit_rate, "submit rate");
    settings.read_rate = parse_rate_option(options.read_rate, "read rate");
    settings.trusted = parse_proxies(options);
    settings.metrics_public = options.metrics_public;
    ConnectionCaps caps;
    caps.total = parse_whole(options.max_connections, "max connections", 1, 1'000'000);
    caps.per_client = parse_whole(options.max_per_client, "max connections per client", 1, 1'000'000);
    caps.proxies = settings.trusted;
    unsigned threads = network_threads(options);
    try {
        Metrics metrics;
        Ranking ranking;
        std::unique_ptr<ScoreStore> store = open_score_store(options.db, ranking, metrics);
        HttpServer server(options.host, port, make_routes(settings, ranking, *store, metrics), caps, metrics,
                          threads);
        metrics.open_connections = [&server] { return server.open_connections(); };
        metrics.rows_on_board = [&ranking] { return ranking.size(); };
        log_line("loaded " + std::to_string(ranking.size()) + " scores from " + store->description());
        log_line("listening on " + server.local_address());
        server.run_until_signalled();
        log_line("stopped");
    } catch (const std::exception& e) {
        fail(e.what());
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
    return serve(options);
}
