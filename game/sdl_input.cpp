#include "game/sdl_input.h"

#include <SDL.h>

namespace {
Key key_of(SDL_Keycode code) {
    switch (code) {
        case SDLK_LEFT: return Key::Left;
        case SDLK_RIGHT: return Key::Right;
        case SDLK_SPACE: return Key::Space;
        case SDLK_RETURN: return Key::Return;  // the keypad's Enter stays Other
        case SDLK_ESCAPE: return Key::Escape;
        case SDLK_BACKSPACE: return Key::Backspace;
        case SDLK_l: return Key::L;
        case SDLK_r: return Key::R;
        case SDLK_m: return Key::M;
        case SDLK_F11: return Key::F11;
        default: return Key::Other;
    }
}

// Takes the SDL_TEXTINPUT events that stand next in the queue: the character of the key press
// just taken (text over 31 bytes arrives in several events).
std::string take_following_text() {
    std::string text;
    SDL_Event next;
    while (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
           next.type == SDL_TEXTINPUT) {
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        text += next.text.text;
    }
    return text;
}
}  // namespace

std::vector<InputEvent> poll_input_events() {
    std::vector<InputEvent> events;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                events.push_back({EventKind::WindowClose, Key::Other, {}});
                break;
            case SDL_MOUSEMOTION:
                events.push_back({EventKind::MouseMotion, Key::Other, {}});
                break;
            case SDL_MOUSEBUTTONDOWN:
                events.push_back({EventKind::MouseButtonDown, Key::Other, {}});
                break;
            case SDL_MOUSEBUTTONUP:
                events.push_back({EventKind::MouseButtonUp, Key::Other, {}});
                break;
            case SDL_KEYDOWN: {
                // A repeated press is dropped together with the character that it typed.
                std::string text = take_following_text();
                if (e.key.repeat) break;
                events.push_back({EventKind::KeyDown, key_of(e.key.keysym.sym), std::move(text),
                                  (e.key.keysym.mod & KMOD_ALT) != 0});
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
            default:
                break;
        }
    }
    return events;
}

KeyState poll_key_state() {
    int count = 0;
    const Uint8* held = SDL_GetKeyboardState(&count);
    KeyState keys;
    const auto set = [&](Key key, SDL_Scancode code) {
        keys.set(key, code < count && held[code] != 0);
    };
    set(Key::Left, SDL_SCANCODE_LEFT);
    set(Key::Right, SDL_SCANCODE_RIGHT);
    set(Key::Space, SDL_SCANCODE_SPACE);
    set(Key::Return, SDL_SCANCODE_RETURN);
    set(Key::Escape, SDL_SCANCODE_ESCAPE);
    set(Key::Backspace, SDL_SCANCODE_BACKSPACE);
    set(Key::L, SDL_GetScancodeFromKey(SDLK_l));
    set(Key::R, SDL_GetScancodeFromKey(SDLK_r));
    return keys;
}
