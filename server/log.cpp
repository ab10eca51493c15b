#include "server/log.h"

#include <unistd.h>

#include <string>

void log_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) return;  // nowhere to report a failing stderr
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}
