#pragma once
// The service's one logger: whole lines on standard error, written with one call each so that
// lines from several threads never interleave.

#include <string_view>

// Called by the HTTP layer after each answer and by start-up and the writer for their reports.
void log_line(std::string_view line);
