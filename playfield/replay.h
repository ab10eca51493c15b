#pragma once
// A game's inputs, kept so that the game can be played again exactly: motion is counted in
// pixels per frame and nothing in the rules is random, so the steering of every frame of play and
// every launch decide the score. The game records them, the service replays them to verify a
// claimed score, and the game plays them back for watching.
//
// What the rules read of the player in a frame of play is one of four steers (steering.h). A
// launch by a mouse-button release or the pad's A is not a steer: it is stamped with the number
// of frames of play before it.
//
// The bytes (all integers little-endian; "varint" is LEB128, 7 bits a byte, low group first):
//   "VQRP"              4 bytes, the magic
//   format version      u16, REPLAY_FORMAT_VERSION
//   rules fingerprint   u64, rules_fingerprint() of the rules the game was played under
//   frames of play      varint, the sum of the runs' lengths
//   run count           varint
//   runs                varint each: length << 3 | launch << 2 | steer, where launch means a
//                       launch before the run's first frame (length 0: after the last frame)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playfield/picture_sizes.h"
#include "playfield/steering.h"

struct PlayState;

inline constexpr std::uint16_t REPLAY_FORMAT_VERSION = 1;
// 4 hours at 40 frames a second: longer games are refused unplayed.
inline constexpr std::uint32_t REPLAY_MAX_FRAMES = 4u * 3600u * 40u;
// The largest replay taken, in bytes; a 10-minute game needs well under 8 KB.
inline constexpr std::size_t REPLAY_MAX_BYTES = 256 * 1024;

struct ReplayRun {
    std::uint32_t frames = 0;
    Steer steer = Steer::None;
    bool launch = false;  // a launch before the first of these frames
};

struct Replay {
    std::uint64_t rules = 0;
    std::vector<ReplayRun> runs;
    std::uint32_t frames() const;
};

// A fingerprint of everything the playfield's motion depends on: the level table, the motion and
// collision constants, the start of a game and the sizes of the pictures whose rectangles
// collide. Without an argument, those of the headless field, which replay_headless plays on; the
// game stamps its recordings with the sizes of the pictures it loaded, so that a game played
// with other pictures makes replays that are refused as made under other rules instead of
// being scored on a field that differs from the one played.
std::uint64_t rules_fingerprint(const PictureSizes& sizes = HEADLESS_PICTURE_SIZES);

// Why `run` cannot stand in a replay at its place, `last` or not: a steer past Space, or no
// frames other than a launch at the end. Empty when it can. Called by decode_replay and
// replay_headless.
std::string run_problem(const ReplayRun& run, bool last);

// Called by the game before uploading or keeping a recording.
std::string encode_replay(const Replay& replay);
// nullopt with `error` set, in words fit for an answer, on more than REPLAY_MAX_BYTES, bad
// magic, another format version, truncation, trailing bytes, a run count or frame count that
// disagrees, a game past REPLAY_MAX_FRAMES, a run of no frames other than a launch at the end,
// or a number written with needless bytes. Called by the service on an upload and by the game
// on a file or a watched game. `refusal`, when given, says which kind of refusal it was: the
// service answers a replay too large or a game too long apart from bytes that are no replay.
enum class ReplayRefusal { malformed, too_large, too_long };
std::optional<Replay> decode_replay(std::string_view bytes, std::string* error, ReplayRefusal* refusal = nullptr);

// Where a replayed game stands after its last input.
struct ReplayOutcome {
    std::int64_t score = 0;
    int level = 1;  // as submitted: 1 for the first level
    int balls_left = 0;
    bool waiting = true;
    bool game_over = false;
    std::uint32_t frames = 0;
};

// Sees the field after each frame of play of a replayed game.
using ReplayObserver = std::function<void(const PlayState&)>;

// Plays `replay` through the rules on a field of its own, headless: no window, no images, no
// SDL at all, safe on any thread. nullopt with `error` set when the replay was made under other
// rules (replay.rules != rules_fingerprint(): a caller that answers this case apart checks it
// first), is longer than REPLAY_MAX_FRAMES, has frames of play past game over, launches a ball
// already in flight, or holds a run that decode_replay refuses. Called by check_claim, by the
// tests and the benchmarks, with `observer` to follow it frame by frame.
std::optional<ReplayOutcome> replay_headless(const Replay& replay, std::string* error,
                                             const ReplayObserver& observer = {});

// Empty when `replay` ends with the ball waiting (or on the game-over picture) at exactly
// `score` and `level`; else why the claim does not hold, in words for an answer: the reason
// replay_headless gave, or the score, level or ball in flight that differ. Called by the service
// for every uploaded replay.
std::string check_claim(const Replay& replay, std::int64_t score, std::int64_t level);
