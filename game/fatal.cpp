/*
 * Reports and exits without destructors or exit handlers, hence the explicit flush.
 */
#include "game/fatal.h"

#include <cstdio>
#include <cstdlib>

void fatal_error(const std::string& message) {
    std::fprintf(stderr, "vantriq: %s\n", message.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}
