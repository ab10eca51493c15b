// The SQLite store's journal: accepted scores are appended to it and folded into `scores` in the
// background. Whatever moment the service dies at, a restart shows every answered score in its
// order of ties; files of the layout before the journal open and are upgraded; the admin
// commands see and remove journal rows.

#include "tests/server/support/http_client.h"
#include "tests/server/support/database_file.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The layout today's service found before the journal, as that service made it.
const char* const LAYOUT_BEFORE_THE_JOURNAL = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE scores (nickname TEXT NOT NULL PRIMARY KEY, score INTEGER NOT NULL,
                     level INTEGER NOT NULL, achieved_us INTEGER NOT NULL);
CREATE INDEX scores_by_rank ON scores (score DESC, achieved_us ASC);
CREATE TABLE bans (nickname TEXT NOT NULL PRIMARY KEY, since_us INTEGER NOT NULL, by_user TEXT NOT NULL);
CREATE TABLE moderation_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, action TEXT NOT NULL,
                               nickname TEXT NOT NULL, at_us INTEGER NOT NULL, by_user TEXT NOT NULL);
)sql";

constexpr std::int64_t BASE_US = 1'700'000'000'000'000;

// The numbers `first` to `last` as rows `n` of `i`, for the INSERT ... SELECT that follows.
std::string numbers(long long first, long long last) {
    return "WITH RECURSIVE i(n) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT n + 1 FROM i WHERE n < " +
           std::to_string(last) + ") ";
}

class SqliteJournal : public ::testing::Test {
protected:
    fs::path db() const { return dir_.path() / "board.db"; }
    void start() {
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db()));
        ASSERT_NE(service_->port(), 0);
    }
    // A file of the current layout with nothing in it.
    void make_empty_board() {
        start();
        // Answered once, the service is past installing its handler of SIGTERM.
        ASSERT_EQ(http_get(port(), "/healthz").status, 200);
        ASSERT_EQ(service_->stop(SIGTERM), 0);
        service_.reset();
    }
    std::uint16_t port() const { return service_->port(); }
    json submit(const std::string& nickname, std::int64_t score, std::int64_t level = 1) {
        HttpAnswer answer = http_post(port(), "/api/scores/submit", submit_body(nickname, score, level));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    }
    json top() { return http_get(port(), "/api/scores/top?limit=100").json()["scores"]; }
    json rank_of(const std::string& nickname) {
        return http_get(port(), "/api/scores/rank?nickname=" + nickname).json()["rank"];
    }
    CommandResult admin(const std::vector<std::string>& words) { return run_admin(db().string(), words); }
    // The board as the file holds it for an operator: nickname and score, best first.
    std::string file_board(DatabaseFile& file, const std::string& table) {
        return file.query("SELECT nickname, score FROM " + table + " ORDER BY score DESC, achieved_us ASC");
    }

    TempWorkDir dir_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SqliteJournal, AnsweredScoresSurviveTheFoldAndRestartsInTheirTieOrder) {
    start();
    for (auto [nickname, score] : {std::pair{"a", 100}, {"b", 100}, {"c", 100}, {"d", 50}, {"a", 150}}) {
        EXPECT_EQ(submit(nickname, score)["success"], true) << nickname;
    }
    EXPECT_EQ(submit("d", 40)["success"], false);
    EXPECT_EQ(submit("a", 150)["success"], false) << "equal to the best is declined";
    json before = top();
    ASSERT_EQ(before.size(), 4u);

    // Once submissions pause, the journal goes into the scores table, and the board stays.
    DatabaseFile file(db());
    EXPECT_TRUE(within(5s, [&] { return file.count("score_journal") == 0; }));
    EXPECT_EQ(file_board(file, "scores"), "a 150,b 100,c 100,d 50");
    EXPECT_EQ(top(), before);

    // Answered, then killed before any pause: these are in the journal only.
    EXPECT_EQ(submit("e", 100)["success"], true);
    EXPECT_EQ(submit("b", 200, 3)["success"], true);
    json answered = top();
    EXPECT_EQ(file_board(file, "best_scores"), "b 200,a 150,c 100,e 100,d 50") << "the operator's view";
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    start();
    EXPECT_EQ(top(), answered) << "same rows, levels, times and order of ties";
    EXPECT_EQ(rank_of("e"), 4);
    EXPECT_EQ(submit("e", 100)["success"], false);
    EXPECT_EQ(submit("f", 100)["success"], true);
    EXPECT_EQ(rank_of("f"), 5) << "a new tie still ranks after the older ones";

    json last = top();
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    EXPECT_EQ(file.count("score_journal"), 0) << "a clean stop folds the journal whole";
    EXPECT_EQ(file_board(file, "scores"), "b 200,a 150,c 100,e 100,f 100,d 50");
    start();
    EXPECT_EQ(top(), last);
}

TEST_F(SqliteJournal, KillNineMidStreamKeepsEveryAnsweredScoreInItsTieOrder) {
    start();
    constexpr int THREADS = 8;
    // Every score is the same, so the board's order is the order the service committed them in.
    std::vector<std::vector<std::string>> answered(THREADS);
    std::atomic<int> total{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0;; ++i) {
                std::string nickname = "s" + std::to_string(t) + "_" + std::to_string(i);
                HttpAnswer answer;
                try {
                    answer = http_post(port(), "/api/scores/submit", submit_body(nickname, 777));
                } catch (const std::exception&) {
                    return;  // the service is gone
                }
                if (answer.status != 200) return;
                if (answer.json()["success"] != true) wrong = true;
                answered[t].push_back(nickname);
                ++total;
            }
        });
    }
    EXPECT_TRUE(within(20s, [&] { return total.load() >= 400; }));
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong.load());

    start();
    for (int t = 0; t < THREADS; ++t) {
        long long previous = 0;
        for (const std::string& nickname : answered[t]) {
            json rank = rank_of(nickname);
            ASSERT_TRUE(rank.is_number()) << nickname << " was answered stored";
            EXPECT_GT(rank.get<long long>(), previous) << nickname << " ranks after the thread's earlier ones";
            previous = rank.get<long long>();
        }
    }
}

// Past the file size limit every write fails, as on a full disk: neither a commit nor a fold
// that fails loses what was answered before, and both go on once there is room.
TEST_F(SqliteJournal, AFullDiskKeepsEveryAnsweredScore) {
    start();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(submit("kept" + std::to_string(i), 100 + i)["success"], true);
    rlimit small{1, RLIM_INFINITY};
    ASSERT_EQ(prlimit(service_->pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("refused", 5)).status, 503);
    std::this_thread::sleep_for(300ms);  // time for a fold to be tried, unless it went in before
    EXPECT_EQ(rank_of("kept0"), 50);
    std::string log = service_->log();
    std::size_t at = log.find("cannot fold the journal into scores yet");
    EXPECT_EQ(at == std::string::npos ? at : log.find("cannot fold", at + 1), std::string::npos) << "said once";
    EXPECT_EQ(service_->stop(SIGKILL), -1);

    start();
    EXPECT_EQ(rank_of("kept0"), 50);
    EXPECT_EQ(rank_of("kept49"), 1);
    EXPECT_EQ(rank_of("refused"), nullptr);
    DatabaseFile file(db());
    EXPECT_TRUE(within(10s, [&] { return file.count("score_journal") == 0; })) << "folded once there is room";
    EXPECT_EQ(file.count("scores"), 50);
    EXPECT_EQ(submit("later", 1)["success"], true);
    EXPECT_EQ(rank_of("later"), 51);
}

TEST_F(SqliteJournal, AFileOfTheLayoutBeforeTheJournalOpensAndIsUpgraded) {
    {
        DatabaseFile file(db());
        file.run(LAYOUT_BEFORE_THE_JOURNAL);
        file.run("INSERT INTO scores VALUES ('old', 300, 2, " + std::to_string(BASE_US + 2) + "), ('first', 100, 1, " +
                 std::to_string(BASE_US) + "), ('second', 100, 3, " + std::to_string(BASE_US + 1) +
                 ");"
                 "INSERT INTO bans VALUES ('villain', 1, 'test');");
    }
    start();
    json board = top();
    ASSERT_EQ(board.size(), 3u);
    EXPECT_EQ(board[0]["nickname"], "old");
    EXPECT_EQ(board[1]["nickname"], "first");
    EXPECT_EQ(board[2]["level"], 3);
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("villain", 10)).status, 403);
    EXPECT_EQ(submit("third", 100)["success"], true);
    EXPECT_EQ(rank_of("third"), 4);
    CommandResult list = admin({"list"});
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("\n4\tthird\t100\t1\t"), std::string::npos) << list.out;
    EXPECT_EQ(service_->stop(SIGTERM), 0);

    DatabaseFile file(db());
    EXPECT_EQ(file.query("PRAGMA user_version"), "2");
    EXPECT_EQ(file_board(file, "scores"), "old 300,first 100,second 100,third 100");

    // A file of a layout this build does not know is left alone.
    file.run("PRAGMA user_version = 7");
    CommandResult newer = run_command({"{binary}", "--port", "0", "--db", db().string()});
    EXPECT_EQ(newer.status, 1);
    EXPECT_NE(newer.out.find("layout 7"), std::string::npos) << newer.out;
    EXPECT_EQ(file.count("scores"), 4);
}

TEST_F(SqliteJournal, AdminCommandsSeeAndRemoveRowsOnlyInTheJournal) {
    make_empty_board();
    {
        DatabaseFile file(db());
        file.run("INSERT INTO scores (nickname, score, level, achieved_us) VALUES ('hidden', 100, 1, " +
                 std::to_string(BASE_US) +
                 ");"
                 "INSERT INTO score_journal (achieved_us, nickname, score, level) VALUES (" +
                 std::to_string(BASE_US + 1) + ", 'ghost', 500, 1), (" + std::to_string(BASE_US + 2) +
                 ", 'hidden', 400, 2), (" + std::to_string(BASE_US + 3) + ", 'kept', 300, 3), (" +
                 std::to_string(BASE_US + 4) + ", 'ghost', 600, 1);");
    }
    CommandResult list = admin({"list"});
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_EQ(list.out.rfind("1\tghost\t600\t1\t", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("2\thidden\t400\t2\t"), std::string::npos) << "the journal row is newer: " << list.out;
    EXPECT_NE(list.out.find("3\tkept\t300\t3\t"), std::string::npos) << list.out;
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;

    EXPECT_EQ(admin({"remove", "ghost"}).status, 0);
    EXPECT_EQ(admin({"remove", "ghost"}).status, 1) << "no row left anywhere";
    EXPECT_EQ(admin({"ban", "hidden"}).status, 0);
    DatabaseFile file(db());
    EXPECT_EQ(file.query("SELECT nickname FROM score_journal UNION ALL SELECT nickname FROM scores"), "kept");

    start();
    json board = top();
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(board[0]["nickname"], "kept");
    EXPECT_EQ(http_post(port(), "/api/scores/submit", submit_body("hidden", 1000)).status, 403);
    EXPECT_EQ(submit("ghost", 10)["success"], true) << "a removed nickname starts again from nothing";

    // On the running service, too, whether or not the row is still in the journal.
    EXPECT_EQ(admin({"remove", "ghost"}).status, 0);
    EXPECT_TRUE(within(1s, [&] { return rank_of("ghost") == nullptr; }));
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    start();
    EXPECT_EQ(rank_of("ghost"), nullptr);
}

TEST_F(SqliteJournal, ALargeJournalIsLoadedWholeAndSurvivesAKillInTheMiddleOfItsFold) {
    make_empty_board();
    // Nicknames n0 to n{N-1}, three journal rows each (the newest the best), the first half with
    // an older row in scores; a banned nickname's journal rows; one row edited by hand.
    constexpr int N = 20'000;
    {
        DatabaseFile file(db());
        file.run("BEGIN");
        file.run(numbers(0, N - 1) +
                 "INSERT INTO scores (nickname, score, level, achieved_us) SELECT 'n' || n, 5 + n * 10, 1, " +
                 std::to_string(BASE_US) + " + n FROM i WHERE n < " + std::to_string(N / 2));
        file.run(
            numbers(0, 3 * N - 1) +
            "INSERT INTO score_journal (achieved_us, nickname, score, level) SELECT " + std::to_string(BASE_US + N) +
            " + n, 'n' || (n % " + std::to_string(N) + "), 1000 + (n % " + std::to_string(N) + ") * 10 + n / " +
            std::to_string(N) + ", 1 + n / " + std::to_string(N) + " FROM i");
        file.run(
            "INSERT INTO bans VALUES ('cheat', 1, 'test');"
            "INSERT INTO score_journal (achieved_us, nickname, score, level) VALUES (" +
            std::to_string(BASE_US + 4 * N) + ", 'cheat', 999999, 1), (" + std::to_string(BASE_US + 4 * N + 1) +
            ", 'bad' || char(10), 999999, 1)");
        file.run("COMMIT");
    }
    const std::int64_t best = 1000 + (N - 1) * 10 + 2;
    auto check_board = [&] {
        json board = top();
        ASSERT_EQ(board.size(), 100u);
        EXPECT_EQ(board[0]["nickname"], "n" + std::to_string(N - 1));
        EXPECT_EQ(board[0]["score"], best);
        EXPECT_EQ(board[0]["level"], 3);
        for (int n : {0, 1, N / 2 - 1, N / 2, N - 2}) {
            EXPECT_EQ(rank_of("n" + std::to_string(n)), N - n) << n;
        }
        EXPECT_EQ(rank_of("cheat"), nullptr);
        EXPECT_EQ(http_get(port(), "/api/scores/threshold").json()["threshold"], best - 29 * 10);
    };

    start();
    EXPECT_TRUE(service_->wait_for_log("loaded " + std::to_string(N) + " scores"));
    EXPECT_TRUE(
        service_->wait_for_log("ignored row " + std::to_string(BASE_US + 4 * N + 1) + " of the score_journal table"));
    check_board();
    // Killed while the fold is part way through: each chunk went whole or not at all.
    DatabaseFile file(db());
    const long long rows = 3 * N + 2;
    long long seen = rows;
    EXPECT_TRUE(within(20s, [&] {
        seen = file.count("score_journal");
        return seen > 0 && seen < rows;
    }));
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    start();
    check_board();

    EXPECT_TRUE(within(60s, [&] { return file.count("score_journal") == 0; })) << "folded once idle";
    EXPECT_EQ(file.count("scores"), N + 1) << "the hand-edited row is folded and still refused at load";
    EXPECT_EQ(file.query("SELECT score, level FROM scores WHERE nickname = 'n7'"), "1072 3");
    EXPECT_EQ(file.count("best_scores"), N + 1);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    start();
    check_board();
}

// A player who submits again leaves older rows in the journal that the fold only removes: the
// scores table ends with each nickname's newest row, whichever order the rows come in, and a
// submission arriving while a long fold goes on is answered before the fold is over.
TEST_F(SqliteJournal, AFoldKeepsEachNicknamesNewestRowAndAnswersSubmissionsMeanwhile) {
    make_empty_board();
    // Nicknames p0 to p{N-1}, each with a journal row; the first half, later in the journal, a
    // second one, better and of level 2; the last quarter an older row in scores. A banned
    // nickname's rows among them.
    constexpr int N = 200'000;
    {
        DatabaseFile file(db());
        file.run("BEGIN");
        file.run(numbers(0, N - 1) +
                 "INSERT INTO score_journal (achieved_us, nickname, score, level) SELECT " +
                 std::to_string(BASE_US + N) + " + n, 'p' || n, 100 + n, 1 FROM i");
        file.run(numbers(0, N / 2 - 1) +
                 "INSERT INTO score_journal (achieved_us, nickname, score, level) SELECT " +
                 std::to_string(BASE_US + 3 * N) + " + n, 'p' || n, 1000000 + n, 2 FROM i");
        file.run(numbers(3 * N / 4, N - 1) +
                 "INSERT INTO scores (nickname, score, level, achieved_us) SELECT 'p' || n, 50, 1, " +
                 std::to_string(BASE_US) + " + n FROM i");
        file.run("INSERT INTO bans VALUES ('cheat', 1, 'test');"
                 "INSERT INTO score_journal (achieved_us, nickname, score, level) VALUES (" +
                 std::to_string(BASE_US + 2 * N) + ", 'cheat', 999999, 1), (" + std::to_string(BASE_US + 4 * N) +
                 ", 'cheat', 9999999, 1)");
        file.run("COMMIT");
    }
    const long long rows = N + N / 2 + 2;

    start();
    DatabaseFile file(db());
    EXPECT_TRUE(within(60s, [&] { return file.count("score_journal") < rows; })) << "the fold begins once idle";
    // A nickname whose rows the fold has yet to reach, raised again, and a new one.
    EXPECT_EQ(submit("p" + std::to_string(N / 2 - 1), 5'000'000, 3)["success"], true);
    EXPECT_EQ(submit("late", 7)["success"], true);
    EXPECT_NE(file.query("SELECT COUNT(*) FROM score_journal WHERE achieved_us <= " + std::to_string(BASE_US + 4 * N)),
              "0")
        << "answered before the fold was over";

    EXPECT_TRUE(within(120s, [&] { return file.count("score_journal") == 0; })) << "folded once idle";
    EXPECT_EQ(file.count("scores"), N + 1) << "one row a nickname, the banned one's dropped";
    // Every row of scores as the newest journal row of its nickname made it.
    const std::string half = std::to_string(N / 2);
    EXPECT_EQ(file.query("SELECT COUNT(*) FROM (SELECT score, level, CAST(substr(nickname, 2) AS INTEGER) AS k "
                         "FROM scores WHERE nickname LIKE 'p%' AND nickname != 'p" + std::to_string(N / 2 - 1) +
                         "') WHERE (score, level) != (CASE WHEN k < " + half + " THEN 1000000 + k ELSE 100 + k END, "
                         "CASE WHEN k < " + half + " THEN 2 ELSE 1 END)"),
              "0");
    struct Case {
        std::string nickname;
        std::string row;
    };
    for (const Case& c : std::vector<Case>{{"p0", "1000000 2"},
                                           {"p" + std::to_string(N / 2 - 1), "5000000 3"},
                                           {"p" + std::to_string(N / 2), std::to_string(100 + N / 2) + " 1"},
                                           {"p" + std::to_string(N - 1), std::to_string(100 + N - 1) + " 1"},
                                           {"late", "7 1"},
                                           {"cheat", ""}}) {
        EXPECT_EQ(file.query("SELECT score, level FROM scores WHERE nickname = '" + c.nickname + "'"), c.row)
            << c.nickname;
    }
    json board = top();
    EXPECT_EQ(board[0]["nickname"], "p" + std::to_string(N / 2 - 1));
    EXPECT_EQ(rank_of("p0"), N / 2);
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    start();
    EXPECT_EQ(top(), board);
    EXPECT_EQ(rank_of("p0"), N / 2);
}

}  // namespace
