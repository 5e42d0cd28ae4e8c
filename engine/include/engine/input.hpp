#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/app.hpp"
#include "engine/entity.hpp"

namespace engine {

// Keys by their physical position on a US keyboard, whatever the layout prints on them: W is the
// key above S on every keyboard.
enum class KeyCode : std::uint16_t {
    Unidentified = 0,
    KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
    KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    Enter, Escape, Backspace, Tab, Space,
    Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Backquote, Comma, Period, Slash,
    CapsLock,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    PrintScreen, ScrollLock, Pause, Insert, Home, PageUp, Delete, End, PageDown,
    ArrowRight, ArrowLeft, ArrowDown, ArrowUp,
    NumLock, NumpadDivide, NumpadMultiply, NumpadSubtract, NumpadAdd, NumpadEnter,
    Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9, Numpad0, NumpadDecimal,
    ControlLeft, ShiftLeft, AltLeft, SuperLeft, ControlRight, ShiftRight, AltRight, SuperRight,
    Count,
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward, Other };

enum class ButtonState : std::uint8_t { Pressed, Released };

// Which buttons are held, and which went down or up in this pass. A button pressed and released
// within one pass is just pressed and just released, and not held.
template <class T>
class ButtonInput {
public:
    void press(T button) {
        if (contains(pressed_, button)) return;  // held: a repeat is not a new press
        pressed_.push_back(button);
        just_pressed_.push_back(button);
    }
    void release(T button) {
        auto it = std::find(pressed_.begin(), pressed_.end(), button);
        if (it == pressed_.end()) return;
        pressed_.erase(it);
        just_released_.push_back(button);
    }
    void release_all() {
        for (T b : pressed_) just_released_.push_back(b);
        pressed_.clear();
    }

    bool pressed(T button) const { return contains(pressed_, button); }
    bool just_pressed(T button) const { return contains(just_pressed_, button); }
    bool just_released(T button) const { return contains(just_released_, button); }
    bool any_pressed(std::initializer_list<T> buttons) const {
        return std::any_of(buttons.begin(), buttons.end(), [&](T b) { return pressed(b); });
    }
    bool any_just_pressed(std::initializer_list<T> buttons) const {
        return std::any_of(buttons.begin(), buttons.end(), [&](T b) { return just_pressed(b); });
    }
    const std::vector<T>& get_pressed() const { return pressed_; }
    const std::vector<T>& get_just_pressed() const { return just_pressed_; }
    const std::vector<T>& get_just_released() const { return just_released_; }

    // Takes this pass's press of the button for the caller: systems that run later in the pass do
    // not see it as just pressed. The button stays held. False when it was not just pressed.
    bool clear_just_pressed(T button) {
        auto it = std::find(just_pressed_.begin(), just_pressed_.end(), button);
        if (it == just_pressed_.end()) return false;
        just_pressed_.erase(it);
        return true;
    }
    // Forgets this pass's edges; held buttons stay held.
    void clear() {
        just_pressed_.clear();
        just_released_.clear();
    }
    // Forgets everything, edges included, without reporting releases.
    void reset_all() {
        pressed_.clear();
        clear();
    }

private:
    static bool contains(const std::vector<T>& v, T b) { return std::find(v.begin(), v.end(), b) != v.end(); }
    std::vector<T> pressed_;
    std::vector<T> just_pressed_;
    std::vector<T> just_released_;
};

// ---- input events, sent by the window layer (or a test) before a pass ----

// Input events reach their readers in several streams (keys, characters, the pointer's place, its
// buttons and its wheel); `sequence` is the place of each in the one order they happened in, so
// that a reader of several (the GUI) can put them back in that order. The window layer counts them
// from 1; events that share a number (a test's, which leave it 0) count in this order: the
// pointer's place, buttons, wheel, keys, characters.
using InputSequence = std::uint64_t;

// A key went down or up. Repeats of a held key are not sent.
struct KeyboardInput {
    KeyCode key_code = KeyCode::Unidentified;
    ButtonState state = ButtonState::Pressed;
    Entity window{};
    InputSequence sequence = 0;
};

struct MouseButtonInput {
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Pressed;
    Entity window{};
    InputSequence sequence = 0;
};

// Raw motion of the mouse, in the device's units (not tied to the cursor, which may be locked).
struct MouseMotion {
    glm::vec2 delta{0.0f};
};

enum class MouseScrollUnit : std::uint8_t { Line, Pixel };

// Scrolling: +y away from the user, +x to the right.
struct MouseWheel {
    MouseScrollUnit unit = MouseScrollUnit::Line;
    float x = 0.0f;
    float y = 0.0f;
    Entity window{};
    InputSequence sequence = 0;
};

// The cursor's new place in the window, in logical pixels from the top-left corner.
struct CursorMoved {
    Entity window{};
    glm::vec2 position{0.0f};
    InputSequence sequence = 0;
};
struct CursorEntered {
    Entity window{};
};
struct CursorLeft {
    Entity window{};
    InputSequence sequence = 0;
};

// A character typed into the window (after the keyboard layout and any input method).
struct ReceivedCharacter {
    Entity window{};
    char32_t character = 0;
    InputSequence sequence = 0;
};

struct WindowFocused {
    Entity window{};
    bool focused = false;
};

// What an interface drawn over the game claims this pass. While it claims the keyboard (a text
// field is being typed into, say), key presses do not reach ButtonInput<KeyCode>; while it claims
// the pointer (the cursor is over one of its windows), mouse presses do not reach
// ButtonInput<MouseButton>. Releases always arrive, so nothing stays held.
//
// An interface that takes the input over several frames, in the order it happened (the GUI: see
// engine/gui.hpp), claims the keyboard key by key instead, as each key's turn comes, and lists in
// `game_keys` and `game_buttons` the key and mouse button events the game gets in this pass, in
// that order: some of this pass's, and some that happened earlier and waited for their turn.
// ButtonInput<KeyCode> and ButtonInput<MouseButton> then take these (a press of a button still not
// while the interface claims the pointer), and `keyboard` only tells whether the interface has the
// keyboard.
struct InputCapture {
    bool keyboard = false;
    bool pointer = false;
    std::optional<std::vector<KeyboardInput>> game_keys = std::nullopt;
    std::optional<std::vector<MouseButtonInput>> game_buttons = std::nullopt;
};

// Keys that reach ButtonInput<KeyCode> even while an interface claims the keyboard: the
// application's shortcuts that work wherever the keyboard is, which a text field has no use for.
struct GlobalShortcutKeys {
    std::vector<KeyCode> keys;
    bool contains(KeyCode key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

// Keys whose press, while the game has the keyboard, opens a text field (Enter opens a chat line,
// say). Everything typed after such a press belongs to the field it opens, however soon it comes:
// the interface keeps it from the game and hands it to the field once the field has the keyboard.
// The application keeps the list to the keys that would open a field at this moment.
struct FieldOpeningKeys {
    std::vector<KeyCode> keys;
    bool contains(KeyCode key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
    void set(KeyCode key, bool opens) {
        std::erase(keys, key);
        if (opens) keys.push_back(key);
    }
};

// Applies the pass's KeyboardInput events, or the interface's `game_keys`, to ButtonInput<KeyCode>
// (PreUpdate). Losing the window's focus releases every key.
void keyboard_input_system(ResMut<ButtonInput<KeyCode>> keys, EventReader<KeyboardInput> events,
                           EventReader<WindowFocused> focus, Option<Res<InputCapture>> capture,
                           Option<Res<GlobalShortcutKeys>> shortcuts);
// Applies the pass's MouseButtonInput events, or the interface's `game_buttons`, to
// ButtonInput<MouseButton> (PreUpdate).
void mouse_button_input_system(ResMut<ButtonInput<MouseButton>> buttons, EventReader<MouseButtonInput> events,
                               EventReader<WindowFocused> focus, Option<Res<InputCapture>> capture);

// The button states, the input events and the two systems that keep the states.
struct InputPlugin {
    void build(App& app) const;
};

}  // namespace engine
