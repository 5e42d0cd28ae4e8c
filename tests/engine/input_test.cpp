/*
 * Feeds keyboard, mouse and focus events to an App that runs InputPlugin and checks what
 * ButtonInput then reports as pressed, just pressed and just released. Events are queued first and
 * app.update() is called after, so everything in one pass belongs to the same update. Two tests
 * also set InputCapture, and one of them GlobalShortcutKeys, to check which presses are held back.
 * The last test calls ButtonInput directly, without an App.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/ecs.hpp"
#include "engine/input.hpp"

using namespace engine;

namespace {

struct Pass {
    std::vector<KeyboardInput> events;
    bool focus_lost = false;
};

struct Expect {
    bool pressed, just_pressed, just_released;
};

// Queues the whole pass before the single update, so a press and a release in one Pass are handled
// together. A pass with nothing in it still updates, which is what ends the just_pressed and
// just_released of the pass before.
void send_pass(App& app, const Pass& pass) {
    for (const auto& e : pass.events) app.world().resource<Events<KeyboardInput>>()->send(e);
    if (pass.focus_lost) app.world().resource<Events<WindowFocused>>()->send(WindowFocused{{}, false});
    app.update();
}

KeyboardInput down(KeyCode k) { return {k, ButtonState::Pressed, {}}; }
KeyboardInput up(KeyCode k) { return {k, ButtonState::Released, {}}; }

}  // namespace

TEST(ButtonInput, EdgesFollowTheEventsOfEachPass) {
    struct Case {
        const char* name;
        std::vector<Pass> passes;
        Expect after_last;  // of KeyW
    };
    const KeyCode W = KeyCode::KeyW;
    // The two edges are independent of the held state: down and up in one pass give {false, true,
    // true}, not held at the end but with both edges reported. An edge needs a real change, so a
    // repeated down while held, or an up with no down before it, sets none.
    const Case cases[] = {
        {"pressed this pass", {{{down(W)}}}, {true, true, false}},
        {"held since the pass before", {{{down(W)}}, {{}}}, {true, false, false}},
        {"released this pass", {{{down(W)}}, {{up(W)}}}, {false, false, true}},
        {"released a pass ago", {{{down(W)}}, {{up(W)}}, {{}}}, {false, false, false}},
        {"pressed and released in one pass", {{{down(W), up(W)}}}, {false, true, true}},
        {"a second press while held is no new press", {{{down(W)}}, {{down(W)}}}, {true, false, false}},
        {"a release without a press is nothing", {{{up(W)}}}, {false, false, false}},
        {"losing the focus releases held keys", {{{down(W)}}, {{}, true}}, {false, false, true}},
        {"another key leaves W alone", {{{down(W)}}, {{down(KeyCode::KeyS)}}}, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new App for each case, so that no key stays held from the case before.
        App app;
        app.add_plugins(InputPlugin{});
        for (const auto& pass : c.passes) send_pass(app, pass);
        const auto& keys = *app.world().resource<ButtonInput<KeyCode>>();
        EXPECT_EQ(keys.pressed(W), c.after_last.pressed);
        EXPECT_EQ(keys.just_pressed(W), c.after_last.just_pressed);
        EXPECT_EQ(keys.just_released(W), c.after_last.just_released);
    }
}

TEST(ButtonInput, AnInterfaceThatClaimsInputKeepsPressesButNotReleases) {
    App app;
    app.add_plugins(InputPlugin{});
    // These references are kept across the updates below: a write to capture is seen by the next
    // update, and keys and mouse show its result without being fetched again.
    auto& capture = *app.world().resource<InputCapture>();
    auto& keys = *app.world().resource<ButtonInput<KeyCode>>();
    auto& mouse = *app.world().resource<ButtonInput<MouseButton>>();
    auto send_mouse = [&](ButtonState s) {
        app.world().resource<Events<MouseButtonInput>>()->send({MouseButton::Left, s, {}});
    };

    // Held before the interface claimed the keyboard: its release must still arrive.
    send_pass(app, {{down(KeyCode::KeyA)}});
    capture.keyboard = true;
    // B goes down and A goes up under the same claim. Dropping both would leave A held for as long
    // as its release is missing; dropping only the press gives B no state and lets A end.
    send_pass(app, {{down(KeyCode::KeyB), up(KeyCode::KeyA)}});
    EXPECT_FALSE(keys.pressed(KeyCode::KeyB));
    EXPECT_FALSE(keys.just_pressed(KeyCode::KeyB));
    EXPECT_FALSE(keys.pressed(KeyCode::KeyA));
    EXPECT_TRUE(keys.just_released(KeyCode::KeyA));

    // The keyboard claim leaves the mouse alone, and the pointer claim the keyboard.
    send_mouse(ButtonState::Pressed);
    app.update();
    EXPECT_TRUE(mouse.just_pressed(MouseButton::Left));
    // Gives the keyboard back and claims the pointer instead.
    capture = {false, true};
    // Left is still held from the update before. The release counts and the press after it is
    // dropped, so the button ends up not held; if the press were taken too, pressed would be true
    // here.
    send_mouse(ButtonState::Released);
    send_mouse(ButtonState::Pressed);
    send_pass(app, {{down(KeyCode::KeyC)}});
    EXPECT_FALSE(mouse.pressed(MouseButton::Left));
    EXPECT_TRUE(mouse.just_released(MouseButton::Left));
    EXPECT_TRUE(keys.just_pressed(KeyCode::KeyC));
}

TEST(ButtonInput, AGlobalShortcutPassesAKeyboardClaim) {
    App app;
    app.add_plugins(InputPlugin{});
    app.world().resource<GlobalShortcutKeys>()->keys.push_back(KeyCode::F11);
    app.world().resource<InputCapture>()->keyboard = true;
    auto& keys = *app.world().resource<ButtonInput<KeyCode>>();
    // The claim is still on: of three presses in one pass, only the listed F11 gets through.
    send_pass(app, {{down(KeyCode::F11), down(KeyCode::F10), down(KeyCode::Escape)}});
    EXPECT_TRUE(keys.just_pressed(KeyCode::F11));
    EXPECT_FALSE(keys.pressed(KeyCode::F10));
    EXPECT_FALSE(keys.pressed(KeyCode::Escape));
    send_pass(app, {{up(KeyCode::F11)}});
    EXPECT_TRUE(keys.just_released(KeyCode::F11));
}

TEST(ButtonInput, APressTakenByOneSystemIsNotSeenByTheNext) {
    ButtonInput<MouseButton> mouse;
    mouse.press(MouseButton::Left);
    mouse.press(MouseButton::Right);
    // Returns true when there was a press edge to take. Only that edge of that button goes: Left
    // stays held and Right keeps its own edge, so a second call for Left returns false.
    EXPECT_TRUE(mouse.clear_just_pressed(MouseButton::Left));
    EXPECT_FALSE(mouse.just_pressed(MouseButton::Left));
    EXPECT_TRUE(mouse.pressed(MouseButton::Left)) << "still held";
    EXPECT_TRUE(mouse.just_pressed(MouseButton::Right));
    EXPECT_FALSE(mouse.clear_just_pressed(MouseButton::Left)) << "taken once";
    // The release edge depends on the button being held, not on whether its press edge was taken.
    mouse.release(MouseButton::Left);
    EXPECT_TRUE(mouse.just_released(MouseButton::Left));
}
