// What verified games cost: a scripted 10-minute game that follows the ball with the paddle,
// verified headless on one core (as a multiple of real time), its bytes per minute of play, and
// the recording's share of the game's own frame beside that frame, round by round.
// Usage: vantriq-replay-bench [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_setup.h"
#include "game/frame.h"
#include "game/game_state.h"
#include "playfield/field.h"
#include "playfield/replay.h"
#include "playfield/replay_recorder.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t FRAMES_PER_SECOND = 40;
constexpr std::uint32_t GAME_FRAMES = 10 * 60 * FRAMES_PER_SECOND;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// A player who follows the ball, taking it now on one point of the paddle, now on another, so
// that it leaves the loops a fixed point makes, and launches with Space. Like a person, it
// looks again every tenth of a second and holds its keys in between.
class TrackingPlayer {
public:
    Steer steer(const PlayState& s, std::uint32_t frame) {
        if (frame % 4 != 0) return held_;
        return held_ = decide(s);
    }

private:
    Steer decide(const PlayState& s) {
        if (s.waiting) return Steer::Space;
        if (s.ball.velocity.y < 0 && next() % 15 == 0) aim_ = static_cast<int>(next() % 61) - 30;
        const double ball = s.ball.X + 10, paddle = s.paddle.X + 45 + aim_;
        if (ball < paddle - 30) return Steer::Left;
        if (ball > paddle + 30) return Steer::Right;
        return Steer::None;
    }
    std::uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }
    std::uint32_t state_ = 1;
    int aim_ = 0;
    Steer held_ = Steer::None;
};

Replay scripted_game() {
    PlayState state;
    make_headless_field(state);
    start_field(state);
    ReplayRecorder recorder;
    recorder.start(rules_fingerprint());
    TrackingPlayer player;
    for (std::uint32_t f = 0; f < GAME_FRAMES && !state.game_over; ++f) {
        state.steer = player.steer(state, f);
        recorder.frame_of_play(state.steer);
        play_frame(state);
    }
    // The player stops with the ball on the paddle, where a score is claimed.
    while (!state.waiting && !state.game_over) {
        state.steer = Steer::None;
        recorder.frame_of_play(Steer::None);
        play_frame(state);
    }
    return recorder.replay();
}

void verification(int rounds) {
    const Replay replay = scripted_game();
    const std::string bytes = encode_replay(replay);
    std::string error;
    const auto outcome = replay_headless(replay, &error);
    if (!outcome) {
        std::fprintf(stderr, "the scripted game does not replay: %s\n", error.c_str());
        std::exit(1);
    }
    const double minutes = outcome->frames / double(FRAMES_PER_SECOND) / 60.0;
    std::printf("== verifying a replay headless on one core: a scripted game of %.1f minutes, %u frames of play\n",
                minutes, outcome->frames);
    std::printf("game: score %lld, level %d, %d balls left; %zu runs, %zu bytes: %.0f bytes per minute of play\n",
                static_cast<long long>(outcome->score), outcome->level, outcome->balls_left, replay.runs.size(),
                bytes.size(), bytes.size() / minutes);
    std::vector<double> ms, times_real;
    for (int r = 1; r <= rounds; ++r) {
        const auto start = Clock::now();
        // As the service does: from the bytes to the answer.
        const auto decoded = decode_replay(bytes, &error);
        const std::string answer = check_claim(*decoded, outcome->score, outcome->level);
        const double seconds = seconds_since(start);
        if (!answer.empty()) {
            std::fprintf(stderr, "the claim does not hold: %s\n", answer.c_str());
            std::exit(1);
        }
        const double multiple = outcome->frames / seconds / FRAMES_PER_SECOND;
        ms.push_back(seconds * 1e3);
        times_real.push_back(multiple);
        std::printf("round %d: %.2f ms, %.0f frames verified per second, %.0f x real time\n", r, seconds * 1e3,
                    outcome->frames / seconds, multiple);
    }
    const Spread t = spread(ms), x = spread(times_real);
    std::printf("min/median/max: %.2f/%.2f/%.2f ms; %.0f/%.0f/%.0f x real time\n", t.min, t.median, t.max, x.min,
                x.median, x.max);
}

// The game's frame in play, recording included, and that frame's recording alone, timed in
// the same round over the same keys: a Left, Right or no steer held for stretches.
void recording_share(int rounds) {
    constexpr int FRAMES = 2000;
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    enter_bench_folder();
    fill_leaderboard(30, "Ace");
    ManualClock clock;
    game.clock = &clock;
    game_init();
    start_game();
    std::vector<KeyState> keys(FRAMES);
    std::vector<Steer> steers(FRAMES, Steer::None);  // what the frame makes of those keys
    for (int i = 0; i < FRAMES; ++i) {
        const int stretch = (i / 17) % 3;
        if (stretch == 1) {
            keys[i].set(Key::Left, true);
            steers[i] = Steer::Left;
        }
        if (stretch == 2) {
            keys[i].set(Key::Right, true);
            steers[i] = Steer::Right;
        }
    }
    const std::vector<InputEvent> no_events;
    std::printf("== the recording in the game's frame in play (SDL dummy driver), %d frames a round\n", FRAMES);
    std::vector<double> ratios, frame_us, recording_ns;
    for (int r = 1; r <= rounds; ++r) {
        game.waiting = true;  // the ball rides the paddle, so the field stays full
        auto start = Clock::now();
        for (const KeyState& k : keys) {
            clock.now_ticks += 25;
            run_frame(no_events, k);
        }
        const double frame = seconds_since(start) / FRAMES;

        ReplayRecorder recorder;
        recorder.start(rules_fingerprint());
        start = Clock::now();
        for (Steer steer : steers) recorder.frame_of_play(steer);
        const double recording = seconds_since(start) / FRAMES;
        if (recorder.replay().frames() != FRAMES) std::exit(1);

        const double ratio = frame / (frame - recording);
        frame_us.push_back(frame * 1e6);
        recording_ns.push_back(recording * 1e9);
        ratios.push_back(ratio);
        std::printf("round %d: frame with recording %.1f us, its recording %.1f ns: with over without %.6f\n", r,
                    frame * 1e6, recording * 1e9, ratio);
    }
    const Spread f = spread(frame_us), rec = spread(recording_ns), q = spread(ratios);
    std::printf("min/median/max: frame %.1f/%.1f/%.1f us, recording %.1f/%.1f/%.1f ns, with over without "
                "%.6f/%.6f/%.6f\n",
                f.min, f.median, f.max, rec.min, rec.median, rec.max, q.min, q.median, q.max);
}
}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    verification(rounds);
    recording_share(rounds);
}
