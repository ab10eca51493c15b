// A recorded game played again on a field of its own, and what that proves of a claim.

#include "playfield/replay.h"

#include <string>

#include "playfield/field.h"
#include "playfield/play_state.h"

namespace {
// Lets a caller refuse and return in one statement; `error` may be null, and then the reason is
// dropped.
std::optional<ReplayOutcome> refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

std::string after(std::uint32_t frames) { return " after " + std::to_string(frames) + " frames of play"; }

ReplayOutcome outcome_of(const PlayState& state, std::uint32_t frames) {
    ReplayOutcome outcome;
    outcome.score = state.score;
    // The field counts levels from 0 and a claim from 1: `state.level` 2 is reported as 3.
    outcome.level = state.level + 1;
    outcome.balls_left = state.lives;
    outcome.waiting = state.waiting;
    outcome.game_over = state.game_over;
    outcome.frames = frames;
    return outcome;
}
}  // namespace

std::optional<ReplayOutcome> replay_headless(const Replay& replay, std::string* error,
                                             const ReplayObserver& observer) {
    const std::uint64_t these_rules = rules_fingerprint();
    if (replay.rules != these_rules) {
        return refuse(error, "the replay was made under other rules (fingerprint " + std::to_string(replay.rules) +
                                 ", these rules " + std::to_string(these_rules) + ")");
    }
    // Summed in 64 bits, since the runs' 32-bit lengths could wrap to a small total and slip under
    // the limit. It is checked before a field is built, so an overlong replay costs no play.
    std::uint64_t total = 0;
    for (const ReplayRun& run : replay.runs) total += run.frames;
    if (total > REPLAY_MAX_FRAMES) {
        return refuse(error, "the replay holds " + std::to_string(total) + " frames of play, more than the " +
                                 std::to_string(REPLAY_MAX_FRAMES) + " of 4 hours");
    }

    PlayState state;
    make_headless_field(state);
    start_field(state);
    std::uint32_t played = 0;
    for (std::size_t i = 0; i < replay.runs.size(); ++i) {
        const ReplayRun& run = replay.runs[i];
        // Tested again here because a `Replay` can be built in memory without passing through
        // decode_replay. A run without frames passes only as a launch in the last place.
        const std::string problem = run_problem(run, i + 1 == replay.runs.size());
        if (!problem.empty()) return refuse(error, problem + after(played));
        if (run.launch) {
            // The game launches a waiting ball only; a launch in flight would turn the ball.
            if (!state.waiting) return refuse(error, "the replay launches a ball already in flight" + after(played));
            launch_ball(state);
        }
        // A run of no frames gets past this, so a closing launch recorded on the game-over picture
        // is no refusal.
        if (run.frames > 0 && state.game_over) {
            return refuse(error, "the replay has inputs past game over: " + std::to_string(total - played) +
                                     " frames of play after the last ball was lost");
        }
        state.steer = run.steer;
        for (std::uint32_t f = 0; f < run.frames; ++f) {
            // Game over can fall in the middle of a run, so it is looked for before each frame.
            // With 500 frames in all and the last ball lost in the 480th, the message names 20; if
            // the 500th loses it, the replay stands.
            if (state.game_over) {
                return refuse(error, "the replay has inputs past game over: " + std::to_string(total - played) +
                                         " frames of play after the last ball was lost");
            }
            play_frame(state);
            ++played;
            // An empty std::function throws when called, hence the test. A launch by itself is not
            // observed, only the frames after it.
            if (observer) observer(state);
        }
    }
    return outcome_of(state, played);
}

std::string check_claim(const Replay& replay, std::int64_t score, std::int64_t level) {
    std::string error;
    const auto outcome = replay_headless(replay, &error);
    if (!outcome) return error;
    if (!outcome->waiting && !outcome->game_over) return "the replay ends with the ball in flight";
    if (outcome->score != score) {
        return "the replay reaches a score of " + std::to_string(outcome->score) + ", not the " +
               std::to_string(score) + " claimed";
    }
    // The `int` level is widened to 64 bits for the comparison, so a huge claimed level cannot be
    // cut down to a matching one.
    if (outcome->level != level) {
        return "the replay ends on level " + std::to_string(outcome->level) + ", not the " + std::to_string(level) +
               " claimed";
    }
    return {};
}
