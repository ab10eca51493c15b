#include "game/mixer_sound.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL.h>
#include <SDL_mixer.h>

namespace {
// Enough for a bounce, a block and a tune at once; a further effect takes the oldest channel.
constexpr int MIXER_CHANNELS = 4;
// 1024 frames at 44.1 kHz: 23 ms from asking to hearing, and 43 wake-ups of the audio thread a
// second.
constexpr int MIXER_BUFFER_FRAMES = 1024;

struct ChunkDeleter {
    void operator()(Mix_Chunk* c) const { Mix_FreeChunk(c); }
};
using ChunkPtr = std::unique_ptr<Mix_Chunk, ChunkDeleter>;

// Every effect is normalised close to full scale, and up to MIXER_CHANNELS of them sound at
// once: each channel plays at the volume that lets all of them meet at their loudest samples
// and still add up to no more than full scale, so that nothing clips however they overlap. The
// samples are those of the chunks as loaded, after SDL's conversion to the device's rate,
// whose resampling may lift a peak a little above the file's.
int headroom_volume(const std::array<ChunkPtr, SOUND_EFFECT_COUNT>& chunks) {
    long loudest = 0;
    for (const ChunkPtr& chunk : chunks) {
        const auto* samples = reinterpret_cast<const std::int16_t*>(chunk->abuf);
        for (Uint32 i = 0; i < chunk->alen / 2; ++i) loudest = std::max(loudest, std::abs(long{samples[i]}));
    }
    if (loudest == 0) return MIX_MAX_VOLUME;
    // SDL scales a sample by volume / MIX_MAX_VOLUME, rounding towards zero.
    const long volume = MIX_MAX_VOLUME * long{INT16_MAX} / (MIXER_CHANNELS * loudest);
    return static_cast<int>(std::min<long>(volume, MIX_MAX_VOLUME));
}

class MixerSound : public SoundOutput {
public:
    explicit MixerSound(std::array<ChunkPtr, SOUND_EFFECT_COUNT> chunks) : chunks_(std::move(chunks)) {}
    ~MixerSound() override {
        Mix_HaltChannel(-1);
        for (ChunkPtr& chunk : chunks_) chunk.reset();
        Mix_CloseAudio();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    void play(SoundEffect effect) override {
        if (muted_) return;
        Mix_Chunk* chunk = chunks_[static_cast<std::size_t>(effect)].get();
        // Mixing runs on SDL's audio thread; this only queues the chunk on a channel.
        if (Mix_PlayChannel(-1, chunk, 0) >= 0) return;
        const int oldest = Mix_GroupOldest(-1);
        if (oldest >= 0) Mix_PlayChannel(oldest, chunk, 0);
    }

    void set_muted(bool muted) override {
        muted_ = muted;
        if (muted) Mix_HaltChannel(-1);
    }

private:
    std::array<ChunkPtr, SOUND_EFFECT_COUNT> chunks_;
    bool muted_ = false;
};

extern "C" void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// libasound writes a dozen lines of its own to standard error when it finds no device; the one
// line that the game writes says it better. SDL loads the library itself, so its handler is
// reached through the already loaded copy.
void silence_alsa_messages() {
    const char* driver = SDL_GetCurrentAudioDriver();
    if (!driver || std::string(driver) != "alsa") return;
    void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!alsa) return;
    using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(ErrorHandler);
    if (auto set_handler = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
        set_handler(ignore_alsa_message);
    }
    dlclose(alsa);
}

std::unique_ptr<SoundOutput> no_sound(const std::string& why) {
    std::string line = "vantriq: no sound: " + why;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return nullptr;
}
}  // namespace

std::unique_ptr<SoundOutput> open_mixer_sound(const std::string& folder) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return no_sound(std::string("cannot start the audio layer: ") + SDL_GetError());
    }
    silence_alsa_messages();
    // Signed 16-bit samples, which SDL keeps whatever the device takes (only the rate and the
    // number of channels may change): headroom_volume reads the chunks in this format.
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, AUDIO_S16SYS, 2, MIXER_BUFFER_FRAMES) != 0) {
        const std::string error = Mix_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return no_sound("cannot open the audio device: " + error);
    }
    Mix_AllocateChannels(MIXER_CHANNELS);
    // The game quits with _Exit, but a library that gives up (Xlib, when the X server goes
    // away) calls exit(): the audio thread must be stopped before the libraries are torn down
    // under it, or the process hangs on its way out.
    std::atexit([] { Mix_CloseAudio(); });

    std::array<ChunkPtr, SOUND_EFFECT_COUNT> chunks;
    for (std::size_t i = 0; i < SOUND_EFFECT_COUNT; ++i) {
        const std::string path = folder + "/" + SOUND_FILE_NAMES[i];
        chunks[i].reset(Mix_LoadWAV(path.c_str()));
        if (!chunks[i]) {
            const std::string error = Mix_GetError();
            for (ChunkPtr& chunk : chunks) chunk.reset();
            Mix_CloseAudio();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return no_sound("cannot load " + path + ": " + error);
        }
    }
    Mix_Volume(-1, headroom_volume(chunks));
    return std::make_unique<MixerSound>(std::move(chunks));
}
