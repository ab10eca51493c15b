// Watching a recorded game: every watched frame of play shows in the playfield what the played
// game showed, with the same sounds; Space pauses, F plays faster, the last picture stays, and
// Esc ends where the watching began. A watched game submits nothing and changes nothing of the
// player's.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "game/overlay_watch.h"
#include "game/watching.h"
#include "playfield/replay.h"
#include "tests/game/recording_sound.h"
#include "tests/game/served_game_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Everything below the HUD's two lines: the blocks, the ball, the paddle and the texts over them.
constexpr SDL_Rect PLAYFIELD{0, 60, 800, 540};
constexpr SDL_Color GREY{200, 200, 200, 255};
constexpr SDL_Color WHITE{255, 255, 255, 255};
constexpr SDL_Color GREEN{0, 255, 0, 255};
constexpr SDL_Color RED{255, 0, 0, 255};
constexpr int PICK_LINE_Y = 570;
const std::string REPLAYS = "/api/replays";

// Rows of the board that each hold a verified game to watch.
ScoreList watchable_rows(int count) {
    ScoreList rows = make_rows(count);
    for (ScoreEntry& row : rows) row["verified"] = true;
    return rows;
}

// The rectangle's pixels, row after row, as the window's surface holds them.
using Picture = std::string;

Picture picture_of(SDL_Rect area) {
    SDL_Surface* s = game.screen;
    const int bytes = s->format->BytesPerPixel;
    Picture picture;
    picture.reserve(static_cast<std::size_t>(area.w * area.h * bytes));
    for (int y = area.y; y < area.y + area.h; ++y) {
        const auto* row = static_cast<const char*>(s->pixels) + y * s->pitch + area.x * bytes;
        picture.append(row, static_cast<std::size_t>(area.w * bytes));
    }
    return picture;
}

// A game's thousands of frames are compared by their hashes, without keeping their pictures.
std::size_t fingerprint_of(const Picture& picture) { return std::hash<std::string>{}(picture); }

// What one frame showed in the playfield and sounded.
struct Shown {
    std::size_t playfield = 0;
    std::vector<SoundEffect> sounds;
};

class Watching : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        game.sound = &sound;
    }

    // One frame 25 ms after the last, and what it showed and sounded.
    Shown shown_frame(const std::vector<InputEvent>& events = {}, const KeyState& keys = {}) {
        clock.now_ticks += 25;
        sound.played.clear();
        result = frame(events, keys);
        return Shown{fingerprint_of(picture_of(PLAYFIELD)), sound.played};
    }

    // Plays from the start of the game as a player might: a click whenever the ball waits, the
    // paddle steered by turns to the left, to the right, held still and with Space, until
    // `balls` balls are lost. What each frame of play showed, in order.
    std::vector<Shown> play(int balls) {
        std::vector<Shown> frames;
        int lost = 0;
        for (int n = 0; lost < balls && n < 20'000; ++n) {
            const bool in_flight = !game.waiting;
            static constexpr Key STEERS[] = {Key::Left, Key::Right, Key::Other, Key::Space, Key::Right};
            const Key steer = STEERS[(n / 37) % std::size(STEERS)];
            frames.push_back(
                shown_frame(game.waiting ? std::vector{mouse_up()} : std::vector<InputEvent>{}, held({steer})));
            if (in_flight && game.waiting) ++lost;
            if (game.game_over) break;
        }
        return frames;
    }

    // A game played offline, so that neither a submission nor the dialog takes a frame of it.
    Replay played_game(int balls, std::vector<Shown>* frames = nullptr) {
        score_manager.settings.server_url.clear();
        std::vector<Shown> shown = play(balls);
        if (frames) *frames = std::move(shown);
        return game.recorder.replay();
    }

    bool hud_says(const std::string& text) { return text_match(game.font.get(), GREY, text, 10, 30) == 1.0; }

    RecordingSound sound;
    FrameResult result = FrameResult::Continue;
};

TEST_F(Watching, EveryWatchedFrameShowsAndSoundsWhatThePlayedGameDid) {
    std::vector<Shown> played;
    const Replay replay = played_game(3, &played);
    ASSERT_GT(game.score, 0) << "the ball never reached a block";
    ASSERT_EQ(played.size(), replay.frames());
    const std::string recording = encode_replay(replay);

    start_watching(replay, WatchEnd::quit);
    for (std::size_t i = 0; i < played.size(); ++i) {
        const Shown watched = shown_frame();
        ASSERT_TRUE(watched.playfield == played[i].playfield) << "frame of play " << i << " of " << played.size();
        ASSERT_EQ(watched.sounds, played[i].sounds) << "frame of play " << i;
    }
    // The watching recorded nothing into the player's own game.
    EXPECT_EQ(encode_replay(game.recorder.replay()), recording);
}

// A game to its end: the game-over picture shows as it did, and then stays; Esc ends the
// program when the watching was all it was started for.
TEST_F(Watching, TheLastPictureStaysUntilEsc) {
    std::vector<Shown> played;
    const Replay replay = played_game(BALLS_PER_GAME, &played);
    ASSERT_TRUE(game.game_over);
    const std::int64_t score = game.score;
    const Picture played_last = picture_of(PLAYFIELD);

    start_watching(replay, WatchEnd::quit);
    for (std::size_t i = 0; i < played.size(); ++i) shown_frame();
    const Picture watched_last = picture_of(PLAYFIELD);
    EXPECT_TRUE(game.game_over);
    EXPECT_EQ(game.score, score);
    // "Press N for a new game" is the player's, not the watcher's: apart from it, the same.
    const std::size_t row_bytes = watched_last.size() / PLAYFIELD.h;
    const auto cut = [&](Picture p) { return p.erase((430 - PLAYFIELD.y) * row_bytes, 30 * row_bytes); };
    EXPECT_TRUE(cut(watched_last) == cut(played_last));
    EXPECT_TRUE(shown_as(centred_match(GREY, 430, "Press N for a new game"), false));

    const Picture whole = picture_of({0, 0, 800, 600});
    for (int i = 0; i < 40; ++i) {
        shown_frame();
        ASSERT_TRUE(picture_of({0, 0, 800, 600}) == whole) << i;
    }
    EXPECT_TRUE(hud_says("WATCHED TO THE END   Esc: end"));
    // N starts nothing: the watched game is no one's to play on.
    shown_frame({key_down(Key::N, "n")});
    EXPECT_TRUE(game.game_over);
    EXPECT_EQ(result, FrameResult::Continue);
    shown_frame({key_down(Key::Escape)});
    EXPECT_EQ(result, FrameResult::Quit);
}

TEST_F(Watching, SpacePausesAndFPlaysFaster) {
    const Replay replay = played_game(4);
    ASSERT_GT(replay.frames(), 130u);

    // The picture after 120 frames of play at 1x.
    start_watching(replay, WatchEnd::quit);
    for (int i = 0; i < 120; ++i) shown_frame();
    const Picture after_120 = picture_of(PLAYFIELD);
    EXPECT_TRUE(hud_says("WATCHING   Space: pause   F: faster   Esc: end"));

    struct Step {
        const char* name;
        std::vector<InputEvent> events;  // in the first of its frames
        int frames;
        bool paused;  // after it
        const char* hud;
    };
    const InputEvent f = key_down(Key::F, "f");
    const InputEvent space = key_down(Key::Space, " ");
    const InputEvent away{EventKind::WindowAway, Key::Other, {}};
    // Each way comes to the 120th frame of play; the frames of a pause do not count.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } ways[] = {
        {"2x", {{"F", {f}, 60, false, "WATCHING x2   Space: pause   F: faster   Esc: end"}}},
        {"4x", {{"F twice", {f, f}, 30, false, "WATCHING x4   Space: pause   F: faster   Esc: end"}}},
        {"8x", {{"F three times", {f, f, f}, 15, false, "WATCHING x8   Space: pause   F: faster   Esc: end"}}},
        {"16x, then round to 1x",
         {{"F four times", {f, f, f, f}, 7, false, "WATCHING x16   Space: pause   F: faster   Esc: end"},
          {"F again", {f}, 8, false, "WATCHING   Space: pause   F: faster   Esc: end"}}},
        {"back to 1x",
         {{"F five times", {f, f, f, f, f}, 120, false, "WATCHING   Space: pause   F: faster   Esc: end"}}},
        {"paused by Space",
         {{"Space", {space}, 50, true, "WATCHING   Space: pause   F: faster   Esc: end"},
          {"Space again", {space}, 120, false, "WATCHING   Space: pause   F: faster   Esc: end"}}},
        {"paused by the window going away",
         {{"away", {away}, 30, true, "WATCHING   Space: pause   F: faster   Esc: end"},
          {"Space", {space}, 120, false, "WATCHING   Space: pause   F: faster   Esc: end"}}},
        {"paused at 2x",
         {{"F, Space", {f, space}, 10, true, "WATCHING x2   Space: pause   F: faster   Esc: end"},
          {"Space", {space}, 60, false, "WATCHING x2   Space: pause   F: faster   Esc: end"}}},
    };
    const int paused_y = (WINDOW_HEIGHT - TTF_FontHeight(game.font.get())) / 2;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        start_watching(replay, WatchEnd::quit);
        for (const Step& step : way.steps) {
            SCOPED_TRACE(step.name);
            for (int i = 0; i < step.frames; ++i) shown_frame(i == 0 ? step.events : std::vector<InputEvent>{});
            EXPECT_EQ(watch_hud().paused, step.paused);
            EXPECT_TRUE(shown_as(centred_match(WHITE, paused_y, "PAUSED"), step.paused));
            // P plays a watched game on as Space does, and the line under "PAUSED" says so.
            EXPECT_TRUE(shown_as(centred_match(GREY, paused_y + 50, "P to play on"), step.paused));
            EXPECT_TRUE(hud_says(step.hud)) << step.hud;
        }
        EXPECT_TRUE(picture_of(PLAYFIELD) == after_120);
    }
}

// The overlay's picture stays as it was until a row is picked; W fetches the picked row's game
// while the frames go on, watching it puts the player's game aside, and Esc brings back the
// overlay over the game exactly as it was.
TEST_F(Watching, FromTheOverlayAndBack) {
    const Replay replay = played_game(1);
    score_manager.settings.server_url = server.base_url();
    // The player's own game goes on, the ball in flight, and is paused.
    for (int i = 0; i < 30; ++i)
        shown_frame(i == 0 ? std::vector{mouse_up()} : std::vector<InputEvent>{}, held({Key::Right}));
    ASSERT_FALSE(game.waiting);
    shown_frame({key_down(Key::P, "p")});
    ASSERT_TRUE(game.paused);
    const Picture game_before = picture_of({0, 0, 800, 600});
    const std::string recording = encode_replay(game.recorder.replay());
    const auto [score, lives, level] = std::tuple{game.score, game.lives, game.level};

    set_rows(watchable_rows(3));
    set_nickname("p2");
    score_manager.player_best_score = 5;
    ScriptedAnswer fetched = answer(200, R"({"success": true, "nickname": "p2", "score": 1, "level": 1, "replay": ")" +
                                             base64_encode(encode_replay(replay)) + "\"}");
    fetched.hold = std::make_shared<AnswerGate>();
    server.set_answer(REPLAYS, fetched);

    shown_frame({key_up(Key::L)});
    ASSERT_TRUE(game.show_leaderboard);
    const Picture overlay = picture_of({0, 0, 800, 600});
    EXPECT_TRUE(shown_as(centred_match({0, 255, 255, 255}, PICK_LINE_Y, "Your rank: Not found in database"), true));

    // Down picks the top row, a second Down the next one.
    shown_frame({key_down(Key::Down)});
    EXPECT_TRUE(shown_as(text_match(game.font.get(), GREEN, "p1", 250, 160), true));
    EXPECT_TRUE(shown_as(centred_match(GREEN, PICK_LINE_Y, "Press W to watch the game of p1"), true));
    shown_frame({key_down(Key::Down)});
    EXPECT_TRUE(shown_as(text_match(game.font.get(), WHITE, "p1", 250, 160), true));
    EXPECT_TRUE(shown_as(text_match(game.font.get(), GREEN, "p2 (YOU)", 250, 190), true));
    EXPECT_TRUE(shown_as(text_match(game.font.get(), GREEN, ">", 120, 190), true));

    // The fetch is held: frames go on, saying so, until it comes.
    shown_frame({key_down(Key::W, "w")});
    ASSERT_TRUE(server.wait_for_requests(REPLAYS, 1));
    EXPECT_EQ(server.requests(REPLAYS)[0].query, "nickname=p2");
    for (int i = 0; i < 5; ++i) shown_frame();
    EXPECT_FALSE(is_watching());
    EXPECT_TRUE(shown_as(centred_match(WHITE, PICK_LINE_Y, "Fetching the game of p2..."), true));
    fetched.hold->release();
    ASSERT_TRUE(within(60s, [&] {
        shown_frame();
        return is_watching();
    }));
    EXPECT_FALSE(game.show_leaderboard);
    EXPECT_TRUE(hud_says("WATCHING   Space: pause   F: faster   Esc: end"));
    for (int i = 0; i < 200; ++i) shown_frame();

    // Esc: end to the overlay, the same picture with the row still picked; a further Esc and
    // the player's game stands as it was left.
    shown_frame({key_down(Key::Escape)});
    EXPECT_EQ(result, FrameResult::Continue);
    EXPECT_FALSE(is_watching());
    ASSERT_TRUE(game.show_leaderboard);
    EXPECT_TRUE(shown_as(centred_match(GREEN, PICK_LINE_Y, "Press W to watch the game of p2"), true));
    shown_frame({key_down(Key::Escape)});
    EXPECT_FALSE(game.show_leaderboard);
    EXPECT_TRUE(game.paused);
    EXPECT_EQ(std::tuple(game.score, game.lives, game.level), std::tuple(score, lives, level));
    EXPECT_TRUE(picture_of({0, 0, 800, 600}) == game_before);
    EXPECT_EQ(encode_replay(game.recorder.replay()), recording);
    // Opened again, the overlay is as it was before any pick.
    shown_frame({key_up(Key::L)});
    EXPECT_TRUE(picture_of({0, 0, 800, 600}) == overlay);

    // Nothing of the watched game went to the service or the player's files.
    EXPECT_EQ(server.request_count(SUBMIT), 0u);
    EXPECT_FALSE(dir.exists("player_info.json.replay"));
    EXPECT_EQ(score_manager.player_best_score, 5);
    EXPECT_TRUE(own_lines().empty()) << own_lines()[0];
}

// Only a row that the service marks verified offers its game: its line says so and W fetches
// it; a row marked false, or one that says nothing of it, keeps the rank line, and its W
// fetches nothing. Watched from
// the board, the HUD says whose game plays, with its score and level as the board lists them.
TEST_F(Watching, OnlyRowsWithAGameToWatchOfferIt) {
    const Replay replay = played_game(1);
    score_manager.settings.server_url = server.base_url();
    ScoreList rows = make_rows(3);
    rows[0]["verified"] = false;
    rows[1]["verified"] = true;
    rows[1]["level"] = 4;  // the third says nothing of it, as a service that keeps no games
    set_rows(rows);
    set_nickname("me");
    server.set_answer(REPLAYS,
                      answer(200, R"({"success": true, "replay": ")" + base64_encode(encode_replay(replay)) + "\"}"));
    shown_frame({key_up(Key::L)});
    const struct {
        const char* name;
        Key key;
        int row;
        bool offered;
    } steps[] = {
        {"Down onto an unverified row", Key::Down, 0, false},
        {"its W", Key::W, 0, false},
        {"Down onto a verified row", Key::Down, 1, true},
        {"Down onto a row that says nothing", Key::Down, 2, false},
        {"its W", Key::W, 2, false},
        {"Up again", Key::Up, 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        shown_frame({key_down(step.key)});
        const std::string nickname = "p" + std::to_string(step.row + 1);
        EXPECT_EQ(overlay_pick().row, step.row);
        EXPECT_TRUE(shown_as(text_match(game.font.get(), GREEN, nickname, 250, 160 + 30 * step.row), true));
        EXPECT_TRUE(
            shown_as(centred_match(GREEN, PICK_LINE_Y, "Press W to watch the game of " + nickname), step.offered));
        EXPECT_TRUE(shown_as(centred_match({0, 255, 255, 255}, PICK_LINE_Y, "Your rank: Not found in database"),
                             !step.offered));
        EXPECT_NE(overlay_pick().kind, OverlayPick::Line::fetching);
    }
    // The verified row's W is the first fetch the service sees.
    shown_frame({key_down(Key::W)});
    ASSERT_TRUE(within(60s, [&] {
        shown_frame();
        return is_watching();
    }));
    ASSERT_EQ(server.request_count(REPLAYS), 1u);
    EXPECT_EQ(server.requests(REPLAYS)[0].query, "nickname=p2");
    EXPECT_TRUE(hud_says("WATCHING   Space: pause   F: faster   Esc: end"));
    EXPECT_EQ(text_match(game.font.get(), GREY, "GAME OF p2, SCORE 999, LEVEL 4", 10, 565), 1.0);
    // Neither watching from the command line nor the player's own game says it.
    shown_frame({key_down(Key::Escape)});
    shown_frame({key_down(Key::Escape)});
    EXPECT_EQ(count_colour({0, 565, 760, 35}, GREY), 0);
    start_watching(replay, WatchEnd::quit);
    shown_frame();
    EXPECT_EQ(count_colour({0, 565, 760, 35}, GREY), 0);
}

// J plays at once the frames in which the ball waits, up to its launch, and the watching goes
// on from there as the played game did; with the ball in flight it changes nothing.
TEST_F(Watching, JPlaysTheWaitsAtOnce) {
    score_manager.settings.server_url.clear();
    std::vector<Shown> played;
    std::vector<std::size_t> launches;  // the frames of play that launched the ball
    const auto wait_then_launch = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            played.push_back(shown_frame({}, held({i % 40 < 20 ? Key::Left : Key::Right})));
        launches.push_back(played.size());
        played.push_back(shown_frame({mouse_up()}));
    };
    wait_then_launch(80);
    for (int n = 0; !game.waiting && n < 20'000; ++n) played.push_back(shown_frame());
    ASSERT_TRUE(game.waiting) << "the ball was never lost";
    wait_then_launch(50);
    for (int i = 0; i < 20; ++i) played.push_back(shown_frame());
    const Replay replay = game.recorder.replay();
    ASSERT_EQ(played.size(), replay.frames());
    const InputEvent j = key_down(Key::J, "j");

    start_watching(replay, WatchEnd::quit);
    // The wait and the launch at once, then this frame's own frame of play.
    EXPECT_TRUE(shown_frame({j}).playfield == played[launches[0] + 1].playfield);
    EXPECT_FALSE(game.waiting);
    EXPECT_TRUE(shown_frame({j}).playfield == played[launches[0] + 2].playfield);
    for (std::size_t i = launches[0] + 3; i < launches[1] - 50; ++i) {
        ASSERT_TRUE(shown_frame().playfield == played[i].playfield) << i;
    }
    // The ball lost, the next wait likewise, and on to the end frame by frame.
    ASSERT_TRUE(game.waiting);
    EXPECT_TRUE(shown_frame({j}).playfield == played[launches[1] + 1].playfield);
    for (std::size_t i = launches[1] + 2; i < played.size(); ++i) {
        ASSERT_TRUE(shown_frame().playfield == played[i].playfield) << i;
    }
    EXPECT_TRUE(watch_hud().over);
}

// A fetch that brings nothing to watch says why in red where the rank line stood, and W tries
// again; with no rows there is nothing to pick and the picture stays as it is.
TEST_F(Watching, OverlayFetchThatBringsNothingToWatch) {
    const Replay replay = played_game(1);
    score_manager.settings.server_url = server.base_url();
    Replay other_rules = replay;
    other_rules.rules ^= 1;
    const struct {
        const char* name;
        ScriptedAnswer answer;
        std::string line;  // its beginning
    } cases[] = {
        {"none kept", answer(404, R"({"success": false, "error": "none"})"), "cannot watch: no verified game of p1"},
        {"busy", answer(503, ""), "cannot watch: the service answered 503"},
        {"not a replay", answer(200, R"({"success": true, "replay": ")" + base64_encode("nonsense") + "\"}"),
         "cannot watch: not a replay: bad magic"},
        {"other rules",
         answer(200, R"({"success": true, "replay": ")" + base64_encode(encode_replay(other_rules)) + "\"}"),
         "cannot watch: the game was played under other rules or with other pictures"},
    };
    set_rows(watchable_rows(2));
    shown_frame({key_up(Key::L)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_answer(REPLAYS, c.answer);
        shown_frame({key_down(Key::W, "w")});
        ASSERT_TRUE(within(60s, [&] {
            shown_frame();
            return overlay_pick().kind != OverlayPick::Line::fetching;
        }));
        EXPECT_FALSE(is_watching());
        const OverlayPick pick = overlay_pick();
        EXPECT_EQ(pick.kind, OverlayPick::Line::problem);
        EXPECT_EQ(pick.line.rfind(c.line, 0), 0u) << pick.line;
        EXPECT_GT(count_colour({0, PICK_LINE_Y, 800, 30}, RED), 100);
    }
    // Down forgets the problem and picks the next row.
    shown_frame({key_down(Key::Down)});
    EXPECT_EQ(overlay_pick().row, 1);
    EXPECT_TRUE(shown_as(centred_match(GREEN, PICK_LINE_Y, "Press W to watch the game of p2"), true));

    set_rows({});
    shown_frame({key_down(Key::Escape)});
    shown_frame({key_up(Key::L)});
    const Picture empty = picture_of({0, 0, 800, 600});
    const std::size_t fetches = server.request_count(REPLAYS);
    for (Key key : {Key::Down, Key::Up, Key::W}) {
        shown_frame({key_down(key)});
        EXPECT_TRUE(picture_of({0, 0, 800, 600}) == empty);
    }
    EXPECT_EQ(server.request_count(REPLAYS), fetches);
}

}  // namespace
