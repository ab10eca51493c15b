/*
 * Renders text as an ASCII-only JSON string, replacing invalid UTF-8 bytes.
 */
#include "server/store/log_text.h"

#include <nlohmann/json.hpp>

std::string quoted_for_log(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
