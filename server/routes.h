#pragma once
// The four calls of the leaderboard service as a table of small handlers, with the checks of
// their input; every refusal is answered by one helper in one JSON form.

#include "server/http_server.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class Ranking;
class ScoreStore;

// Called by main once: the handler given to the HTTP layer. Reads are answered from `ranking`,
// submissions go through `store`; both must outlive the server.
Handler make_routes(Ranking& ranking, ScoreStore& store);

// Called by the handlers for every refusal: {"success": false, "error": what}.
HttpResponse error_answer(int status, std::string_view what);

// Called by the handlers: a form-encoded query ('+' is a space, %XX a byte) as name to value,
// the first of repeated names winning; nothing when an escape is malformed.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query);

// Called by the submit handler: why a nickname is refused, or nothing when it is valid UTF-8 of
// 1 to 15 code points without control characters.
std::optional<std::string> nickname_problem(std::string_view nickname);
