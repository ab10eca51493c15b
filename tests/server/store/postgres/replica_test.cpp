// Many service processes on one PostgreSQL board: what one answers, the others show; nothing
// acknowledged is lost when a process or the database dies; the game's own client through a
// real HAProxy in front of three of them while one is killed; and a game verified by one replica
// that is gone by the time its score reaches another.

#include "client/diagnostics.h"
#include "client/http_client.h"
#include "client/score_manager.h"
#include "tests/server/support/concurrent_submissions.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/load_balancer.h"
#include "tests/server/support/played_games.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Only catches a hang: the bound on how fast a replica follows is the benchmark's business.
constexpr auto SETTLE_DEADLINE = 20s;

// The search goes on one character after each hit, so overlapping matches would count too. The
// tests compare exact counts, to tell one log line for an outage from one for each attempt.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each test has a cluster object and a new database of its own. The processes it starts share
// nothing but that database, named by uri(), so whatever one shows of another's submissions has
// passed through PostgreSQL.
class Replicas : public ::testing::Test {
protected:
    void SetUp() override { dbname_ = cluster_.create_database(); }

    std::string uri() const { return cluster_.uri(dbname_); }

    // Port 0 lets the system pick a free port, so that many replicas can run side by side, and
    // port() tells which one it was. The options in `more` come after the common ones. Several
    // threads may call this at once: it changes no member.
    std::unique_ptr<ServiceProcess> replica(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--host", "127.0.0.1", "--port", "0", "--db", uri()};
        args.insert(args.end(), more.begin(), more.end());
        auto service = std::make_unique<ServiceProcess>(args);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a pointer cannot do. The caller therefore gets the process even when it did
        // not come up.
        EXPECT_NE(service->port(), 0);
        return service;
    }

public:
    // A replica that was killed refuses connections: that is an answer of status 0 here.
    static HttpAnswer attempt(const std::function<HttpAnswer()>& request) {
        // Without the catch, an exception in one of the submitting threads would end the whole
        // test program, and one in a polling condition would end the wait at its first refused
        // connection.
        try {
            return request();
        } catch (const std::exception&) {
            return {};
        }
    }
    // A body that is not JSON becomes a null value. Indexing null with a key gives null again, so
    // top() and rank() yield null for a replica that cannot be reached, and polling can go on.
    static json get(std::uint16_t port, const std::string& target) {
        json answer = attempt([&] { return http_get(port, target); }).json();
        return answer.is_discarded() ? json() : answer;
    }
    static json top(std::uint16_t port) { return get(port, "/api/scores/top?limit=100")["scores"]; }
    // The nickname goes into the query unescaped, so it must hold no character that needs
    // encoding. Null means no rank was given, which is also what an unreachable replica yields: a
    // test for absence needs another check that the replica still answers.
    static json rank(std::uint16_t port, const std::string& nickname) {
        return get(port, "/api/scores/rank?nickname=" + nickname)["rank"];
    }
    static HttpAnswer submit(std::uint16_t port, const std::string& nickname, std::int64_t score) {
        return attempt([&] { return http_post(port, "/api/scores/submit", submit_body(nickname, score)); });
    }
    // Both parts are needed, as a submission that is turned down can also be answered 200, with
    // success false. The body is parsed only after the status has matched, so a failed attempt of
    // status 0 stops at the first comparison.
    static bool stored(const HttpAnswer& answer) { return answer.status == 200 && answer.json()["success"] == true; }

protected:
    std::string sql(const std::string& statement) { return cluster_.query(dbname_, statement); }

    PgCluster cluster_;
    std::string dbname_;
};

TEST_F(Replicas, WhatOneAnswersTheOtherShowsInTopThresholdAndRank) {
    auto a = replica();
    auto b = replica();
    // Odd numbers go through one process and even ones through the other, with scores falling from
    // 999 for p1 to 969 for p31, so that each player's rank is its own number.
    for (int n = 1; n <= 31; ++n) {
        ServiceProcess& via = n % 2 ? *a : *b;
        ASSERT_TRUE(stored(submit(via.port(), "p" + std::to_string(n), 1000 - n))) << n;
    }
    // Equal scores through different processes keep one tie order, the same on both.
    ASSERT_TRUE(stored(submit(a->port(), "tieA", 500)));
    // Sent only once tieA has been answered, tieB reached 500 second, hence rank 32 for tieA and
    // 33 for tieB below the 31 players.
    ASSERT_TRUE(stored(submit(b->port(), "tieB", 500)));

    // Equality alone would also hold while both boards were still short of the same rows; the
    // size, 31 players and the two ties, shows that nothing is outstanding.
    ASSERT_TRUE(
        within(SETTLE_DEADLINE, [&] { return top(a->port()) == top(b->port()) && top(b->port()).size() == 33; }));
    for (ServiceProcess* s : {a.get(), b.get()}) {
        // With 33 rows the threshold is the score in 30th place: p30 has 1000 - 30 = 970.
        EXPECT_EQ(get(s->port(), "/api/scores/threshold")["threshold"], 970);
        EXPECT_EQ(rank(s->port(), "p1"), 1);
        EXPECT_EQ(rank(s->port(), "p31"), 31);
        EXPECT_EQ(rank(s->port(), "tieA"), 32);
        EXPECT_EQ(rank(s->port(), "tieB"), 33);
    }
    // A higher score for a nickname moves it on the other replica too.
    ASSERT_TRUE(stored(submit(b->port(), "p31", 2000)));
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return rank(a->port(), "p31") == 1; }));
}

TEST_F(Replicas, ConcurrentSubmissionsThroughTwoReplicasLeaveEachNicknameItsBest) {
    auto a = replica();
    auto b = replica();
    const std::vector<std::string> nicknames{"alpha", "beta", "gamma", "delta"};
    // The parity of the sum picks the process. For t = 0 and r = 0, alpha goes to b and beta to a;
    // in the next round they change places, so both replicas write the same nicknames.
    ConcurrentSubmissions sent = submit_concurrently(12, 10, nicknames, [&](int t, int r, std::size_t n) {
        return (t + r + n) % 2 ? a->port() : b->port();
    });
    EXPECT_EQ(sent.bad_answers, 0);

    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return top(a->port()) == top(b->port()); }));
    json rows = top(a->port());
    ASSERT_EQ(rows.size(), nicknames.size());
    // The expected score is the best that the submitting side recorded for the nickname, so a
    // lower score that overtook a higher one on its way through the other replica would show here.
    for (const json& row : rows) EXPECT_EQ(row["score"], sent.best[row["nickname"]]) << row["nickname"];
    EXPECT_EQ(sql("SELECT count(*) FROM scores"), std::to_string(nicknames.size()));
}

// A stream of submissions to one replica, each nickname new, recording which were acknowledged;
// `disrupt` strikes in the middle of it.
struct Disruption {
    // Also the test's name in the instantiation below, so it must be unique and made of letters,
    // digits or underscores.
    const char* what;
    bool kill_replica;
    bool restart_database;
};

class ReplicasUnderDisruption : public Replicas, public ::testing::WithParamInterface<Disruption> {};

TEST_P(ReplicasUnderDisruption, NoAcknowledgedSubmissionIsLost) {
    const Disruption& disruption = GetParam();
    // All submissions go to the writer. The witness is sent none and never killed, so what it
    // shows can only have come from the database.
    auto writer = replica();
    auto witness = replica();
    // Copied before the threads start, so that they never touch the writer object while this
    // thread stops it.
    std::uint16_t port = writer->port();

    // Guards `acknowledged` while the streams run. Once they are joined, the list is read without
    // it.
    std::mutex lock;
    std::vector<std::string> acknowledged;
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int t = 0; t < 4; ++t) {
        streams.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // Thread and counter together make each name new, such as s2_17, so no submission
                // is declined for failing to beat an earlier score.
                std::string nickname = "s" + std::to_string(t) + "_" + std::to_string(i);
                HttpAnswer answer = submit(port, nickname, 1000 + i);
                if (stored(answer)) {
                    std::lock_guard guard(lock);
                    acknowledged.push_back(nickname);
                } else if (answer.status != 0 && answer.status != 503) {
                    // Status 0 (no connection, or one that broke) and 503 are what a kill or an
                    // outage may cause. Any other answer that is not a stored score fails the
                    // test.
                    ADD_FAILURE() << "answer " << answer.status << ": " << answer.body;
                }
            }
        });
    }
    auto acknowledged_count = [&] {
        std::lock_guard guard(lock);
        return acknowledged.size();
    };
    // The disruption waits for 200 acknowledgements, so that it strikes a stream in full flow and
    // there is something to lose.
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return acknowledged_count() >= 200; }));
    if (disruption.kill_replica) {
        EXPECT_EQ(writer->stop(SIGKILL), -1);
    }
    if (disruption.restart_database) cluster_.restart_immediately();
    // A killed writer acknowledges nothing more, so waiting for new acknowledgements makes sense
    // only while it lives. The count is taken after the restart, and 200 more must come on top of
    // it.
    if (!disruption.kill_replica) {
        std::size_t before = acknowledged_count();
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return acknowledged_count() >= before + 200; }))
            << "the replica takes submissions again after the restart";
    }
    // Each thread finishes the request it is in before it sees the flag. Only after the joins is
    // the list complete and free to be read without the lock.
    stop = true;
    for (auto& stream : streams) stream.join();

    // What the surviving replica follows, what a replica started now loads, and the table
    // itself all hold every acknowledged submission.
    auto late = replica();
    for (ServiceProcess* s : {witness.get(), late.get()}) {
        EXPECT_TRUE(within(SETTLE_DEADLINE,
                           [&] {
                               // The success check makes sure the replica answers at all. Each
                               // nickname is then looked up by its rank, because top() asks for
                               // 100 rows at most and at least 200 nicknames were acknowledged.
                               return get(s->port(), "/api/scores/top?limit=1")["success"] == true &&
                                      std::all_of(acknowledged.begin(), acknowledged.end(),
                                                  [&](const std::string& n) { return rank(s->port(), n) != nullptr; });
                           }))
            << "on the replica on port " << s->port();
    }
    // More rows than acknowledgements are allowed: a submission may have been committed and its
    // answer lost with the process or the connection.
    EXPECT_GE(std::stoul(sql("SELECT count(*) FROM scores")), acknowledged.size());
    if (disruption.restart_database) {
        // One outage is one line, however often the witness tried to connect meanwhile. The line
        // for its end may come later than the rows, hence the wait below.
        EXPECT_EQ(count_of(witness->log(), "database unreachable"), 1u) << witness->log();
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return count_of(witness->log(), "database reachable again") == 1; }));
    }
}

// In the third case the writer dies first and the database restarts after it, so only the witness
// and the replica started late are left to show the acknowledged rows.
INSTANTIATE_TEST_SUITE_P(Disruptions, ReplicasUnderDisruption,
                         ::testing::Values(Disruption{"KillNineOfAReplica", true, false},
                                           Disruption{"ImmediateDatabaseRestart", false, true},
                                           Disruption{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Replicas, DuringAnOutageReadsComeFromMemoryAndSubmissionsAre503) {
    auto a = replica();
    ASSERT_TRUE(stored(submit(a->port(), "kept", 50)));
    EXPECT_EQ(http_get(a->port(), "/healthz").status, 200);
    cluster_.stop_immediately();

    // Twenty refusals, so that a log line written for each of them would show in the count below,
    // which must stay at one.
    for (int i = 0; i < 20; ++i) {
        HttpAnswer refused = submit(a->port(), "during" + std::to_string(i), 60);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.json()["success"], false);
        EXPECT_EQ(refused.json()["error"], "the leaderboard database cannot be reached; try again later")
            << "no file to speak of on PostgreSQL: " << refused.body;
        EXPECT_EQ(rank(a->port(), "kept"), 1);
        EXPECT_EQ(top(a->port()).size(), 1u);
        // A single score is on the board, far from filling the thirty places, so any score still
        // qualifies and the threshold is 0.
        EXPECT_EQ(get(a->port(), "/api/scores/threshold")["threshold"], 0);
    }
    EXPECT_EQ(count_of(a->log(), "database unreachable"), 1u) << a->log();
    HttpAnswer health = http_get(a->port(), "/healthz");
    EXPECT_EQ(health.status, 503) << "for the load balancer: " << health.body;
    EXPECT_TRUE(health.json()["error"].is_string()) << health.body;

    cluster_.start();
    // Repeated until the replica has its connection back; the attempts before that may be answered
    // 503.
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return stored(submit(a->port(), "after", 70)); }));
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return http_get(a->port(), "/healthz").status == 200; }));
    // 70 beats the 50 kept from before. Had one of the refused submissions at 60 been stored after
    // all, this would still hold; the refusal itself is checked by the answers above.
    EXPECT_EQ(rank(a->port(), "after"), 1);
    // A row added by hand, taking its number from the clock in the same transaction, shows too.
    sql("UPDATE score_clock SET last_seq = last_seq + 1, last_us = last_us + 1; "
        "INSERT INTO scores SELECT 'direct', 90, 1, last_us, last_seq FROM score_clock");
    // No replica took this row, so it can only be learned from the table. Its 90 beats the 70 of
    // "after".
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return rank(a->port(), "direct") == 1; }));
    EXPECT_EQ(count_of(a->log(), "database unreachable"), 1u) << a->log();
    EXPECT_EQ(count_of(a->log(), "database reachable again"), 1u) << a->log();
}

// Every way the database can fail a replica counts on /metrics, as the SQLite store's failures
// do: a statement it refuses, connections it cuts, and the whole cluster gone.
TEST_F(Replicas, DatabaseFailuresCountAsStoreErrorsOnMetrics) {
    auto a = replica();
    auto store_errors = [&] {
        // The newline in front ties the match to the start of a line, which leaves out the comment
        // lines of the metrics format that also carry the name. The number begins right after the
        // trailing space.
        const std::string name = "\nvantriq_store_errors_total ";
        std::string page = attempt([&] { return http_get(a->port(), "/metrics"); }).body;
        std::size_t at = page.find(name);
        // The conversion stops at the first character after the digits, so the rest of the page
        // does no harm. -1 tells a missing counter from one that stands at 0.
        return at == std::string::npos ? -1 : std::stoll(page.substr(at + name.size()));
    };
    ASSERT_TRUE(stored(submit(a->port(), "before", 10)));
    EXPECT_EQ(store_errors(), 0);

    struct Fault {
        const char* what;
        std::function<void()> make;
        std::function<void()> mend;
    };
    // Each fault is made, met by one submission and mended. The constraint refuses the 5000
    // submitted during the fault but lets the later 11, 12 and 13 pass; NOT VALID spares the rows
    // already there from the check. Cut connections need no mending, since the replica connects
    // again by itself.
    const std::vector<Fault> faults{
        {"a refused statement",
         [&] { sql("ALTER TABLE scores ADD CONSTRAINT below_1000 CHECK (score < 1000) NOT VALID"); },
         [&] { sql("ALTER TABLE scores DROP CONSTRAINT below_1000"); }},
        {"terminated connections",
         [&] {
             sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                 "WHERE application_name = 'vantriq-leaderboard'");
         },
         [] {}},
        {"a stopped cluster", [&] { cluster_.stop_immediately(); }, [&] { cluster_.start(); }},
    };
    int round = 0;
    for (const Fault& fault : faults) {
        ++round;
        // Read before the fault is made, because the replica may notice a cut connection and count
        // it before the submission arrives.
        long long before = store_errors();
        fault.make();
        // The answer is left unchecked, as it differs with the fault; what all three must share is
        // a higher counter.
        submit(a->port(), "during" + std::to_string(round), 5000);
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return store_errors() > before; })) << fault.what;
        fault.mend();
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] {
            return stored(submit(a->port(), "after" + std::to_string(round), 10 + round));
        })) << fault.what;
    }
}

TEST_F(Replicas, AReplicaStartedAfterOthersHaveWrittenCatchesUp) {
    auto a = replica();
    for (int n = 0; n < 40; ++n) ASSERT_TRUE(stored(submit(a->port(), "w" + std::to_string(n), n * 3 + 1)));
    auto late = replica();
    // Compared at once, without waiting: a replica must have loaded the board by the time it
    // serves, not catch up with it afterwards.
    EXPECT_EQ(top(late->port()), top(a->port()));
    EXPECT_EQ(get(late->port(), "/api/scores/threshold"), get(a->port(), "/api/scores/threshold"));
    EXPECT_NE(late->log().find("loaded 40 scores from PostgreSQL database " + dbname_), std::string::npos)
        << late->log();
}

TEST_F(Replicas, SeveralStartingAtOnceOnAnEmptyDatabaseAllServe) {
    std::vector<std::unique_ptr<ServiceProcess>> started(5);
    std::vector<std::thread> starters;
    // The vector has its five slots beforehand and is not resized, so each thread fills its own
    // element through a reference that stays valid.
    for (auto& slot : started) starters.emplace_back([&] { slot = replica(); });
    for (auto& starter : starters) starter.join();
    for (std::size_t i = 0; i < started.size(); ++i) {
        ASSERT_TRUE(stored(submit(started[i]->port(), "r" + std::to_string(i), 10))) << started[i]->log();
    }
    // One row at version 5: the five processes raced to set up the empty database, yet the layout
    // was recorded once.
    EXPECT_EQ(sql("SELECT count(*) || ' ' || max(version) FROM score_layout"), "1 5");
}

TEST_F(Replicas, AnOlderLayoutIsUpgradedKeepingItsRowsAndTheirOrder) {
    // The SQLite store's table, as an operator moving a board from a file copies it across.
    sql("CREATE TABLE scores (nickname TEXT NOT NULL PRIMARY KEY, score BIGINT NOT NULL, "
        "level BIGINT NOT NULL, achieved_us BIGINT NOT NULL)");
    // The rows go in out of order on purpose. "later" and "earlier" tie at 100, and only their
    // times, ending in 300 and 100, put "earlier" first; the order of insertion would put it last.
    sql("INSERT INTO scores VALUES ('later', 100, 2, 1700000000000300), "
        "('earlier', 100, 3, 1700000000000100), ('best', 400, 4, 1700000000000200)");
    auto a = replica();
    const std::vector<std::string> expected{"best", "earlier", "later"};
    std::vector<std::string> order;
    for (const json& row : top(a->port())) order.push_back(row["nickname"]);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(top(a->port())[1]["level"], 3);

    ASSERT_TRUE(stored(submit(a->port(), "new", 100)));
    // Equal to the two old rows at 100, the new one reached the score after them, so it ranks
    // fourth, behind "best" and both ties.
    EXPECT_EQ(rank(a->port(), "new"), 4);
    // A score that only equals the nickname's own best is no improvement and is not stored.
    EXPECT_EQ(submit(a->port(), "best", 400).json()["success"], false);
    auto b = replica();
    EXPECT_EQ(top(b->port()), top(a->port()));
    EXPECT_EQ(sql("SELECT max(version) FROM score_layout"), "5");
}

// A removal leaves no sequence number behind, so each replica must learn of it from the audit.
TEST_F(Replicas, ARemovalAndABanByTheAdminCommandReachEveryReplicaWithinASecond) {
    auto a = replica();
    auto b = replica();
    for (auto [nickname, score] : {std::pair{"cheater", 900}, {"forger", 800}, {"honest", 300}}) {
        ASSERT_TRUE(stored(submit(a->port(), nickname, score)));
    }
    // Until b has shown the rows, a null rank there could mean "not arrived yet" and would pass
    // for a removal.
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return rank(b->port(), "honest") == 3; }));
    // The command runs as a process of its own and is given only the database's URI, so the
    // replicas can learn of the change only through the database.
    auto admin = [&](const std::string& command, const std::string& nickname) {
        CommandResult result = run_command({"{binary}", "admin", "--db", uri(), command, nickname});
        EXPECT_EQ(result.status, 0) << result.out;
    };
    // The one second is the requirement under test, so it does not use the generous
    // SETTLE_DEADLINE. Both replicas must lack the nickname in the same pass.
    auto gone_from_both = [&](const std::string& nickname) {
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (rank(a->port(), nickname) == nullptr && rank(b->port(), nickname) == nullptr) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    admin("remove", "forger");
    EXPECT_TRUE(gone_from_both("forger")) << "removal within 1 s";
    admin("ban", "cheater");
    EXPECT_TRUE(gone_from_both("cheater")) << "ban within 1 s";
    // Rank 1 for the lowest of the three shows that the other two are gone, and that the null
    // ranks above came from replicas that still answer.
    EXPECT_EQ(rank(a->port(), "honest"), 1);
    EXPECT_EQ(rank(b->port(), "honest"), 1);
    for (ServiceProcess* via : {a.get(), b.get()}) {
        EXPECT_EQ(submit(via->port(), "cheater", 5000).status, 403);
        EXPECT_TRUE(via->wait_for_log("moderation: ban \"cheater\" by \"")) << via->log();
    }
    EXPECT_EQ(sql("SELECT count(*) FROM scores WHERE nickname = 'cheater'"), "0");

    // One started after the ban knows it from the start.
    auto late = replica();
    EXPECT_EQ(submit(late->port(), "cheater", 5000).status, 403);
    EXPECT_EQ(top(late->port()), top(a->port()));
    admin("unban", "cheater");
    // Polled, since the replica may go on refusing until it has heard of the unban.
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return stored(submit(late->port(), "cheater", 10)); }));
    // Second place, with 10 below the 300 of "honest": the 900 from before the ban does not come
    // back.
    EXPECT_TRUE(
        within(SETTLE_DEADLINE, [&] { return rank(a->port(), "cheater") == 2 && rank(b->port(), "cheater") == 2; }));
}

// A change made while a replica's connections are gone sends it no notification: it must find
// the change in the audit when it reconnects.
TEST_F(Replicas, ABanMadeWhileAReplicaIsCutOffIsAppliedWhenItReconnects) {
    auto a = replica();
    ASSERT_TRUE(stored(submit(a->port(), "cheater", 900)));
    ASSERT_TRUE(stored(submit(a->port(), "honest", 300)));
    // Stopped, the replica cannot reconnect before the ban is in.
    ASSERT_EQ(kill(a->pid(), SIGSTOP), 0);
    // The server closes the connections while the process is stopped, so the replica finds out
    // only when it runs again, with the ban already in the table.
    sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = 'vantriq-leaderboard'");
    CommandResult banned = run_command({"{binary}", "admin", "--db", uri(), "ban", "cheater"});
    // Resumed before the command's result is looked at, so that the process runs again whatever
    // the result was.
    ASSERT_EQ(kill(a->pid(), SIGCONT), 0);
    EXPECT_EQ(banned.status, 0) << banned.out;
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return rank(a->port(), "cheater") == nullptr; })) << a->log();
    EXPECT_EQ(rank(a->port(), "honest"), 1);
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return submit(a->port(), "cheater", 5000).status == 403; }));
    EXPECT_TRUE(a->wait_for_log("database reachable again")) << a->log();
}

TEST_F(Replicas, APasswordInTheUriNeverReachesTheLog) {
    const std::string secret = "pa55-w0rd";
    const std::string host = "?host=" + cluster_.folder().string();
    // The cluster trusts local connections, so a password given here is never checked: the
    // first URIs start, the others fail; none may show the password.
    const std::vector<std::pair<std::string, bool>> cases{
        {"postgresql://postgres:" + secret + "@/" + dbname_ + host, true},
        {"postgres://postgres@/" + dbname_ + host + "&password=" + secret, true},
        {"postgresql://postgres:" + secret + "@/missing_db" + host, false},
        {"postgresql://postgres:" + secret + "@/" + dbname_ + "?host=/nonexistent/folder", false},
        {"postgresql://postgres:" + secret + "@/" + dbname_ + host + "&bad_option=1", false},
    };
    for (const auto& [uri, starts] : cases) {
        if (starts) {
            ServiceProcess service({"--host", "127.0.0.1", "--port", "0", "--db", uri});
            ASSERT_NE(service.port(), 0) << uri;
            // The URI's length makes the nickname. The two URIs that start differ in length by
            // seven characters; with one nickname for both, the second submission of 1 would not
            // beat the first and would be declined.
            EXPECT_TRUE(stored(submit(service.port(), "pw" + std::to_string(uri.size()), 1)));
            // Stopped before the log is read, so that the lines written at the stop are searched
            // as well.
            EXPECT_EQ(service.stop(SIGTERM), 0);
            EXPECT_EQ(service.log().find(secret), std::string::npos) << service.log();
        } else {
            auto [status, said] = run_to_end({"--port", "0", "--db", uri}, STDERR_FILENO);
            EXPECT_NE(status, 0) << uri;
            // The failure must have been reported in these words, or the search for the password
            // would pass on empty output.
            EXPECT_NE(said.find("cannot use PostgreSQL"), std::string::npos) << said;
            EXPECT_EQ(said.find(secret), std::string::npos) << said;
        }
    }
}

TEST_F(Replicas, TheGamesClientThroughHaproxyWhileAReplicaIsKilled) {
    TempWorkDir dir;
    http_global_init();
    set_diagnostic_sink([](std::string_view) {});
    std::vector<std::unique_ptr<ServiceProcess>> replicas;
    // Every player here reaches the replicas from 127.0.0.1 through the balancer, so all are one
    // client to the per-client limits, which are not what this test is about.
    for (int i = 0; i < 3; ++i) replicas.push_back(replica({"--submit-rate", "0", "--read-rate", "0"}));
    LoadBalancer balancer(dir.path(), {replicas[0]->port(), replicas[1]->port(), replicas[2]->port()});

    // One manager per player, as each player's game has its own; left allocated, since their
    // detached tasks must always reach them.
    auto player = [&](int n) {
        auto* m = new ScoreManager;
        m->settings.server_url = "http://127.0.0.1:" + std::to_string(balancer.port());
        // Files of their own for each player keep one manager from reading the name or the cached
        // scores of another.
        m->settings.player_file = (dir.path() / ("p" + std::to_string(n) + "_player.json")).string();
        m->settings.cache_file = (dir.path() / ("p" + std::to_string(n) + "_cache.json")).string();
        m->save_player_info("player " + std::to_string(n), 0);
        return m;
    };
    std::vector<ScoreManager*> players;
    std::map<std::string, std::int64_t> acknowledged;
    int refreshes_failed_after_kill = 0;
    for (int round = 0; round < 60; ++round) {
        if (round == 30) {
            EXPECT_EQ(replicas[1]->stop(SIGKILL), -1);
        }
        ScoreManager* m = player(round);
        players.push_back(m);
        // Scores rise by 7 a round, from 100 to 513, so each new player goes to the top of the
        // board.
        std::int64_t score = 100 + round * 7;
        if (m->submit_score(score, 1 + round % 3)) acknowledged[m->player_nickname] = score;
        ASSERT_TRUE(m->wait_for_tasks(30s));
        m->refresh_scores();
        ASSERT_TRUE(m->wait_for_tasks(30s));
        // From the kill on, not one refresh may fail: the balancer has to take reads to a replica
        // that still runs.
        if (round >= 30 && m->fetch_error) ++refreshes_failed_after_kill;
    }
    EXPECT_EQ(refreshes_failed_after_kill, 0);
    // Up to five of the 60 submissions may go unacknowledged around the kill. Those that were
    // acknowledged must all be found below.
    EXPECT_GE(acknowledged.size(), 55u) << "submissions go on through the other replicas";

    // Every acknowledged score is on the board, through the balancer and on each survivor.
    for (std::uint16_t port : {balancer.port(), replicas[0]->port(), replicas[2]->port()}) {
        EXPECT_TRUE(within(SETTLE_DEADLINE,
                           [&] {
                               json rows = top(port);
                               std::map<std::string, std::int64_t> shown;
                               for (const json& row : rows) shown[row["nickname"]] = row["score"];
                               return std::all_of(acknowledged.begin(), acknowledged.end(), [&](const auto& entry) {
                                   // The count comes first because indexing a missing name would
                                   // insert it with a score of 0.
                                   return shown.count(entry.first) && shown[entry.first] == entry.second;
                               });
                           }))
            << "port " << port;
    }
    ScoreManager* last = players.back();
    const auto rows = last->scores_snapshot();
    // The client's list holds 30 rows although at least 55 players are on the board. Its first
    // must be the last round's score, 100 + 59 * 7 = 513.
    ASSERT_EQ(rows->size(), 30u);
    EXPECT_EQ(entry_score(rows->front()), 100 + 59 * 7);
    set_diagnostic_sink({});
}

// The game uploads its replay and then submits; behind the balancer the two calls may reach
// different replicas, and the first may be dead by the second.
TEST_F(Replicas, AGameVerifiedByAReplicaKilledSinceCountsThroughAnother) {
    TempWorkDir dir;
    const std::vector<std::string> require{"--replays", "require", "--submit-rate", "0", "--read-rate", "0"};
    std::vector<std::unique_ptr<ServiceProcess>> replicas;
    for (int i = 0; i < 3; ++i) replicas.push_back(replica(require));
    LoadBalancer balancer(dir.path(), {replicas[0]->port(), replicas[1]->port(), replicas[2]->port()});
    PlayedGame game = play_game(21);
    const std::int64_t score = game.outcome.score;
    const std::int64_t level = game.outcome.level;

    // Sent straight to the first replica and not through the balancer, so that the process that
    // verified the game is known and can be the one killed.
    HttpAnswer uploaded = http_post(replicas[0]->port(), "/api/replays", upload_body("ann", score, level, game.bytes));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(replicas[0]->stop(SIGKILL), -1);

    // Every submission goes through the balancer, which finds the dead replica out by itself.
    HttpAnswer forged = attempt(
        [&] { return http_post(balancer.port(), "/api/scores/submit", submit_body("bob", score, level)); });
    EXPECT_EQ(forged.status, 200) << forged.body;
    // Bob claims the very score and level of Ann's game. The refusal shows that a verified game
    // counts only for the nickname it was uploaded under.
    EXPECT_EQ(forged.json()["success"], false) << "bob has no verified game: " << forged.body;
    HttpAnswer answer = attempt(
        [&] { return http_post(balancer.port(), "/api/scores/submit", submit_body("ann", score, level)); });
    ASSERT_TRUE(stored(answer)) << answer.status << " " << answer.body;
    for (std::uint16_t port : {balancer.port(), replicas[1]->port(), replicas[2]->port()}) {
        EXPECT_TRUE(within(SETTLE_DEADLINE,
                           [&] {
                               json rows = top(port);
                               // Exactly one row, so Bob's claim left nothing behind, and Ann's is
                               // marked verified on replicas that never received the upload
                               // themselves.
                               return rows.size() == 1 && rows[0]["nickname"] == "ann" && rows[0]["verified"] == true;
                           }))
            << "port " << port << ": " << top(port);
    }
    // The replica that took the upload is dead, so the replay's record has to come from what the
    // others can reach in the database.
    json kept = get(balancer.port(), "/api/replays?nickname=ann");
    EXPECT_EQ(kept["score"], score);
    EXPECT_EQ(kept["level"], level);
}

}  // namespace
