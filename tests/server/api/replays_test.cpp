// The replay calls on each store: an uploaded game read back, what a verified replay does to a
// submission in each mode, every kind of upload that is refused (with the service unharmed),
// the board that counts only verified games, moderation, and an answered upload that survives
// the service's death.

#include "common/base64.h"
#include "tests/server/support/leaderboard_service.h"
#include "tests/server/support/played_games.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Two games of different scores, played once for every case.
const PlayedGame& first_game() {
    // Played on the first call and then kept for the whole run, so cases on both stores share one
    // const game. Copy its replay or bytes before changing them, as the refusal case does.
    static const PlayedGame game = play_game(1);
    return game;
}
const PlayedGame& better_game() {
    // Asking for one point more than the first game fixes the order of the two scores. Cases below
    // lean on it: cy keeps this game over the lower one, and dan ranks ahead of ann.
    static const PlayedGame game = play_game(2, first_game().outcome.score + 1);
    return game;
}

// Adds the replay calls to the shared service fixture. A submission is matched against a replay
// uploaded earlier, so the cases upload first and submit the score afterwards.
class Replays : public LeaderboardService {
protected:
    // Claims exactly the score and level the game ended with, so claim and bytes agree. Cases that
    // need them to disagree build their body with upload_body.
    HttpAnswer upload(const std::string& nickname, const PlayedGame& game) {
        return upload_as(nickname, game.outcome.score, game.outcome.level, game.bytes);
    }
    HttpAnswer upload_as(const std::string& nickname, std::int64_t score, std::int64_t level,
                         const std::string& bytes) {
        return http_post(port(), "/api/replays", upload_body(nickname, score, level, bytes));
    }
    // The nickname's row on the top list, null without one.
    json row_of(const std::string& nickname) {
        // The default list stops at 30 rows. The require case ends with 33 nicknames (old0 to
        // old30, ann and dan), and a row past the thirtieth would look missing without this limit.
        json top = get("/api/scores/top?limit=100");
        for (const json& row : top["scores"]) {
            if (row["nickname"] == nickname) return row;
        }
        // Becomes a JSON null. Indexing that with "verified" gives null again, so a missing row
        // fails the caller's comparison with true or false instead of throwing.
        return nullptr;
    }
};

// Runs each Replays case once per store. The cases written for the base fixture are not inherited;
// they have their own instantiation.
INSTANTIATE_TEST_SUITE_P(Stores, Replays, ::testing::Values(Store::sqlite, Store::postgres), store_name);

// Compared as a whole object, so an extra member in the answer fails the check as surely as a
// missing one.
const json VERIFIED = {{"success", true}, {"verified", true}};

TEST_P(Replays, AnUploadedGameIsReadBackAndMarksItsSubmission) {
    const PlayedGame& game = first_game();
    // A well-formed nickname without a replay is 404, while a query that names nobody is 400.
    HttpAnswer none = http_get(port(), "/api/replays?nickname=ann");
    EXPECT_EQ(none.status, 404) << none.body;
    EXPECT_EQ(none.json()["success"], false);
    EXPECT_EQ(http_get(port(), "/api/replays").status, 400);

    HttpAnswer answer = upload("ann", game);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), VERIFIED);
    json kept = get("/api/replays?nickname=ann");
    // The replay comes back as the base64 of the very bytes uploaded, not as a re-encoded game.
    EXPECT_EQ(kept, (json{{"success", true},
                          {"nickname", "ann"},
                          {"score", game.outcome.score},
                          {"level", game.outcome.level},
                          {"replay", base64_encode(game.bytes)}}));

    expect_stored("ann", game.outcome.score, game.outcome.level);
    // Bob sends the same numbers as ann. His row must stay unmarked, which shows that a replay
    // vouches for its own nickname and not for whoever repeats the score.
    expect_stored("bob", game.outcome.score, game.outcome.level);
    EXPECT_EQ(row_of("ann")["verified"], true);
    EXPECT_EQ(row_of("bob")["verified"], false) << "bob uploaded no game";

    // A lower game keeps the better one; a higher one replaces it.
    ASSERT_EQ(upload("cy", better_game()).status, 200);
    // The lower upload is still answered 200, so the status does not tell which game was kept; the
    // read that follows does.
    ASSERT_EQ(upload("cy", game).status, 200);
    EXPECT_EQ(get("/api/replays?nickname=cy")["score"], better_game().outcome.score);
    ASSERT_EQ(upload("ann", better_game()).status, 200);
    EXPECT_EQ(get("/api/replays?nickname=ann")["replay"], base64_encode(better_game().bytes));
}

// Three nicknames hold the same replay and differ just in what they submit: ann changes the score,
// bob the level, and cy changes nothing.
TEST_P(Replays, OnlyTheSameScoreAndLevelMatch) {
    const PlayedGame& game = first_game();
    ASSERT_EQ(upload("ann", game).status, 200);
    ASSERT_EQ(upload("bob", game).status, 200);
    ASSERT_EQ(upload("cy", game).status, 200);
    // Gives a different level that is still one of the game's three: 1 becomes 2, 2 becomes 3 and
    // 3 becomes 1.
    std::int64_t other_level = game.outcome.level % 3 + 1;
    // Normally one point less, 50 becoming 49. A score of 1 would become 0, which the service
    // refuses to store, so it goes up to 2 instead.
    expect_stored("ann", game.outcome.score - 1 > 0 ? game.outcome.score - 1 : game.outcome.score + 1,
                  game.outcome.level);
    expect_stored("bob", game.outcome.score, other_level);
    expect_stored("cy", game.outcome.score, game.outcome.level);
    EXPECT_EQ(row_of("ann")["verified"], false);
    EXPECT_EQ(row_of("bob")["verified"], false);
    // The control: the same upload does mark a row when both numbers agree, so the two false marks
    // above come from the changed numbers.
    EXPECT_EQ(row_of("cy")["verified"], true);
}

// Bytes as another program might send them: each refused for what it is, nothing kept, and the
// service answering as before.
TEST_P(Replays, RefusesEveryUploadThatDoesNotHold) {
    const PlayedGame& game = first_game();
    const std::int64_t score = game.outcome.score;
    const std::int64_t level = game.outcome.level;

    Replay other_rules = game.replay;
    // Flipping the lowest bit is certain to give another value, whatever the current fingerprint
    // is.
    other_rules.rules ^= 1;
    Replay in_flight = game.replay;
    in_flight.runs.push_back({30, Steer::None, true});
    std::string error;
    // Replayed here first to prove that the added run leaves the ball flying. Its score and level
    // become the claim of case c11, so the numbers agree with the bytes and the unfinished flight
    // is what gets refused.
    auto flying = replay_headless(in_flight, &error);
    ASSERT_TRUE(flying) << error;
    ASSERT_FALSE(flying->waiting) << "the ball flies at the end";
    const PlayedGame over = play_game(3, 1, 0, true);
    Replay past_over = over.replay;
    // Adds input after the game has ended. Case c12 claims the outcome of the untouched game, so
    // the extra run is the thing that does not hold.
    past_over.runs.push_back({10, Steer::Left, false});
    Replay too_long;
    // The current fingerprint is needed here: with another one the upload would be refused with
    // 400 for its rules before its length of one frame too many could matter.
    too_long.rules = rules_fingerprint();
    too_long.runs = {{REPLAY_MAX_FRAMES + 1, Steer::None, false}};
    std::string bad_magic = game.bytes;
    bad_magic[0] = 'X';

    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string words;  // a part of the error, where it must say what is wrong
    };
    // For bodies of the proper form. The cases with a missing, numeric or undecodable replay write
    // their JSON by hand, since this helper always encodes one.
    auto claim = [](const std::string& nickname, std::int64_t s, std::int64_t l, const std::string& bytes) {
        return upload_body(nickname, s, l, bytes);
    };
    // Bodies or bytes that cannot be read, and foreign rules, expect 400; readable games that do
    // not bear out their claim expect 422; sizes over a cap expect 413. The body case starts from
    // 409,600 bytes, which base64 turns into 546,136 characters, past the 524,288 a whole body may
    // have. Nicknames c1 to c15 must stay in step with the loop that looks for kept replays.
    const std::vector<Case> cases{
        {"not JSON", "{\"nickname\": ", 400, ""},
        {"not an object", "[1, 2]", 400, ""},
        {"bad nickname", claim("", score, level, game.bytes), 400, "nickname"},
        {"no replay", json{{"nickname", "c1"}, {"score", score}, {"level", level}}.dump(), 400, "replay"},
        {"replay not a text", json{{"nickname", "c2"}, {"score", score}, {"level", level}, {"replay", 5}}.dump(), 400,
         "replay"},
        {"not base64", json{{"nickname", "c3"}, {"score", score}, {"level", level}, {"replay", "abc"}}.dump(), 400,
         "base64"},
        {"bad magic", claim("c4", score, level, bad_magic), 400, ""},
        {"truncated", claim("c5", score, level, game.bytes.substr(0, game.bytes.size() - 1)), 400, ""},
        {"trailing bytes", claim("c6", score, level, game.bytes + std::string(1, '\0')), 400, ""},
        {"empty", claim("c7", score, level, ""), 400, ""},
        {"other rules", claim("c8", score, level, encode_replay(other_rules)), 400, "rules"},
        {"another score", claim("c9", score + 1, level, game.bytes), 422, ""},
        {"another level", claim("c10", score, level % 3 + 1, game.bytes), 422, ""},
        {"ball in flight", claim("c11", flying->score, flying->level, encode_replay(in_flight)), 422, ""},
        {"past game over", claim("c12", over.outcome.score, over.outcome.level, encode_replay(past_over)), 422, ""},
        {"over four hours", claim("c13", 1, 1, encode_replay(too_long)), 422, ""},
        {"replay over its cap", claim("c14", score, level, std::string(REPLAY_MAX_BYTES + 1, 'x')), 413, "replay"},
        {"body over its cap", claim("c15", score, level, std::string(400 * 1024, 'x')), 413, "body"},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = http_post(port(), "/api/replays", c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        json body = answer.json();
        EXPECT_EQ(body["success"], false) << c.name;
        // Must be an assertion that stops the case, because reading a non-string as a string on
        // the next line would throw. Empty words are found in any text, so those cases check no
        // wording.
        ASSERT_TRUE(body["error"].is_string()) << c.name << ": " << answer.body;
        EXPECT_NE(body["error"].get<std::string>().find(c.words), std::string::npos) << c.name << ": " << answer.body;
    }
    // The first three cases carry no usable nickname; the other fifteen are looked up here.
    for (int i = 1; i <= 15; ++i) {
        EXPECT_EQ(http_get(port(), "/api/replays?nickname=c" + std::to_string(i)).status, 404) << "c" << i;
    }
    EXPECT_EQ(get("/healthz")["status"], "ok");
    EXPECT_EQ(upload("honest", game).json(), VERIFIED);
    expect_stored("honest", score, level);
    EXPECT_EQ(row_of("honest")["verified"], true);
}

TEST_P(Replays, RequireCountsOnlyVerifiedGames) {
    const PlayedGame& game = first_game();
    // A board that took games unverified before: a full top list of them, and one verified.
    for (int i = 0; i < 31; ++i) expect_stored("old" + std::to_string(i), 100'000 + i);
    ASSERT_EQ(upload("ann", game).status, 200);
    expect_stored("ann", game.outcome.score, game.outcome.level);
    // Read before the restart so that the threshold of 0 below is known to come from the mode and
    // not from a short board.
    EXPECT_GT(get("/api/scores/threshold")["threshold"], 0);

    // Restarts the service over the same store, so the rows above are still there and the new mode
    // has to pass over the unverified ones.
    start({"--replays", "require"});
    json top = get("/api/scores/top")["scores"];
    ASSERT_EQ(top.size(), 1u) << top;
    EXPECT_EQ(top[0]["nickname"], "ann");
    EXPECT_EQ(top[0]["verified"], true);
    EXPECT_EQ(rank_of("ann"), 1);
    EXPECT_TRUE(rank_of("old3").is_null());
    EXPECT_EQ(get("/api/scores/threshold")["threshold"], 0) << "fewer than a full list of verified games";

    // Without a matching replay a submission is declined with an error, however it is sent.
    json declined = submit("carl", 500);
    // A submission without its replay gets an "error", unlike a score that is merely too low,
    // which gets a "message".
    EXPECT_EQ(declined["success"], false);
    EXPECT_TRUE(declined["error"].is_string()) << declined;
    // Sent as raw bytes, past the submit helper, with a score far above old0's 100,000.
    // "Connection: close" makes the service end the stream, which read_to_end waits for.
    std::string forged = "{\"nickname\":\"old0\",\"score\":9000000,\"level\":3}";
    Connection raw(port());
    raw.send(
        "POST /api/scores/submit HTTP/1.1\r\nHost: board\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(forged.size()) + "\r\n\r\n" + forged);
    HttpAnswer forged_answer = parse_answer(raw.read_to_end());
    // Declining is an ordinary answer with status 200; the refusal shows in the body alone.
    EXPECT_EQ(forged_answer.status, 200);
    EXPECT_EQ(forged_answer.json()["success"], false) << forged_answer.body;
    EXPECT_TRUE(rank_of("old0").is_null());

    // A verified game counts, also below the unverified row it replaces.
    ASSERT_EQ(upload("old0", game).status, 200);
    expect_stored("old0", game.outcome.score, game.outcome.level);
    ASSERT_EQ(upload("dan", better_game()).status, 200);
    expect_stored("dan", better_game().outcome.score, better_game().outcome.level);
    // Dan leads by score. Ann and old0 hold the same game and tie, so ann comes first for having
    // stored hers earlier.
    EXPECT_EQ(top_nicknames(), (std::vector<std::string>{"dan", "ann", "old0"}));
    EXPECT_EQ(rank_of("dan"), 1);
    EXPECT_EQ(rank_of("old0"), 3);

    // What require stored stays as stored once the board accepts all games again.
    start();
    // The old unverified 100,000 was replaced for good and does not come back with the mode,
    // whereas old5 was merely hidden and is listed again.
    EXPECT_EQ(row_of("old0")["score"], game.outcome.score);
    EXPECT_EQ(row_of("old0")["verified"], true);
    EXPECT_EQ(row_of("old5")["verified"], false);
}

TEST_P(Replays, OffHasNoReplayCallsAndNoMarks) {
    start({"--replays", "off"});
    // Both methods must give 404 rather than 405: with replays off the path is unknown, not known
    // under another method.
    for (const char* method : {"GET", "POST"}) {
        HttpAnswer answer = http_send(port(), method, "/api/replays?nickname=ann",
                                      upload_body("ann", 1, 1, first_game().bytes));
        EXPECT_EQ(answer.status, 404) << method << ": " << answer.body;
    }
    // 5,000 bytes pass the ordinary cap of 4,096 but would fit the larger one that uploads get
    // when replays are on.
    HttpAnswer large = http_post(port(), "/api/replays", std::string(5000, ' '));
    EXPECT_EQ(large.status, 413) << "the ordinary cap holds on a path that does not exist";
    expect_stored("ann", 10);
    json row = get("/api/scores/top")["scores"][0];
    EXPECT_EQ(row["nickname"], "ann");
    // The member must be absent altogether; a "verified" of false would also fail here.
    EXPECT_FALSE(row.contains("verified")) << row;
}

TEST_P(Replays, OnlyTheUploadTakesALargeBody) {
    HttpAnswer submission = http_post(port(), "/api/scores/submit", std::string(5000, ' '));
    EXPECT_EQ(submission.status, 413);
    EXPECT_NE(submission.json()["error"].get<std::string>().find("4096"), std::string::npos) << submission.body;
    // One byte over 512 KiB, which is 524,288. The local name hides the fixture's upload method
    // for the rest of this case.
    HttpAnswer upload = http_post(port(), "/api/replays", std::string(512 * 1024 + 1, ' '));
    EXPECT_EQ(upload.status, 413);
    EXPECT_NE(upload.json()["error"].get<std::string>().find("524288"), std::string::npos) << upload.body;
    // Exactly at the cap. Spaces are no JSON value, so the 400 shows that the body got past the
    // size check and reached the parser.
    HttpAnswer within = http_post(port(), "/api/replays", std::string(512 * 1024, ' '));
    EXPECT_EQ(within.status, 400) << "read whole, then found not to be JSON";
}

TEST_P(Replays, AdminRemoveTakesTheReplayWithTheRow) {
    const PlayedGame& game = first_game();
    ASSERT_EQ(upload("ann", game).status, 200);
    expect_stored("ann", game.outcome.score, game.outcome.level);
    ASSERT_EQ(upload("bob", game).status, 200);  // a replay without a row
    CommandResult list = run_admin(db(), {"list"});
    EXPECT_EQ(list.status, 0) << list.out;
    // Searching backwards from position 0 can match at the very start alone, so this asks whether
    // the output begins with rank, nickname and score.
    EXPECT_EQ(list.out.rfind("1\tann\t" + std::to_string(game.outcome.score) + "\t", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("\tverified\n"), std::string::npos) << list.out;
    for (const char* nickname : {"ann", "bob"}) {
        // Removing bob must succeed too, though he has a replay and no row.
        CommandResult removed = run_admin(db(), {"remove", nickname});
        EXPECT_EQ(removed.status, 0) << removed.out;
        EXPECT_EQ(http_get(port(), std::string("/api/replays?nickname=") + nickname).status, 404) << nickname;
    }
    // The tool changes the store from another process, so the running service is given up to ten
    // seconds to drop the rank.
    EXPECT_TRUE(within(10s, [&] { return rank_of("ann").is_null(); }));
    // The next submission of the same numbers finds nothing to match.
    expect_stored("ann", game.outcome.score, game.outcome.level);
    EXPECT_EQ(row_of("ann")["verified"], false);
}

TEST_P(Replays, AnAnsweredUploadSurvivesTheServicesDeath) {
    start({"--replays", "require"});
    const PlayedGame& game = first_game();
    ASSERT_EQ(upload("ann", game).json(), VERIFIED);
    // SIGKILL cannot be caught, so the service has no chance to save anything on its way out. What
    // the next start reads had to be in the store already.
    EXPECT_EQ(service_->stop(SIGKILL), -1);

    start({"--replays", "require"});
    EXPECT_EQ(get("/api/replays?nickname=ann")["replay"], base64_encode(game.bytes));
    // In require mode this succeeds just when a matching replay is found, so it proves the kept
    // game still counts and not merely that it can be read.
    expect_stored("ann", game.outcome.score, game.outcome.level);
    EXPECT_EQ(row_of("ann")["verified"], true);
}

}  // namespace
