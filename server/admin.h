#pragma once
// `vantriq-leaderboard admin ...`: the moderators' commands, run beside the service.

#include <string>
#include <vector>

// Called by main with the words after "admin" and the database path; returns the exit status.
// Results go to standard output, failures to standard error.
int run_admin(const std::string& db, const std::vector<std::string>& words);

// Called by the options for `vantriq-leaderboard admin --help`: its text.
std::string admin_usage();
