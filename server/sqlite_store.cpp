#include "server/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace {

// Enough to fill one commit from every connection a busy host keeps open.
constexpr std::size_t MAX_BATCH = 512;

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS scores (
    nickname    TEXT    NOT NULL PRIMARY KEY,
    score       INTEGER NOT NULL,
    level       INTEGER NOT NULL,
    achieved_us INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS scores_by_rank ON scores (score DESC, achieved_us ASC);
)sql";

// A higher score replaces the row; an equal or lower one changes nothing, which
// sqlite3_changes() then reports as 0.
const char* const UPSERT = R"sql(
INSERT INTO scores (nickname, score, level, achieved_us) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level, achieved_us = excluded.achieved_us
    WHERE excluded.score > scores.score
)sql";

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    return Statement(raw);
}

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error(reason);
    }
}

std::int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void SqliteStore::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close(db); }

SqliteStore::SqliteStore(const std::string& path, Ranking& ranking)
    : path_(path), ranking_(ranking) {
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK) {
        throw std::runtime_error("cannot open database " + path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    try {
        sqlite3_busy_timeout(db_.get(), 5000);
        // WAL lets a backup or an operator's query read while the service writes; FULL makes
        // every commit reach the disk before the submission is answered.
        execute(db_.get(), "PRAGMA journal_mode = WAL");
        execute(db_.get(), "PRAGMA synchronous = FULL");
        execute(db_.get(), SCHEMA);
        load_rows();
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + path + ": " + e.what());
    }
    writer_ = std::thread([this] { write_loop(); });
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard guard(queue_lock_);
        stopping_ = true;
    }
    queue_ready_.notify_one();
    writer_.join();
}

void SqliteStore::load_rows() {
    auto select = prepare(db_.get(), "SELECT nickname, score, level, achieved_us FROM scores");
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        ScoreRow row;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        row.nickname.assign(text ? text : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)));
        row.score = sqlite3_column_int64(select.get(), 1);
        row.level = sqlite3_column_int64(select.get(), 2);
        row.achieved_us = sqlite3_column_int64(select.get(), 3);
        last_timestamp_ = std::max(last_timestamp_, row.achieved_us);
        ranking_.put(std::move(row));
    }
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
}

void SqliteStore::submit(Submission submission, Done done) {
    {
        std::lock_guard guard(queue_lock_);
        queue_.push_back({std::move(submission), std::move(done)});
    }
    queue_ready_.notify_one();
}

void SqliteStore::write_loop() {
    std::vector<Pending> batch;
    for (;;) {
        {
            std::unique_lock guard(queue_lock_);
            queue_ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::size_t take = std::min(queue_.size(), MAX_BATCH);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.begin() + static_cast<long>(take)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(take));
        }
        write_batch(batch);
        batch.clear();
    }
}

// Ties rank by who reached the score first, so no two writes may share a timestamp, and a clock
// stepped back must not let a later score pass an earlier one.
std::int64_t SqliteStore::next_timestamp() {
    last_timestamp_ = std::max(now_micros(), last_timestamp_ + 1);
    return last_timestamp_;
}

void SqliteStore::write_batch(std::vector<Pending>& batch) {
    std::vector<SubmitResult> results(batch.size(), SubmitResult::failed);
    std::vector<ScoreRow> committed;
    try {
        execute(db_.get(), "BEGIN IMMEDIATE");
        try {
            auto upsert = prepare(db_.get(), UPSERT);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const Submission& s = batch[i].submission;
                std::int64_t achieved = next_timestamp();
                sqlite3_reset(upsert.get());
                sqlite3_bind_text(upsert.get(), 1, s.nickname.data(),
                                  static_cast<int>(s.nickname.size()), SQLITE_STATIC);
                sqlite3_bind_int64(upsert.get(), 2, s.score);
                sqlite3_bind_int64(upsert.get(), 3, s.level);
                sqlite3_bind_int64(upsert.get(), 4, achieved);
                if (sqlite3_step(upsert.get()) != SQLITE_DONE) {
                    throw std::runtime_error(sqlite3_errmsg(db_.get()));
                }
                if (sqlite3_changes(db_.get()) > 0) {
                    results[i] = SubmitResult::stored;
                    committed.push_back({s.nickname, s.score, s.level, achieved, {}});
                } else {
                    results[i] = SubmitResult::declined;
                }
            }
            upsert.reset();
            execute(db_.get(), "COMMIT");
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        ranking_.put_all(std::move(committed));
    } catch (const std::exception&) {
        std::fill(results.begin(), results.end(), SubmitResult::failed);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
}
