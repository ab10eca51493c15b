/*
 * Answers the leaderboard's HTTP calls as JSON. The handler from make_routes passes each request
 * to dispatch, which splits the target, finds the route by path and method, and lets that route
 * check its input before it touches the ranking or the store. Reads are answered at once from the
 * ranking in memory, while a submitted score goes to the store and is answered from its callback.
 * All calls share one Context, whose only state of its own is the cache of top lists, guarded by a
 * mutex.
 */
#include "server/routes.h"

#include "server/ranking.h"
#include "server/score_store.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <mutex>
#include <utility>

namespace {

// Ordered, so that "success" comes first in every answer, as a reader would look for it.
using json = nlohmann::ordered_json;

// Used without passing through parse_whole, so it must itself stay within 1 to MAX_TOP_LIMIT to be
// a valid index into the cache.
constexpr std::size_t DEFAULT_TOP_LIMIT = 30;
// Also sets the size of the cache. The refusal texts below spell out this limit and those on
// nickname, score and level, so a changed number has to be changed there too.
constexpr std::size_t MAX_TOP_LIMIT = 100;
constexpr std::size_t MAX_NICKNAME_CODE_POINTS = 15;
// The largest whole number a double holds exactly: clients that keep numbers as doubles still
// read every stored score correctly.
constexpr std::uint64_t MAX_SCORE = std::uint64_t{1} << 53;
constexpr std::uint64_t MAX_LEVEL = 1'000'000;
// The smallest code point that UTF-8 writes in 1, 2, 3 and 4 bytes; less is an overlong form.
constexpr char32_t SMALLEST_OF_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};

// The answer of the top-list call for each limit, kept until the next write: the game asks for
// the same list over and over, and making it is most of the cost of answering.
struct TopListCache {
    // `made` tells an entry never filled from one made at generation 0, which is a valid
    // generation.
    struct Entry {
        bool made = false;
        std::uint64_t generation = 0;
        std::string body;
    };
    // Guards every entry of by_limit; held only to copy a body in or out, not while a list is
    // made.
    std::mutex lock;
    // Indexed by the limit itself, hence one more than the largest limit.
    std::array<Entry, MAX_TOP_LIMIT + 1> by_limit;
};

// Holds references, so the ranking and the store must outlive every copy of the handler.
struct Context {
    Ranking& ranking;
    ScoreStore& store;
    TopListCache top_lists;
};

// The views point into the request's target and are valid only as long as the request is.
struct Call {
    const HttpRequest& request;
    std::string_view path;
    std::string_view query;
};

HttpResponse ok(json body) { return {200, body.dump(), {}}; }

// A whole number in decimal digits only (no sign, no spaces), within [low, high].
std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t low,
                                         std::uint64_t high) {
    std::uint64_t value = 0;
    // from_chars would stop at a wrong first character anyway; this check also keeps front() off
    // an empty text. Leading zeros pass, so "007" gives 7.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, as in "12a", and the error check a number too
    // large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Returns the cached body if no write has come since it was made, else makes a new one. Calls that
// miss together may each make the list; the results are equally good, so none waits for another.
std::string top_list_body(Context& context, std::size_t limit) {
    TopListCache& cache = context.top_lists;
    std::uint64_t current = context.ranking.generation();
    {
        std::lock_guard guard(cache.lock);
        const auto& entry = cache.by_limit[limit];
        if (entry.made && entry.generation == current) return entry.body;
    }
    // The entry is stored under the generation that top reports with its rows, not under
    // `current`: a write may fall between the two reads, and the older number would make a fresh
    // list look stale. If a slower call overwrites a newer entry with an older one, the
    // generations differ at the next request and the list is made again.
    std::uint64_t generation = 0;
    json rows = json::array();
    for (const ScoreRow& row : context.ranking.top(limit, &generation)) {
        rows.push_back({{"nickname", row.nickname},
                        {"score", row.score},
                        {"level", row.level},
                        {"achieved_at", row.achieved_at}});
    }
    std::string body = json{{"success", true}, {"scores", std::move(rows)}}.dump();
    std::lock_guard guard(cache.lock);
    cache.by_limit[limit] = {true, generation, body};
    return body;
}

void top_scores(Context& context, const Call& call, const Reply& reply) {
    auto query = parse_query(call.query);
    if (!query) return reply(error_answer(400, "malformed query"));
    std::size_t limit = DEFAULT_TOP_LIMIT;
    if (auto given = query->find("limit"); given != query->end()) {
        auto parsed = parse_whole(given->second, 1, MAX_TOP_LIMIT);
        if (!parsed) return reply(error_answer(400, "limit must be a whole number from 1 to 100"));
        limit = static_cast<std::size_t>(*parsed);
    }
    reply({200, top_list_body(context, limit), {}});
}

void score_threshold(Context& context, const Call&, const Reply& reply) {
    reply(ok({{"success", true}, {"threshold", context.ranking.threshold()}}));
}

void player_rank(Context& context, const Call& call, const Reply& reply) {
    auto query = parse_query(call.query);
    if (!query) return reply(error_answer(400, "malformed query"));
    auto nickname = query->find("nickname");
    if (nickname == query->end()) return reply(error_answer(400, "missing query parameter nickname"));
    // Stays null for a nickname without a row, so an unknown player gets a 200 answer with "rank":
    // null, not an error.
    json rank = nullptr;
    if (auto found = context.ranking.rank(nickname->second)) rank = *found;
    reply(ok({{"success", true}, {"rank", std::move(rank)}}));
}

// A member that must be a whole JSON number in [low, high]; 5.0 and 5e0 are refused, as no
// client writes a score that way.
std::optional<std::int64_t> whole_member(const json& body, const char* name, std::uint64_t low,
                                         std::uint64_t high) {
    auto member = body.find(name);
    // The parser marks only whole numbers without a minus sign as unsigned; -1 is stored as signed
    // and a number beyond 64 bits as a double, so both are refused here.
    if (member == body.end() || !member->is_number_unsigned()) return std::nullopt;
    auto value = member->get<std::uint64_t>();
    if (value < low || value > high) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

void submit_score(Context& context, const Call& call, const Reply& reply) {
    // With exceptions turned off, malformed input comes back as a discarded value, which has to be
    // tested before anything else is done with it.
    json body = json::parse(call.request.body, nullptr, false);
    if (body.is_discarded()) return reply(error_answer(400, "body is not valid JSON"));
    if (!body.is_object()) return reply(error_answer(400, "body is not a JSON object"));

    auto nickname = body.find("nickname");
    if (nickname == body.end() || !nickname->is_string()) {
        return reply(error_answer(400, "nickname must be a text"));
    }
    const auto& name = nickname->get_ref<const std::string&>();
    if (auto problem = nickname_problem(name)) return reply(error_answer(400, *problem));
    auto score = whole_member(body, "score", 0, MAX_SCORE);
    if (!score) return reply(error_answer(400, "score must be a whole number from 0 to 2^53"));
    auto level = whole_member(body, "level", 1, MAX_LEVEL);
    if (!level) return reply(error_answer(400, "level must be a whole number from 1 to 1000000"));

    // The callback keeps its own copy of `reply` and nothing else of this call, so it does not
    // depend on `call` or `body` still existing when the result comes.
    context.store.submit({name, *score, *level}, [reply](SubmitResult result) {
        switch (result) {
        case SubmitResult::stored:
            return reply(ok({{"success", true}, {"message", "score stored"}}));
        // A score that is too low is a normal outcome: status 200 with success false, unlike the
        // error answers below.
        case SubmitResult::declined:
            return reply(ok({{"success", false},
                             {"message", "score does not beat the best score on record"}}));
        case SubmitResult::unavailable:
            return reply(error_answer(503, "the leaderboard database cannot be reached; try again later"));
        case SubmitResult::failed:
            break;
        }
        reply(error_answer(500, "the score could not be stored"));
    });
}

using Route = void (*)(Context&, const Call&, const Reply&);

struct RouteEntry {
    std::string_view method;
    std::string_view path;
    Route route;
};

const std::array<RouteEntry, 4> ROUTES{{
    {"GET", "/api/scores/top", top_scores},
    {"GET", "/api/scores/threshold", score_threshold},
    {"GET", "/api/scores/rank", player_rank},
    {"POST", "/api/scores/submit", submit_score},
}};

// The path is compared as sent, without percent-decoding, and the query starts after the first
// '?'. Methods of entries whose path matches are gathered on the way, so an empty `allowed` at the
// end means an unknown path (404), and a filled one a wrong method (405): POST to /api/scores/top
// is told "GET".
void dispatch(Context& context, const HttpRequest& request, const Reply& reply) {
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    Call call{request, target.substr(0, question),
              question == std::string_view::npos ? std::string_view{} : target.substr(question + 1)};
    std::string allowed;
    for (const RouteEntry& entry : ROUTES) {
        if (entry.path != call.path) continue;
        if (entry.method == request.method) return entry.route(context, call, reply);
        allowed += allowed.empty() ? "" : ", ";
        allowed += entry.method;
    }
    if (allowed.empty()) return reply(error_answer(404, "no such path"));
    HttpResponse refusal = error_answer(405, "method not allowed");
    refusal.allow = allowed;
    reply(std::move(refusal));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one name or value of a query: '+' becomes a space and %XX a byte, so "%C3" gives 12 * 16
// + 3 = 195. Nothing is returned for an escape that is cut short or not hexadecimal. The bytes are
// not checked to be UTF-8.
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

}  // namespace

Handler make_routes(Ranking& ranking, ScoreStore& store) {
    // Built in place, since the mutex in the cache can be neither copied nor moved; the shared
    // pointer lets copies of the handler use the same cache.
    auto context = std::make_shared<Context>(ranking, store);
    return [context](const HttpRequest& request, Reply reply) {
        dispatch(*context, request, reply);
    };
}

// `what` must be valid UTF-8, because dump throws on anything else.
HttpResponse error_answer(int status, std::string_view what) {
    return {status, json{{"success", false}, {"error", what}}.dump(), {}};
}

// Splits at '&' and the first '=' before decoding, so an escaped %26 or %3D stays part of its
// value. "a=b=c" gives a the value "b=c", a name without '=' gets an empty value, and empty pairs
// are skipped. One bad escape refuses the whole query.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::string> values;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t equals = pair.find('=');
        auto name = form_decode(pair.substr(0, equals));
        auto value = form_decode(equals == std::string_view::npos ? std::string_view{}
                                                                  : pair.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        // emplace leaves an existing name alone, so the first of repeated parameters wins.
        values.emplace(std::move(*name), std::move(*value));
    }
    return values;
}

// Returns nothing for a good nickname, else the text to answer with. Counts code points, not bytes
// or visible characters: a combining mark counts as one of the 15.
std::optional<std::string> nickname_problem(std::string_view nickname) {
    const char* const RULE = "nickname must be 1 to 15 characters of UTF-8 without control characters";
    std::size_t code_points = 0;
    std::size_t i = 0;
    while (i < nickname.size()) {
        auto lead = static_cast<unsigned char>(nickname[i]);
        std::size_t length;
        char32_t value;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
        } else {
            return RULE;
        }
        // Keeps the loop below from reading past the end when the last character is cut short.
        if (i + length > nickname.size()) return RULE;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(nickname[i + k]);
            if ((next & 0xC0) != 0x80) return RULE;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (value < SMALLEST_OF_LENGTH[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
            return RULE;
        }
        // Refuses both control ranges, U+0000 to U+001F and U+007F to U+009F; the second is why
        // the test needs the decoded value, not single bytes.
        if (value < 0x20 || (value >= 0x7F && value <= 0x9F)) return RULE;
        ++code_points;
        i += length;
    }
    if (code_points < 1 || code_points > MAX_NICKNAME_CODE_POINTS) return RULE;
    return std::nullopt;
}
