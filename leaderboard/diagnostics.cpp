#include "leaderboard/diagnostics.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <unicode/utf8.h>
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

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each broken sequence
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

void diagnostic_line(std::string_view raw_line) {
    // Lines quote the service's bytes and file names; standard output stays valid UTF-8 text.
    const std::string line = valid_utf8(raw_line);
    DiagnosticOutput& out = output();
    // Held while the sink runs. The mutex is not recursive, so a sink must not call back into any
    // function here that takes it.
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
