#pragma once
// The game's sound effects as requests: the rules name what happened, and once a frame the game
// hands what was asked to whatever plays sound (game/sound.h). Nothing here knows how sound is
// made.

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
