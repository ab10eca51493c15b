#include <gtest/gtest.h>

#include <cstring>

#include <SDL.h>

#include "game/sdl_input.h"
#include "tests/game/game_fixture.h"

using SdlInput = GameFixture;

namespace {
void push_key(Uint32 type, SDL_Keycode sym, bool repeat = false) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    e.key.repeat = repeat ? 1 : 0;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    SDL_PushEvent(&e);
}

void push_text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strncpy(e.text.text, utf8, sizeof e.text.text - 1);
    SDL_PushEvent(&e);
}

void drain() { SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT); }
}  // namespace

TEST_F(SdlInput, PressCarriesTheCharacterThatFollowsIt) {
    drain();
    push_key(SDL_KEYDOWN, SDLK_a);
    push_text("a");
    push_key(SDL_KEYUP, SDLK_a);
    push_key(SDL_KEYDOWN, SDLK_LSHIFT);  // no character
    push_key(SDL_KEYDOWN, SDLK_e);
    push_text("\xc3\xa9");  // é from a dead key
    push_key(SDL_KEYDOWN, SDLK_r);
    push_text("R");
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, EventKind::KeyDown);
    EXPECT_EQ(events[0].key, Key::Other);
    EXPECT_EQ(events[0].text, "a");
    EXPECT_EQ(events[1].kind, EventKind::KeyUp);
    EXPECT_EQ(events[1].text, "");
    EXPECT_EQ(events[2].text, "");
    EXPECT_EQ(events[3].text, "\xc3\xa9");
    EXPECT_EQ(events[4].key, Key::R);
    EXPECT_EQ(events[4].text, "R");
}

TEST_F(SdlInput, RepeatedPressesAreDroppedWithTheirCharacters) {
    drain();
    push_key(SDL_KEYDOWN, SDLK_BACKSPACE);
    push_key(SDL_KEYDOWN, SDLK_BACKSPACE, true);
    push_key(SDL_KEYDOWN, SDLK_x, true);
    push_text("x");
    push_key(SDL_KEYUP, SDLK_BACKSPACE);
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, Key::Backspace);
    EXPECT_EQ(events[0].kind, EventKind::KeyDown);
    EXPECT_EQ(events[1].kind, EventKind::KeyUp);
}

TEST_F(SdlInput, TextWithoutAPressBecomesAPressOfAnUnknownKey) {
    drain();
    push_text("\xe2\x82\xac");  // €
    push_text("\xf0\x9f\x98\x80");  // U+1F600
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::KeyDown);
    EXPECT_EQ(events[0].key, Key::Other);
    EXPECT_EQ(events[0].text, "\xe2\x82\xac");
    EXPECT_EQ(events[1].text, "\xf0\x9f\x98\x80");
}

TEST_F(SdlInput, KeysAreMappedAndTheKeypadEnterIsNotEnter) {
    drain();
    const std::pair<SDL_Keycode, Key> table[] = {
        {SDLK_RETURN, Key::Return}, {SDLK_KP_ENTER, Key::Other}, {SDLK_ESCAPE, Key::Escape},
        {SDLK_LEFT, Key::Left},     {SDLK_RIGHT, Key::Right},     {SDLK_SPACE, Key::Space},
        {SDLK_l, Key::L},           {SDLK_TAB, Key::Other},
    };
    for (auto [sym, key] : table) push_key(SDL_KEYUP, sym);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), std::size(table) + 1);
    for (std::size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(events[i].key, table[i].second) << i;
    EXPECT_EQ(events.back().kind, EventKind::WindowClose);
}

TEST_F(SdlInput, SoundAndFullScreenKeysAndTheAltOfAPress) {
    drain();
    const auto push_with = [](SDL_Keycode sym, Uint16 mod) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
        e.key.keysym.mod = mod;
        e.key.state = SDL_PRESSED;
        SDL_PushEvent(&e);
    };
    push_with(SDLK_m, KMOD_NONE);
    push_text("m");
    push_with(SDLK_F11, KMOD_NONE);
    push_with(SDLK_RETURN, KMOD_LALT);
    push_with(SDLK_RETURN, KMOD_RALT);
    push_with(SDLK_RETURN, KMOD_LCTRL);
    push_with(SDLK_KP_ENTER, KMOD_LALT);  // the keypad's Enter stays a key of no use
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].key, Key::M);
    EXPECT_EQ(events[0].text, "m");  // the dialog types it
    EXPECT_FALSE(events[0].alt);
    EXPECT_EQ(events[1].key, Key::F11);
    EXPECT_EQ(events[2].key, Key::Return);
    EXPECT_TRUE(events[2].alt);
    EXPECT_TRUE(events[3].alt);
    EXPECT_EQ(events[4].key, Key::Return);
    EXPECT_FALSE(events[4].alt);
    EXPECT_EQ(events[5].key, Key::Other);
}
