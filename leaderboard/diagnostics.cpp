#include "leaderboard/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& output_lock() {
    // Leaked on purpose: detached tasks may still write while the process exits.
    static auto* lock = new std::mutex;
    return *lock;
}
}  // namespace

void diagnostic_line(std::string_view line) {
    std::lock_guard guard(output_lock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
