// Moderation on the running service, on each store: the admin command's removals and bans take
// effect within a second, any nickname is banned as itself, a submission in flight when a ban
// lands stores nothing, and refused commands say why and write nothing.

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/server/support/stores.h"
#include "tests/support/work_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own directory, database and running service. Tests change the board over HTTP
// as players do and through `admin` as an operator does, then watch the service pick the change
// up.
class ModeratedBoard : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        store_ = std::make_unique<StoreUnderTest>(GetParam(), dir_.path() / "board.db");
        // `db()` reads through `store_`, so the store has to be created first.
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db()));
        // Port 0 means there is no service to talk to. A fatal failure in SetUp keeps the test
        // body from running.
        ASSERT_NE(port(), 0);
    }
    const std::string& db() const { return store_->db(); }
    std::uint16_t port() const { return service_->port(); }
    // Gives JSON null for a nickname that is not on the board. The nickname goes into the query
    // string as it is, so pass names that need no URL escaping.
    json rank_of(const std::string& nickname) {
        return http_get(port(), "/api/scores/rank?nickname=" + nickname).json()["rank"];
    }
    // Works on the database the service has open, without going through the service's port.
    CommandResult admin(const std::vector<std::string>& words) { return run_admin(db(), words); }
    // The audit table, one "action nickname has-time has-user" per row, oldest first.
    std::string audit() {
        // Time and user differ on every run, so they are reduced to whether they are set. The
        // casts make both stores print 1 or 0, where PostgreSQL would otherwise give a boolean. A
        // ban of x reads "ban x 1 1".
        const std::string rows =
            "SELECT action || ' ' || nickname || ' ' || CAST(at_us > 0 AS integer) || ' ' || CAST(by_user <> '' AS integer) "
            "AS line, id FROM moderation_audit";
        if (GetParam() == Store::postgres) {
            return store_->cluster().query(store_->dbname(),
                                           "SELECT string_agg(line, ',' ORDER BY id) FROM (" + rows + ") a");
        }
        std::string text;
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, sqlite3_close);
        // The order comes from the subquery here, while the PostgreSQL form above orders inside
        // the aggregate.
        sqlite3_exec(
            raw, ("SELECT group_concat(line, ',') FROM (" + rows + " ORDER BY id)").c_str(),
            [](void* into, int, char** values, char**) {
                // With no audit rows the aggregate is NULL, and the text stays empty. Returning
                // anything but 0 would make SQLite abort the query.
                if (values[0]) *static_cast<std::string*>(into) = values[0];
                return 0;
            },
            &text, nullptr);
        return text;
    }

    // Members are destroyed in reverse order: the service goes first, then the store, and last the
    // directory that holds the SQLite file.
    TempWorkDir dir_;
    std::unique_ptr<StoreUnderTest> store_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_P(ModeratedBoard, ModerationTakesEffectOnTheRunningServiceWithinASecond) {
    for (auto [nickname, score] : {std::pair{"cheater", 9000}, {"honest", 300}, {"forger", 8000}}) {
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body(nickname, score)).status, 200);
    }
    CommandResult list = admin({"list", "2"});
    EXPECT_EQ(list.status, 0);
    // Three nicknames are on the board, so two lines show that the limit was applied.
    EXPECT_EQ(count_of(list.out, "\n"), 2u) << list.out;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The rest of the line is left open.
    EXPECT_EQ(list.out.rfind("1\tcheater\t9000\t1\t20", 0), 0u) << list.out;

    CommandResult removed = admin({"remove", "forger"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    // The command changes the database behind the running service, which may take a moment to show
    // it. Hence the polling instead of a single look.
    EXPECT_TRUE(within(1s, [&] { return rank_of("forger") == nullptr; })) << "removal within 1 s";
    // 10 is far below the 8000 that was removed, so the old best no longer counts. It also keeps
    // forger under honest for the rank check further down.
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("forger", 10)).status, 200)
        << "a removed nickname may play again";

    EXPECT_EQ(admin({"ban", "cheater"}).status, 0);
    EXPECT_TRUE(within(1s, [&] { return rank_of("cheater") == nullptr; }));
    // This beats every score sent so far, so the refusal comes from the ban and not from a score
    // that is too low.
    HttpAnswer banned = http_post(port(), "/api/scores/submit", submit_body("cheater", 99999));
    EXPECT_EQ(banned.status, 403);
    EXPECT_EQ(banned.json()["success"], false);
    EXPECT_TRUE(banned.json()["error"].is_string());
    EXPECT_EQ(rank_of("honest"), 1) << "the banned row is gone, and forger came back lower";

    CommandResult bans = admin({"bans"});
    EXPECT_EQ(bans.status, 0);
    EXPECT_EQ(bans.out.rfind("cheater\t20", 0), 0u) << bans.out;
    EXPECT_NE(bans.out.find("@"), std::string::npos) << "who banned it: " << bans.out;

    EXPECT_EQ(admin({"unban", "cheater"}).status, 0);
    // Submitting is itself the probe: tries made before the service has noticed the unban are
    // refused and store nothing.
    EXPECT_TRUE(
        within(1s, [&] { return http_post(port(), "/api/scores/submit", submit_body("cheater", 50)).status == 200; }));
    EXPECT_TRUE(service_->wait_for_log("moderation: unban \"cheater\" by \""));
    // One line each for the remove, the ban and the unban. The wait above makes sure the last of
    // them has arrived before counting.
    EXPECT_EQ(count_of(service_->log(), "moderation: "), 3u) << service_->log();

    // The audit table keeps what, which nickname, when and who.
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    EXPECT_EQ(audit(), "remove forger 1 1,ban cheater 1 1,unban cheater 1 1");
}

// Nicknames reach the database only as themselves: quotes, commas and braces included.
TEST_P(ModeratedBoard, AnyNicknameIsBannedAsItselfAndOnlyItself) {
    // Each of these has characters with a meaning of their own in SQL text, array literals or
    // escapes, so a name pasted into a statement would break or change there.
    const std::vector<std::string> nicknames{"o'brien", "a,b", "{x}", "\"q\"", "back\\slash"};
    for (const std::string& nickname : nicknames) {
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body(nickname, 100)).status, 200) << nickname;
    }
    // This is what "o'brien" would shrink to if its quote ended an SQL string. It must stay free
    // of the ban.
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("o", 100)).status, 200);
    for (const std::string& nickname : nicknames) {
        CommandResult result = admin({"ban", nickname});
        EXPECT_EQ(result.status, 0) << nickname << ": " << result.out;
    }
    for (const std::string& nickname : nicknames) {
        // The bans are all made before the first check, so each nickname is tested with the others
        // banned as well.
        EXPECT_TRUE(within(1s, [&] {
            return http_post(port(), "/api/scores/submit", submit_body(nickname, 200)).status == 403;
        })) << nickname;
    }
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("o", 200)).status, 200);
    // One line for each banned nickname, and none for "o".
    EXPECT_EQ(count_of(admin({"bans"}).out, "\n"), nicknames.size());
}

// A submission already queued when the ban commits is refused by the database itself: the
// ban is made in a transaction holding what every write needs, so the submission waits in the
// writer until the ban is in.
TEST_P(ModeratedBoard, ASubmissionInFlightWhenTheBanLandsStoresNothing) {
    // The racer starts with a row on the board, so the ban has something to delete and the late
    // submission something to replace.
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("racer", 10)).status, 200);
    // Runs inside the transaction opened below and ends it with its own COMMIT. The ban, the
    // deletion and the audit row therefore become visible together, at the moment the lock is let
    // go.
    const std::string ban =
        "INSERT INTO bans (nickname, since_us, by_user) VALUES ('racer', 1, 'test'); "
        "DELETE FROM scores WHERE nickname = 'racer'; "
        "INSERT INTO moderation_audit (action, nickname, at_us, by_user) VALUES ('ban', 'racer', 1, 'test'); "
        "COMMIT";
    // Just one of these two is filled, depending on the store. A null unique_ptr never calls its
    // deleter, so the other needs no care.
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg(nullptr, PQfinish);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> file(nullptr, sqlite3_close);
    auto exec_pg = [&](const std::string& statement) {
        PGresult* result = PQexec(pg.get(), statement.c_str());
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << PQerrorMessage(pg.get());
        PQclear(result);
    };
    if (GetParam() == Store::postgres) {
        pg.reset(PQconnectdb(db().c_str()));
        ASSERT_EQ(PQstatus(pg.get()), CONNECTION_OK);
        // The explicit BEGIN keeps the transaction, and with it the row lock, open after this call
        // returns. PQexec reports the last statement's result, here TUPLES_OK.
        exec_pg("BEGIN; SELECT 1 FROM score_clock FOR UPDATE");
    } else {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
        file.reset(raw);
        ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The submission cannot finish while the lock is held, so it needs its own thread. From here
    // to the join use EXPECT, not ASSERT: returning early would destroy a joinable thread and
    // terminate the program.
    std::thread late([&] {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body("racer", 99999));
        EXPECT_EQ(answer.status, 403) << answer.body;
    });
    if (GetParam() == Store::postgres) {
        // Waiting on the lock: the submission is past the service's own check of the bans.
        EXPECT_TRUE(within(5s, [&] {
            // The query result comes back as text, hence the comparison with "1": exactly one of
            // the service's connections is waiting.
            return store_->cluster().query(store_->dbname(),
                                           "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                           "AND application_name = 'vantriq-leaderboard'") == "1";
        }));
        exec_pg(ban);
    } else {
        // SQLite has no view that lists waiting connections, so a pause gives the submission time
        // to reach the lock.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(sqlite3_exec(file.get(), ban.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The thread checks its own answer, so after the join the 403 has been tested and the board
    // can be looked at.
    late.join();
    EXPECT_TRUE(within(1s, [&] { return rank_of("racer") == nullptr; }));
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("racer", 5)).status, 403);
}

// A ban covers every nickname that reads the same as the banned one; the ones the dialog could
// never make (spaces at an end) are refused before any ban is looked at.
TEST_P(ModeratedBoard, ABanCoversEveryNicknameThatLooksTheSame) {
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("Ann", 500)).status, 200);
    ASSERT_EQ(admin({"ban", "Ann"}).status, 0);
    ASSERT_TRUE(within(1s, [&] { return rank_of("Ann") == nullptr; }));
    struct Case {
        const char* what;
        std::string nickname;
        int status;
    };
    // A banned nickname gets 403, one that is not well formed gets 400. With 900 against the
    // earlier 500, no case can fail for a low score.
    const std::vector<Case> cases{
        {"itself", "Ann", 403},
        {"a space after", "Ann ", 400},
        {"a space before", " Ann", 400},
        {"a variation selector", "Ann\uFE0F", 403},
        {"lower case", "ann", 403},
        {"upper case", "ANN", 403},
        {"full-width A", "\uFF21nn", 403},
        {"Cyrillic A", "\u0410nn", 403},
        {"an accent", "An\u0144", 403},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body(c.nickname, 900));
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.json()["success"], false) << c.what;
    }
    // Names the ban must leave alone. "Anna" starts with the banned name, so the comparison has to
    // cover the whole nickname, and the names outside ASCII must not be folded into it.
    for (std::string name : {"Anna", "Ben", "\u540d\u524d", "\u0416\u0435\u043d\u044f", "\u0639\u0644\u064a",
                             "\u0915\u094d\u0937\u093f", "\uae40\ubbfc\uc218", "Zo\u00eb"}) {
        EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body(name, 100)).status, 200) << name;
    }
    // The eight names just accepted and nothing else: Ann's own row went with the ban.
    EXPECT_EQ(http_get(port(), "/api/scores/top").json()["scores"].size(), 8u) << "none of the look-alikes is shown";

    // Lifting the ban lifts it for every look-alike.
    ASSERT_EQ(admin({"unban", "Ann"}).status, 0);
    // The ban was lifted under "Ann", yet the probe uses the spelling with the Cyrillic letter.
    EXPECT_TRUE(
        within(1s, [&] { return http_post(port(), "/api/scores/submit", submit_body("\u0410nn", 50)).status == 200; }));
}

// Off by default, the board takes a new nickname that looks like one on it; asked to, it refuses
// it, while the nicknames already on the board play on, and `admin list` shows the group.
TEST_P(ModeratedBoard, NewLookAlikesAreRefusedOnlyWhenAskedFor) {
    for (std::string name : {"Ann", "ann", "Bob"}) {
        ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body(name, 100)).status, 200) << name;
    }
    CommandResult list = admin({"list"});
    // The group is one tab-separated line. Bob resembles nobody here, so the count below stays at
    // one.
    EXPECT_NE(list.out.find("\nlooks alike\tAnn\tann\n"), std::string::npos) << list.out;
    EXPECT_EQ(count_of(list.out, "looks alike"), 1u) << list.out;

    // Assigning straight away would start the new process before the old one is destroyed. The
    // reset makes sure just one service has the database, whose three rows carry over.
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db(), {"--refuse-look-alikes"}));
    ASSERT_NE(port(), 0);
    struct Case {
        const char* what;
        std::string nickname;
        int status;
    };
    // The cases run in order and build on each other: "CARLA" is refused because "Carla" was
    // accepted one step before. "ann" passes since that exact spelling has a row, while "ANN" has
    // none and resembles two that do.
    const std::vector<Case> cases{
        {"a new look-alike", "\u0410nn", 409},
        {"another", "ANN", 409},
        {"on the board already", "Ann", 200},
        {"its look-alike on the board already", "ann", 200},
        {"a look-alike of a name that has none yet", "B\u043eb", 409},
        {"a name of its own", "Carla", 200},
        {"a look-alike of the name just taken", "CARLA", 409},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body(c.nickname, 200));
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    }
    // Once the look-alikes have left the board, the name is free.
    ASSERT_EQ(admin({"remove", "Ann"}).status, 0);
    // Both have to go. As long as "ann" is on the board, the Cyrillic spelling still looks like a
    // name that is taken.
    ASSERT_EQ(admin({"remove", "ann"}).status, 0);
    EXPECT_TRUE(
        within(1s, [&] { return http_post(port(), "/api/scores/submit", submit_body("\u0410nn", 50)).status == 200; }));
}

TEST_P(ModeratedBoard, AdminCommandsSayWhatTheyCannotDo) {
    struct Case {
        std::vector<std::string> words;
        int status;
    };
    // Status 1 is for a command that is understood but cannot be carried out, 2 for one that is
    // malformed: an unknown word, no word, a count that is not a number, a missing nickname.
    const std::vector<Case> cases{
        {{"remove", "nobody"}, 1}, {{"unban", "nobody"}, 1},
        {{"frobnicate"}, 2},       {{}, 2},
        {{"list", "zero"}, 2},     {{"ban"}, 2},
    };
    for (const Case& c : cases) {
        CommandResult result = admin(c.words);
        // One case has no words at all, so the first may be read only after this test.
        EXPECT_EQ(result.status, c.status) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_NE(result.out.find("vantriq-leaderboard admin: "), std::string::npos) << result.out;
    }
    EXPECT_EQ(admin({"ban", "x"}).status, 0);
    EXPECT_EQ(admin({"ban", "x"}).status, 1) << "banned already";
    // The one row is from the first ban. The second ban, and the failed remove and unban in the
    // table above, left no trace.
    EXPECT_EQ(audit(), "ban x 1 1") << "refused commands write nothing";

    if (GetParam() == Store::sqlite) {
        // Calls the binary directly, because `admin` would pass the fixture's own database.
        CommandResult missing = run_command({"{binary}", "admin", "--db", (dir_.path() / "none.db").string(), "list"});
        EXPECT_EQ(missing.status, 1);
        EXPECT_FALSE(fs::exists(dir_.path() / "none.db")) << "a mistyped path creates nothing";
    } else {
        // A wrong password is refused and never shown.
        CommandResult missing = run_command(
            {"{binary}", "admin", "--db", store_->cluster().uri("nonesuch") + "&password=Sekr1tWord", "list"});
        EXPECT_EQ(missing.status, 1);
        // The command must still explain the failure, so silence would not be enough to pass the
        // password check below.
        EXPECT_NE(missing.out.find("vantriq-leaderboard admin: "), std::string::npos) << missing.out;
        EXPECT_EQ(missing.out.find("Sekr1tWord"), std::string::npos) << missing.out;
    }
}

// The parameter is what `GetParam()` returns, so every test above runs once per store and branches
// where the two need different handling.
INSTANTIATE_TEST_SUITE_P(BothStores, ModeratedBoard, ::testing::Values(Store::sqlite, Store::postgres), store_name);

}  // namespace
