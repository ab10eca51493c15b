#include "server/store/postgres/postgres_store.h"

#include "common/nickname_skeleton.h"
#include "server/observe/log.h"
#include "server/observe/metrics.h"
#include "server/store/postgres/pg_layout.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

using namespace pg_util;

namespace {

constexpr std::size_t MAX_BATCH = 512;
// How long the follower waits for one of this process's own batches to show the rows that a
// notification announces, before it reads them from the database after all.
constexpr auto OWN_COMMIT_WAIT = std::chrono::milliseconds(100);

// A batch's first statement: the clock row is locked and moved on by the batch's size, and the
// sequence number before the batch's own comes back, so that the writer knows which numbers
// its commit holds.
const char* const TICK = R"sql(
UPDATE score_clock
   SET last_seq = last_seq + $1::bigint,
       last_us = greatest(last_us, (extract(epoch FROM clock_timestamp()) * 1000000)::bigint) + $1::bigint
RETURNING last_seq - $1::bigint
)sql";

// The rule of the board, so that it holds whichever process sends it: run after the tick in the
// same transaction, it numbers the batch's rows from the clock as the tick left it; each
// nickname's row is replaced only by a higher score, and what was stored comes back with its
// time. With replays looked at ($6), a submission matched by the nickname's kept replay is
// marked verified; where they are required ($7), no other is stored, and a verified score
// replaces an unverified row whatever that holds, as only verified rows count there.
const char* const UPSERT = R"sql(
WITH input AS (
    SELECT i.nickname, i.score, i.level, i.n,
           $6::boolean AND EXISTS (SELECT 1 FROM replays r
                                   WHERE r.nickname = i.nickname AND r.score = i.score AND r.level = i.level)
               AS verified
        FROM unnest($1::text[], $2::bigint[], $3::bigint[], $5::text[])
        WITH ORDINALITY AS i (nickname, score, level, skeleton, n)
    WHERE NOT EXISTS (SELECT 1 FROM bans b WHERE b.skeleton = i.skeleton)
      AND NOT EXISTS (SELECT 1 FROM bans b WHERE b.nickname = i.nickname)
), tick AS (
    SELECT last_seq - $4::bigint AS seq0, last_us - $4::bigint AS us0 FROM score_clock
)
INSERT INTO scores (nickname, score, level, achieved_us, seq, verified)
SELECT i.nickname, i.score, i.level, tick.us0 + i.n, tick.seq0 + i.n, i.verified
    FROM input i CROSS JOIN tick WHERE i.verified OR NOT $7::boolean ORDER BY i.n
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level,
        achieved_us = excluded.achieved_us, seq = excluded.seq, verified = excluded.verified
    WHERE excluded.score > scores.score OR ($7::boolean AND NOT scores.verified)
RETURNING nickname, score, level, achieved_us, verified
)sql";

// A writer's statements, prepared once on each of its connections: planned at every batch,
// the upsert alone would spend longer than it runs, and inside the clock row's lock.
// Which of the batch's nicknames are banned, themselves or a look-alike (the same skeleton, in
// $2 beside each nickname), read in the batch's transaction after the upsert. A ban written by
// hand may lack its skeleton until the next start gives it one; its nickname still counts.
const char* const FIND_BANS = R"sql(
SELECT i.nickname FROM unnest($1::text[], $2::text[]) AS i (nickname, skeleton)
    WHERE EXISTS (SELECT 1 FROM bans b WHERE b.skeleton = i.skeleton)
       OR EXISTS (SELECT 1 FROM bans b WHERE b.nickname = i.nickname)
)sql";

// A probe's one statement: the clock row taken as a batch takes it, so that a probe commits
// exactly when a batch could.
const char* const PROBE = "SELECT last_seq FROM score_clock FOR UPDATE";

const Prepared TICK_STATEMENT{"vantriq_tick", TICK};
const Prepared UPSERT_STATEMENT{"vantriq_upsert", UPSERT};
const Prepared BANS_STATEMENT{"vantriq_find_bans", FIND_BANS};
// A batch sent again after its connection was lost once its tick had been answered: the rows
// that the first attempt numbered, there if it committed, so that their submitters are told
// "stored" rather than "not a new best" by the second.
const char* const FIND_EARLIER = R"sql(
SELECT nickname, score, level, achieved_us, verified FROM scores
 WHERE nickname = ANY($1::text[]) AND seq > $2::bigint AND seq <= $3::bigint
)sql";

const Prepared PROBE_STATEMENT{"vantriq_probe", PROBE};
const Prepared EARLIER_STATEMENT{"vantriq_find_earlier", FIND_EARLIER};

// Where replays are required: which of the batch's submissions the nicknames' kept replays
// match, so that the others are told why they were not stored.
const char* const FIND_MATCHED = R"sql(
SELECT i.nickname FROM unnest($1::text[], $2::bigint[], $3::bigint[]) AS i (nickname, score, level)
    WHERE EXISTS (SELECT 1 FROM replays r WHERE r.nickname = i.nickname AND r.score = i.score AND r.level = i.level)
)sql";
const Prepared MATCHED_STATEMENT{"vantriq_find_matched", FIND_MATCHED};

// A verified replay replaces the nickname's kept one only with a higher score; a banned
// nickname keeps none.
const char* const KEEP_REPLAY = R"sql(
INSERT INTO replays (nickname, score, level, replay, kept_us)
    SELECT $1, $2::bigint, $3::bigint, $4::bytea, (extract(epoch FROM clock_timestamp()) * 1000000)::bigint
    WHERE NOT EXISTS (SELECT 1 FROM bans WHERE nickname = $1)
ON CONFLICT (nickname) DO UPDATE
    SET score = excluded.score, level = excluded.level, replay = excluded.replay, kept_us = excluded.kept_us
    WHERE excluded.score > replays.score
)sql";
const char* const FIND_REPLAY = "SELECT score, level, replay, kept_us FROM replays WHERE nickname = $1";
// The replays' connection gives up on a statement as the writers' do, and a call is answered
// within the writers' bound of reaching the store, also against a database that runs nothing at
// all: the replays' thread waits on libpq's socket only until then.
const char* const REPLAY_SETTINGS = "SET statement_timeout = '4s'; SET lock_timeout = '4s'";
constexpr std::size_t MAX_REPLAY_TASKS = 256;

// A bytea parameter in the text form PostgreSQL reads, and a bytea column's text form read back.
std::string bytea_text(const std::string& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text(2 + bytes.size() * 2, 'x');
    text[0] = '\\';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        text[2 + 2 * i] = HEX[byte >> 4];
        text[3 + 2 * i] = HEX[byte & 15];
    }
    return text;
}

std::string bytea_bytes(const PGresult* result, int row, int column) {
    std::size_t length = 0;
    auto* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column)), &length);
    if (!raw) throw DatabaseError("out of memory for a replay", false);
    std::string bytes(reinterpret_cast<const char*>(raw), length);
    PQfreemem(raw);
    return bytes;
}

bool is_true(const PGresult* result, int row, int column) {
    return std::strcmp(PQgetvalue(result, row, column), "t") == 0;
}

}  // namespace

PostgresStore::Connection PostgresStore::connect(std::optional<Clock::time_point> deadline) {
    Connection connection = connect_to(uri_, deadline);
    timeline_guard_.admit(connection.get());
    return connection;
}

PostgresStore::Connection PostgresStore::connect_writer(Clock::time_point deadline) {
    Connection connection = connect(deadline);
    run_script(connection.get(), WRITER_SETTINGS, deadline);
    for (const Prepared& statement :
         {TICK_STATEMENT, UPSERT_STATEMENT, BANS_STATEMENT, PROBE_STATEMENT, EARLIER_STATEMENT, MATCHED_STATEMENT}) {
        prepare(connection.get(), statement, deadline);
    }
    return connection;
}

// False when the follower, applying a moderation change, keeps the gate past `deadline`.
bool PostgresStore::enter_writing(Clock::time_point deadline) {
    std::unique_lock guard(gate_lock_);
    if (!gate_moved_.wait_until(guard, deadline, [this] { return !moderating_; })) return false;
    ++writing_;
    return true;
}

void PostgresStore::leave_writing() {
    {
        std::lock_guard guard(gate_lock_);
        --writing_;
    }
    gate_moved_.notify_all();
}

void PostgresStore::enter_moderating() {
    std::unique_lock guard(gate_lock_);
    gate_moved_.wait(guard, [this] { return !moderating_; });
    moderating_ = true;
    gate_moved_.wait(guard, [this] { return writing_ == 0; });
}

void PostgresStore::leave_moderating() {
    {
        std::lock_guard guard(gate_lock_);
        moderating_ = false;
    }
    gate_moved_.notify_all();
}

PostgresStore::PostgresStore(const std::string& uri, Ranking& ranking, Metrics& metrics, ReplayMode replays)
    : uri_(uri),
      description_(pg_uri::describe(uri)),
      redacted_(uri),
      ranking_(ranking),
      metrics_(metrics),
      replays_(replays),
      queue_(MAX_BATCH, true) {
    wake_follower_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_follower_ < 0) throw std::runtime_error("eventfd failed");
    try {
        pg_layout::make_layout(connect().get());
        for (auto& writer : writer_connections_) writer.connection = connect_writer(Clock::now() + ANSWER_BOUND);
        follower_connection_ = connect();
        start_following(follower_connection_.get());
        note_followed();
    } catch (const std::exception& e) {
        close(wake_follower_);
        throw std::runtime_error(pg_uri::cannot_use(uri, e.what()));
    }
    for (int w = 0; w < WRITERS; ++w) writers_[w] = std::thread([this, w] { write_loop(w); });
    follower_ = std::thread([this] { follow_loop(); });
    replay_tasks_.emplace(MAX_REPLAY_TASKS);
}

PostgresStore::~PostgresStore() {
    replay_tasks_.reset();
    queue_.stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_follower_, &one, sizeof one);
    for (auto& writer : writers_) writer.join();
    follower_.join();
    close(wake_follower_);
}

bool PostgresStore::is_banned(const std::string& nickname) const { return bans_.contains(nickname); }

// Each failed connection attempt and each connection the database broke counts once, however
// few lines the outage logs.
void PostgresStore::connection_lost(int which, const std::string& reason) {
    metrics_.count_store_error();
    std::lock_guard guard(health_lock_);
    down_ |= 1u << which;
    if (!in_outage_) {
        in_outage_ = true;
        outage_began_ = Clock::now();
        log_line("database unreachable: " + redacted_(reason) +
                 "; answering reads from memory and refusing submissions until it is back");
    }
}

std::string PostgresStore::unavailable_reason() const {
    return "the leaderboard database cannot be reached; try again later";
}

StoreHealth PostgresStore::health() const {
    std::lock_guard guard(health_lock_);
    if (in_outage_) return {false, "the database cannot be reached"};
    if (stalled_)
        return {false, "the database has not committed within " + std::to_string(ANSWER_BOUND.count()) + " s"};
    return {};
}

void PostgresStore::connection_back(int which) {
    std::lock_guard guard(health_lock_);
    down_ &= ~(1u << which);
    if (in_outage_ && down_ == 0) {
        in_outage_ = false;
        log_line("database reachable again");
    }
}

// A restart is over in a moment: a batch that meets one keeps trying to reconnect while the
// outage is younger than the bound, and is answered at once in a longer one.
bool PostgresStore::outage_is_young(Clock::time_point now) const {
    std::lock_guard guard(health_lock_);
    return !in_outage_ || now - outage_began_ < ANSWER_BOUND;
}

void PostgresStore::stalled(const std::string& reason) {
    metrics_.count_store_error();
    std::lock_guard guard(health_lock_);
    if (!stalled_) {
        stalled_ = true;
        log_line("database stalled: " + redacted_(reason) +
                 "; answering reads from memory and refusing submissions until it commits again");
    }
}

void PostgresStore::committed() {
    std::lock_guard guard(health_lock_);
    last_commit_ = Clock::now();
    if (!stalled_) return;
    stalled_ = false;
    log_line("database commits again");
}

bool PostgresStore::may_send(bool& testing) {
    testing = false;
    std::lock_guard guard(health_lock_);
    if (!stalled_) return true;
    auto now = Clock::now();
    if (testing_ || now - last_test_ < LOOK_EVERY) return false;
    testing = testing_ = true;
    last_test_ = now;
    return true;
}

// For an idle writer: a probe while the database is stalled, as often as a batch would go, and
// otherwise once nothing has committed for LOOK_EVERY.
bool PostgresStore::probe_due() {
    std::lock_guard guard(health_lock_);
    auto now = Clock::now();
    if (testing_ || now - (stalled_ ? last_test_ : last_commit_) < LOOK_EVERY) return false;
    testing_ = true;
    last_test_ = now;
    return true;
}

void PostgresStore::tested() {
    std::lock_guard guard(health_lock_);
    testing_ = false;
}

void PostgresStore::submit(Submission submission, Done done) { queue_.push(std::move(submission), std::move(done)); }

void PostgresStore::pass_turn(std::uint64_t ticket) {
    queue_.update([&] { locked_ = std::max(locked_, ticket); });
}

// Under the queue's lock: the next batch leaves once the last one holds the clock row, and
// either the last one has committed or as many wait as it took, so that batches do not shrink
// to the few that arrive while one waits for the clock row.
bool PostgresStore::may_take(std::size_t queued, bool stopping) const {
    return locked_ == issued_ && (committed_ == issued_ || queued >= last_size_ || stopping);
}

void PostgresStore::pass_commit(std::uint64_t ticket) {
    queue_.update([&] { committed_ = std::max(committed_, ticket); });
}

void PostgresStore::own_commit(std::uint64_t ticket, std::int64_t after, std::int64_t last, bool shown) {
    {
        std::lock_guard guard(own_lock_);
        own_in_flight_.erase(ticket);
        if (shown) {
            own_done_[after] = last;
            chain_own_commits();
        }
    }
    own_moved_.notify_all();
}

// Under own_lock_: a commit numbered right after what is shown extends it.
void PostgresStore::chain_own_commits() {
    for (auto it = own_done_.begin(); it != own_done_.end() && it->first <= applied_; it = own_done_.erase(it)) {
        applied_ = std::max(applied_, it->second);
    }
}

// Called by the follower after it has read up to followed_seq_.
void PostgresStore::note_followed() {
    {
        std::lock_guard guard(own_lock_);
        applied_ = std::max(applied_, followed_seq_);
        chain_own_commits();
    }
    own_moved_.notify_all();
}

// True when everything numbered up to `seq` is shown already by this process's own commits,
// waiting a little for a batch of its own that was sent before the notification came.
bool PostgresStore::own_writes_cover(std::int64_t seq) {
    std::unique_lock guard(own_lock_);
    auto deadline = std::chrono::steady_clock::now() + OWN_COMMIT_WAIT;
    auto covered = [&] { return applied_ >= seq; };
    auto pending = [&] {
        return std::any_of(own_in_flight_.begin(), own_in_flight_.end(),
                           [&](const auto& entry) { return entry.second < seq; });
    };
    own_moved_.wait_until(guard, deadline, [&] { return covered() || !pending(); });
    if (!covered()) return false;
    followed_seq_ = std::max(followed_seq_, applied_);
    return true;
}

void PostgresStore::write_loop(int writer) {
    std::vector<Pending> batch;
    for (;;) {
        std::uint64_t ticket = 0;
        const WriterConnection& own = writer_connections_[writer];
        auto until = own.connection ? Clock::now() + LOOK_EVERY : own.next_try;
        bool open = queue_.take(
            batch, until, [this](std::size_t queued, bool stopping) { return may_take(queued, stopping); },
            [&](std::size_t size) {
                ticket = ++issued_;
                last_size_ = size;
            });
        if (!open) return;
        if (batch.empty()) {
            look_after(writer);
            continue;
        }
        write_batch(writer, batch, ticket);
        batch.clear();
    }
}

bool PostgresStore::reconnect(int writer, Clock::time_point deadline) {
    WriterConnection& own = writer_connections_[writer];
    try {
        own.connection = connect_writer(deadline);
        own.retry_in = FIRST_RETRY;
        connection_back(FIRST_WRITER + writer);
        return true;
    } catch (const std::exception& e) {
        connection_lost(FIRST_WRITER + writer, e.what());
        own.next_try = Clock::now() + own.retry_in;
        own.retry_in = std::min(own.retry_in * 2, LAST_RETRY);
        return false;
    }
}

// A connection the server closed or broke counts as a failure, but only a new one that cannot
// be made counts as an outage: a restart the writer has already come back from is none.
void PostgresStore::connection_broke(int writer) {
    metrics_.count_store_error();
    drop_connection(writer);
}

void PostgresStore::drop_connection(int writer) {
    writer_connections_[writer].connection.reset();
    writer_connections_[writer].next_try = Clock::now();
}

// With a batch in hand: a connection the server closed while it sat idle (a restart, say) shows
// it on a look at what has arrived, and nothing was sent on it, so a new one may take the
// batch at once. True once there is a connection to send on.
bool PostgresStore::ready_to_send(int writer, Clock::time_point deadline) {
    WriterConnection& own = writer_connections_[writer];
    if (own.connection && is_closed(own.connection.get())) connection_broke(writer);
    while (!own.connection) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        bool patient = outage_is_young(now);
        if ((patient || now >= own.next_try) && reconnect(writer, deadline)) return true;
        if (!patient || Clock::now() + FIRST_RETRY >= deadline) return false;
        std::this_thread::sleep_for(FIRST_RETRY);
    }
    return true;
}

// Between batches: a connection closed while idle is replaced now rather than by the next
// submission, a lost one is tried again when its pause is over, and a probe tells health
// whether the writers can commit when no batch has told it lately.
void PostgresStore::look_after(int writer) {
    WriterConnection& own = writer_connections_[writer];
    if (own.connection && is_closed(own.connection.get())) connection_broke(writer);
    if (!own.connection && (Clock::now() < own.next_try || !reconnect(writer, Clock::now() + ANSWER_BOUND))) return;
    if (probe_due()) probe(writer);
}

void PostgresStore::probe(int writer) {
    try {
        run_pipelined_transaction(
            writer_connections_[writer].connection.get(), {{PROBE_STATEMENT, {}}}, [](const PGresult*) {},
            Clock::now() + ANSWER_BOUND);
        committed();
    } catch (const DatabaseError& e) {
        // A time-out counts once, as a stall, also when it costs the connection.
        if (e.connection_failure) drop_connection(writer);
        if (e.timed_out) {
            stalled(e.what());
        } else {
            metrics_.count_store_error();
        }
    }
    tested();
}

void PostgresStore::write_batch(int writer, std::vector<Pending>& batch, std::uint64_t ticket) {
    auto deadline = batch.front().queued_at + ANSWER_BOUND;
    for (const Pending& pending : batch) deadline = std::min(deadline, pending.queued_at + ANSWER_BOUND);
    std::string names = "{", scores = "{", levels = "{", skeletons = "{";
    for (const Pending& pending : batch) {
        const Submission& s = pending.submission;
        append_array_element(names, s.nickname);
        append_array_element(skeletons, nickname_skeleton(s.nickname));
        if (scores.size() > 1) scores += ',';
        scores += std::to_string(s.score);
        if (levels.size() > 1) levels += ',';
        levels += std::to_string(s.level);
    }
    names += '}';
    scores += '}';
    levels += '}';
    skeletons += '}';
    const char* look = replays_ == ReplayMode::off ? "false" : "true";
    const char* require = replays_ == ReplayMode::require ? "true" : "false";
    Statements statements{{TICK_STATEMENT, {std::to_string(batch.size())}},
                          {UPSERT_STATEMENT,
                           {names, scores, levels, std::to_string(batch.size()), skeletons, look, require}},
                          {BANS_STATEMENT, {names, skeletons}}};
    if (replays_ == ReplayMode::require) statements.push_back({MATCHED_STATEMENT, {names, scores, levels}});
    BatchOutcome outcome{std::vector<SubmitResult>(batch.size(), SubmitResult::unavailable), {}, false};
    bool testing = false;
    if (may_send(testing)) {
        // Until the batch has ticked, it keeps its turn, so that a second attempt still runs
        // in queue order. An attempt lost before any answer committed nothing; one lost after
        // its tick may have, which the second attempt reads back.
        for (bool again = true; ready_to_send(writer, deadline); again = false) {
            if (send_batch(writer, batch, statements, ticket, deadline, outcome) != Attempt::lost || !again) break;
            if (outcome.after) {
                statements.push_back({EARLIER_STATEMENT,
                                      {names, std::to_string(*outcome.after),
                                       std::to_string(*outcome.after + static_cast<std::int64_t>(batch.size()))}});
            }
        }
        if (testing) tested();
    }
    pass_turn(ticket);
    pass_commit(ticket);
    if (outcome.after) {
        own_commit(ticket, *outcome.after, *outcome.after + static_cast<std::int64_t>(batch.size()), outcome.shown);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(outcome.results[i]);
}

PostgresStore::Attempt PostgresStore::send_batch(int writer, const std::vector<Pending>& batch,
                                                 const Statements& statements, std::uint64_t ticket,
                                                 Clock::time_point deadline, BatchOutcome& outcome) {
    auto ticked = [&](const PGresult* tick) {
        if (!tick || PQntuples(tick) != 1) return;
        outcome.after = number_at(tick, 0, 0);
        {
            std::lock_guard guard(own_lock_);
            own_in_flight_[ticket] = *outcome.after;
        }
        pass_turn(ticket);
    };
    // The follower applies a moderation change while no writer is inside, so that a row this
    // commit stored cannot reach the ranking after a ban that followed it was applied.
    if (!enter_writing(deadline)) {
        stalled("a moderation change kept the writers waiting");
        return Attempt::stalled;
    }
    struct Leave {
        PostgresStore* store;
        ~Leave() { store->leave_writing(); }
    } leave{this};
    try {
        std::vector<Result> answers = run_pipelined_transaction(writer_connections_[writer].connection.get(),
                                                                statements, ticked, deadline);
        const PGresult* stored = answers.at(1).get();
        const PGresult* found = answers.at(2).get();
        std::unordered_set<std::string> changed, banned, matched;
        std::vector<ScoreRow> rows;
        rows.reserve(static_cast<std::size_t>(PQntuples(stored)));
        for (int r = 0; r < PQntuples(stored); ++r) {
            rows.push_back({PQgetvalue(stored, r, 0), number_at(stored, r, 1), number_at(stored, r, 2),
                            number_at(stored, r, 3), is_true(stored, r, 4)});
            changed.insert(rows.back().nickname);
        }
        for (int r = 0; r < PQntuples(found); ++r) banned.insert(PQgetvalue(found, r, 0));
        std::size_t next = 3;
        bool require = replays_ == ReplayMode::require;
        if (require) {
            const PGresult* match = answers.at(next++).get();
            for (int r = 0; r < PQntuples(match); ++r) matched.insert(PQgetvalue(match, r, 0));
        }
        if (answers.size() > next) {
            const PGresult* earlier = answers[next].get();
            for (int r = 0; r < PQntuples(earlier); ++r) {
                rows.push_back({PQgetvalue(earlier, r, 0), number_at(earlier, r, 1), number_at(earlier, r, 2),
                                number_at(earlier, r, 3), is_true(earlier, r, 4)});
                changed.insert(rows.back().nickname);
            }
        }
        ranking_.put_all(std::move(rows));
        outcome.shown = true;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::string& nickname = batch[i].submission.nickname;
            outcome.results[i] = changed.count(nickname)               ? SubmitResult::stored
                                 : banned.count(nickname)              ? SubmitResult::banned
                                 : require && !matched.count(nickname) ? SubmitResult::unverified
                                                                       : SubmitResult::declined;
        }
        committed();
        return Attempt::committed;
    } catch (const DatabaseError& e) {
        // Whether a statement that lost its connection or its time was committed is not known;
        // it is not acknowledged, and the follower will show it if it was.
        if (e.connection_failure) drop_connection(writer);
        if (e.timed_out) {
            stalled(e.what());
            return Attempt::stalled;
        }
        metrics_.count_store_error();
        if (e.connection_failure) return Attempt::lost;
        log_line("a submission could not be stored: " + redacted_(e.what()));
        std::fill(outcome.results.begin(), outcome.results.end(), SubmitResult::failed);
        return Attempt::refused;
    }
}

// Called on the replays' thread: its connection, made again after one was lost, in libpq's
// nonblocking mode, waited on until `deadline` at most.
PGconn* PostgresStore::replay_connection(Clock::time_point deadline) {
    if (replay_connection_ && is_closed(replay_connection_.get())) replay_connection_.reset();
    if (!replay_connection_) {
        Connection connection = connect(deadline);
        run_script(connection.get(), REPLAY_SETTINGS, deadline);
        replay_connection_ = std::move(connection);
    }
    return replay_connection_.get();
}

// A replay's outcome from what the database did: a lost connection or time is the database
// out of reach for now, a refusal its own failure.
ReplayResult PostgresStore::replay_failure(const std::exception& e) {
    metrics_.count_store_error();
    if (const auto* error = dynamic_cast<const DatabaseError*>(&e)) {
        if (error->connection_failure || error->timed_out) {
            replay_connection_.reset();
            return ReplayResult::unavailable;
        }
    }
    log_line("a replay could not be stored or read: " + redacted_(e.what()));
    return ReplayResult::failed;
}

void PostgresStore::keep_replay(VerifiedReplay replay, KeepDone done) {
    auto deadline = Clock::now() + ANSWER_BOUND;
    auto task = [this, replay = std::move(replay), done, deadline]() {
        if (Clock::now() >= deadline) return done(ReplayResult::unavailable);
        try {
            run(replay_connection(deadline), KEEP_REPLAY, PGRES_COMMAND_OK,
                {replay.nickname, std::to_string(replay.score), std::to_string(replay.level),
                 bytea_text(replay.bytes)},
                deadline);
        } catch (const std::exception& e) {
            return done(replay_failure(e));
        }
        done(ReplayResult::done);
    };
    if (!replay_tasks_->post(task)) done(ReplayResult::busy);
}

void PostgresStore::find_replay(std::string nickname, FindDone done) {
    auto deadline = Clock::now() + ANSWER_BOUND;
    auto task = [this, nickname = std::move(nickname), done, deadline]() {
        if (Clock::now() >= deadline) return done(ReplayResult::unavailable, std::nullopt);
        std::optional<StoredReplay> found;
        try {
            Result row = run(replay_connection(deadline), FIND_REPLAY, PGRES_TUPLES_OK, {nickname}, deadline);
            if (PQntuples(row.get()) == 1) {
                found = StoredReplay{number_at(row.get(), 0, 0), number_at(row.get(), 0, 1),
                                     bytea_bytes(row.get(), 0, 2), number_at(row.get(), 0, 3)};
            }
        } catch (const std::exception& e) {
            return done(replay_failure(e), std::nullopt);
        }
        done(ReplayResult::done, std::move(found));
    };
    if (!replay_tasks_->post(task)) done(ReplayResult::busy, std::nullopt);
}
