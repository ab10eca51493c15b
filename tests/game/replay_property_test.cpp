// Random games through the real frame loop, each replayed headless from its recording: in every
// frame of play the replay must show the field the game showed, and end where the game ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "playfield/replay.h"
#include "tests/game/game_fixture.h"

namespace {
struct FieldView {
    std::int64_t score;
    int level, lives;
    bool waiting, game_over;
    double paddle_x, paddle_y, ball_x, ball_y, ball_vx, ball_vy;
    int blocks;
    bool operator==(const FieldView&) const = default;
};

FieldView view_of(const PlayState& s) {
    const int blocks = static_cast<int>(s.blocks.size());
    return {s.score,    s.level,  s.lives,  s.waiting,         s.game_over,       s.paddle.X,
            s.paddle.Y, s.ball.X, s.ball.Y, s.ball.velocity.x, s.ball.velocity.y, blocks};
}

std::string describe(const FieldView& v) {
    std::ostringstream out;
    out << "score " << v.score << ", level " << v.level << ", balls " << v.lives << (v.waiting ? ", waiting" : "")
        << (v.game_over ? ", over" : "") << ", paddle " << v.paddle_x << "," << v.paddle_y << ", ball " << v.ball_x
        << "," << v.ball_y << " moving " << v.ball_vx << "," << v.ball_vy << ", " << v.blocks << " blocks";
    return out.str();
}

// The seed of a run: VANTRIQ_PROPERTY_SEED repeats a failure, else a fixed one keeps runs equal.
std::uint64_t base_seed() {
    const char* given = std::getenv("VANTRIQ_PROPERTY_SEED");
    return given ? std::strtoull(given, nullptr, 10) : 20261221;
}

// What a player does in one frame, drawn at random: keys held for stretches, now and then a
// click, a pad button, a pause, the overlay, the nickname dialog opened as the trigger opens it.
class RandomPlayer {
public:
    explicit RandomPlayer(std::uint64_t seed) : rng_(seed) {}

    // `track`: steer after the ball instead of at random, so that fields get cleared.
    std::vector<InputEvent> events(bool track);
    KeyState keys(bool track);
    bool opens_dialog(bool track) { return chance(track ? 0.0005 : 0.01); }
    int short_length() { return std::uniform_int_distribution(1, 8)(rng_); }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::mt19937_64 rng_;
    KeyState held_;
    int aim_ = 0;
};

std::vector<InputEvent> RandomPlayer::events(bool track) {
    std::vector<InputEvent> out;
    const double rare = track ? 0.002 : 0.02;
    if (chance(track || game.game_over ? 0.2 : 0.05)) out.push_back({EventKind::MouseButtonUp, Key::Other, {}});
    if (chance(rare)) out.push_back({EventKind::KeyDown, Key::PadA, {}});
    // P again soon after a pause: a paused stretch is short.
    if (chance(game.paused ? 0.2 : rare)) out.push_back({EventKind::KeyDown, Key::P, "p"});
    if (chance(rare / 2)) out.push_back({EventKind::KeyDown, Key::PadStart, {}});
    if (chance(rare)) out.push_back({EventKind::KeyUp, chance(0.5) ? Key::L : Key::Return, {}});
    if (chance(rare / 4)) out.push_back({EventKind::WindowAway, Key::Other, {}});
    if (chance(rare / 2)) out.push_back({EventKind::KeyDown, Key::N, "n"});
    if (chance(rare / 2)) out.push_back({EventKind::KeyDown, Key::Other, "x"});
    if (!track && chance(0.1)) std::shuffle(out.begin(), out.end(), rng_);
    if (chance(game.input_active || game.show_leaderboard ? 0.1 : rare)) {
        out.insert(out.begin(), {EventKind::KeyDown, Key::Escape, {}});
    }
    return out;
}

KeyState RandomPlayer::keys(bool track) {
    if (track) {
        // Now and then the ball is taken off another point of the paddle, so that it leaves the
        // loops that a fixed point makes.
        if (game.ball.velocity.y < 0 && chance(1.0 / 60)) aim_ = std::uniform_int_distribution(-30, 30)(rng_);
        KeyState keys;
        const double ball = game.ball.X + 10, paddle = game.paddle.X + 45 + aim_;
        if (ball < paddle - 12) keys.set(Key::Left, true);
        if (ball > paddle + 12) keys.set(Key::Right, true);
        if (game.waiting && chance(0.05)) keys.set(Key::Space, true);
        return keys;
    }
    for (Key k : {Key::Left, Key::Right, Key::Space}) {
        if (chance(k == Key::Space ? 0.05 : 0.15)) held_.set(k, !held_[k]);
    }
    return held_;
}

class ReplayProperty : public GameFixture {
protected:
    // Plays up to `frames` frames from a real start (the fixture's, or a new game), then replays
    // the recording and compares. Returns the last field for the caller's tallies.
    FieldView play_and_replay(RandomPlayer& player, int frames, bool track, const std::string& name);

    // Ends whatever game runs and starts a new one with the keys of a new game's first frame.
    void new_game(RandomPlayer& player, bool track) {
        game.input_active = false;
        game.show_leaderboard = false;
        game.game_over = true;
        step({{EventKind::KeyDown, Key::N, "n"}}, player.keys(track), true);
    }

    void step(const std::vector<InputEvent>& events, const KeyState& keys, bool may_start_game = false) {
        std::vector<InputEvent> taken;
        for (const InputEvent& e : events) {
            // Escape quits outside the screens, and a player who quits plays no more: it is
            // pressed first in a frame, with a screen open, only.
            if (e.key == Key::Escape && (!taken.empty() || !(game.input_active || game.show_leaderboard))) continue;
            // On the game-over picture a new game is the next sequence's to start.
            const bool starts_game = e.key == Key::N || e.key == Key::PadA || e.key == Key::PadStart;
            if (starts_game && game.game_over && e.kind == EventKind::KeyDown && !may_start_game) continue;
            taken.push_back(e);
        }
        const bool was_over = game.game_over;
        std::uint32_t before = game.recorder.replay().frames();
        clock.now_ticks += 25;
        ++frames_stepped_;
        ASSERT_EQ(frame(taken, keys), FrameResult::Continue);
        if (was_over && !game.game_over) {  // a new game, and with it a new recording
            live_.clear();
            before = 0;
        }
        if (game.recorder.replay().frames() != before) live_.push_back(view_of(game));
    }

    void short_sequences(std::uint64_t offset);

    std::vector<FieldView> live_;  // after every frame of play of the current recording
    long frames_stepped_ = 0;
};

FieldView ReplayProperty::play_and_replay(RandomPlayer& player, int frames, bool track, const std::string& name) {
    int left_on_game_over = 8, after_level_change = 0;
    for (int i = 0; i < frames && left_on_game_over > 0; ++i) {
        // The nickname dialog opens as the trigger opens it: after the steps, with the ball waiting.
        if (game.waiting && !game.input_active && !game.game_over && player.opens_dialog(track)) {
            game.input_active = true;
        }
        step(player.events(track), player.keys(track));
        if (HasFatalFailure()) return {};
        if (game.game_over) --left_on_game_over;
        if (track && game.level > 0 && ++after_level_change > 200) break;
    }
    const Replay& replay = game.recorder.replay();
    EXPECT_EQ(replay.frames(), live_.size()) << name;
    std::vector<FieldView> replayed;
    std::string error;
    const auto outcome = replay_headless(decode_replay(encode_replay(replay), &error).value(), &error,
                                         [&](const PlayState& s) { replayed.push_back(view_of(s)); });
    EXPECT_TRUE(outcome) << name << ": " << error;
    if (!outcome) return {};
    for (std::size_t i = 0; i < live_.size() && i < replayed.size(); ++i) {
        if (replayed[i] == live_[i]) continue;
        ADD_FAILURE() << name << ", frame of play " << i + 1 << ":\n  game   " << describe(live_[i]) << "\n  replay "
                      << describe(replayed[i]);
        return {};
    }
    EXPECT_EQ(outcome->score, game.score) << name;
    EXPECT_EQ(outcome->level, game.level + 1) << name;
    EXPECT_EQ(outcome->balls_left, game.lives) << name;
    EXPECT_EQ(outcome->waiting, game.waiting) << name;
    EXPECT_EQ(outcome->game_over, game.game_over) << name;
    if (game.waiting || game.game_over) {
        EXPECT_EQ(check_claim(replay, game.score, game.level + 1), "") << name;
    }
    return view_of(game);
}
}  // namespace

// A thousand sequences of a few frames each from a start, drawn from the seed + `offset`. The
// thousands are cases of their own, so that ctest runs them side by side.
void ReplayProperty::short_sequences(std::uint64_t offset) {
    const std::uint64_t seed = base_seed() + offset;
    SCOPED_TRACE("VANTRIQ_PROPERTY_SEED=" + std::to_string(seed - offset));
    RandomPlayer player(seed);
    constexpr int SEQUENCES = 1000;
    int launched = 0, frames_of_play = 0;
    for (int n = 0; n < SEQUENCES; ++n) {
        if (n > 0) new_game(player, false);
        const FieldView end = play_and_replay(player, player.short_length(), false, "sequence " + std::to_string(n));
        if (HasFailure()) return;
        launched += !end.waiting;
        frames_of_play += static_cast<int>(live_.size());
    }
    EXPECT_GE(launched, SEQUENCES / 10);
    std::cout << SEQUENCES << " sequences, " << frames_of_play << " frames of play, " << launched
              << " with the ball in flight at the end, " << frames_stepped_ << " frames in all\n";
}

TEST_F(ReplayProperty, ShortRandomGamesPlayAgainFrameForFrame) { short_sequences(10); }
TEST_F(ReplayProperty, MoreShortRandomGamesPlayAgainFrameForFrame) { short_sequences(20); }

TEST_F(ReplayProperty, RandomGamesToTheirEndPlayAgainFrameForFrame) {
    const std::uint64_t seed = base_seed() + 2;
    SCOPED_TRACE("VANTRIQ_PROPERTY_SEED=" + std::to_string(seed - 2));
    RandomPlayer player(seed);
    constexpr int GAMES = 6;
    int games_over = 0, launched_on_game_over = 0;
    for (int n = 0; n < GAMES; ++n) {
        if (n > 0) new_game(player, false);
        const FieldView end = play_and_replay(player, 6000, false, "game " + std::to_string(n));
        if (HasFailure()) return;
        games_over += end.game_over;
        launched_on_game_over += end.game_over && !end.waiting;
    }
    EXPECT_EQ(games_over, GAMES);
    EXPECT_GE(launched_on_game_over, 2);
    std::cout << GAMES << " games, " << games_over << " over, " << launched_on_game_over
              << " with a launch on the game-over picture, " << frames_stepped_ << " frames in all\n";
}

TEST_F(ReplayProperty, TrackedGameClearsItsFieldAndPlaysAgain) {
    const std::uint64_t seed = base_seed() + 1;
    SCOPED_TRACE("VANTRIQ_PROPERTY_SEED=" + std::to_string(seed - 1));
    RandomPlayer player(seed);
    const FieldView end = play_and_replay(player, 30000, true, "tracked game");
    EXPECT_GE(end.level, 1) << "the tracking is meant to clear the first field";
    std::cout << frames_stepped_ << " frames, " << live_.size() << " of play, level " << end.level + 1 << ", score " << end.score << "\n";
}
