/*
 * Cleans each line to valid UTF-8, then hands it to an installed sink or writes and flushes it to
 * a standard stream. Ordinary lines and problem lines share one state object and one mutex, so a
 * line is delivered whole before the next begins, and changing a sink waits for a line in
 * progress. Cleaning happens before the lock is taken.
 */
#include "client/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "common/utf8.h"

namespace {
struct DiagnosticOutput {
    std::mutex lock;
    std::function<void(std::string_view)> sink;
    std::function<void(std::string_view)> problem_sink;
};

DiagnosticOutput& output() {
    // Leaked on purpose: detached tasks may still write while the process exits.
    static auto* out = new DiagnosticOutput;
    return *out;
}
}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(text, i);
        if (sequence.valid) {
            out.append(text.substr(i, sequence.length));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for each broken sequence
        }
        // Broken sequences advance by their reported length too, so the loop relies on that length
        // never being zero.
        i += sequence.length;
    }
    return out;
}

void diagnostic_line(std::string_view raw_line) {
    // Lines quote the service's bytes and file names; standard output stays valid UTF-8 text.
    const std::string line = valid_utf8(raw_line);
    DiagnosticOutput& out = output();
    std::lock_guard guard(out.lock);
    if (out.sink) {
        // Runs with the mutex held, and std::mutex is not recursive: a sink must not write a line
        // or set a sink itself.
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

void problem_line(std::string_view raw_line) {
    const std::string line = valid_utf8(raw_line);
    DiagnosticOutput& out = output();
    std::lock_guard guard(out.lock);
    if (out.problem_sink) {
        out.problem_sink(line);
        return;
    }
    std::fputs("vantriq: ", stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void set_problem_sink(std::function<void(std::string_view)> sink) {
    DiagnosticOutput& out = output();
    std::lock_guard guard(out.lock);
    out.problem_sink = std::move(sink);
}
