/*
 * Checks how the score manager keeps the player's profile file and how a score gets from the game
 * to the service and back into that file. The load and save tests put bytes on disk, call the
 * manager, then compare its fields, the file and the log lines together, since a failure must
 * leave all three in agreement. The submission tests script the server's answers and wait for the
 * background read that a success starts before they count requests. The qualification and rank
 * tests set the manager's state directly and check only the answer derived from it.
 */
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "tests/client/fixture.h"

namespace {

// What a new or replaced profile holds, byte for byte, spacing included.
const std::string DEFAULT_PROFILE = R"({"nickname": "", "best_score": 0})";

// Lines that a background read writes; the submission's own lines are the rest.
Lines without_read_lines(const Lines& all) {
    // Needed because a successful submission starts a read whose lines land in the same log.
    // Dropping them leaves the submission's lines in their order.
    Lines own;
    for (const auto& line : all) {
        // rfind with position 0 tests only for a prefix. It is used for the lines that end in a
        // changing value; the fixed lines are compared whole.
        bool from_read = line.rfind("Fetching scores from server: ", 0) == 0 || line == "Cache saved successfully" ||
                         line == "Successfully fetched scores from server" ||
                         line.rfind("Player rank updated: ", 0) == 0;
        if (!from_read) own.push_back(line);
    }
    return own;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ProfileTest : public ManagerTest {};

TEST_F(ProfileTest, FirstStartWritesTheDefaultsAndTheNextStartLoadsThem) {
    manager->load_player_info();
    EXPECT_EQ(dir.read_file("player_info.json"), DEFAULT_PROFILE);
    EXPECT_TRUE(lines().empty());

    // A second manager with the same settings stands for the next program start: it shares the
    // file with the first but none of its fields.
    ScoreManager next;
    next.settings = manager->settings;
    next.load_player_info();
    // The first load logged nothing, so this one line is the second manager's.
    EXPECT_EQ(lines(), Lines{"Loaded player nickname: , best score: 0"});
}

// One profile file as found on disk and the state a load must leave. A case with kept set ignores
// lines, because its message is checked by prefix and suffix instead.
struct LoadCase {
    const char* name;
    std::string content;
    std::string nickname;
    std::int64_t best_score;
    Lines lines;
    bool rewritten;     // replaced by the default content
    bool kept = false;  // the old bytes kept as player_info.json.bad, which the one line names
};

TEST_F(ProfileTest, LoadingTheProfile) {
    // A bad member costs only itself: with nickname 5 and best_score 800 the name becomes empty
    // and 800 stays. Whole numbers may be written as 1.0 or 1.5e3, giving 1 and 1500, but 1e19 is
    // above the 64-bit maximum of about 9.22e18 and reads as 0. Only text that does not parse is
    // replaced by the defaults; valid JSON of the wrong shape stays on disk. An empty file is
    // replaced without a line or a kept copy, as it holds nothing to keep.
    const LoadCase cases[] = {
        {"both members",
         R"({"nickname": "Ann", "best_score": 800})",
         "Ann",
         800,
         {"Loaded player nickname: Ann, best score: 800"},
         false},
        {"any order, other members ignored",
         R"({"x": [1], "best_score": 5, "nickname": "Zo\u00eb"})",
         "Zo\xc3\xab",
         5,
         {"Loaded player nickname: Zo\xc3\xab, best score: 5"},
         false},
        {"no best_score", R"({"nickname": "Ann"})", "Ann", 0, {"Loaded player nickname: Ann, best score: 0"}, false},
        {"empty object", "{}", "", 0, {"Loaded player nickname: , best score: 0"}, false},
        {"empty file", "", "", 0, {}, true},
        {"not JSON", "nickname=Ann", "", 0, {}, true, true},
        {"cut off mid-write", R"({"nickname": "Ann", "best_sc)", "", 0, {}, true, true},
        {"nested too deep", std::string(80, '[') + std::string(80, ']'), "", 0, {}, true, true},
        {"lone surrogates read as U+FFFD",
         R"({"nickname": "a\ud800b\udc00", "best_score": 7})",
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd",
         7,
         {"Loaded player nickname: a\xef\xbf\xbd"
          "b\xef\xbf\xbd, best score: 7"},
         false},
        {"a surrogate pair stays one character",
         R"({"nickname": "\ud83c\udfae", "best_score": 7})",
         "\xf0\x9f\x8e\xae",
         7,
         {"Loaded player nickname: \xf0\x9f\x8e\xae, best score: 7"},
         false},
        {"best_score written with a fraction part",
         R"({"nickname": "Ann", "best_score": 1.0})",
         "Ann",
         1,
         {"Loaded player nickname: Ann, best score: 1"},
         false},
        {"best_score with an exponent",
         R"({"nickname": "Ann", "best_score": 1.5e3})",
         "Ann",
         1500,
         {"Loaded player nickname: Ann, best score: 1500"},
         false},
        {"best_score beyond 64 bits",
         R"({"nickname": "Ann", "best_score": 1e19})",
         "Ann",
         0,
         {"Error loading player info: \"best_score\" is not a whole number",
          "Loaded player nickname: Ann, best score: 0"},
         false},
        {"a JSON list",
         R"(["Ann", 800])",
         "",
         0,
         {"Error loading player info: the profile is not a JSON object"},
         false},
        {"nickname not text",
         R"({"nickname": 5, "best_score": 800})",
         "",
         800,
         {"Error loading player info: \"nickname\" is not text", "Loaded player nickname: , best score: 800"},
         false},
        {"best_score as text",
         R"({"nickname": "Ann", "best_score": "800"})",
         "Ann",
         0,
         {"Error loading player info: \"best_score\" is not a whole number",
          "Loaded player nickname: Ann, best score: 0"},
         false},
        {"both of the wrong type",
         R"({"nickname": null, "best_score": 1.5})",
         "",
         0,
         {"Error loading player info: \"nickname\" is not text; \"best_score\" is not a whole number",
          "Loaded player nickname: , best score: 0"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write_file("player_info.json", c.content);
        // Values no case expects, so a load that leaves a field untouched fails instead of passing
        // on what the previous case left there.
        manager->player_nickname = "stale";
        manager->player_best_score = 99;
        capture.clear();
        // A copy kept by an earlier case would make the check that no copy exists fail for a later
        // one.
        std::filesystem::remove(dir.path() / "player_info.json.bad");
        manager->load_player_info();
        EXPECT_EQ(manager->player_nickname, c.nickname);
        EXPECT_EQ(manager->player_best_score, c.best_score);
        // Either the defaults or the very bytes that were put there: a load must not tidy up a
        // profile it could read.
        EXPECT_EQ(dir.read_file("player_info.json"), c.rewritten ? DEFAULT_PROFILE : c.content);
        if (c.kept) {
            EXPECT_EQ(dir.read_file("player_info.json.bad"), c.content);
            // Stops here when the count is wrong, since the next checks index the first line.
            ASSERT_EQ(lines().size(), 1u);
            // The middle of the line is the parser's own message, so only its beginning and the
            // path at its end are pinned down.
            const std::string suffix = "; the old file is kept as " + manager->settings.player_file + ".bad";
            EXPECT_EQ(lines()[0].rfind("Error loading player info: ", 0), 0u) << lines()[0];
            EXPECT_TRUE(lines()[0].ends_with(suffix)) << lines()[0];
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "player_info.json.bad"));
            EXPECT_EQ(lines(), c.lines);
        }
    }
}

// Both files are cut short, so each load sets one aside under the same name, and the second must
// displace the first without failing.
TEST_F(ProfileTest, OnlyTheLastReplacedProfileIsKept) {
    dir.write_file("player_info.json", R"({"nickname": "Ann", "best_score": 8)");
    manager->load_player_info();
    dir.write_file("player_info.json", R"({"nickname": "Bo")");
    manager->load_player_info();
    EXPECT_EQ(dir.read_file("player_info.json.bad"), R"({"nickname": "Bo")");
    EXPECT_EQ(dir.read_file("player_info.json"), DEFAULT_PROFILE);
}

TEST_F(ProfileTest, ProfileThatCannotBeKeptIsNotReplaced) {
    // Lacks its closing brace, so the load wants to replace it and must first keep a copy.
    const std::string cut = R"({"nickname": "Ann", "best_score": 8)";
    dir.write_file("player_info.json", cut);
    std::filesystem::create_directory(dir.path() / "player_info.json.bad");  // no file can take its place
    manager->load_player_info();
    EXPECT_EQ(dir.read_file("player_info.json"), cut);
    ASSERT_EQ(lines().size(), 1u);
    // Overwriting without a copy would lose the player's only record, so the defaults are used in
    // memory and the damaged file stays.
    EXPECT_NE(lines()[0].find("the old file could not be kept, so it is left as it is"), std::string::npos)
        << lines()[0];
    EXPECT_EQ(manager->player_nickname, "");
    EXPECT_EQ(manager->player_best_score, 0);
}

TEST_F(ProfileTest, ProfileThatCannotBeReadIsLeftAlone) {
    // A directory at the profile's path exists but cannot be read as a file. That must not be
    // taken for a missing profile, which would be answered by writing the defaults.
    std::filesystem::create_directory(manager->settings.player_file);
    manager->load_player_info();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Error loading player info: ", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(manager->settings.player_file));
    EXPECT_EQ(manager->player_nickname, "");
}

TEST_F(ProfileTest, SavingKeepsAbsentValuesAndWritesTheProgramsForm) {
    // An absent argument keeps the current value while a given one replaces it, even when it is 0.
    // The steps build on each other: 12 becomes 40 with the name kept, the name becomes Bo with 40
    // kept, and last 0 is stored as a real value.
    manager->save_player_info("Zo\xc3\xab \"Z\"", 12);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Zo\u00eb \"Z\"", "best_score": 12})");
    manager->save_player_info(std::nullopt, 40);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Zo\u00eb \"Z\"", "best_score": 40})");
    manager->save_player_info("Bo", std::nullopt);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Bo", "best_score": 40})");
    manager->save_player_info(std::nullopt, 0);
    EXPECT_EQ(dir.read_file("player_info.json"), R"({"nickname": "Bo", "best_score": 0})");
    EXPECT_TRUE(lines().empty());
    // The replacement leaves no temporary file behind.
    std::size_t entries = 0;
    // The fixture's data entry is left out of the count, so the profile must be the one thing that
    // remains.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename() != "data") ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(ProfileTest, ProfileThatCannotBeWrittenWritesOneLineAndKeepsTheValues) {
    // The parent directory does not exist, so the write fails whatever rights the test runs with.
    manager->settings.player_file = (dir.path() / "missing" / "player_info.json").string();
    manager->save_player_info("Ann", 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Error saving player info: ", 0), 0u);
    EXPECT_NE(lines()[0].find("No such file or directory"), std::string::npos);
    // The name is set in memory although the file could not be written, so the running game goes
    // on with it.
    EXPECT_EQ(manager->player_nickname, "Ann");

    capture.clear();
    manager->load_player_info();  // missing file: defaults, and the write fails once more
    // Only the failed write is reported; the missing file itself is the normal first start and
    // gets no line.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Error saving player info: ", 0), 0u);
}

// A write cut short (here by a file-size limit, as a full disk would) must leave the old profile
// whole: a cut or empty profile would read back as no nickname and no best score.
TEST_F(ProfileTest, InterruptedWriteLeavesTheOldProfileWhole) {
    // Written before the limit is set, so there is a whole profile that the failing write could
    // damage.
    manager->save_player_info("Ann", 800);
    const std::string before = dir.read_file("player_info.json");

    // Going over the file-size limit raises this signal, which by default ends the process.
    // Ignored, it lets the write fail with an error the manager can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // 16 bytes is less than the new profile, whose name alone has 200 characters, so the write
    // cannot complete. Only the soft limit is lowered; the hard one stays, which is what allows
    // the limit to be raised again below.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    manager->save_player_info(std::string(200, 'x'), 900);
    // Put back before anything else is checked, because the limit holds for the whole process and
    // would also cut short what later tests write.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_EQ(dir.read_file("player_info.json"), before);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Error saving player info: ", 0), 0u) << lines()[0];
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename() != "data") ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file is left behind
}

// State of the score list and a score to judge. threshold counts only once the list is full and
// neither a read nor an error is in the way.
struct QualifyCase {
    std::size_t rows;
    std::int64_t threshold;
    bool fetching;
    bool error;
    std::int64_t score;
    bool qualifies;
};

TEST_F(ProfileTest, ScoreQualification) {
    // With 30 rows and a threshold of 500, a score of 500 does not qualify and 501 does: an equal
    // score is not enough. With 29 rows there is a free place, so even 1 qualifies. While a read
    // runs or after one failed, 10 qualifies too, as the list cannot be relied on to turn it away.
    // 31 rows count as full just like 30.
    const QualifyCase cases[] = {
        {30, 500, false, false, 500, false}, {30, 500, false, false, 501, true},  {30, 500, false, false, 0, false},
        {29, 500, false, false, 1, true},    {0, 0, false, false, 0, true},       {30, 500, true, false, 10, true},
        {30, 500, false, true, 10, true},    {31, 500, false, false, 500, false},
    };
    for (const auto& c : cases) {
        {
            // The list and its threshold change together under the lock. The inner block releases
            // it before the manager is asked, so the check is not called with the lock held.
            std::lock_guard guard(manager->data_lock);
            // Rows are empty objects because only their number matters for the result.
            manager->top_scores = std::make_shared<const ScoreList>(c.rows, ScoreEntry::object());
            manager->score_threshold = c.threshold;
        }
        manager->is_fetching = c.fetching;
        manager->fetch_error = c.error;
        EXPECT_EQ(manager->check_score_qualifies(c.score), c.qualifies)
            << c.rows << " rows, threshold " << c.threshold << ", score " << c.score;
    }
    manager->is_fetching = false;
}

// A starting profile, a score, the scripted answer to the submission, and what must follow.
// submitted tells whether a request reaches the server at all, and read_started whether the top
// list is fetched afterwards.
struct SubmitCase {
    const char* name;
    std::string nickname;
    std::int64_t best;
    std::int64_t score;
    ScriptedAnswer submit;
    bool result;
    Lines lines;  // besides those of the read it starts
    std::int64_t best_after;
    bool submitted;
    bool read_started;
};

TEST_F(ProfileTest, SubmittingAScore) {
    // Two gates come before the network: a nickname must be set, and a best above 0 must be
    // beaten, so 800 against 800 sends nothing. A best of 0 or below counts as none, which lets a
    // score of 0 through. After that only status 200 with a true success raises the best and
    // starts a read; a 201 fails even though its body says success. An expected line ending in *
    // is matched up to the star, since the parser's message follows it.
    const SubmitCase cases[] = {
        {"no nickname", "", 0, 100, answer(200, R"({"success": true})"), false, {}, 0, false, false},
        {"not above the best",
         "Ann",
         800,
         800,
         answer(200, R"({"success": true})"),
         false,
         {"Score 800 is not higher than best score 800, not submitting"},
         800,
         false,
         false},
        {"below the best",
         "Ann",
         800,
         10,
         answer(200, R"({"success": true})"),
         false,
         {"Score 10 is not higher than best score 800, not submitting"},
         800,
         false,
         false},
        {"above the best",
         "Ann",
         800,
         801,
         answer(200, R"({"success": true})"),
         true,
         {"Score 801 submitted and replaced old score"},
         801,
         true,
         true},
        {"no best yet, any score",
         "Ann",
         0,
         0,
         answer(200, R"({"success": true})"),
         true,
         {"Score 0 submitted and replaced old score"},
         0,
         true,
         true},
        {"a best below 0 is none yet",
         "Ann",
         -5,
         3,
         answer(200, R"({"success": true})"),
         true,
         {"Score 3 submitted and replaced old score"},
         3,
         true,
         true},
        {"declined", "Ann", 0, 50, answer(200, R"({"success": false, "error": "x"})"), false, {}, 0, true, false},
        {"201",
         "Ann",
         0,
         50,
         answer(201, R"({"success": true})"),
         false,
         {"Server error when submitting score: 201"},
         0,
         true,
         false},
        {"500", "Ann", 0, 50, answer(500, "{}"), false, {"Server error when submitting score: 500"}, 0, true, false},
        {"not JSON",
         "Ann",
         0,
         50,
         answer(200, "<html/>"),
         false,
         {"Network error submitting score: *"},
         0,
         true,
         false},
        {"malformed",
         "Ann",
         0,
         50,
         answer(200, R"({"ok": true})"),
         false,
         {"Error submitting score: answer has no \"success\" member"},
         0,
         true,
         false},
    };
    // Good answers for the read that a success starts. A failing read would log lines that the
    // filter does not drop, and they would be counted against the submission.
    server.set_answer(TOP, answer(200, top_body(1)));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 0})"));
    server.set_answer(RANK, answer(200, R"({"success": true, "rank": 1})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the manager's fields and the file together. It comes before the log is cleared and
        // the file is remembered, so what follows shows the submission's effect alone.
        manager->save_player_info(c.nickname, c.best);
        std::string file_before = dir.read_file("player_info.json");
        // The server keeps its record across cases, so each case is judged by the growth of these
        // counts.
        std::size_t submits = server.request_count(SUBMIT);
        std::size_t reads = server.request_count(TOP);
        server.set_answer(SUBMIT, c.submit);
        capture.clear();

        EXPECT_EQ(manager->submit_score(c.score, 3), c.result);
        // The read runs in the background; without this wait its request and its log lines could
        // arrive after the checks or spill into the next case.
        wait_idle();

        Lines own = without_read_lines(lines());
        // Equal counts must be certain before the loop uses one index for both lists.
        ASSERT_EQ(own.size(), c.lines.size()) << ::testing::PrintToString(own);
        for (std::size_t i = 0; i < own.size(); ++i) {
            const std::string& want = c.lines[i];
            if (want.back() == '*') {
                EXPECT_EQ(own[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << own[i];
            } else {
                EXPECT_EQ(own[i], want);
            }
        }
        EXPECT_EQ(manager->player_best_score, c.best_after);
        EXPECT_EQ(server.request_count(SUBMIT) - submits, c.submitted ? 1u : 0u);
        EXPECT_EQ(server.request_count(TOP) - reads, c.read_started ? 1u : 0u);
        if (c.result) {
            // The cases that succeed all use the name Ann, so it can be written out here.
            EXPECT_EQ(dir.read_file("player_info.json"),
                      "{\"nickname\": \"Ann\", \"best_score\": " + std::to_string(c.score) + "}");
        } else {
            // A submission that fails at whatever step must not touch the file, not even to
            // rewrite the same values in another form.
            EXPECT_EQ(dir.read_file("player_info.json"), file_before);
        }
    }
    // The three cases before the 801 one send nothing, so the first recorded request is that one,
    // with the level 3 passed in the loop.
    auto sent = server.requests(SUBMIT);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().body, R"({"nickname": "Ann", "score": 801, "level": 3})");
}

TEST_F(ProfileTest, SubmissionWhoseProfileCannotBeWrittenFails) {
    manager->save_player_info("Ann", 100);
    // Changed only after the first save has worked, so the write after the accepted submission is
    // the one that fails.
    manager->settings.player_file = (dir.path() / "missing" / "player_info.json").string();
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    capture.clear();
    // The service took the score, yet the result is false because the profile could not be stored.
    EXPECT_FALSE(manager->submit_score(150, 1));
    wait_idle();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Error submitting score: ", 0), 0u);
    // The best rises in memory even so, which keeps 150 from being sent again in this run.
    EXPECT_EQ(manager->player_best_score, 150);
    // The failure comes before the step that starts a read, so the list is not fetched.
    EXPECT_EQ(server.request_count(TOP), 0u);
}

// The four inputs the rank text depends on. rank is a number, 0, or absent; the last two give the
// same text.
struct RankTextCase {
    std::string nickname;
    bool fetching;
    bool error;
    std::optional<std::int64_t> rank;
    std::string text;
};

TEST_F(ProfileTest, FormattedRankInEachState) {
    // The states are tried in a fixed order: a missing nickname wins over everything, then a
    // running read, then an error, and only then the rank. That is why Ann with both a read and an
    // error shows Loading, and why the old rank 7 is not shown while either holds.
    const RankTextCase cases[] = {
        {"", false, false, 3, "Your rank: Not ranked (set nickname first)"},
        {"", true, true, 3, "Your rank: Not ranked (set nickname first)"},
        {"Ann", true, false, 7, "Your rank: Loading..."},
        {"Ann", true, true, 7, "Your rank: Loading..."},
        {"Ann", false, true, 7, "Your rank: Network error - try refreshing"},
        {"Ann", false, false, 7, "Your rank: 7"},
        {"Ann", false, false, 0, "Your rank: Not found in database"},
        {"Ann", false, false, std::nullopt, "Your rank: Not found in database"},
    };
    for (const auto& c : cases) {
        set_nickname(c.nickname);
        manager->is_fetching = c.fetching;
        manager->fetch_error = c.error;
        {
            // The rank is guarded by this lock; the block ends it before the text is asked for, so
            // the call does not run with the lock held.
            std::lock_guard guard(manager->data_lock);
            manager->player_rank = c.rank;
        }
        EXPECT_EQ(manager->get_formatted_rank(), c.text);
    }
    manager->is_fetching = false;
}

}  // namespace
