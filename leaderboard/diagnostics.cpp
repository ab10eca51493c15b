#include "leaderboard/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace {
struct DiagnosticOutput {
    std::mutex lock;
    std::function<void(std::string_view)> sink;
};

DiagnosticOutput& output() {
    // Leaked on purpose: detached tasks may still write while the process exits.
    static auto* out = new DiagnosticOutput;
    return *out;
}
}  // namespace

void diagnostic_line(std::string_view line) {
    DiagnosticOutput& out = output();
    std::lock_guard guard(out.lock);
    if (out.sink) {
        out.sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_diagnostic_sink(std::function<void(std::string_view)> sink) {
    DiagnosticOutput& out = output();
    std::lock_guard guard(out.lock);
    out.sink = std::move(sink);
}
