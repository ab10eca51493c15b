#pragma once
// The recording of the game in progress, kept as the replay's runs from the first frame on: a
// frame of play costs a count, a change of steer or a launch one run more.

#include <cstdint>

#include "playfield/replay.h"

class ReplayRecorder {
public:
    // Forgets the game before and starts an empty recording stamped with `rules`. Called at the
    // start of every game.
    void start(std::uint64_t rules);

    // A launch by a mouse-button release or the pad's A that took effect. Called by the frame
    // loop's launch, before the frame of play it precedes (or on the game-over picture, after the
    // last).
    void launch();

    // Called in every frame of play, before its steps run, with what they will read of the keys.
    void frame_of_play(Steer steer);

    // Called by whatever keeps or uploads the game.
    const Replay& replay() const { return replay_; }

private:
    Replay replay_;
};
