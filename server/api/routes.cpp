#include "server/api/routes.h"

#include "common/base64.h"
#include "common/nickname_rule.h"
#include "common/score_answers.h"
#include "common/top_list.h"
#include "server/api/board_site.h"
#include "server/api/replay_calls.h"
#include "server/api/score_rows.h"
#include "server/observe/metrics.h"
#include "server/ranking/ranking.h"
#include "server/store/score_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <charconv>
#include <cmath>
#include <utility>

namespace {

// Ordered, so that "success" comes first in every answer, as a reader would look for it.
using json = nlohmann::ordered_json;

constexpr std::size_t MAX_TOP_LIMIT = 100;
// The largest whole number a double holds exactly: clients that keep numbers as doubles still
// read every stored score correctly.
constexpr std::uint64_t MAX_SCORE = std::uint64_t{1} << 53;
// The game sends its level index plus one, and its three levels repeat; its first block
// scores, so no finished game sends less than 1.
constexpr std::uint64_t MIN_SCORE = 1;
constexpr std::uint64_t MAX_LEVEL = 3;
const char* const METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The answers of the top-list call that one network thread has made, for the ranking's
// generation they were made at: the game asks for the same list over and over, and making it is
// most of the cost of answering. A list already made is answered without a lock and without a
// write that another thread would see.
struct TopListCache {
    std::uint64_t routes = 0;  // which routes' ranking the lists were taken from
    std::uint64_t generation = 0;
    std::bitset<MAX_TOP_LIMIT + 1> made;
    std::array<std::string, MAX_TOP_LIMIT + 1> bodies;
};
thread_local TopListCache top_lists;
// Tells the routes of one process apart, as the tests make several.
std::atomic<std::uint64_t> routes_made{0};

struct Context {
    Context(const RouteSettings& settings, Ranking& ranking, ScoreStore& store, Metrics& metrics, const BoardSite* site)
        : settings(settings),
          ranking(ranking),
          store(store),
          metrics(metrics),
          site(site),
          submit_limit(settings.submit_rate, settings.ipv6_prefix),
          read_limit(settings.read_rate, settings.ipv6_prefix),
          id(routes_made.fetch_add(1, std::memory_order_relaxed) + 1) {
        if (settings.replays != ReplayMode::off) replays.emplace(settings.verify_threads, settings.verify_queue, store);
    }
    RouteSettings settings;
    Ranking& ranking;
    ScoreStore& store;
    Metrics& metrics;
    const BoardSite* site;
    RateLimiter submit_limit;
    RateLimiter read_limit;
    std::uint64_t id;
    std::optional<ReplayCalls> replays;  // none when the calls are off
};

struct Call {
    const HttpRequest& request;
    std::string_view path;
    std::string_view query;
    ClientOrigin origin;
};

HttpResponse ok(json body) { return {200, body.dump(), {}}; }

// The two answers of a submission taken, written once: every submission answers one of them.
const std::string STORED_ANSWER = json{{"success", true}, {"message", "score stored"}}.dump();
const std::string DECLINED_ANSWER = json{{"success", false}, {"message", SCORE_NOT_BEATEN_MESSAGE}}.dump();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// What a query gives for one name: form-encoded ('+' is a space, %XX a byte), the first of
// repeated names winning; `malformed` when any escape in it is, wherever it stands. Looked up
// in place rather than parsed into a table, as every read asks for one name only.
struct QueryValue {
    bool malformed = false;
    std::optional<std::string> value;
};

// Whether every escape in `text` is whole.
bool escapes_whole(std::string_view text) {
    for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
        if (at + 2 >= text.size() || hex_digit(text[at + 1]) < 0 || hex_digit(text[at + 2]) < 0) return false;
    }
    return true;
}

// Whether `text` holds a '+' or a '%'; a loop of its own, as a search for either of two
// characters costs a search per character of the text.
bool needs_decoding(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '+' || c == '%'; });
}

QueryValue query_value(std::string_view query, std::string_view name) {
    QueryValue found;
    // Without a '%' no escape can be broken, and the pairs need no look for one each.
    bool escaped = query.find('%') != std::string_view::npos;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t equals = pair.find('=');
        std::string_view raw_name = pair.substr(0, equals);
        std::string_view raw_value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        if (escaped && (!escapes_whole(raw_name) || !escapes_whole(raw_value))) return {true, std::nullopt};
        if (found.value) continue;
        if (needs_decoding(raw_name) ? *form_decode(raw_name) != name : raw_name != name) continue;
        // A plain value, as every game's nickname is, is taken as it stands.
        if (needs_decoding(raw_value)) {
            found.value = form_decode(raw_value);
        } else {
            found.value.emplace(raw_value);
        }
        if (!escaped) break;
    }
    return found;
}

const std::string& top_list_body(Context& context, std::size_t limit) {
    TopListCache& cache = top_lists;
    std::uint64_t current = context.ranking.generation();
    if (cache.routes == context.id && cache.generation == current && cache.made[limit]) return cache.bodies[limit];
    std::uint64_t generation = 0;
    json rows = json::array();
    bool marked = context.settings.replays != ReplayMode::off;
    for (const ScoreRow& row : context.ranking.top(limit, &generation)) {
        rows.push_back(score_row_json(row, marked));
    }
    if (cache.routes != context.id || cache.generation != generation) {
        cache.routes = context.id;
        cache.generation = generation;
        cache.made.reset();
    }
    cache.bodies[limit] = json{{"success", true}, {"scores", std::move(rows)}}.dump();
    cache.made[limit] = true;
    return cache.bodies[limit];
}

void top_scores(Context& context, const Call& call, const Reply& reply) {
    QueryValue given = query_value(call.query, "limit");
    if (given.malformed) return reply(error_answer(400, "malformed query"));
    std::size_t limit = TOP_LIST_SIZE;
    if (given.value) {
        auto parsed = parse_whole(*given.value, 1, MAX_TOP_LIMIT);
        if (!parsed) return reply(error_answer(400, "limit must be a whole number from 1 to 100"));
        limit = static_cast<std::size_t>(*parsed);
    }
    reply({200, top_list_body(context, limit), {}});
}

// The answers of the threshold and the rank are written out directly, byte for byte as the
// JSON library writes them: they are most of the reads, and building a JSON value for one
// number cost them more than finding the number.
std::string number_answer(std::string_view member, std::optional<std::int64_t> number) {
    std::string body;
    body.reserve(48);
    body += R"({"success":true,")";
    body += member;
    body += "\":";
    if (number) {
        char digits[24];
        body.append(digits, std::to_chars(digits, digits + sizeof digits, *number).ptr);
    } else {
        body += "null";
    }
    body += '}';
    return body;
}

void score_threshold(Context& context, const Call&, const Reply& reply) {
    reply({200, number_answer("threshold", context.ranking.threshold()), {}});
}

void player_rank(Context& context, const Call& call, const Reply& reply) {
    QueryValue nickname = query_value(call.query, "nickname");
    if (nickname.malformed) return reply(error_answer(400, "malformed query"));
    if (!nickname.value) return reply(error_answer(400, "missing query parameter nickname"));
    std::optional<std::int64_t> rank;
    if (auto found = context.ranking.rank(*nickname.value)) rank = static_cast<std::int64_t>(*found);
    reply({200, number_answer("rank", rank), {}});
}

// A member that must be a whole JSON number in [low, high]; 5.0 and 5e0 are refused, as no
// client writes a score that way.
std::optional<std::int64_t> whole_member(const json& body, const char* name, std::uint64_t low, std::uint64_t high) {
    auto member = body.find(name);
    if (member == body.end() || !member->is_number_unsigned()) return std::nullopt;
    auto value = member->get<std::uint64_t>();
    if (value < low || value > high) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

HttpResponse refuse_submission(Context& context, std::string_view what) {
    context.metrics.count_submission(SubmissionOutcome::refused);
    return error_answer(400, what);
}

// A banned nickname is refused alike whether the service knew of the ban or the database told it.
HttpResponse refuse_banned(Metrics& metrics) {
    metrics.count_submission(SubmissionOutcome::banned);
    return error_answer(403, "this nickname is banned from the leaderboard");
}

// The body of a submission or an upload parsed into `body`, and the nickname, score and level it
// claims checked alike for both calls into `checked`; empty, or why not as a 400 says it.
std::string read_claim(std::string_view text, json& body, Submission& checked) {
    body = json::parse(text, nullptr, false);
    if (body.is_discarded()) return "body is not valid JSON";
    if (!body.is_object()) return "body is not a JSON object";
    auto nickname = body.find("nickname");
    if (nickname == body.end() || !nickname->is_string()) return "nickname must be a text";
    const auto& name = nickname->get_ref<const std::string&>();
    if (auto problem = nickname_problem(name)) return *problem;
    auto score = whole_member(body, "score", MIN_SCORE, MAX_SCORE);
    if (!score) return "score must be a whole number from 1 to 2^53";
    auto level = whole_member(body, "level", 1, MAX_LEVEL);
    if (!level) return "level must be 1, 2 or 3";
    checked = {name, *score, *level};
    return {};
}

// What refuses a checked nickname before anything queues, for a submission and an upload alike.
std::optional<HttpResponse> refuse_nickname(Context& context, const std::string& name) {
    if (context.store.is_banned(name)) return refuse_banned(context.metrics);
    if (context.settings.refuse_look_alikes && context.ranking.is_new_look_alike(name)) {
        context.metrics.count_submission(SubmissionOutcome::refused);
        return error_answer(409, "this nickname looks the same as another one on the leaderboard");
    }
    return std::nullopt;
}

void submit_score(Context& context, const Call& call, const Reply& reply) {
    json body;
    Submission checked;
    if (std::string refusal = read_claim(call.request.body, body, checked); !refusal.empty()) {
        return reply(refuse_submission(context, refusal));
    }
    if (auto refusal = refuse_nickname(context, checked.nickname)) return reply(std::move(*refusal));

    Metrics& metrics = context.metrics;
    context.store.submit(std::move(checked), [reply, &metrics, &store = context.store](SubmitResult result) {
        switch (result) {
        case SubmitResult::stored:
            metrics.count_submission(SubmissionOutcome::accepted);
            return reply({200, STORED_ANSWER, {}});
        case SubmitResult::declined:
            metrics.count_submission(SubmissionOutcome::declined);
            return reply({200, DECLINED_ANSWER, {}});
        case SubmitResult::unverified:
            metrics.count_submission(SubmissionOutcome::declined);
            return reply(ok({{"success", false},
                             {"error",
                              "this board takes only verified games: no verified replay of this nickname "
                              "reaches this score and level"}}));
        case SubmitResult::banned: return reply(refuse_banned(metrics));
        case SubmitResult::unavailable:
            metrics.count_submission(SubmissionOutcome::failed);
            return reply(error_answer(503, store.unavailable_reason()));
        case SubmitResult::failed: break;
        }
        metrics.count_submission(SubmissionOutcome::failed);
        reply(error_answer(503, "the score could not be stored: the database failed"));
    });
}

void upload_replay(Context& context, const Call& call, const Reply& reply) {
    json body;
    Submission checked;
    if (std::string refusal = read_claim(call.request.body, body, checked); !refusal.empty()) {
        return reply(error_answer(400, refusal));
    }
    auto text = body.find("replay");
    if (text == body.end() || !text->is_string()) return reply(error_answer(400, "replay must be a text"));
    std::optional<std::string> bytes = base64_decode(text->get_ref<const std::string&>());
    if (!bytes) return reply(error_answer(400, "replay must be standard base64 with padding"));
    if (auto refusal = refuse_nickname(context, checked.nickname)) return reply(std::move(*refusal));
    context.replays->upload({std::move(checked.nickname), checked.score, checked.level, std::move(*bytes)}, reply);
}

void replay_of(Context& context, const Call& call, const Reply& reply) {
    QueryValue nickname = query_value(call.query, "nickname");
    if (nickname.malformed) return reply(error_answer(400, "malformed query"));
    if (!nickname.value) return reply(error_answer(400, "missing query parameter nickname"));
    context.replays->fetch(std::move(*nickname.value), reply);
}

void health(Context& context, const Call&, const Reply& reply) {
    StoreHealth store = context.store.health();
    if (store.ok) return reply(ok({{"status", "ok"}}));
    reply({503, json{{"success", false}, {"status", "unavailable"}, {"error", store.reason}}.dump(), {}});
}

void metrics_page(Context& context, const Call& call, const Reply& reply) {
    const ClientOrigin& origin = call.origin;
    bool inside = origin.operators_own || is_operator_address(origin.address) ||
                  context.settings.trusted.trusts(origin.address);
    if (!inside && !context.settings.metrics_public) {
        return reply(error_answer(403, "metrics are served to loopback and trusted proxies only"));
    }
    HttpResponse answer{200, context.metrics.exposition(), {}};
    answer.content_type = METRICS_TYPE;
    reply(std::move(answer));
}

// The board on the web, where its files were found; the answers are the site's.
void board_page(Context& context, const Call& call, const Reply& reply) {
    if (!context.site) return reply(error_answer(404, "no such path"));
    QueryValue nickname = query_value(call.query, "nickname");
    if (nickname.malformed) return reply(error_answer(400, "malformed query"));
    if (!nickname.value || nickname.value->empty()) {
        return reply(context.site->page(nullptr, call.request.if_none_match));
    }
    RankLookup lookup{*nickname.value, context.ranking.rank(*nickname.value)};
    reply(context.site->page(&lookup, call.request.if_none_match));
}

void board_file(Context& context, const Call& call, const Reply& reply) {
    if (!context.site) return reply(error_answer(404, "no such path"));
    reply(context.site->file(call.path, call.query, call.request.if_none_match));
}

void board_events(Context& context, const Call&, const Reply& reply) {
    if (!context.site) return reply(error_answer(404, "no such path"));
    reply(context.site->events());
}

using Route = void (*)(Context&, const Call&, const Reply&);

struct RouteEntry {
    std::string_view method;
    std::string_view path;
    Route route;
    bool replays = false;  // a replay call, which does not exist with --replays off
};

constexpr std::string_view REPLAYS_PATH = "/api/replays";

const std::array<RouteEntry, 12> ROUTES{{
    {"GET", "/api/scores/top", top_scores},
    {"GET", "/api/scores/threshold", score_threshold},
    {"GET", "/api/scores/rank", player_rank},
    {"POST", "/api/scores/submit", submit_score},
    {"POST", REPLAYS_PATH, upload_replay, true},
    {"GET", REPLAYS_PATH, replay_of, true},
    {"GET", "/healthz", health},
    {"GET", "/metrics", metrics_page},
    {"GET", "/", board_page},
    {"GET", "/board.css", board_file},
    {"GET", "/board.js", board_file},
    {"GET", "/events", board_events},
}};

// Submissions and reads have a bucket each per client; nothing is counted for the operator.
std::optional<HttpResponse> over_limit(Context& context, const Call& call, bool is_submission) {
    if (call.origin.operators_own) return std::nullopt;
    RateLimiter& limit = is_submission ? context.submit_limit : context.read_limit;
    auto wait = limit.take(call.origin.address);
    if (!wait) return std::nullopt;
    if (is_submission) context.metrics.count_submission(SubmissionOutcome::limited);
    int seconds = std::max(1, static_cast<int>(std::ceil(*wait)));
    HttpResponse answer = error_answer(429, "too many requests from this address; try again in " +
                                                std::to_string(seconds) + " s");
    answer.retry_after = seconds;
    return answer;
}

void dispatch(Context& context, const HttpRequest& request, const Reply& reply) {
    std::string_view target = request.target;
    std::string_view path = path_of(target);
    Call call{request, path, path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{},
              client_origin(request.peer, request.forwarded_for, context.settings.trusted)};
    std::string_view method = request.method == "HEAD" ? "GET" : std::string_view(request.method);
    // An upload counts against the submissions' bucket: every game sends one before it submits.
    bool is_submission = method == "POST" && (call.path == "/api/scores/submit" || call.path == REPLAYS_PATH);
    if (auto refusal = over_limit(context, call, is_submission)) return reply(std::move(*refusal));

    std::string allowed;
    for (const RouteEntry& entry : ROUTES) {
        if (entry.path != call.path || (entry.replays && !context.replays)) continue;
        if (entry.method == method) return entry.route(context, call, reply);
        allowed += allowed.empty() ? "" : ", ";
        allowed += entry.method == "GET" ? "GET, HEAD" : entry.method;
    }
    if (allowed.empty()) return reply(error_answer(404, "no such path"));
    HttpResponse refusal = error_answer(405, "method not allowed");
    refusal.allow = allowed;
    reply(std::move(refusal));
}

}  // namespace

HttpService make_routes(const RouteSettings& settings, Ranking& ranking, ScoreStore& store, Metrics& metrics,
                        const BoardSite* site) {
    auto context = std::make_shared<Context>(settings, ranking, store, metrics, site);
    HttpService service{[context](const HttpRequest& request, Reply reply) { dispatch(*context, request, reply); },
                        error_answer,
                        {}};
    if (context->replays) service.large_bodies.emplace_back(REPLAYS_PATH, MAX_UPLOAD_BODY_BYTES);
    return service;
}

HttpResponse error_answer(int status, std::string_view what) {
    return {status, json{{"success", false}, {"error", what}}.dump(), {}};
}

std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}
