// The window's input on its way to the GUI and the game: one queue, in the order it happened,
// taken a frame's share at a time (see gui_input.cpp).
#pragma once

#include <bitset>
#include <cstddef>
#include <deque>
#include <variant>
#include <vector>

#include <imgui.h>

#include "engine/input.hpp"

struct ImGuiContext;

namespace engine::gui_input {

// One input event as it waits for the frame that takes it. The order of the alternatives is the
// order of events that carry the same sequence number (see InputSequence).
using InputEvent = std::variant<CursorMoved, CursorLeft, MouseButtonInput, MouseWheel, KeyboardInput, ReceivedCharacter>;

inline constexpr int KEY_SLOTS = IM_ARRAYSIZE(ImGuiIO{}.KeysDown);
inline constexpr int BUTTON_SLOTS = int(MouseButton::Other) + 1;

// Input not yet taken, and what the game holds of what was.
struct InputQueue {
    std::deque<InputEvent> waiting;     // in the order it happened
    std::bitset<KEY_SLOTS> game_holds;  // keys the game has had go down and not yet come up
    int field_opening = 0;              // frames the queue may still wait for a field that a key opened
    // Keys and buttons that the queued events leave down: past the queue's bound, only their
    // releases still get in.
    std::bitset<KEY_SLOTS> keys_down;
    std::bitset<BUTTON_SLOTS> buttons_down;
};

// What the game gets of a frame's share, in the order it happened.
struct GameShare {
    std::vector<KeyboardInput> keys;
    std::vector<MouseButtonInput> buttons;
};

// Queues one pass's events in the order they happened.
void receive(InputQueue& queue, std::vector<InputEvent> pass);

// Hands the GUI's next frame as much of the queue as it can stand for (the frame is about to
// begin: `g` is as the last frame left it), and returns the game's part of it.
GameShare feed_frame(ImGuiContext& g, InputQueue& queue, const FieldOpeningKeys* openers,
                     const GlobalShortcutKeys* shortcuts);

// The window lost the focus: the keys held come up elsewhere and never reach us.
void lose_focus(ImGuiIO& io, InputQueue& queue);

}  // namespace engine::gui_input
