#include "gui_input.hpp"

#include <algorithm>
#include <cfloat>
#include <utility>

#include <imgui_internal.h>

namespace engine::gui_input {

// ---- the queue
//
// Every key, character, pointer move, button and wheel turn goes into one queue, in the order it
// happened, and each GUI frame takes from its front as much as that frame can stand for (see
// FrameShare). The game's keys and buttons are the ones taken, in the pass they are taken: so a
// click, a shortcut or an Enter acts after what was typed ahead of it, for the GUI and the game
// alike, and before what was typed behind it.
//
// The keyboard is the game's or a widget's key by key. A key goes to the game as well as to the
// GUI when no widget was in use as its frame began (a field being typed into, a slider being
// dragged) and no field that a key opened is on its way; otherwise it is the widget's. Whatever can
// hand the keyboard over ends its frame's share (a click, a key a widget acts on, a key that opens
// a field), so that what follows it is given to whoever has the keyboard then. Two kinds of key
// reach the game whoever has the keyboard: the application's global shortcuts, and the release of
// a key the game holds, so that nothing stays held.

namespace {

// A slow frame holds this many input events back at most. Typing at 2 ms a key fills it in about
// 5 s, and a frame takes a run of typing whole, so a stuck frame or a flood of synthetic events is
// what reaches it. Past it, what comes next is dropped, presses and characters alike, except the
// release of a key or button that the queue leaves down: so nothing stays held, and the queue
// holds at most this many plus one release per key and button.
constexpr std::size_t MAX_WAITING_INPUT = 8192;

// A field that a key opens asks for the keyboard in the frame of the key, or in the next when the
// system that draws it runs before the one that saw the key; the GUI moves the keyboard a frame
// after it is asked. So by the start of the third frame after the key's own the field has the
// keyboard, or it is not coming: what waited for it then goes on as if no field had opened.
constexpr int FIELD_OPENING_FRAMES = 3;

int key_index(KeyCode k) { return int(k); }
// Every key has a slot of its own; the GUI's table leaves out the unidentified one.
bool has_slot(int i) { return i >= 0 && i < KEY_SLOTS; }
bool in_gui_table(int i) { return i > 0 && i < KEY_SLOTS; }

int imgui_button(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return 0;
        case MouseButton::Right: return 1;
        case MouseButton::Middle: return 2;
        case MouseButton::Back: return 3;
        case MouseButton::Forward: return 4;
        default: return -1;
    }
}

InputSequence sequence_of(const InputEvent& e) {
    return std::visit([](const auto& event) { return event.sequence; }, e);
}

bool moves_pointer(const InputEvent& e) {
    return std::holds_alternative<CursorMoved>(e) || std::holds_alternative<CursorLeft>(e);
}

// Whether the queue takes `e`, and its note of what stays down.
bool admit(InputQueue& queue, const InputEvent& e) {
    const bool full = queue.waiting.size() >= MAX_WAITING_INPUT;
    if (const auto* k = std::get_if<KeyboardInput>(&e)) {
        const int i = key_index(k->key_code);
        if (!has_slot(i)) return !full;
        const bool down = k->state == ButtonState::Pressed;
        if (full && (down || !queue.keys_down[std::size_t(i)])) return false;
        queue.keys_down[std::size_t(i)] = down;
        return true;
    }
    if (const auto* m = std::get_if<MouseButtonInput>(&e)) {
        const auto b = std::size_t(m->button);
        const bool down = m->state == ButtonState::Pressed;
        if (full && (down || !queue.buttons_down[b])) return false;
        queue.buttons_down[b] = down;
        return true;
    }
    return !full;
}

void enqueue(InputQueue& queue, InputEvent e) {
    // Only where the pointer ends up counts between two other events, and wheel turns add up.
    if (!queue.waiting.empty()) {
        InputEvent& last = queue.waiting.back();
        if (moves_pointer(e) && moves_pointer(last)) {
            last = e;
            return;
        }
        auto* turned = std::get_if<MouseWheel>(&last);
        if (const auto* turn = std::get_if<MouseWheel>(&e); turn && turned && turn->unit == turned->unit) {
            turned->x += turn->x;
            turned->y += turn->y;
            return;
        }
    }
    if (admit(queue, e)) queue.waiting.push_back(std::move(e));
}

ImGuiKeyModFlags held_modifiers(const ImGuiIO& io) {
    auto down = [&](KeyCode k) { return io.KeysDown[key_index(k)]; };
    ImGuiKeyModFlags mods = ImGuiKeyModFlags_None;
    if (down(KeyCode::ControlLeft) || down(KeyCode::ControlRight)) mods |= ImGuiKeyModFlags_Ctrl;
    if (down(KeyCode::ShiftLeft) || down(KeyCode::ShiftRight)) mods |= ImGuiKeyModFlags_Shift;
    if (down(KeyCode::AltLeft) || down(KeyCode::AltRight)) mods |= ImGuiKeyModFlags_Alt;
    if (down(KeyCode::SuperLeft) || down(KeyCode::SuperRight)) mods |= ImGuiKeyModFlags_Super;
    return mods;
}

bool is_modifier(KeyCode k) {
    switch (k) {
        case KeyCode::ControlLeft: case KeyCode::ControlRight: case KeyCode::ShiftLeft: case KeyCode::ShiftRight:
        case KeyCode::AltLeft: case KeyCode::AltRight: case KeyCode::SuperLeft: case KeyCode::SuperRight:
            return true;
        default:
            return false;
    }
}

// What a key going down means to the GUI, with these modifiers held.
enum class KeyRole {
    Plain,    // nothing: it only types, if anything
    Letter,   // A, C, V, X, Y or Z, which the modifiers make a shortcut or leave a letter
    Editing,  // it acts: a movement, a deletion, Enter, Escape, or a letter made a shortcut
};

KeyRole key_role(const ImGuiIO& io, KeyCode key, ImGuiKeyModFlags mods) {
    for (int k = 0; k < ImGuiKey_COUNT; ++k) {
        if (io.KeyMap[k] != key_index(key)) continue;
        if (k == ImGuiKey_Space) return KeyRole::Plain;
        if (k >= ImGuiKey_A && k <= ImGuiKey_Z)
            return mods & (ImGuiKeyModFlags_Ctrl | ImGuiKeyModFlags_Super) ? KeyRole::Editing : KeyRole::Letter;
        return KeyRole::Editing;
    }
    return KeyRole::Plain;
}

// Whether a widget is in use, as the GUI left it at the end of its last frame: one held active
// and still drawn. A text field in use is being typed into.
bool widget_in_use(const ImGuiContext& g) { return g.ActiveId != 0 && g.ActiveIdIsAlive == g.ActiveId; }
bool field_in_use(const ImGuiContext& g) { return widget_in_use(g) && g.InputTextState.ID == g.ActiveId; }

enum class Take {
    Wait,          // the event waits for the next frame, and so does everything behind it
    Taken,         // the frame stands for it
    TakenAndStop,  // the frame stands for it, and what follows waits for the next frame
};

// One GUI frame's share of the queue. The GUI (Dear ImGui 1.86) reads its input once a frame: the
// pointer's place, one state per mouse button and per key, one set of modifiers, and the
// characters typed, which a text field inserts before it acts on at most one key. So a frame's
// share goes on as long as the frame can stand for it in that order, and a frame stops
// - before a key that a text field acts on, when one already went down in the frame (the field
//   would act on one of them), or when that key already went up or down in it (the GUI would miss
//   the press); and before the release of the key it acts on (the GUI would miss the press);
// - before a change of the modifiers after a key whose meaning they decide went down (Ctrl+A must
//   not lose its Ctrl, nor A gain one), or of Ctrl, Alt or Super after a character, which a field
//   drops while they are held;
// - before a character after a key that a text field acts on, which the field would insert first;
// - before a mouse button goes down or up after the frame typed or acted: a field that the click
//   takes the keyboard from drops what its frame typed into it; and after it, since the click
//   acts where the pointer is at the end of the frame and may hand the keyboard to a field;
// - before the pointer moves after the wheel turned, which scrolls where the pointer is;
// - before a second press of a key or button that the game gets: it sees one press of each a pass;
// - after a key that a widget in use acts on: it may let go of the keyboard (Enter sends a chat
//   line), and what follows is the game's again;
// - after a key that opens a field: what follows waits until the field has the keyboard, which a
//   field only takes in a later frame, or until FIELD_OPENING_FRAMES have passed.
// A key that the GUI never acts on (one not in its key map, or a letter without Ctrl) goes up and
// down in a frame as often as it is typed. The first event waiting always fits an empty frame.
class FrameShare {
public:
    FrameShare(ImGuiIO& io, InputQueue& queue, bool widget_has_keyboard, const FieldOpeningKeys* openers,
               const GlobalShortcutKeys* shortcuts)
        : io_(io), queue_(queue), widget_has_keyboard_(widget_has_keyboard), openers_(openers), shortcuts_(shortcuts) {}

    Take take(const InputEvent& event) {
        return std::visit(
            [&](const auto& e) -> Take {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, KeyboardInput>) return key(e);
                else if constexpr (std::is_same_v<E, ReceivedCharacter>) return character(e);
                else if constexpr (std::is_same_v<E, MouseButtonInput>) return button(e);
                else if constexpr (std::is_same_v<E, MouseWheel>) return wheel(e);
                else if constexpr (std::is_same_v<E, CursorMoved>) return pointer(ImVec2(e.position.x, e.position.y));
                else return pointer(ImVec2(-FLT_MAX, -FLT_MAX));
            },
            event);
    }

    GameShare game;

private:
    bool modifiers_fixed() const { return acted_key_ >= 0 || letters_down_.any(); }

    Take key(const KeyboardInput& k) {
        const int i = key_index(k.key_code);
        const bool slot = has_slot(i);
        const bool down = k.state == ButtonState::Pressed;
        const bool shortcut = shortcuts_ && shortcuts_->contains(k.key_code);
        const bool to_game = down ? !widget_has_keyboard_ || shortcut : slot && queue_.game_holds[std::size_t(i)];
        if (down && to_game && slot && game_pressed_[std::size_t(i)]) return Take::Wait;

        KeyRole role = KeyRole::Plain;
        // A key the GUI has in the state the event puts it in (its press lost with the focus, say)
        // changes nothing there.
        if (in_gui_table(i) && io_.KeysDown[i] != down) {
            const ImGuiKeyModFlags before = held_modifiers(io_);
            if (is_modifier(k.key_code)) {
                io_.KeysDown[i] = down;
                const ImGuiKeyModFlags change = before ^ held_modifiers(io_);
                io_.KeysDown[i] = !down;
                if (change != 0 && (modifiers_fixed() || (typed_ && (change & ~ImGuiKeyModFlags_Shift) != 0)))
                    return Take::Wait;
            } else if (down) {
                role = key_role(io_, k.key_code, before);
                if (role == KeyRole::Editing && (acted_key_ >= 0 || changed_[std::size_t(i)])) return Take::Wait;
                if (role == KeyRole::Editing) acted_key_ = i;
                if (role == KeyRole::Letter) letters_down_[std::size_t(i)] = true;
            } else {
                if (i == acted_key_) return Take::Wait;
                letters_down_[std::size_t(i)] = false;
            }
            io_.KeysDown[i] = down;
            changed_[std::size_t(i)] = true;
        }

        if (to_game) {
            game.keys.push_back(k);
            if (slot) {
                queue_.game_holds[std::size_t(i)] = down;
                if (down) game_pressed_[std::size_t(i)] = true;
            }
        }
        if (down && to_game && !widget_has_keyboard_ && openers_ && openers_->contains(k.key_code)) {
            queue_.field_opening = FIELD_OPENING_FRAMES;
            return Take::TakenAndStop;
        }
        if (role == KeyRole::Editing && widget_has_keyboard_) return Take::TakenAndStop;
        return Take::Taken;
    }

    Take character(const ReceivedCharacter& c) {
        if (acted_key_ >= 0) return Take::Wait;
        io_.AddInputCharacter(unsigned(c.character));
        typed_ = true;
        return Take::Taken;
    }

    Take button(const MouseButtonInput& m) {
        const int b = imgui_button(m.button);
        const bool down = m.state == ButtonState::Pressed;
        if (b >= 0 && io_.MouseDown[b] != down) {
            if (typed_ || acted_key_ >= 0) return Take::Wait;
            io_.MouseDown[b] = down;
        }
        game.buttons.push_back(m);
        return Take::TakenAndStop;
    }

    Take wheel(const MouseWheel& w) {
        io_.MouseWheel += w.y;
        io_.MouseWheelH += w.x;
        wheeled_ = true;
        return Take::Taken;
    }

    Take pointer(ImVec2 place) {
        if (wheeled_) return Take::Wait;
        io_.MousePos = place;
        return Take::Taken;
    }

    ImGuiIO& io_;
    InputQueue& queue_;
    const bool widget_has_keyboard_;
    const FieldOpeningKeys* openers_;
    const GlobalShortcutKeys* shortcuts_;

    std::bitset<KEY_SLOTS> changed_;       // keys that went down or up
    std::bitset<KEY_SLOTS> letters_down_;  // letters that went down and are still down
    std::bitset<KEY_SLOTS> game_pressed_;  // keys the game got a press of
    int acted_key_ = -1;                   // the key that went down that a text field acts on
    bool typed_ = false;                   // a character went in
    bool wheeled_ = false;                 // the wheel turned
};

}  // namespace

void receive(InputQueue& queue, std::vector<InputEvent> pass) {
    std::stable_sort(pass.begin(), pass.end(), [](const InputEvent& a, const InputEvent& b) {
        const InputSequence sa = sequence_of(a), sb = sequence_of(b);
        return sa != sb ? sa < sb : a.index() < b.index();
    });
    for (InputEvent& e : pass) enqueue(queue, std::move(e));
}

GameShare feed_frame(ImGuiContext& g, InputQueue& queue, const FieldOpeningKeys* openers,
                     const GlobalShortcutKeys* shortcuts) {
    if (queue.field_opening > 0) queue.field_opening = field_in_use(g) ? 0 : queue.field_opening - 1;
    ImGuiIO& io = g.IO;
    FrameShare frame(io, queue, widget_in_use(g), openers, shortcuts);
    while (queue.field_opening == 0 && !queue.waiting.empty()) {
        const Take took = frame.take(queue.waiting.front());
        if (took == Take::Wait) break;
        queue.waiting.pop_front();
        if (took == Take::TakenAndStop) break;
    }
    const ImGuiKeyModFlags mods = held_modifiers(io);
    io.KeyCtrl = mods & ImGuiKeyModFlags_Ctrl;
    io.KeyShift = mods & ImGuiKeyModFlags_Shift;
    io.KeyAlt = mods & ImGuiKeyModFlags_Alt;
    io.KeySuper = mods & ImGuiKeyModFlags_Super;
    return std::move(frame.game);
}

void lose_focus(ImGuiIO& io, InputQueue& queue) {
    // What was typed and clicked here still counts; the keys' releases went elsewhere.
    std::erase_if(queue.waiting, [](const InputEvent& e) { return std::holds_alternative<KeyboardInput>(e); });
    queue.game_holds.reset();
    queue.keys_down.reset();
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
}

}  // namespace engine::gui_input
