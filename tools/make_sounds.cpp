// Synthesises the game's sound effects and writes them as WAV files: 16-bit mono at 22050 Hz,
// every one short (the game-over tune aside), starting and ending in silence so that nothing
// clicks, and normalised to the same peak, so that none is louder than another by accident.
// Only sine partials well below the Nyquist frequency are used: nothing aliases.
//
// Usage: vantriq-make-sounds [output-folder]   (default: data/sounds)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "game/sound.h"

namespace {

constexpr int SAMPLE_RATE = 22050;
// -1 dBFS: loud, with room below full scale for the resampling in the mixer.
constexpr double PEAK = 0.891;
// Every effect ends with this fade, every note starts with this ramp.
constexpr double END_FADE_S = 0.010;
constexpr double NOTE_ATTACK_S = 0.002;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "vantriq-make-sounds: %s\n", message.c_str());
    std::exit(1);
}

using Samples = std::vector<double>;

struct Partial {
    double ratio;  // of the note's frequency
    double amplitude;
};

// A struck note: partials of a frequency that glides from `start_hz` to `end_hz` (exponentially),
// an attack ramp and an exponential decay with time constant `decay_s`.
struct Note {
    double at_s;
    double length_s;
    double start_hz;
    double end_hz;
    double decay_s;
    double loudness;
    std::vector<Partial> partials;
};

Samples render(double total_s, const std::vector<Note>& notes) {
    Samples out(static_cast<std::size_t>(total_s * SAMPLE_RATE), 0.0);
    for (const Note& note : notes) {
        const auto first = static_cast<std::size_t>(note.at_s * SAMPLE_RATE);
        const auto count = static_cast<std::size_t>(note.length_s * SAMPLE_RATE);
        double phase = 0.0;  // of the fundamental, in cycles, so that glides stay continuous
        for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / SAMPLE_RATE;
            const double glide = std::pow(note.end_hz / note.start_hz, t / note.length_s);
            phase += note.start_hz * glide / SAMPLE_RATE;
            double value = 0.0;
            for (const Partial& p : note.partials) {
                value += p.amplitude * std::sin(2.0 * std::numbers::pi * p.ratio * phase);
            }
            const double attack = std::min(1.0, t / NOTE_ATTACK_S);
            const double tail = std::min(1.0, (note.length_s - t) / END_FADE_S);  // each note ends at zero too
            out[first + i] += note.loudness * value * attack * std::max(0.0, tail) * std::exp(-t / note.decay_s);
        }
    }
    return out;
}

// Fades the last samples to silence and scales the whole to PEAK.
void finish(Samples& samples) {
    const auto fade = static_cast<std::size_t>(END_FADE_S * SAMPLE_RATE);
    for (std::size_t i = 0; i < fade && i < samples.size(); ++i) {
        const double k = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade));
        samples[samples.size() - 1 - i] *= k;
    }
    double peak = 0.0;
    for (double s : samples) peak = std::max(peak, std::fabs(s));
    if (peak == 0.0) fail("an effect came out silent");
    for (double& s : samples) s *= PEAK / peak;
}

const std::vector<Partial> ROUND = {{1, 1.0}, {2, 0.3}, {3, 0.08}};
const std::vector<Partial> BRIGHT = {{1, 1.0}, {2, 0.35}, {3, 0.15}};
const std::vector<Partial> BELL = {{1, 1.0}, {2.76, 0.4}, {5.40, 0.15}};
const std::vector<Partial> SOFT_SQUARE = {{1, 1.0}, {3, 0.25}, {5, 0.08}};

double hz(int semitones_from_a4) { return 440.0 * std::pow(2.0, semitones_from_a4 / 12.0); }

Samples make(SoundEffect effect) {
    switch (effect) {
    case SoundEffect::PaddleBounce:  // a low, round bop
        return render(0.090, {{0, 0.090, 520, 380, 0.030, 1, ROUND}});
    case SoundEffect::WallBounce:  // a short, dry tick
        return render(0.060, {{0, 0.060, 1040, 980, 0.015, 1, {{1, 1.0}, {1.5, 0.2}}}});
    case SoundEffect::BlockHit:  // a bright knock
        return render(0.120, {{0, 0.120, hz(10), hz(10), 0.040, 1, BRIGHT}});
    case SoundEffect::PreciousBlockHit:  // two bell strikes, a fourth apart
        return render(0.260,
                      {{0, 0.260, hz(19), hz(19), 0.080, 1, BELL}, {0.060, 0.200, hz(24), hz(24), 0.070, 0.8, BELL}});
    case SoundEffect::BallLost:  // a falling sweep
        return render(0.280, {{0, 0.280, hz(3), hz(-21), 0.150, 1, SOFT_SQUARE}});
    case SoundEffect::LevelCleared: {  // a rising major arpeggio
        std::vector<Note> notes;
        const int steps[] = {3, 7, 10, 15};
        for (int i = 0; i < 4; ++i) {
            notes.push_back({0.065 * i, 0.290 - 0.065 * i, hz(steps[i]), hz(steps[i]), 0.060, 1, ROUND});
        }
        return render(0.290, notes);
    }
    case SoundEffect::GameOver: {  // four falling notes of a minor chord, the last held
        std::vector<Note> notes;
        const int steps[] = {-2, -6, -9, -14};
        for (int i = 0; i < 4; ++i) {
            const double at = 0.30 * i;
            notes.push_back({at, 1.5 - at, hz(steps[i]), hz(steps[i]), i == 3 ? 0.400 : 0.250, 1, SOFT_SQUARE});
        }
        return render(1.5, notes);
    }
    case SoundEffect::HighScore: {  // a quick fanfare up to a ringing top note
        std::vector<Note> notes;
        const int steps[] = {10, 15, 19, 22};
        for (int i = 0; i < 4; ++i) {
            notes.push_back(
                {0.050 * i, 0.295 - 0.050 * i, hz(steps[i]), hz(steps[i]), i == 3 ? 0.120 : 0.045, 1, BRIGHT});
        }
        return render(0.295, notes);
    }
    case SoundEffect::Count: break;
    }
    fail("unknown effect");
}

void put_u32(std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::ofstream& out, std::uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
}

void write_wav(const std::filesystem::path& path, const Samples& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + path.string());
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put_u32(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, SAMPLE_RATE);
    put_u32(out, SAMPLE_RATE * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out.write("data", 4);
    put_u32(out, data_bytes);
    for (double s : samples) {
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767.0));
        put_u16(out, static_cast<std::uint16_t>(v));
    }
    if (!out) fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) fail("usage: vantriq-make-sounds [output-folder]");
    const std::filesystem::path folder = argc == 2 ? argv[1] : std::filesystem::path("data") / SOUND_FOLDER;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) fail("cannot make " + folder.string() + ": " + error.message());
    for (std::size_t i = 0; i < SOUND_EFFECT_COUNT; ++i) {
        Samples samples = make(static_cast<SoundEffect>(i));
        finish(samples);
        write_wav(folder / SOUND_FILE_NAMES[i], samples);
    }
    return 0;
}
