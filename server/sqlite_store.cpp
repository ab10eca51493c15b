#include "server/sqlite_store.h"

#include "server/log.h"
#include "server/metrics.h"
#include "server/nickname_rule.h"
#include "server/sqlite_moderation.h"
#include "server/sqlite_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

using namespace sqlite_util;

namespace {

// Enough to fill one commit from every connection a busy host keeps open.
constexpr std::size_t MAX_BATCH = 512;
// How often the writer looks for moderators' changes and checks the file when idle; a change
// is in effect within this, well inside the second promised.
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(250);
// The largest score and level a stored row may hold to be shown: what the service has ever
// taken. The last microsecond of the year 9999 is the latest time ISO 8601 writes in four digits.
constexpr std::int64_t MAX_STORED_SCORE = std::int64_t{1} << 53;
constexpr std::int64_t MAX_STORED_LEVEL = 1'000'000;
constexpr std::int64_t MAX_ACHIEVED_US = 253'402'300'799'999'999;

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
// sqlite3_changes() then reports as 0. A banned nickname is never written, even when the ban
// came after the handler let the submission through.
const char* const UPSERT = R"sql(
INSERT INTO scores (nickname, score, level, achieved_us)
    SELECT ?1, ?2, ?3, ?4 WHERE NOT EXISTS (SELECT 1 FROM bans WHERE nickname = ?1)
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level, achieved_us = excluded.achieved_us
    WHERE excluded.score > scores.score
)sql";

std::int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A nickname as it may stand in a log line, whatever bytes it holds.
std::string shown(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> row_problem(const ScoreRow& row) {
    if (auto problem = stored_nickname_problem(row.nickname)) return problem;
    if (row.score < 0 || row.score > MAX_STORED_SCORE) return "score out of range";
    if (row.level < 1 || row.level > MAX_STORED_LEVEL) return "level out of range";
    if (row.achieved_us < 0 || row.achieved_us > MAX_ACHIEVED_US) return "achieved_us out of range";
    return std::nullopt;
}

}  // namespace

void SqliteStore::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close(db); }

SqliteStore::SqliteStore(const std::string& path, Ranking& ranking, Metrics& metrics)
    : path_(path), ranking_(ranking), metrics_(metrics) {
    lock_file();
    db_.reset(sqlite_util::open(path).release());
    try {
        // WAL lets a backup, an admin command or an operator's query read while the service
        // writes; FULL makes every commit reach the disk before the submission is answered.
        execute(db_.get(), "PRAGMA journal_mode = WAL");
        execute(db_.get(), "PRAGMA synchronous = FULL");
        execute(db_.get(), SCHEMA);
        sqlite_moderation::create_tables(db_.get());
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + path + ": " + e.what());
    }
    check_writable();
    try {
        load_rows();
        for (auto& name : sqlite_moderation::banned_nicknames(db_.get())) banned_.insert(std::move(name));
        last_change_ = sqlite_moderation::last_change_id(db_.get());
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
    db_.reset();
    if (lock_fd_ >= 0) close(lock_fd_);
}

// Two services on one file would each answer from their own memory and drift apart; the lock
// lasts as long as this descriptor, which is the service's life. SQLite's own locks are of
// another kind, so the admin commands and other readers are not held up by it.
void SqliteStore::lock_file() {
    lock_fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        int error = errno;
        if (error == EACCES || error == EROFS || error == EPERM) {
            throw std::runtime_error("cannot write database " + path_ + ": " + std::strerror(error));
        }
        throw std::runtime_error("cannot open database " + path_ + ": " + std::strerror(error));
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK) {
            throw std::runtime_error("database " + path_ +
                                     " is in use by another service (one service per SQLite file)");
        }
        throw std::runtime_error("cannot lock database " + path_ + ": " + std::strerror(error));
    }
    struct stat identity {};
    fstat(lock_fd_, &identity);
    device_ = identity.st_dev;
    inode_ = identity.st_ino;
}

// A service that could only read would take submissions it cannot keep; a write that changes
// nothing finds out at start-up.
void SqliteStore::check_writable() {
    try {
        if (sqlite3_db_readonly(db_.get(), "main") == 1) throw std::runtime_error("the file is read-only");
        execute(db_.get(), "BEGIN IMMEDIATE");
        try {
            auto version = prepare(db_.get(), "PRAGMA user_version");
            if (sqlite3_step(version.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_.get()));
            std::string same = "PRAGMA user_version = " + std::to_string(sqlite3_column_int64(version.get(), 0));
            version.reset();
            execute(db_.get(), same.c_str());
            execute(db_.get(), "COMMIT");
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write database " + path_ + ": " + e.what());
    }
}

void SqliteStore::load_rows() {
    auto select = prepare(db_.get(), "SELECT rowid, nickname, score, level, achieved_us FROM scores");
    Ranking::Loader loader = ranking_.load();
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        ScoreRow row;
        row.nickname = column_text(select.get(), 1);
        row.score = sqlite3_column_int64(select.get(), 2);
        row.level = sqlite3_column_int64(select.get(), 3);
        row.achieved_us = sqlite3_column_int64(select.get(), 4);
        // Rows edited by hand can hold what no answer may show; they are left in the file for
        // the operator to mend, and kept out of the board.
        if (auto problem = row_problem(row)) {
            log_line("ignored row " + std::to_string(sqlite3_column_int64(select.get(), 0)) +
                     " of the scores table (nickname " + shown(row.nickname) + "): " + *problem);
            continue;
        }
        last_timestamp_ = std::max(last_timestamp_, row.achieved_us);
        loader.add(row);
    }
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
    loader.finish();
}

void SqliteStore::submit(Submission submission, Done done) {
    {
        std::lock_guard guard(queue_lock_);
        queue_.push_back({std::move(submission), std::move(done)});
    }
    queue_ready_.notify_one();
}

bool SqliteStore::is_banned(const std::string& nickname) const {
    std::shared_lock guard(state_lock_);
    return banned_.count(nickname) > 0;
}

StoreHealth SqliteStore::health() const {
    std::shared_lock guard(state_lock_);
    if (file_lost_) return {false, "the database file " + path_ + " was removed or replaced"};
    if (!failing_.empty()) return {false, failing_};
    return {};
}

void SqliteStore::write_loop() {
    std::vector<Pending> batch;
    auto next_watch = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock guard(queue_lock_);
            queue_ready_.wait_until(guard, next_watch, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_ && queue_.empty()) return;
            std::size_t take = std::min(queue_.size(), MAX_BATCH);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.begin() + static_cast<long>(take)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(take));
        }
        if (std::chrono::steady_clock::now() >= next_watch) {
            watch();
            next_watch = std::chrono::steady_clock::now() + WATCH_INTERVAL;
        }
        if (!batch.empty()) write_batch(batch);
        batch.clear();
    }
}

bool SqliteStore::file_is_ours() {
    struct stat now {};
    bool found = stat(path_.c_str(), &now) == 0;
    if (found && now.st_dev == device_ && now.st_ino == inode_) return true;
    std::unique_lock guard(state_lock_);
    if (!file_lost_) {
        file_lost_ = true;
        log_line("the database file " + path_ + " was " +
                 (found ? "replaced by another file" : "removed") +
                 " while the service ran; submissions are refused until the service is restarted");
    }
    return false;
}

void SqliteStore::fail_episode(const std::string& what) {
    metrics_.count_store_error();
    std::unique_lock guard(state_lock_);
    if (failing_.empty()) log_line("database " + path_ + " failed: " + what);
    failing_ = what;
}

void SqliteStore::end_episode() {
    std::unique_lock guard(state_lock_);
    if (failing_.empty()) return;
    failing_.clear();
    log_line("database " + path_ + " works again");
}

// Between batches: the file's identity, the moderators' changes and, while an episode of
// failures lasts, a write that tells when it is over.
void SqliteStore::watch() {
    if (!file_is_ours()) return;
    follow_moderation();
    bool failing;
    {
        std::shared_lock guard(state_lock_);
        failing = !failing_.empty();
    }
    if (!failing) return;
    try {
        check_writable();
        end_episode();
    } catch (const std::exception& e) {
        fail_episode(e.what());
    }
}

void SqliteStore::follow_moderation() {
    try {
        for (const ModerationChange& change : sqlite_moderation::changes_after(db_.get(), last_change_)) {
            apply(change);
            last_change_ = change.id;
        }
    } catch (const std::exception& e) {
        fail_episode(e.what());
    }
}

void SqliteStore::apply(const ModerationChange& change) {
    if (change.action == "ban") {
        std::unique_lock guard(state_lock_);
        banned_.insert(change.nickname);
    } else if (change.action == "unban") {
        std::unique_lock guard(state_lock_);
        banned_.erase(change.nickname);
    }
    // The row as it stands now, which a submission committed after the change may have made.
    if (auto row = sqlite_moderation::row_of(db_.get(), change.nickname)) {
        if (!row_problem(*row)) ranking_.put(std::move(*row));
    } else {
        ranking_.remove(change.nickname);
    }
    log_line("moderation: " + change.action + " " + shown(change.nickname) + " by " + shown(change.by));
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
    // Nothing is acknowledged that a restart would not read: not before the file is checked,
    // and not when it went away while the transaction ran.
    if (!file_is_ours()) {
        for (auto& pending : batch) pending.done(SubmitResult::unavailable);
        return;
    }
    try {
        execute(db_.get(), "BEGIN IMMEDIATE");
        try {
            auto upsert = prepare(db_.get(), UPSERT);
            auto banned = prepare(db_.get(), "SELECT 1 FROM bans WHERE nickname = ?1");
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const Submission& s = batch[i].submission;
                std::int64_t achieved = next_timestamp();
                sqlite3_reset(upsert.get());
                sqlite3_bind_text(upsert.get(), 1, s.nickname.data(),
                                  static_cast<int>(s.nickname.size()), SQLITE_STATIC);
                sqlite3_bind_int64(upsert.get(), 2, s.score);
                sqlite3_bind_int64(upsert.get(), 3, s.level);
                sqlite3_bind_int64(upsert.get(), 4, achieved);
                run(db_.get(), upsert.get());
                if (sqlite3_changes(db_.get()) > 0) {
                    results[i] = SubmitResult::stored;
                    committed.push_back({s.nickname, s.score, s.level, achieved, {}});
                    continue;
                }
                sqlite3_reset(banned.get());
                sqlite3_bind_text(banned.get(), 1, s.nickname.data(),
                                  static_cast<int>(s.nickname.size()), SQLITE_STATIC);
                int step = sqlite3_step(banned.get());
                if (step != SQLITE_ROW && step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
                results[i] = step == SQLITE_ROW ? SubmitResult::banned : SubmitResult::declined;
            }
            upsert.reset();
            banned.reset();
            execute(db_.get(), "COMMIT");
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        if (!file_is_ours()) {
            std::fill(results.begin(), results.end(), SubmitResult::unavailable);
        } else {
            ranking_.put_all(std::move(committed));
            end_episode();
        }
    } catch (const std::exception& e) {
        fail_episode(e.what());
        std::fill(results.begin(), results.end(), SubmitResult::failed);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
}
