#include "game/sdl_input.h"

#include <SDL.h>

namespace {
// How far the left stick must lean (of 32767) before it steers: a worn stick at rest is off
// centre by a few thousand.
constexpr Sint16 STICK_DEAD_ZONE = 8000;

Key key_of(SDL_Keycode code) {
    switch (code) {
    case SDLK_LEFT: return Key::Left;
    case SDLK_RIGHT: return Key::Right;
    case SDLK_UP: return Key::Up;
    case SDLK_DOWN: return Key::Down;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_SPACE: return Key::Space;
    case SDLK_RETURN: return Key::Return;  // the keypad's Enter stays Other
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_f: return Key::F;
    case SDLK_j: return Key::J;
    case SDLK_l: return Key::L;
    case SDLK_r: return Key::R;
    case SDLK_m: return Key::M;
    case SDLK_p: return Key::P;
    case SDLK_n: return Key::N;
    case SDLK_w: return Key::W;
    case SDLK_F11: return Key::F11;
    default: return Key::Other;
    }
}

// The pad's buttons that the game uses; every other button is Other, and dropped.
Key key_of_pad_button(Uint8 button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A: return Key::PadA;
    case SDL_CONTROLLER_BUTTON_START: return Key::PadStart;
    case SDL_CONTROLLER_BUTTON_BACK: return Key::Escape;
    default: return Key::Other;
    }
}

// Takes the SDL_TEXTINPUT events that stand next in the queue: the character of the key press
// just taken (text over 31 bytes arrives in several events).
std::string take_following_text() {
    std::string text;
    SDL_Event next;
    while (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 && next.type == SDL_TEXTINPUT) {
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        text += next.text.text;
    }
    return text;
}

bool is_window_away(const SDL_WindowEvent& e) {
    return e.event == SDL_WINDOWEVENT_FOCUS_LOST || e.event == SDL_WINDOWEVENT_MINIMIZED;
}

// SDL keeps the controllers that it opened, each found again by its instance id; a pad that
// cannot be opened (no mapping) is left alone.
void open_gamepad(int device_index) { SDL_GameControllerOpen(device_index); }

void close_gamepad(SDL_JoystickID id) {
    if (SDL_GameController* pad = SDL_GameControllerFromInstanceID(id)) SDL_GameControllerClose(pad);
}

struct PadSteering {
    bool left = false;
    bool right = false;
};

PadSteering pad_steering() {
    PadSteering steering;
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        SDL_GameController* pad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        if (!pad) continue;
        const Sint16 stick = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
        steering.left |= SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT) != 0 ||
                         stick < -STICK_DEAD_ZONE;
        steering.right |= SDL_GameControllerGetButton(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) != 0 ||
                          stick > STICK_DEAD_ZONE;
    }
    return steering;
}
}  // namespace

void start_gamepads() {
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0) return;
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
}

std::vector<InputEvent> poll_input_events() {
    std::vector<InputEvent> events;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_QUIT: events.push_back({EventKind::WindowClose, Key::Other, {}}); break;
        case SDL_WINDOWEVENT:
            if (is_window_away(e.window)) events.push_back({EventKind::WindowAway, Key::Other, {}});
            break;
        case SDL_MOUSEMOTION: events.push_back({EventKind::MouseMotion, Key::Other, {}}); break;
        case SDL_MOUSEBUTTONDOWN: events.push_back({EventKind::MouseButtonDown, Key::Other, {}}); break;
        case SDL_MOUSEBUTTONUP: events.push_back({EventKind::MouseButtonUp, Key::Other, {}}); break;
        case SDL_MOUSEWHEEL: {
            const int notches = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
            // A sideways turn, or a touchpad's sub-notch scroll, moves nothing.
            if (notches != 0) events.push_back({EventKind::MouseWheel, Key::Other, {}, false, notches});
            break;
        }
        case SDL_KEYDOWN: {
            // A repeated press is dropped together with the character that it typed.
            std::string text = take_following_text();
            if (e.key.repeat) break;
            events.push_back(
                {EventKind::KeyDown, key_of(e.key.keysym.sym), std::move(text), (e.key.keysym.mod & KMOD_ALT) != 0});
            break;
        }
        case SDL_KEYUP:
            if (e.key.repeat) break;
            events.push_back({EventKind::KeyUp, key_of(e.key.keysym.sym), {}});
            break;
        case SDL_TEXTINPUT:
            // A character that no key of the layout has, typed through an input method.
            events.push_back({EventKind::KeyDown, Key::Other, e.text.text});
            break;
        case SDL_CONTROLLERDEVICEADDED: open_gamepad(e.cdevice.which); break;
        case SDL_CONTROLLERDEVICEREMOVED: close_gamepad(e.cdevice.which); break;
        case SDL_CONTROLLERBUTTONDOWN:
            if (const Key key = key_of_pad_button(e.cbutton.button); key != Key::Other) {
                events.push_back({EventKind::KeyDown, key, {}});
            }
            break;
        default: break;
        }
    }
    return events;
}

KeyState poll_key_state() {
    int count = 0;
    const Uint8* held = SDL_GetKeyboardState(&count);
    KeyState keys;
    const auto set = [&](Key key, SDL_Scancode code) { keys.set(key, code < count && held[code] != 0); };
    set(Key::Left, SDL_SCANCODE_LEFT);
    set(Key::Right, SDL_SCANCODE_RIGHT);
    set(Key::Space, SDL_SCANCODE_SPACE);
    set(Key::Return, SDL_SCANCODE_RETURN);
    set(Key::Escape, SDL_SCANCODE_ESCAPE);
    set(Key::Backspace, SDL_SCANCODE_BACKSPACE);
    set(Key::L, SDL_GetScancodeFromKey(SDLK_l));
    set(Key::R, SDL_GetScancodeFromKey(SDLK_r));
    const PadSteering pad = pad_steering();
    if (pad.left) keys.set(Key::Left, true);
    if (pad.right) keys.set(Key::Right, true);
    return keys;
}
