#pragma once
#include <functional>
#include <string>
#include <string_view>

// Writes one diagnostic line to standard output and flushes it. Lines from different threads
// never interleave. Called by the score manager and the high-score trigger.
void diagnostic_line(std::string_view line);

// text with every sequence that is not valid UTF-8 replaced by U+FFFD. Called by
// diagnostic_line; public so that the replacement can be tried on its own.
std::string valid_utf8(std::string_view text);

// Sends every later diagnostic line to sink instead of standard output; an empty sink restores
// standard output. The sink runs under the same lock as the writes. Called by tests only.
void set_diagnostic_sink(std::function<void(std::string_view)> sink);

// Writes "vantriq: " and one line to standard error and flushes it: a problem that no
// diagnostic line names, told without adding to standard output. Lines from different threads
// never interleave. Called by the submission's follow-up for a replay that was not taken or
// not kept, and by the watching of a game.
void problem_line(std::string_view line);

// Sends every later problem line (without its "vantriq: ") to sink instead of standard error;
// an empty sink restores standard error. Called by tests only.
void set_problem_sink(std::function<void(std::string_view)> sink);
