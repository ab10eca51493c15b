#include "server/store/sqlite/sqlite_store.h"

#include "common/nickname_rule.h"
#include "server/observe/log.h"
#include "server/observe/metrics.h"
#include "server/store/clock.h"
#include "server/store/log_text.h"
#include "server/store/sqlite/sqlite_file.h"
#include "server/store/sqlite/sqlite_journal.h"
#include "server/store/sqlite/sqlite_moderation.h"
#include "server/store/sqlite/sqlite_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <stdexcept>
#include <utility>

using namespace sqlite_util;

namespace {

// Enough to fill one commit from every connection a busy host keeps open.
constexpr std::size_t MAX_BATCH = 512;
// How often the writer looks for moderators' changes and checks the file when idle; a change
// is in effect within this, well inside the second promised.
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(250);
// The writer copies the log into the file once it holds this many pages (SQLite's own default
// for its checkpoints): the log then starts again from its beginning, over pages its file
// already has, and a sync that changes no file size flushes only the log's pages, less than
// half the time of one that must also record the file's growth. Past LOG_RESTART_FRAMES (256
// MiB), when readers kept the log from starting again, the writer waits for them, once, and the
// log's file is cut back to LOG_KEPT_BYTES.
constexpr int LOG_COPY_FRAMES = 1000;
constexpr int LOG_RESTART_FRAMES = 65'536;
constexpr int LOG_KEPT_BYTES = 64 << 20;
// Pages of the file kept in memory by the writer once loaded (KiB), for the folds, which touch
// pages all over `scores` and its indexes; the commits themselves need only the journal's end.
constexpr int CACHE_KIB = 16 * 1024;
// The largest score and level a stored row may hold to be shown: what the service has ever
// taken. The last microsecond of the year 9999 is the latest time ISO 8601 writes in four digits.
constexpr std::int64_t MAX_STORED_SCORE = std::int64_t{1} << 53;
constexpr std::int64_t MAX_STORED_LEVEL = 1'000'000;
constexpr std::int64_t MAX_ACHIEVED_US = 253'402'300'799'999'999;

// The rows a start-up loads: each nickname's newest journal row, and the rows of `scores` for
// nicknames without one. A banned nickname's journal rows are left for the next fold to drop.
const char* const LOAD_SCORES = R"sql(
SELECT rowid, nickname, score, level, achieved_us, verified FROM scores
    WHERE nickname NOT IN (SELECT nickname FROM score_journal WHERE nickname NOT IN (SELECT nickname FROM bans))
)sql";
const char* const LOAD_JOURNAL = R"sql(
SELECT MAX(achieved_us), nickname, score, level, achieved_us, verified FROM score_journal
    WHERE nickname NOT IN (SELECT nickname FROM bans) GROUP BY nickname
)sql";

// Whether the nickname's best verified replay is of the submission's score and level.
const char* const MATCH_REPLAY = "SELECT 1 FROM replays WHERE nickname = ?1 AND score = ?2 AND level = ?3";
// A verified replay replaces the nickname's kept one only with a higher score; a banned
// nickname keeps none.
const char* const KEEP_REPLAY = R"sql(
INSERT INTO replays (nickname, score, level, replay, kept_us)
    SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM bans WHERE nickname = ?1)
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level, replay = excluded.replay, kept_us = excluded.kept_us
    WHERE excluded.score > replays.score
)sql";
const char* const FIND_REPLAY = "SELECT score, level, replay, kept_us FROM replays WHERE nickname = ?1";
// Uploads and reads waiting for the replays' thread; past it they are answered busy.
constexpr std::size_t MAX_REPLAY_TASKS = 256;

std::optional<std::string> row_problem(const ScoreRow& row) {
    if (auto problem = stored_nickname_problem(row.nickname)) return problem;
    if (row.score < 0 || row.score > MAX_STORED_SCORE) return "score out of range";
    if (row.level < 1 || row.level > MAX_STORED_LEVEL) return "level out of range";
    if (row.achieved_us < 0 || row.achieved_us > MAX_ACHIEVED_US) return "achieved_us out of range";
    return std::nullopt;
}

}  // namespace

void SqliteStore::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close(db); }

SqliteStore::SqliteStore(const std::string& path, Ranking& ranking, Metrics& metrics, ReplayMode replays)
    : path_(path),
      ranking_(ranking),
      metrics_(metrics),
      replays_(replays),
      journal_(path, metrics, [this] { return file_is_ours(); }),
      queue_(MAX_BATCH, false) {
    sqlite_file::refuse_orphaned_log(path);
    lock_file();
    db_.reset(sqlite_util::open(path).release());
    try {
        // WAL lets a backup, an admin command or an operator's query read while the service
        // writes. A commit does not sync the log itself (NORMAL): the syncer does, while the
        // writer goes on, and nobody is answered before it has; SQLite still syncs the log's
        // header when the log starts again, and both files around each checkpoint.
        execute(db_.get(), "PRAGMA journal_mode = WAL");
        execute(db_.get(), "PRAGMA synchronous = NORMAL");
        execute(db_.get(), "PRAGMA temp_store = MEMORY");
        execute(db_.get(), ("PRAGMA journal_size_limit = " + std::to_string(LOG_KEPT_BYTES)).c_str());
        sqlite_moderation::make_layout(db_.get());
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + path + ": " + e.what());
    }
    check_writable();
    try {
        load_rows();
        bans_.add_all(sqlite_moderation::banned_nicknames(db_.get()));
        last_change_ = sqlite_moderation::last_change_id(db_.get());
        statements_ = std::make_unique<StatementCache>(db_.get());
        replay_db_.reset(sqlite_util::open(path).release());
        execute(replay_db_.get(), "PRAGMA synchronous = FULL");
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + path + ": " + e.what());
    }
    // From here the file changes by this service's hand only in its checkpoints.
    stat(sqlite_file::log_path(path).c_str(), &log_identity_);
    log_fd_ = ::open(sqlite_file::log_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    if (log_fd_ < 0 || fstat(log_fd_, &opened) != 0 || opened.st_dev != log_identity_.st_dev ||
        opened.st_ino != log_identity_.st_ino) {
        if (log_fd_ >= 0) close(log_fd_);
        throw std::runtime_error("cannot use database " + path + ": its log cannot be opened to be synced");
    }
    index_fd_ = ::open(sqlite_file::index_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (index_fd_ >= 0) fstat(index_fd_, &index_identity_);
    reading_ = sqlite_file::settled_reading(lock_fd_, index_fd_);
    // From here the writer copies the log into the file when it chooses, not the commit that
    // fills it.
    sqlite3_wal_hook(db_.get(), &SqliteStore::on_commit, this);
    sqlite3_wal_hook(replay_db_.get(), &SqliteStore::on_commit, this);
    copy_log_at_ = LOG_COPY_FRAMES;
    syncer_ = std::thread([this] { sync_loop(); });
    writer_ = std::thread([this] { write_loop(); });
    replay_tasks_.emplace(MAX_REPLAY_TASKS);
}

SqliteStore::~SqliteStore() {
    replay_tasks_.reset();
    replay_db_.reset();
    queue_.stop();
    writer_.join();
    {
        std::lock_guard guard(sync_lock_);
        syncer_stopping_ = true;
    }
    sync_wanted_.notify_one();
    syncer_.join();
    // The last connection to close copies what is left of the log into the file, unless the
    // file at the path is no longer the one the log was written over.
    if (!file_is_ours()) sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    statements_.reset();
    db_.reset();
    close(log_fd_);
    if (index_fd_ >= 0) close(index_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

// Two services on one file would each answer from their own memory and drift apart; the lock
// lasts as long as this descriptor, which is the service's life. SQLite's own locks are of
// another kind, so the admin commands and other readers are not held up by it.
void SqliteStore::lock_file() {
    std::optional<int> fd = sqlite_file::take_lock(path_, true);
    if (!fd) {
        throw std::runtime_error("database " + path_ + " is in use by another service (one service per SQLite file)");
    }
    lock_fd_ = *fd;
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
        Transaction transaction(db_.get());
        auto version = prepare(db_.get(), "PRAGMA user_version");
        if (sqlite3_step(version.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_.get()));
        std::string same = "PRAGMA user_version = " + std::to_string(sqlite3_column_int64(version.get(), 0));
        version.reset();
        execute(db_.get(), same.c_str());
        transaction.commit();
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write database " + path_ + ": " + e.what());
    }
}

void SqliteStore::load_rows() {
    Ranking::Loader loader = ranking_.load();
    // Rows edited by hand can hold what no answer may show; they are left in the file for the
    // operator to mend, and kept out of the board.
    auto take = [&](const char* sql, const char* table, bool journal) {
        auto select = prepare(db_.get(), sql);
        int step;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
            ScoreRow row;
            row.nickname = column_text(select.get(), 1);
            row.score = sqlite3_column_int64(select.get(), 2);
            row.level = sqlite3_column_int64(select.get(), 3);
            row.achieved_us = sqlite3_column_int64(select.get(), 4);
            row.verified = sqlite3_column_int64(select.get(), 5) != 0;
            if (journal) journal_.note_loaded(row.nickname, row.achieved_us);
            if (auto problem = row_problem(row)) {
                log_line("ignored row " + std::to_string(sqlite3_column_int64(select.get(), 0)) + " of the " + table +
                         " table (nickname " + quoted_for_log(row.nickname) + "): " + *problem);
                continue;
            }
            last_timestamp_ = std::max(last_timestamp_, row.achieved_us);
            if (shown_on_board(row)) loader.add(row);
        }
        if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
    };
    take(LOAD_SCORES, "scores", false);
    take(LOAD_JOURNAL, "score_journal", true);
    // Journal rows left out above still hold their keys: a new row must not take one.
    auto journal = prepare(db_.get(),
                           "SELECT COUNT(*), COALESCE(MAX(achieved_us), 0) FROM score_journal WHERE achieved_us <= ?1");
    sqlite3_bind_int64(journal.get(), 1, MAX_ACHIEVED_US);
    if (sqlite3_step(journal.get()) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_.get()));
    journal_.count_loaded(static_cast<std::size_t>(sqlite3_column_int64(journal.get(), 0)));
    last_timestamp_ = std::max<std::int64_t>(last_timestamp_, sqlite3_column_int64(journal.get(), 1));
    journal.reset();
    loader.finish();
    // Only now: a cache this size filled by the scan above would stay resident for nothing.
    sqlite3_db_release_memory(db_.get());
    execute(db_.get(), ("PRAGMA cache_size = -" + std::to_string(CACHE_KIB)).c_str());
}

void SqliteStore::submit(Submission submission, Done done) { queue_.push(std::move(submission), std::move(done)); }

bool SqliteStore::is_banned(const std::string& nickname) const { return bans_.contains(nickname); }

std::string SqliteStore::unavailable_reason() const {
    return "the leaderboard database file was removed or replaced; try again later";
}

StoreHealth SqliteStore::health() const {
    std::shared_lock guard(state_lock_);
    if (file_lost_) return {false, "the database file " + path_ + " was removed or replaced"};
    if (!failing_.empty()) return {false, failing_};
    return {};
}

// While a batch waits for the log to be durable, the next is only taken if it is there already,
// and written meanwhile; either way the writer then waits for the sync, and answers.
void SqliteStore::write_loop() {
    using clock = std::chrono::steady_clock;
    std::vector<Pending> batch;
    auto next_watch = clock::now();
    auto last_submission = clock::now();
    for (;;) {
        auto wake = next_watch;
        if (!journal_.empty() || log_frames_.load() > 0)
            wake = std::min(wake, journal_.fold_may_start(last_submission));
        if (!queue_.take(batch, unsynced_ ? clock::now() : wake)) break;
        auto now = clock::now();
        if (now >= next_watch) {
            watch();
            next_watch = clock::now() + WATCH_INTERVAL;
        }
        if (!batch.empty()) {
            settle(write_batch(batch));
            batch.clear();
            last_submission = clock::now();
            if (journal_.past_bound(last_submission)) journal_.fold_chunk(db_.get(), *statements_);
            copy_log_if_due(false);
        } else if (unsynced_) {
            settle();
        } else if (now >= journal_.fold_may_start(last_submission)) {
            if (!journal_.empty()) journal_.fold_in_pause(db_.get(), *statements_);
            if (journal_.empty()) copy_log_if_due(true);
        }
    }
    settle();
    journal_.fold_whole(db_.get(), *statements_);
}

bool SqliteStore::file_is_ours() {
    {
        std::shared_lock guard(state_lock_);
        if (file_lost_) return false;
    }
    struct stat now {};
    bool found = stat(path_.c_str(), &now) == 0;
    if (!found || now.st_dev != device_ || now.st_ino != inode_) {
        lose_file(found ? "replaced by another file" : "removed");
        return false;
    }
    // A checkpoint under way compared the file before it began and marks it when done; a commit
    // does not wait for it.
    std::unique_lock guard(mark_lock_, std::try_to_lock);
    return !guard.owns_lock() || content_is_ours();
}

// Called with mark_lock_ held. Only checkpoints write to the file: this service's keep its mark,
// and another connection's (an admin command's) show in the log's index. Any other change is
// someone else's: a copy laid over the file in place (`cp backup.db board.db`) keeps the inode
// but not the mark. The log holds pages of the content that is gone; laid over the copy, at a
// checkpoint, at the stop or at the next start, it would mix the two boards.
bool SqliteStore::content_is_ours() {
    {
        std::shared_lock guard(state_lock_);
        if (file_lost_) return false;
    }
    // While another connection copies the log into the file or commits, the next look decides.
    std::optional<sqlite_file::FileReading> now = sqlite_file::settled_reading(lock_fd_, index_fd_);
    if (!now) return true;
    if (!reading_ || now->mark == reading_->mark ||
        sqlite_file::checkpointed_since(reading_->checkpoints, now->checkpoints)) {
        reading_ = now;
        return true;
    }
    lose_file("overwritten in place by another program");
    return false;
}

void SqliteStore::lose_file(const std::string& how) {
    {
        std::unique_lock guard(state_lock_);
        if (file_lost_) return;
        file_lost_ = true;
        log_line("the database file " + path_ + " was " + how +
                 " while the service ran; submissions are refused until the service is restarted");
    }
    set_log_aside();
}

// The log beside the path belongs to a file that is no longer there as it was; the next start
// would lay it over whatever the path holds now (a new file, or a copy laid over the old one).
// The service's connections keep the log and its index open and write neither again; out of
// the path, an admin command opening the file meanwhile starts a log of its own. The log is
// kept under another name for the operator.
void SqliteStore::set_log_aside() {
    auto still_ours = [](const std::string& path, const struct stat& identity) {
        struct stat now {};
        return identity.st_ino != 0 && stat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev &&
               now.st_ino == identity.st_ino;
    };
    std::string log = sqlite_file::log_path(path_);
    std::string kept = log + "-set-aside";
    if (still_ours(log, log_identity_) && std::rename(log.c_str(), kept.c_str()) == 0) {
        log_line("its log was moved to " + kept + ", so that the next start serves what " + path_ +
                 " then holds as it stands");
    }
    std::string index = sqlite_file::index_path(path_);
    if (still_ours(index, index_identity_)) unlink(index.c_str());
}

void SqliteStore::fail_episode(const std::string& what) {
    metrics_.count_store_error();
    std::unique_lock guard(state_lock_);
    if (failing_.empty()) log_line("database " + path_ + " failed: " + what);
    failing_ = what;
}

void SqliteStore::end_episode() {
    if (sync_error() != 0) return;  // the log cannot be trusted again until a restart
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
        apply_changes();
    } catch (const std::exception& e) {
        fail_episode(e.what());
    }
}

// Also called inside each batch's transaction, before any score of it is decided: a change
// committed before the batch began is then in effect for it, whatever the handler saw.
void SqliteStore::apply_changes() {
    for (const ModerationChange& change : sqlite_moderation::changes_after(*statements_, last_change_)) {
        apply(change);
        last_change_ = change.id;
    }
}

void SqliteStore::apply(const ModerationChange& change) {
    // The batch waiting for the log goes on the board first, as it was committed first: a ban
    // must not find its nickname's score put back after it.
    settle();
    bans_.apply(change);
    if (change.action == "ban") {
        // A ban made by hand may have left journal rows that an unban would bring back.
        journal_.drop_nickname(db_.get(), change.nickname);
    }
    // The row as it stands now, which a submission committed after the change may have made.
    auto row = sqlite_moderation::row_of(db_.get(), change.nickname);
    if (!row || !shown_on_board(*row)) {
        ranking_.remove(change.nickname);
    } else if (!row_problem(*row)) {
        ranking_.put(std::move(*row));
    }
    log_applied(change);
}

// Ties rank by who reached the score first, so no two writes may share a timestamp, and a clock
// stepped back must not let a later score pass an earlier one.
std::int64_t SqliteStore::next_timestamp() {
    last_timestamp_ = std::max(now_micros(), last_timestamp_ + 1);
    return last_timestamp_;
}

// Decides and commits the batch, answering at once what needs no sync: a batch refused whole,
// or one whose commit failed. The best on record is the ranking's, as the batch waiting for
// the log and this one raise it; only this process writes scores to the file, and the
// moderators' changes are applied first.
SqliteStore::Unsynced SqliteStore::write_batch(std::vector<Pending>& batch) {
    Unsynced written;
    written.results.assign(batch.size(), SubmitResult::failed);
    written.batch = std::move(batch);
    std::vector<SubmitResult>& results = written.results;
    // Nothing is acknowledged that a restart would not read: not before the file is checked,
    // and not when it went away while the transaction ran.
    if (!file_is_ours()) {
        std::fill(results.begin(), results.end(), SubmitResult::unavailable);
        publish(written);
        return written;
    }
    try {
        Transaction transaction(db_.get());
        apply_changes();
        sqlite3_stmt* insert = statements_->use(
            "INSERT INTO score_journal (achieved_us, nickname, score, level, verified) VALUES (?1, ?2, ?3, ?4, ?5)");
        sqlite3_stmt* match = statements_->use(MATCH_REPLAY);
        ResetAtExit insert_done{insert}, match_done{match};
        for (std::size_t i = 0; i < written.batch.size(); ++i) {
            results[i] = write_submission(written.batch[i].submission, insert, match, written);
        }
        StatementCache::done(insert);
        StatementCache::done(match);
        transaction.commit();
    } catch (const std::exception& e) {
        fail_episode(e.what());
        std::fill(results.begin(), results.end(), SubmitResult::failed);
        written.committed.clear();
        written.raised.clear();
        publish(written);
        return written;
    }
    journal_.note_committed(written.committed);
    if (!written.committed.empty()) ++commits_;
    // Declines and refusals wait as well: they were decided against scores that only the
    // commits before them make durable.
    written.commits = commits_;
    return written;
}

// One submission of the batch, inside its transaction: decided against the best on record and,
// when it beats it, appended to the journal and counted among the rows the batch raised.
SubmitResult SqliteStore::write_submission(const Submission& s, sqlite3_stmt* insert, sqlite3_stmt* match,
                                           Unsynced& written) {
    if (bans_.contains(s.nickname)) return SubmitResult::banned;
    std::optional<std::int64_t> best = best_on_record(written.raised, s.nickname);
    bool verified = replays_ != ReplayMode::off && matches_replay(match, s);
    if (replays_ == ReplayMode::require && !verified) return SubmitResult::unverified;
    if (best && s.score <= *best) return SubmitResult::declined;
    std::int64_t achieved = next_timestamp();
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, achieved);
    sqlite3_bind_text(insert, 2, s.nickname.data(), static_cast<int>(s.nickname.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, s.score);
    sqlite3_bind_int64(insert, 4, s.level);
    sqlite3_bind_int(insert, 5, verified ? 1 : 0);
    run(db_.get(), insert);
    written.raised[s.nickname] = s.score;
    written.committed.push_back({s.nickname, s.score, s.level, achieved, verified});
    return SubmitResult::stored;
}

// The best on record for a nickname: raised by the batch being decided, else by the batch
// waiting for the log, else the ranking's.
std::optional<std::int64_t> SqliteStore::best_on_record(const std::unordered_map<std::string, std::int64_t>& raised,
                                                        const std::string& nickname) const {
    if (auto here = raised.find(nickname); here != raised.end()) return here->second;
    if (unsynced_) {
        if (auto waiting = unsynced_->raised.find(nickname); waiting != unsynced_->raised.end()) return waiting->second;
    }
    return ranking_.score_of(nickname);
}

// Called by the writer: the batch waiting for the log is answered once the log holds it, and
// `next`, just committed, then waits in its place. The sync of `next` is asked for first, so
// that the syncer goes on to it the moment the one under way ends, while the writer answers.
void SqliteStore::settle(std::optional<Unsynced> next) {
    if (next && next->batch.empty()) next.reset();  // answered already
    if (next) want_sync(next->commits);
    if (unsynced_) {
        if (!wait_for_sync(unsynced_->commits)) {
            fail_episode(std::string("cannot make the log durable: ") + std::strerror(sync_error()));
            std::fill(unsynced_->results.begin(), unsynced_->results.end(), SubmitResult::failed);
            unsynced_->committed.clear();
        }
        Unsynced done = std::move(*unsynced_);
        unsynced_.reset();
        publish(done);
    }
    if (next) unsynced_ = std::move(next);
}

// The outcomes are final: the ranking shows the stored rows, and each submission is answered.
void SqliteStore::publish(Unsynced& done) {
    if (!done.committed.empty()) {
        if (!file_is_ours()) {
            std::fill(done.results.begin(), done.results.end(), SubmitResult::unavailable);
        } else {
            ranking_.put_all(std::move(done.committed));
            end_episode();
        }
    }
    for (std::size_t i = 0; i < done.batch.size(); ++i) done.batch[i].done(done.results[i]);
    done.batch.clear();
}

void SqliteStore::want_sync(std::uint64_t commits) {
    {
        std::lock_guard guard(sync_lock_);
        if (commits <= sync_target_) return;
        sync_target_ = commits;
    }
    sync_wanted_.notify_one();
}

// Whether the log holds the writer's first `commits` commits on disk.
bool SqliteStore::wait_for_sync(std::uint64_t commits) {
    want_sync(commits);
    std::unique_lock guard(sync_lock_);
    sync_done_.wait(guard, [&] { return synced_ >= commits || sync_error_ != 0; });
    return synced_ >= commits;
}

int SqliteStore::sync_error() {
    std::lock_guard guard(sync_lock_);
    return sync_error_;
}

// Each sync covers every commit written before it began, however many. A failed one stops the
// syncs for good: the pages it held may be lost while the log's index already counts them, and
// every later commit's pages chain on from theirs, so nothing after it is answered as stored.
void SqliteStore::sync_loop() {
    std::unique_lock guard(sync_lock_);
    for (;;) {
        sync_wanted_.wait(guard, [this] { return syncer_stopping_ || (sync_target_ > synced_ && sync_error_ == 0); });
        if (syncer_stopping_) return;
        std::uint64_t target = sync_target_;
        guard.unlock();
        int failed = fdatasync(log_fd_) == 0 ? 0 : errno;
        guard.lock();
        if (failed != 0) {
            sync_error_ = failed;
        } else {
            synced_ = target;
        }
        sync_done_.notify_all();
    }
}

// Called inside each commit of the writer and of the replays' thread, on its own thread.
int SqliteStore::on_commit(void* store, sqlite3*, const char*, int frames) {
    static_cast<SqliteStore*>(store)->log_frames_.store(frames);
    return SQLITE_OK;
}

// Called by the writer after a batch, and in pauses once the journal is folded. A passive copy
// never waits for readers; when it copied the whole log the next commit starts it again from
// its beginning. A failure (a full disk) leaves the pages in the log, durable, for the next try.
void SqliteStore::copy_log_if_due(bool idle) {
    int frames = log_frames_.load();
    if (frames == 0 || (!idle && frames < copy_log_at_)) return;
    bool whole;
    if (frames >= LOG_RESTART_FRAMES) {
        settle();
        whole = checkpoint(db_.get(), SQLITE_CHECKPOINT_RESTART);
    } else {
        whole = checkpoint(db_.get(), SQLITE_CHECKPOINT_PASSIVE);
    }
    copy_log_at_ = whole ? LOG_COPY_FRAMES : frames + LOG_COPY_FRAMES;
    // Unless another commit came meanwhile, nothing is left to copy.
    if (whole) log_frames_.compare_exchange_strong(frames, 0);
}

// The file changes by the service's hand here only: whoever checkpoints holds the mark's lock,
// compares the file first and marks it after. Another connection's checkpoint may have begun
// as this one ended (or kept this one from starting): the file is then marked at the next
// settled look, and the reading before this checkpoint still explains both. Returns whether
// the whole log is in the file.
bool SqliteStore::checkpoint(sqlite3* db, int mode) {
    std::lock_guard guard(mark_lock_);
    if (!content_is_ours()) return false;
    int in_log = 0;
    int copied = 0;
    int done = sqlite3_wal_checkpoint_v2(db, nullptr, mode, &in_log, &copied);
    if (auto now = sqlite_file::settled_reading(lock_fd_, index_fd_)) reading_ = now;
    return done == SQLITE_OK && copied == in_log;
}

bool SqliteStore::shown_on_board(const ScoreRow& row) const { return replays_ != ReplayMode::require || row.verified; }

// Inside the batch's transaction, so that a replay committed before it began counts.
bool SqliteStore::matches_replay(sqlite3_stmt* match, const Submission& submission) {
    sqlite3_reset(match);
    sqlite3_bind_text(match, 1, submission.nickname.data(), static_cast<int>(submission.nickname.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(match, 2, submission.score);
    sqlite3_bind_int64(match, 3, submission.level);
    int step = sqlite3_step(match);
    if (step != SQLITE_ROW && step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
    return step == SQLITE_ROW;
}

bool SqliteStore::file_is_gone() const {
    std::shared_lock guard(state_lock_);
    return file_lost_;
}

void SqliteStore::keep_replay(VerifiedReplay replay, KeepDone done) {
    auto task = [this, replay = std::move(replay), done]() {
        // Nothing is acknowledged that a restart would not read.
        if (file_is_gone()) return done(ReplayResult::unavailable);
        try {
            Transaction transaction(replay_db_.get());
            auto keep = prepare(replay_db_.get(), KEEP_REPLAY);
            bind_text(keep.get(), 1, replay.nickname);
            sqlite3_bind_int64(keep.get(), 2, replay.score);
            sqlite3_bind_int64(keep.get(), 3, replay.level);
            sqlite3_bind_blob(keep.get(), 4, replay.bytes.data(), static_cast<int>(replay.bytes.size()), SQLITE_STATIC);
            sqlite3_bind_int64(keep.get(), 5, now_micros());
            run(replay_db_.get(), keep.get());
            keep.reset();
            transaction.commit();
        } catch (const std::exception& e) {
            metrics_.count_store_error();
            log_line("a replay could not be stored in " + path_ + ": " + e.what());
            return done(ReplayResult::failed);
        }
        done(file_is_gone() ? ReplayResult::unavailable : ReplayResult::done);
    };
    if (!replay_tasks_->post(task)) done(ReplayResult::busy);
}

void SqliteStore::find_replay(std::string nickname, FindDone done) {
    auto task = [this, nickname = std::move(nickname), done]() {
        if (file_is_gone()) return done(ReplayResult::unavailable, std::nullopt);
        try {
            auto find = prepare(replay_db_.get(), FIND_REPLAY);
            bind_text(find.get(), 1, nickname);
            int step = sqlite3_step(find.get());
            if (step == SQLITE_DONE) return done(ReplayResult::done, std::nullopt);
            if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(replay_db_.get()));
            StoredReplay found;
            found.score = sqlite3_column_int64(find.get(), 0);
            found.level = sqlite3_column_int64(find.get(), 1);
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(find.get(), 2));
            found.bytes.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(find.get(), 2)));
            found.kept_us = sqlite3_column_int64(find.get(), 3);
            find.reset();
            done(ReplayResult::done, std::move(found));
        } catch (const std::exception&) {
            metrics_.count_store_error();
            done(ReplayResult::failed, std::nullopt);
        }
    };
    if (!replay_tasks_->post(task)) done(ReplayResult::busy, std::nullopt);
}
