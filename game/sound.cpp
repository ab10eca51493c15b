/*
 * Requests gather in game.sound_requests, where repeats within a frame merge, until deliver_sounds
 * plays and clears them.
 */
#include "game/sound.h"

#include "game/game_state.h"

void play_sound(SoundEffect effect) { game.sound_requests.add(effect); }

void deliver_sounds() {
    if (game.sound_requests.empty()) return;
    if (game.sound && !game.muted) {
        for (std::size_t i = 0; i < SOUND_EFFECT_COUNT; ++i) {
            const auto effect = static_cast<SoundEffect>(i);
            if (game.sound_requests.has(effect)) game.sound->play(effect);
        }
    }
    // Cleared even when muted, so unmuting brings no backlog.
    game.sound_requests.clear();
}

void toggle_sound() {
    game.muted = !game.muted;
    if (game.sound) game.sound->set_muted(game.muted);
}
