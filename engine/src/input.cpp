/*
 * Turns a pass's key and mouse button events into the pressed state kept in the `ButtonInput`
 * resources. Each system picks its source, the list in `InputCapture` when there is one and the
 * raw events otherwise, and both share one helper that drops captured presses.
 */
#include "engine/input.hpp"

namespace engine {

namespace {

// Focus losses are applied after the events, so a key pressed in the same pass as a loss ends up
// released, even if the focus came back within that pass.
template <class T, class E, class Events, class Captured>
void apply_button_events(ButtonInput<T>& buttons, const Events& events, const EventReader<WindowFocused>& focus,
                         Captured captured, T E::*field) {
    buttons.clear();
    for (const E& e : events) {
        if (e.state == ButtonState::Pressed) {
            // Only presses can be captured. A key that went down before a widget claimed the
            // keyboard still gets its release here, so it does not stay held.
            if (!captured(e.*field)) buttons.press(e.*field);
        } else {
            buttons.release(e.*field);
        }
    }
    // With the focus gone, the releases would go to another program: count them here.
    for (const WindowFocused& f : focus.read())
        if (!f.focused) buttons.release_all();
}

}  // namespace

void keyboard_input_system(ResMut<ButtonInput<KeyCode>> keys, EventReader<KeyboardInput> events,
                           EventReader<WindowFocused> focus, Option<Res<InputCapture>> capture,
                           Option<Res<GlobalShortcutKeys>> shortcuts) {
    if (capture && capture->game_keys) {
        // The raw events are marked read, so that a later pass without a list does not apply them
        // a second time.
        events.clear();
        // This list counts as already chosen key by key, so neither `capture->keyboard` nor the
        // shortcuts filter it again.
        apply_button_events(*keys, *capture->game_keys, focus, [](KeyCode) { return false; }, &KeyboardInput::key_code);
        return;
    }
    const bool claimed = capture && capture->keyboard;
    // A global shortcut gets through even while the keyboard is claimed.
    auto captured = [&](KeyCode key) { return claimed && !(shortcuts && shortcuts->contains(key)); };
    apply_button_events(*keys, events.read(), focus, captured, &KeyboardInput::key_code);
}

void mouse_button_input_system(ResMut<ButtonInput<MouseButton>> buttons, EventReader<MouseButtonInput> events,
                               EventReader<WindowFocused> focus, Option<Res<InputCapture>> capture) {
    const bool claimed = capture && capture->pointer;
    auto captured = [&](MouseButton) { return claimed; };
    if (capture && capture->game_buttons) {
        events.clear();
        // Unlike the keys, listed buttons are still subject to the pointer claim: `FrameShare`
        // passes on every click it takes, whoever it was meant for.
        apply_button_events(*buttons, *capture->game_buttons, focus, captured, &MouseButtonInput::button);
        return;
    }
    apply_button_events(*buttons, events.read(), focus, captured, &MouseButtonInput::button);
}

// The two systems write separate resources, so neither relies on running before the other.
void InputPlugin::build(App& app) const {
    app.init_resource<ButtonInput<KeyCode>>()
        .init_resource<ButtonInput<MouseButton>>()
        .init_resource<InputCapture>()
        .init_resource<GlobalShortcutKeys>()
        .init_resource<FieldOpeningKeys>()
        .add_event<KeyboardInput>()
        .add_event<MouseButtonInput>()
        .add_event<MouseMotion>()
        .add_event<MouseWheel>()
        .add_event<CursorMoved>()
        .add_event<CursorEntered>()
        .add_event<CursorLeft>()
        .add_event<ReceivedCharacter>()
        .add_event<WindowFocused>()
        .add_systems(PreUpdate, keyboard_input_system, mouse_button_input_system);
}

}  // namespace engine
