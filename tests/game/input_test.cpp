/*
 * Feeds SDL events and a virtual gamepad to the input layer and checks what poll_input_events()
 * and poll_key_state() make of them. The keyboard, wheel and window tests push hand-made events
 * into SDL's queue, poll once and compare the result in order. The gamepad tests change the state
 * of a virtual device instead, and a change takes effect only at the next poll. SDL's queue is
 * shared by the whole process, so every test drains it before pushing anything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <SDL.h>

#include "game/sdl_input.h"
#include "tests/game/game_fixture.h"

using SdlInput = GameFixture;

namespace {
// The event starts zeroed, so the modifier field stays KMOD_NONE; a test that needs Alt or Ctrl
// fills in its own event.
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
    // Copies at most one byte less than the buffer holds; the zeroed last byte then ends the
    // string even if the text is cut.
    std::strncpy(e.text.text, utf8, sizeof e.text.text - 1);
    SDL_PushEvent(&e);
}

// The fixture's SetUp() has already started a game, and anything still queued from that would
// upset the exact event counts below.
void drain() { SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT); }
}  // namespace

// Eight SDL events go in and five come out, because each of the three texts is folded into the
// press just before it. The presses of A and E show that the character arrives even when the key
// itself is reported as Key::Other.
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
    // Shift is followed by another press, not by text, so its own text stays empty and the later
    // character goes to the E press.
    EXPECT_EQ(events[2].text, "");
    EXPECT_EQ(events[3].text, "\xc3\xa9");
    EXPECT_EQ(events[4].key, Key::R);
    EXPECT_EQ(events[4].text, "R");
}

// Five events go in and two come out. The "x" belongs to a dropped repeat, so it must neither
// attach to the earlier Backspace press nor turn into a press of its own.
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

// Two texts in a row give two presses, one for each, rather than one press with the texts joined.
// The strings are three and four bytes of UTF-8 and must come through whole.
TEST_F(SdlInput, TextWithoutAPressBecomesAPressOfAnUnknownKey) {
    drain();
    push_text("\xe2\x82\xac");      // €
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
        {SDLK_RETURN, Key::Return}, {SDLK_KP_ENTER, Key::Other},
        {SDLK_ESCAPE, Key::Escape}, {SDLK_LEFT, Key::Left},
        {SDLK_RIGHT, Key::Right},   {SDLK_SPACE, Key::Space},
        {SDLK_l, Key::L},           {SDLK_TAB, Key::Other},
        {SDLK_p, Key::P},           {SDLK_n, Key::N},
        {SDLK_UP, Key::Up},         {SDLK_DOWN, Key::Down},
        {SDLK_w, Key::W},           {SDLK_f, Key::F},
        {SDLK_HOME, Key::Home},     {SDLK_END, Key::End},
        {SDLK_PAGEUP, Key::PageUp}, {SDLK_PAGEDOWN, Key::PageDown},
        {SDLK_j, Key::J},           {SDLK_k, Key::Other},
    };
    // Releases are enough to check the mapping, and each gives exactly one event, so events[i]
    // lines up with table[i].
    for (auto [sym, key] : table) push_key(SDL_KEYUP, sym);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    const auto events = poll_input_events();
    // The extra event is the SDL_QUIT pushed last, which must arrive last as WindowClose.
    ASSERT_EQ(events.size(), std::size(table) + 1);
    for (std::size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(events[i].key, table[i].second) << i;
    EXPECT_EQ(events.back().kind, EventKind::WindowClose);
}

TEST_F(SdlInput, SoundAndFullScreenKeysAndTheAltOfAPress) {
    drain();
    // Unlike push_key(), sets the modifier state, from which the alt flag of the press is expected
    // to follow.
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
    // Ctrl shows that alt stands for the Alt keys alone and not for just any modifier; either Alt
    // key sets it.
    push_with(SDLK_RETURN, KMOD_LCTRL);
    push_with(SDLK_KP_ENTER, KMOD_LALT);  // the keypad's Enter stays a key of no use
    const auto events = poll_input_events();
    // Seven events were pushed, but the "m" text joins its press, so the F11 press is at index 1.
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

namespace {
void push_window_event(Uint8 what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    // Names the game's own window, so the event reads as one that SDL sent for it.
    e.window.windowID = SDL_GetWindowID(game.window.get());
    SDL_PushEvent(&e);
}

// A gamepad of SDL's virtual joystick driver, plugged in for the test's lifetime: the real
// controller API reads it as it reads a pad on USB.
class VirtualPad {
public:
    VirtualPad() {
        // SDL drops a pad's input while none of the program's windows has the keyboard's
        // focus, and the dummy driver's window never has it.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // One axis and one button for each entry of SDL's controller enums, so button() and
        // stick_x() can pass the enum values straight in as indexes. On failure the index is
        // negative, nothing is opened and plugged() returns false.
        device_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                            SDL_CONTROLLER_BUTTON_MAX, 0);
        if (device_ >= 0) joystick_ = SDL_JoystickOpen(device_);
    }
    ~VirtualPad() {
        if (joystick_) SDL_JoystickClose(joystick_);
        if (device_ >= 0) unplug();
    }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    bool plugged() const { return joystick_ != nullptr; }
    void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down ? 1 : 0); }
    void stick_x(Sint16 value) { SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTX, value); }
    // A press and its release, as two frames would see them.
    std::vector<InputEvent> click(SDL_GameControllerButton b) {
        // SDL applies a virtual button's state at its next update, so press and release each need
        // a poll of their own; set back to back, they would cancel out unseen.
        button(b, true);
        auto events = poll_input_events();
        button(b, false);
        const auto released = poll_input_events();
        events.insert(events.end(), released.begin(), released.end());
        return events;
    }
    void unplug() {
        // Device indexes shift as devices come and go while the instance ID stays the same, so the
        // index to detach is looked up by ID.
        const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
        }
        // Keeps the destructor from detaching the device again after a test has unplugged it.
        device_ = -1;
    }

private:
    // Negative while no device is attached.
    int device_ = -1;
    SDL_Joystick* joystick_ = nullptr;
};
}  // namespace

// The wheel's notches come up the list whichever way the system flips the wheel; a turn that
// moves no notch up or down (sideways, or a touchpad's fraction) is dropped.
TEST_F(SdlInput, WheelTurnsComeAsNotchesUpTheList) {
    drain();
    const struct {
        int x, y;
        bool flipped;
        int notches;  // 0: no event
    } table[] = {
        {0, 2, false, 2}, {0, -1, false, -1}, {0, 1, true, -1}, {0, -3, true, 3}, {4, 0, false, 0}, {0, 0, true, 0},
    };
    for (const auto& turn : table) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.x = turn.x;
        e.wheel.y = turn.y;
        e.wheel.direction = turn.flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
    }
    const auto events = poll_input_events();
    std::vector<int> notches;
    for (const InputEvent& event : events) {
        EXPECT_EQ(event.kind, EventKind::MouseWheel);
        notches.push_back(event.wheel);
    }
    // Six turns went in and four come back. A flipped y of 1 counts as -1 and a flipped y of -3 as
    // 3, while {4, 0} and {0, 0} leave no event at all, not even one with zero notches.
    EXPECT_EQ(notches, (std::vector<int>{2, -1, -1, 3}));
}

// Six window events are queued and exactly two WindowAway events may come back; the others must
// not show up in any form.
TEST_F(SdlInput, WindowGoingAwayIsTheOnlyWindowEventPassedOn) {
    drain();
    for (Uint8 what : {SDL_WINDOWEVENT_FOCUS_LOST, SDL_WINDOWEVENT_FOCUS_GAINED, SDL_WINDOWEVENT_MINIMIZED,
                       SDL_WINDOWEVENT_RESTORED, SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_SIZE_CHANGED}) {
        push_window_event(what);
    }
    const auto events = poll_input_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::WindowAway);
    EXPECT_EQ(events[1].kind, EventKind::WindowAway);
}

TEST_F(SdlInput, PadButtonsArePressesOfTheirKeys) {
    drain();
    VirtualPad pad;
    ASSERT_TRUE(pad.plugged()) << SDL_GetError();
    poll_input_events();  // the pad's arrival: the input layer opens it
    // An empty key list means that a click gives no event. As click() collects the release too,
    // the single key listed for A, Start and Back also shows that letting go of them adds nothing.
    const std::pair<SDL_GameControllerButton, std::vector<Key>> table[] = {
        {SDL_CONTROLLER_BUTTON_A, {Key::PadA}},      {SDL_CONTROLLER_BUTTON_START, {Key::PadStart}},
        {SDL_CONTROLLER_BUTTON_BACK, {Key::Escape}}, {SDL_CONTROLLER_BUTTON_B, {}},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, {}},  // held, not pressed: see the key state
    };
    for (const auto& [button, keys] : table) {
        const auto events = pad.click(button);
        ASSERT_EQ(events.size(), keys.size()) << button;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(events[i].kind, EventKind::KeyDown) << button;
            EXPECT_EQ(events[i].key, keys[i]) << button;
            EXPECT_EQ(events[i].text, "") << button;  // the dialog types nothing for a pad
        }
    }
}

TEST_F(SdlInput, PadSteersWithTheDpadAndTheStickPastItsDeadZone) {
    drain();
    VirtualPad pad;
    ASSERT_TRUE(pad.plugged()) << SDL_GetError();
    poll_input_events();
    struct Case {
        Sint16 stick;
        bool dpad_left, dpad_right;
        bool left, right;
    };
    // The dead zone includes its ends: 8000 and -8000 do not steer, 8001 and -8001 do. The last
    // case pushes the stick left while the D-pad is held right, and both keys count as held, so
    // neither source overrides the other.
    const Case cases[] = {
        {0, false, false, false, false},    {-8000, false, false, false, false}, {8000, false, false, false, false},
        {-8001, false, false, true, false}, {8001, false, false, false, true},   {-32768, false, false, true, false},
        {32767, false, false, false, true}, {0, true, false, true, false},       {0, false, true, false, true},
        {-20000, false, true, true, true},
    };
    for (const Case& c : cases) {
        pad.stick_x(c.stick);
        pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, c.dpad_left);
        pad.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, c.dpad_right);
        // The values set above reach SDL's controller state only through this poll, so it must
        // come before poll_key_state().
        poll_input_events();
        const KeyState keys = poll_key_state();
        EXPECT_EQ(keys[Key::Left], c.left) << c.stick << " " << c.dpad_left << c.dpad_right;
        EXPECT_EQ(keys[Key::Right], c.right) << c.stick << " " << c.dpad_left << c.dpad_right;
    }
    // An unplugged pad steers no more, whatever it held last.
    pad.stick_x(-32768);
    poll_input_events();
    // Makes sure the stick was steering just before the pad goes; otherwise the check after
    // unplugging could pass without proving anything.
    ASSERT_TRUE(poll_key_state()[Key::Left]);
    pad.unplug();
    poll_input_events();
    EXPECT_FALSE(poll_key_state()[Key::Left]);
}

TEST_F(SdlInput, PadPlaysThroughTheFrame) {
    drain();
    VirtualPad pad;
    ASSERT_TRUE(pad.plugged()) << SDL_GetError();
    const auto next_frame = [this] {
        // Kept as a statement of its own: C++ leaves the order in which arguments are evaluated
        // open, and the key state has to be read after the poll that updates it.
        const auto events = poll_input_events();
        return frame(events, poll_key_state());
    };
    next_frame();  // the pad arrives and is opened
    pad.stick_x(-20000);
    next_frame();
    EXPECT_EQ(game.paddle.X, 385);
    // Centres the stick before the launch, so the next frame has the A button as its only pad
    // input.
    pad.stick_x(0);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    next_frame();
    EXPECT_FALSE(game.waiting);
    EXPECT_EQ(game.ball.velocity.x, 4.5);
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    // The first Start press pauses and the second resumes. The frame between them sees the button
    // released, without which the second press would be no change and give no event.
    for (bool paused_after : {true, false}) {
        pad.button(SDL_CONTROLLER_BUTTON_START, true);
        next_frame();
        pad.button(SDL_CONTROLLER_BUTTON_START, false);
        next_frame();
        EXPECT_EQ(game.paused, paused_after);
    }
    // Back arrives as Escape, and the game is running again by now, so this frame is expected to
    // end with Quit.
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_EQ(next_frame(), FrameResult::Quit);
}
