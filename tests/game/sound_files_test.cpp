// The committed sound effects: every one loads, is short, starts and ends in silence, and peaks
// at the same level just below full scale.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>

#include "game/sound.h"
#include "tests/support/work_dir.h"

TEST(SoundFiles, ShortCleanAndNormalised) {
    for (std::size_t i = 0; i < SOUND_EFFECT_COUNT; ++i) {
        const std::string name = SOUND_FILE_NAMES[i];
        SCOPED_TRACE(name);
        const std::string path = (source_dir() / "data" / SOUND_FOLDER / name).string();
        SDL_AudioSpec audio{};
        Uint8* buffer = nullptr;
        Uint32 bytes = 0;
        ASSERT_TRUE(SDL_LoadWAV(path.c_str(), &audio, &buffer, &bytes)) << SDL_GetError();
        ASSERT_EQ(audio.format, AUDIO_S16LSB);
        ASSERT_EQ(audio.channels, 1);
        const std::size_t count = bytes / 2;
        std::vector<std::int16_t> samples(count);
        std::memcpy(samples.data(), buffer, count * 2);
        SDL_FreeWAV(buffer);
        ASSERT_GT(count, 0u);

        const double seconds = static_cast<double>(count) / audio.freq;
        if (static_cast<SoundEffect>(i) == SoundEffect::GameOver) {
            EXPECT_LT(seconds, 2.0);
        } else {
            EXPECT_LT(seconds, 0.300);
        }
        int peak = 0;
        for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
        const double peak_db = 20.0 * std::log10(peak / 32768.0);
        EXPECT_GT(peak_db, -1.5);  // normalised
        EXPECT_LT(peak_db, -0.5);  // and nowhere near clipping
        // No click at either end.
        EXPECT_LT(std::abs(samples.front()), 330);
        EXPECT_LT(std::abs(samples.back()), 330);
    }
}
