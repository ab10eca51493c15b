#pragma once
// The service's one logger: whole lines on standard error. Callers only queue a line; one
// thread writes what has queued with one call, so lines from several threads never interleave
// and a busy service makes one write per batch rather than one per request.

#include <string_view>

// Called by the HTTP layer after each answer and by start-up and the writer for their reports.
void log_line(std::string_view line);
