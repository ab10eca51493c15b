/*
 * Turns the environment and the command line into checked settings, or ends the process with a
 * message at the first value that will not do. It works in two steps: parse_options gathers raw
 * text, the environment first and the arguments over it, then service_settings converts that text
 * into numbers, rates, proxy ranges and modes. An admin command takes only the first step, so a
 * malformed port in the environment does not stop it. The converting helpers use a parsed value
 * right after testing it, which relies on fail_and_exit not returning.
 */
#include "server/options.h"

#include "common/utf8.h"
#include "server/admin.h"
#include "server/http/client_address.h"
#include "server/http/rate_limit.h"
#include "server/observe/log.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

// The defaults and limits in this text are written by hand, so a change to a constant below, such
// as the 64 for board names or verifier threads, has to be repeated here. The raw string ends at
// the first closing parenthesis directly followed by a double quote, so the text itself must not
// contain that pair.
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
  --ipv6-prefix N    IPv6 clients are counted by their network of N leading bits, for the
                     rates and the per-client cap; 1 to 128 (default 64; IPv4 by address;
                     env VANTRIQ_LEADERBOARD_IPV6_PREFIX)
  --threads N        network threads (default: the CPUs this process may run on, at most 64;
                     env VANTRIQ_LEADERBOARD_THREADS)
  --metrics-public   serve /metrics to everyone, not only loopback and the trusted proxies
                     (env VANTRIQ_LEADERBOARD_METRICS_PUBLIC=1)
  --refuse-look-alikes
                     refuse a new nickname that looks the same as one on the board, as
                     "ann" or Cyrillic "Аnn" beside "Ann" (409; env
                     VANTRIQ_LEADERBOARD_REFUSE_LOOK_ALIKES=1)
  --board-name NAME  the name the board's web page at / shows (default Vantriq; 1 to 64
                     characters; env VANTRIQ_LEADERBOARD_BOARD_NAME)
  --web-dir DIR      the folder of the page's files (default: share/vantriq-leaderboard/web
                     beside the installed program; env VANTRIQ_LEADERBOARD_WEB_DIR)
  --replays off|accept|require
                     uploaded replays of games: off, none are taken (POST and GET
                     /api/replays do not exist); accept, a submission matched by the nickname's
                     best verified replay is marked verified, others are stored as ever;
                     require, only matched submissions are stored, and the top list, threshold
                     and ranks count verified scores only (default accept;
                     env VANTRIQ_LEADERBOARD_REPLAYS)
  --verify-threads N threads that play uploaded replays through the rules, off the network
                     threads; 1 to 64 (default: half the CPUs this process may run on;
                     env VANTRIQ_LEADERBOARD_VERIFY_THREADS)
  --help             show this text
  --version          show the version

Requests from 127.0.0.1 or ::1 without X-Forwarded-For are the operator's own and not limited.
)";

// One network thread per CPU the process may run on, up to this many by default; more only
// adds switching. An operator may ask for up to MAX_NETWORK_THREADS.
constexpr unsigned DEFAULT_MAX_NETWORK_THREADS = 64;
// Bounds only a number the operator gives: 100 is taken as it is, while the computed default stops
// at 64.
constexpr unsigned MAX_NETWORK_THREADS = 256;
// Counted in code points, not bytes: 64 Cyrillic letters fit although they take 128 bytes.
constexpr std::size_t MAX_BOARD_NAME = 64;
// Replays are played in a moment each; a game's upload waits behind at most this many others
// per verifier thread before it is answered 503.
constexpr unsigned MAX_VERIFY_THREADS = 64;
constexpr std::size_t UPLOADS_WAITING_PER_THREAD = 32;

// Splits at commas and spaces alike and skips empty pieces, so "a, b" gives "a" and "b", and a
// text of separators alone gives an empty list.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        std::size_t comma = text.find_first_of(", ");
        std::string_view item = text.substr(0, comma);
        if (!item.empty()) items.emplace_back(item);
        // Without a further separator the rest has just been taken and the text must become empty:
        // npos + 1 wraps to 0, which would keep the same text and loop forever.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return items;
}

// The match is exact and case matters, so "TRUE" or "on" counts as no.
bool is_yes(std::string_view text) { return text == "1" || text == "true" || text == "yes"; }

// Overwrites the defaults with raw text and checks nothing; a bad value is reported later by
// service_settings, and not at all if an argument has replaced it by then. A variable that is set
// but empty still overwrites: for the thread counts and the web folder, empty text means "not
// given".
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
    take("VANTRIQ_LEADERBOARD_IPV6_PREFIX", options.ipv6_prefix);
    take("VANTRIQ_LEADERBOARD_BOARD_NAME", options.board_name);
    take("VANTRIQ_LEADERBOARD_WEB_DIR", options.web_dir);
    take("VANTRIQ_LEADERBOARD_REPLAYS", options.replays);
    take("VANTRIQ_LEADERBOARD_VERIFY_THREADS", options.verify_threads);
    // Replaces the list as a whole. If nothing but separators was given, the list is empty and
    // parse_proxies falls back to loopback.
    if (const char* proxies = std::getenv("VANTRIQ_LEADERBOARD_TRUSTED_PROXIES")) {
        options.trusted_proxies = split_list(proxies);
    }
    // A value other than a yes switches this off, but --metrics-public still wins, since arguments
    // are read afterwards and that switch can only turn it on.
    if (const char* open = std::getenv("VANTRIQ_LEADERBOARD_METRICS_PUBLIC")) {
        options.metrics_public = is_yes(open);
    }
    if (const char* refuse = std::getenv("VANTRIQ_LEADERBOARD_REFUSE_LOOK_ALIKES")) {
        options.refuse_look_alikes = is_yes(refuse);
    }
}

// Both bounds are inclusive and appear in the message. Callers narrow the result with a cast, so
// `high` must fit their type: the port passes 65535 for its 16 bits.
std::uint64_t whole_option(const std::string& text, const char* what, std::uint64_t low, std::uint64_t high) {
    auto value = parse_whole(text, low, high);
    if (!value) {
        fail_and_exit(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not \"" + text + "\"");
    }
    return *value;
}

RateLimit parse_rate_option(const std::string& text, const char* what) {
    auto rate = parse_rate(text);
    if (!rate) fail_and_exit(std::string(what) + " must be BURST/SECONDS (like 10/60) or 0, not \"" + text + "\"");
    return *rate;
}

// Loopback is filled in only when the list is empty; an operator who names proxies and still wants
// loopback has to list it too. One malformed entry ends the process rather than being skipped.
TrustedProxies parse_proxies(const Options& options) {
    if (options.trusted_proxies.empty()) return TrustedProxies::loopback();
    std::vector<Cidr> ranges;
    for (const std::string& text : options.trusted_proxies) {
        auto range = parse_cidr(text);
        if (!range) fail_and_exit("trusted proxy must be an address or address/prefix, not \"" + text + "\"");
        ranges.push_back(*range);
    }
    return TrustedProxies(std::move(ranges));
}

// The CPUs this process may run on (`taskset -c 0-2` gives 3), rather than all the machine has.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // Reached when the affinity mask cannot be read, for instance because the kernel's mask is
    // larger than cpu_set_t. The standard lets this return 0 for "unknown", which is why both
    // callers clamp to at least 1.
    return std::thread::hardware_concurrency();
}

// A given number is refused outside 1 to 256, whereas the default is bent into range: 96 usable
// CPUs give 64 threads.
unsigned network_threads(const Options& options) {
    if (!options.threads.empty()) {
        return static_cast<unsigned>(whole_option(options.threads, "threads", 1, MAX_NETWORK_THREADS));
    }
    return std::clamp(usable_cpus(), 1u, DEFAULT_MAX_NETWORK_THREADS);
}

// A name for a page's title and heading: text, not too long for either.
std::string board_name(const std::string& text) {
    auto code_points = decode_utf8(text);
    // Refuses the control characters below 0x20 and from 0x7F to 0x9F; 0xA0, the no-break space,
    // is the first one allowed again. Text that is not valid UTF-8 yields no code points and
    // counts as unprintable.
    bool printable = code_points && std::none_of(code_points->begin(), code_points->end(),
                                                 [](char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); });
    // The order matters: `printable` is false when decoding failed, so the list is not touched
    // then. Empty text passes the control character test, hence the check of its own.
    if (!printable || code_points->empty() || code_points->size() > MAX_BOARD_NAME) {
        fail_and_exit("board name must be 1 to " + std::to_string(MAX_BOARD_NAME) +
                      " characters of UTF-8 without control characters, not \"" + text + "\"");
    }
    return text;
}

// Half the CPUs leaves room for the network threads: 6 give 3, and a single one gives 1 / 2 = 0,
// which the clamp raises to 1.
unsigned verify_threads(const Options& options) {
    if (!options.verify_threads.empty()) {
        return static_cast<unsigned>(whole_option(options.verify_threads, "verify threads", 1, MAX_VERIFY_THREADS));
    }
    return std::clamp(usable_cpus() / 2, 1u, MAX_VERIFY_THREADS);
}

ReplayMode replay_mode(const std::string& text) {
    if (text == "off") return ReplayMode::off;
    if (text == "accept") return ReplayMode::accept;
    if (text == "require") return ReplayMode::require;
    fail_and_exit("replays must be off, accept or require, not \"" + text + "\"");
}

}  // namespace

// log_line only queues the message. std::exit destroys the static logger, whose destructor writes
// out the queue and joins its thread, so the message still appears; an exit that skips static
// destructors could lose it. Locals of the callers are not destroyed.
void fail_and_exit(const std::string& message) {
    log_line("vantriq-leaderboard: " + message);
    std::exit(EXIT_FAILURE);
}

// Arguments are read left to right, so a repeated option keeps its last value, except
// --trusted-proxy, which collects. Only unknown options and missing values are caught here.
Options parse_options(int argc, char** argv) {
    Options options;
    take_environment(options);
    bool proxies_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::fputs("vantriq-leaderboard " VANTRIQ_VERSION "\n", stdout);
            std::exit(EXIT_SUCCESS);
        }
        if (arg == "--help") {
            // Depends on what came before: "admin --help" shows the admin text, "--help admin" the
            // service's.
            std::fputs(options.is_admin ? admin_usage().c_str() : USAGE, stdout);
            std::exit(EXIT_SUCCESS);
        }
        // Only the first "admin" switches modes; a second one is kept as a word of the command.
        // Service options placed before it are still accepted, those after it are not, apart from
        // --db.
        if (!options.is_admin && arg == "admin") {
            options.is_admin = true;
            continue;
        }
        // The two switches take no value and must be matched before the lookup below, which
        // expects one. "--metrics-public=1" does not match here and ends as an unknown option.
        if (arg == "--metrics-public" && !options.is_admin) {
            options.metrics_public = true;
            continue;
        }
        if (arg == "--refuse-look-alikes" && !options.is_admin) {
            options.refuse_look_alikes = true;
            continue;
        }
        // Words of the admin command, kept in order, including an empty one and a lone "-". The
        // empty test comes first because front() on an empty view is undefined.
        if (options.is_admin && (arg.empty() || arg.front() != '-' || arg == "-")) {
            options.admin.emplace_back(arg);
            continue;
        }
        // Cuts at the first "=", so later ones stay in the value: "--db=x?a=b" sets "x?a=b".
        // Without "=", the name is the whole argument.
        std::string_view name = arg.substr(0, arg.find('='));
        // A landing place for one proxy, so that the shared code below can assign it like any
        // other option before it is appended to the list.
        std::string proxy;
        std::string* target = name == "--db" ? &options.db : nullptr;
        if (!options.is_admin) {
            target = name == "--host"                         ? &options.host
                     : name == "--port"                       ? &options.port
                     : name == "--db"                         ? &options.db
                     : name == "--submit-rate"                ? &options.submit_rate
                     : name == "--read-rate"                  ? &options.read_rate
                     : name == "--max-connections"            ? &options.max_connections
                     : name == "--max-connections-per-client" ? &options.max_per_client
                     : name == "--threads"                    ? &options.threads
                     : name == "--ipv6-prefix"                ? &options.ipv6_prefix
                     : name == "--board-name"                 ? &options.board_name
                     : name == "--web-dir"                    ? &options.web_dir
                     : name == "--replays"                    ? &options.replays
                     : name == "--verify-threads"             ? &options.verify_threads
                     : name == "--trusted-proxy"              ? &proxy
                                                              : nullptr;
        }
        if (!target) fail_and_exit("unknown option " + std::string(arg) + " (see --help)");
        // A shorter name means "=" was present: "--port=80" has a name of 6 characters and its
        // value starts at 7. "--web-dir=" gives an empty value. Otherwise the next argument is the
        // value, whatever it looks like, and ++i keeps the loop from reading it again.
        if (name.size() < arg.size()) {
            *target = std::string(arg.substr(name.size() + 1));
        } else if (i + 1 < argc) {
            *target = argv[++i];
        } else {
            fail_and_exit("option " + std::string(name) + " needs a value");
        }
        if (target == &proxy) {
            // Given on the command line, the proxies replace those of the environment.
            if (!proxies_given) options.trusted_proxies.clear();
            // Clearing happens once, so two --trusted-proxy options both stay while the
            // environment's entries go.
            proxies_given = true;
            // Taken whole: a comma-separated list is split only when it comes from the
            // environment.
            options.trusted_proxies.push_back(proxy);
        }
    }
    return options;
}

// Ends the process at the first bad value, so a returned ServiceSettings has passed the checks
// here.
ServiceSettings service_settings(const Options& options) {
    ServiceSettings settings;
    settings.host = options.host;
    settings.db = options.db;
    // One order of checks, so that of several bad values the same one is always named.
    settings.port = static_cast<std::uint16_t>(whole_option(options.port, "port", 0, 65535));
    settings.routes.submit_rate = parse_rate_option(options.submit_rate, "submit rate");
    settings.routes.read_rate = parse_rate_option(options.read_rate, "read rate");
    settings.routes.trusted = parse_proxies(options);
    settings.routes.metrics_public = options.metrics_public;
    settings.caps.total = whole_option(options.max_connections, "max connections", 1, 1'000'000);
    settings.caps.per_client = whole_option(options.max_per_client, "max connections per client", 1, 1'000'000);
    // Copied from the routes' settings, as is the prefix below, so that the rate limits and the
    // connection cap agree on who is a proxy and what is one client. Both must be set before they
    // are copied.
    settings.caps.proxies = settings.routes.trusted;
    settings.routes.ipv6_prefix = static_cast<unsigned>(whole_option(options.ipv6_prefix, "IPv6 prefix", 1, 128));
    settings.caps.ipv6_prefix = settings.routes.ipv6_prefix;
    settings.routes.refuse_look_alikes = options.refuse_look_alikes;
    settings.threads = network_threads(options);
    settings.board_name = board_name(options.board_name);
    settings.web_dir = options.web_dir;
    settings.routes.replays = replay_mode(options.replays);
    settings.routes.verify_threads = verify_threads(options);
    // Grows with the verifier threads and so must follow them: 4 threads allow 4 * 32 = 128
    // waiting uploads, the maximum of 64 allows 2048.
    settings.routes.verify_queue = settings.routes.verify_threads * UPLOADS_WAITING_PER_THREAD;
    return settings;
}
