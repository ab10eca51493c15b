#pragma once
// What a store read from its database, as it may stand in a log line.

#include <string>

// Called by the stores for every nickname and moderator's name they log: quoted, whatever bytes
// it holds, so that the line stays one line and no text in it can pass for the log's own.
std::string quoted_for_log(const std::string& text);
