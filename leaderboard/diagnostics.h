#pragma once
#include <string_view>

// Writes one diagnostic line to standard output and flushes it. Lines from different threads
// never interleave. Called by the score manager, the high-score trigger and the dialog.
void diagnostic_line(std::string_view line);
