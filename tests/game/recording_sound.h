#pragma once
// A SoundOutput that keeps what it is asked to do, in place of the mixer.

#include <vector>

#include "game/sound.h"

struct RecordingSound : SoundOutput {
    std::vector<SoundEffect> played;
    std::vector<bool> mutes;  // every set_muted, in order
    void play(SoundEffect effect) override { played.push_back(effect); }
    void set_muted(bool muted) override { mutes.push_back(muted); }
};
