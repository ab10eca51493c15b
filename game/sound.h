#pragma once
// What plays the effects that the rules and the game ask for (playfield/sound_requests.h): the
// files of the effects, the output they go to once a frame, and muting. Nothing here knows how
// sound is made.

#include <array>
#include <cstddef>

#include "playfield/sound_requests.h"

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

// Asks for an effect in this frame, beside the rules' own. Called by the trigger.
void play_sound(SoundEffect effect);

// Hands this frame's effects to game.sound unless sound is muted, then forgets them. Called last
// in every frame.
void deliver_sounds();

// Flips game.muted and tells game.sound. Called by the frame loop on an M press.
void toggle_sound();
