#pragma once
// The game's sound effects as events: the rules name what happened, and once a frame the loop
// hands what was asked to whatever plays sound. Nothing here knows how sound is made.

#include <array>
#include <cstddef>
#include <cstdint>

enum class SoundEffect {
    PaddleBounce,
    WallBounce,  // a side wall or the top
    BlockHit,
    PreciousBlockHit,  // the gold and gem blocks
    BallLost,
    LevelCleared,  // the last block of the field: in place of its own sound
    GameOver,      // the last ball: in place of the lost-ball sound
    HighScore,     // a new high score accepted by the service
    Count
};

inline constexpr std::size_t SOUND_EFFECT_COUNT = static_cast<std::size_t>(SoundEffect::Count);

// Where the effects are read from, under the data folder like the images (see data_path), and
// the file of each effect in the order of SoundEffect. The sound tool writes these files.
inline constexpr const char* SOUND_FOLDER = "sounds";
inline constexpr std::array<const char*, SOUND_EFFECT_COUNT> SOUND_FILE_NAMES = {
    "paddle.wav",    "wall.wav",          "block.wav",     "precious_block.wav",
    "ball_lost.wav", "level_cleared.wav", "game_over.wav", "high_score.wav",
};

// Plays effects; the program's is the mixer layer, tests record what they are given.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Starts one effect and returns at once. Called by deliver_sounds, on the main thread.
    virtual void play(SoundEffect effect) = 0;
    // Muting also stops what is playing. Called at start-up and by the M key.
    virtual void set_muted(bool muted) = 0;
};

// The effects asked for in this frame, each at most once, delivered in the order of SoundEffect.
class SoundRequests {
public:
    void add(SoundEffect effect) { bits_ |= bit(effect); }
    bool has(SoundEffect effect) const { return (bits_ & bit(effect)) != 0; }
    bool empty() const { return bits_ == 0; }
    void clear() { bits_ = 0; }

private:
    static std::uint32_t bit(SoundEffect effect) { return 1u << static_cast<unsigned>(effect); }
    std::uint32_t bits_ = 0;
};

// Asks for an effect in this frame. Called by the playfield and the trigger.
void play_sound(SoundEffect effect);

// Hands this frame's effects to game.sound unless sound is muted, then forgets them. Called last
// in every frame.
void deliver_sounds();

// Flips game.muted and tells game.sound. Called by the frame loop on an M press.
void toggle_sound();
