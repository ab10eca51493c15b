// The game's own mixer layer playing the committed effects into SDL's disk audio driver, whose
// file holds exactly what the device would be given: however effects overlap on the mixer's
// channels, their sum stays below full scale, and they are still about as loud as that allows.

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "game/mixer_sound.h"
#include "tests/support/work_dir.h"

namespace {

constexpr int FULL_SCALE = INT16_MAX;

// What the mixer gave the device while `effects` were started together, as signed 16-bit
// samples; returns once they have all played out.
std::vector<std::int16_t> capture(const std::string& file, std::initializer_list<SoundEffect> effects) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    {
        std::unique_ptr<SoundOutput> sound = open_mixer_sound((source_dir() / "data" / SOUND_FOLDER).string());
        if (!sound) return {};
        int frequency = 0, channels = 0;
        Uint16 format = 0;
        Mix_QuerySpec(&frequency, &format, &channels);
        EXPECT_EQ(format, AUDIO_S16SYS);
        for (SoundEffect effect : effects) sound->play(effect);
        while (Mix_Playing(-1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }  // closing the device writes out the last buffer
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int peak(const std::vector<std::int16_t>& samples) {
    int loudest = 0;
    for (std::int16_t s : samples) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    return loudest;
}

int channel_count() { return Mix_AllocateChannels(-1); }

}  // namespace

// Each effect alone shows how loud the mixer makes it; the worst overlap is as many of the
// loudest one as there are channels, all at their peaks in the same sample.
TEST(MixerHeadroom, TheLoudestEffectOnEveryChannelAtOnceDoesNotClip) {
    TempWorkDir dir;
    int loudest = 0;
    int channels = 0;
    for (std::size_t i = 0; i < SOUND_EFFECT_COUNT; ++i) {
        SCOPED_TRACE(SOUND_FILE_NAMES[i]);
        const std::vector<std::int16_t> samples = capture((dir.path() / "alone.raw").string(),
                                                          {static_cast<SoundEffect>(i)});
        ASSERT_FALSE(samples.empty()) << "the mixer did not open on the disk driver";
        loudest = std::max(loudest, peak(samples));
        channels = channel_count();
    }
    ASSERT_GT(channels, 0);
    EXPECT_LE(channels * loudest, FULL_SCALE) << channels << " channels, loudest sample " << loudest;
    // No quieter than that needs: within half a decibel of full scale in the worst case.
    EXPECT_GE(channels * loudest, FULL_SCALE * 0.944) << channels << " channels, loudest sample " << loudest;
}

// What a player hears: a lost ball with a new best, on top of a block and a bell.
TEST(MixerHeadroom, EffectsStartedTogetherLeaveNoClippedSample) {
    TempWorkDir dir;
    const std::vector<std::int16_t> samples = capture((dir.path() / "together.raw").string(),
                                                      {SoundEffect::BallLost, SoundEffect::HighScore,
                                                       SoundEffect::PreciousBlockHit, SoundEffect::BlockHit});
    ASSERT_FALSE(samples.empty()) << "the mixer did not open on the disk driver";
    int at_full_scale = 0;
    for (std::int16_t s : samples) at_full_scale += s >= FULL_SCALE || s <= -FULL_SCALE;
    EXPECT_EQ(at_full_scale, 0);
    EXPECT_LT(peak(samples), FULL_SCALE);
}
