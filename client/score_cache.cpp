// The cache of the top list and threshold: read once at start-up, written after every
// successful fetch.
#include "client/score_manager.h"

#include <memory>
#include <string>
#include <utility>

#include "client/diagnostics.h"
#include "client/file_store.h"
#include "client/json_form.h"
#include "client/score_rows.h"

namespace {
using Json = nlohmann::ordered_json;

constexpr double CACHE_DURATION = 3600.0;  // seconds a cache file stays fresh
}  // namespace

// A missing, unparsable or stale file starts a fetch at once; one that cannot be read, or whose
// members have the wrong type, only gets a diagnostic line. Members are checked into locals first,
// so a bad threshold also discards rows that were fine.
void ScoreManager::load_cache_async() {
    FileRead file = read_whole_file(settings.cache_file);
    if (file.missing) {
        fetch_in_background();
        return;
    }
    if (!file.content) {
        diagnostic_line("Error loading cache: " + file.error);
        return;
    }
    Json cache;
    try {
        cache = parse_json_text(*file.content);
    } catch (const JsonTextError&) {
        fetch_in_background();
        return;
    }
    if (!cache.is_object()) {
        diagnostic_line("Error loading cache: the cache is not a JSON object");
        return;
    }
    // A cache without a time stamp counts as written at the epoch, which the system clock puts far
    // beyond CACHE_DURATION, so it is fetched anew.
    double timestamp = 0.0;
    if (auto it = cache.find("timestamp"); it != cache.end()) {
        if (!it->is_number()) {
            diagnostic_line("Error loading cache: \"timestamp\" is not a number");
            return;
        }
        timestamp = it->get<double>();
    }
    // An age of 3599.5 is fresh and exactly 3600 is stale. The negated form also sends a NaN age
    // to the fetch.
    if (!(now() - timestamp < CACHE_DURATION)) {
        fetch_in_background();
        return;
    }

    auto rows = std::make_shared<ScoreList>();
    if (auto it = cache.find("scores"); it != cache.end()) {
        // A fresh cache of the wrong shape is treated like any other unusable cache: one line,
        // nothing adopted, and the next periodic read fills the list.
        if (!it->is_array()) {
            diagnostic_line("Error loading cache: \"scores\" is not a list");
            return;
        }
        rows->assign(it->begin(), it->end());
    }
    std::int64_t threshold = 0;
    if (auto it = cache.find("threshold"); it != cache.end()) {
        auto value = whole_number(*it);
        if (!value) {
            diagnostic_line("Error loading cache: \"threshold\" is not a whole number");
            return;
        }
        threshold = *value;
    }
    {
        // Both change under one lock, so save_cache cannot copy the new list together with the old
        // threshold.
        std::lock_guard guard(data_lock);
        top_scores = std::move(rows);
        score_threshold = threshold;
    }
    diagnostic_line("Loaded scores from cache");
}

void ScoreManager::save_cache() {
    std::shared_ptr<const ScoreList> rows;
    std::int64_t threshold = 0;
    {
        // Copying the pointer is enough: a published list is replaced, never edited, so formatting
        // and disk work can go on without the lock.
        std::lock_guard guard(data_lock);
        rows = top_scores;
        threshold = score_threshold;
    }
    // Spaced as write_json would space it; no rows and a threshold of 0 give {"timestamp": 1000.5,
    // "scores": [], "threshold": 0}.
    std::string text = "{\"timestamp\": " + shortest_double(now()) + ", \"scores\": [";
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i > 0) text += ", ";
        text += write_json((*rows)[i]);
    }
    text += "], \"threshold\": " + std::to_string(threshold) + "}";
    // On failure the previous cache file is still in place, since replace_file swaps it only by
    // its final rename.
    if (auto error = replace_file(settings.cache_file, text)) {
        diagnostic_line("Error saving cache: " + *error);
    } else {
        diagnostic_line("Cache saved successfully");
    }
}
