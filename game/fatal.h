#pragma once
#include <string>

// Ends the program after a start-up failure (window, font, image): the message goes to
// standard error and the exit status is 1. Called by main for whatever start-up throws.
[[noreturn]] void fatal_error(const std::string& message);
