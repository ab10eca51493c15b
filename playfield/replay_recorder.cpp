#include "playfield/replay_recorder.h"

void ReplayRecorder::start(std::uint64_t rules) {
    replay_.rules = rules;
    replay_.runs.clear();
}

void ReplayRecorder::launch() {
    // A launch waits for its first frame in a run of none, so that the recording stands
    // complete between any two frames: one that ends there ends with that launch.
    replay_.runs.push_back(ReplayRun{0, Steer::None, true});
}

void ReplayRecorder::frame_of_play(Steer steer) {
    if (!replay_.runs.empty()) {
        ReplayRun& last = replay_.runs.back();
        if (last.frames == 0) {
            last.steer = steer;
            last.frames = 1;
            return;
        }
        if (last.steer == steer) {
            ++last.frames;
            return;
        }
    }
    replay_.runs.push_back(ReplayRun{1, steer, false});
}
