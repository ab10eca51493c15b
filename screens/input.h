#pragma once
// The game's own input: what the frame loop, the playfield and the dialog see of SDL's events.
// It stands below the screens, which take their keys in it; game/sdl_input.cpp translates SDL's
// events and held keys into it.

#include <array>
#include <cstddef>
#include <string>

// WindowAway: the window lost the keyboard's focus or was minimised. MouseWheel: the wheel
// turned by `wheel` notches.
enum class EventKind {
    WindowClose,
    WindowAway,
    MouseMotion,
    MouseButtonDown,
    MouseButtonUp,
    MouseWheel,
    KeyDown,
    KeyUp
};

// The keys that the game tells apart; every other key is Other. A gamepad's buttons arrive as
// presses of keys too: PadA and PadStart of their own, Back as Escape; its d-pad and left stick
// as held Left and Right.
enum class Key {
    Other,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Space,
    Return,
    Escape,
    Backspace,
    F,
    J,
    L,
    R,
    M,
    P,
    N,
    W,
    F11,
    PadA,
    PadStart,
    Count
};

struct InputEvent {
    EventKind kind = EventKind::KeyDown;
    Key key = Key::Other;
    // For a key press, the UTF-8 character that it produces; empty for keys that produce none.
    std::string text;
    // For a key press, whether an Alt key was held.
    bool alt = false;
    // For the wheel, the notches turned: above 0 away from the player (up the list), below 0
    // towards them, whichever way the system's settings flip the wheel.
    int wheel = 0;
};

// Which keys are held, polled once a frame after the events.
class KeyState {
public:
    bool operator[](Key k) const { return held_[static_cast<std::size_t>(k)]; }
    void set(Key k, bool down) { held_[static_cast<std::size_t>(k)] = down; }

private:
    std::array<bool, static_cast<std::size_t>(Key::Count)> held_{};
};
