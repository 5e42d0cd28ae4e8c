// The real client, assembled as the program assembles it, on a display of the test's own, typed
// into and clicked through the X server as a key driver does it (XTest): every event reaches the
// client through the window system, SDL and the window layer, several of them to a frame.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/default_plugins.hpp"
#include "engine/window.hpp"
#include "engine/gui.hpp"
#include "main.hpp"
#include "menus/char_setup.hpp"
#include "menus/main_menu.hpp"
#include "net/client.hpp"
#include "play/chat.hpp"
#include "play/games_window.hpp"
#include "play/inventory.hpp"
#include "play/stamps.hpp"
#include "shell/config.hpp"
#include "scripted_client.hpp"
#include "stand_in_host.hpp"
#include "world/player.hpp"
#include "../engine/wait.hpp"
#include "../engine/xvfb.hpp"

// tests/game/x11_typist.cpp
bool x11_needs_shift(unsigned long keysym);
bool x11_key(unsigned long keysym, bool down);
void x11_button(unsigned int button, bool down);
void x11_move(int x, int y);
void x11_sync();

namespace fs = std::filesystem;

namespace {

// X key symbols; a printable ASCII character is its own.
constexpr unsigned long RETURN = 0xff0d;
constexpr unsigned long CONTROL = 0xffe3;
constexpr unsigned long SHIFT = 0xffe1;
constexpr unsigned int LEFT_BUTTON = 1;

// Where the pointer goes last: once the client's window layer has it there, it has had every
// event sent before.
constexpr int MARK_X = 1270, MARK_Y = 710;
// Frames the client may take for what it was sent once it has all of it: a key that opens a field
// waits up to three for the field, a click is two (down, up), a state change one more. Taking a
// character a frame, a line of 200 would need 200.
constexpr int SETTLE_FRAMES = 20;

enum class Screen { CharSetup, JoinRoom, Room };

// One event sent to the X server.
struct XInput {
    enum class Kind { Key, Button, Move } kind;
    unsigned long keysym = 0;
    bool down = false;
    int x = 0, y = 0;
};

// What the player does, in order: types, taps a key, pastes (Ctrl+V, as a key driver sends it:
// Ctrl goes up before V), or clicks a widget of the screen's window by its label.
struct Stroke {
    enum class Kind { Type, Tap, Paste, Click } kind;
    std::string text = {};
    unsigned long keysym = 0;
};
Stroke typed(std::string text) { return {Stroke::Kind::Type, std::move(text)}; }
Stroke tap(unsigned long keysym) { return {Stroke::Kind::Tap, "", keysym}; }
Stroke paste() { return {Stroke::Kind::Paste}; }
Stroke click(std::string label) { return {Stroke::Kind::Click, std::move(label)}; }

class Client {
public:
    Client(Screen screen, const fs::path& config_home) {
        test_support::assemble_scripted_client(
            app, socket, config_home, test_support::client_config("Low", screen == Screen::CharSetup ? "" : "Tess"));
        pass();
        window = app.world().find_storage<engine::PrimaryWindow>()->entities().front();
        if (screen == Screen::JoinRoom) {
            app.world().resource<engine::NextState<AppState>>()->set(AppState::ConnectScreen);
        } else if (screen == Screen::Room) {
            app.insert_resource(net::ConnectTarget{"ws://127.0.0.1:1/typing"});
            app.world().resource<engine::NextState<AppState>>()->set(AppState::Connecting);
            host = std::make_unique<test_support::StandInHost>(*socket, 0);
        }
        const AppState wanted = screen == Screen::Room        ? AppState::InGame
                                : screen == Screen::JoinRoom ? AppState::ConnectScreen
                                                             : AppState::CharSetup;
        passes_until([&] { return state() == wanted; });
        for (int i = 0; i < 3; ++i) pass();  // the screen laid out
    }

    void pass() {
        if (host) host->send_due();
        engine::run_window_pass(app, nullptr);
    }
    bool passes_until(const std::function<bool()>& done) {
        return test_support::poll_until(test_support::PATIENCE, [&] {
            if (done()) return true;
            pass();
            return false;
        });
    }
    AppState state() { return app.world().resource<engine::State<AppState>>()->get(); }

    // Where the widget is on the window's middle line, down which the pointer walks until the GUI
    // says it is over the widget.
    std::optional<glm::vec2> widget(const char* window_name, const std::string& label) {
        ImGuiContext* gui = app.world().resource<engine::GuiContext>()->context();
        ImGui::SetCurrentContext(gui);
        const ImGuiWindow* w = ImGui::FindWindowByName(window_name);
        if (!w) return std::nullopt;
        const ImGuiID id = ImHashStr(label.c_str(), 0, w->ID);
        const float x = w->Pos.x + w->Size.x * 0.5f;
        for (float y = w->Pos.y; y < w->Pos.y + w->Size.y; y += 4.0f) {
            app.world().resource<engine::Events<engine::CursorMoved>>()->send({window, {x, y}});
            app.update();
            if (gui->HoveredId == id) return glm::vec2(x, y + 2.0f);
        }
        return std::nullopt;
    }

    std::vector<std::string> chats_sent() {
        std::vector<std::string> out;
        for (const auto& packet : socket->sent)
            if (packet.channel == 0)
                if (auto m = net::decode_client_message(packet.bytes))
                    if (const auto* chat = std::get_if<net::client_message::Chat>(&*m)) out.push_back(chat->text);
        return out;
    }
    bool picked() {
        for (const auto& packet : socket->sent)
            if (auto m = net::decode_client_message(packet.bytes))
                if (std::holds_alternative<net::client_message::PickFlower>(*m)) return true;
        return false;
    }
    std::optional<glm::vec3> player_place() {
        auto* players = app.world().find_storage<LocalPlayer>();
        if (!players || players->entities().empty()) return std::nullopt;
        return app.world().get<engine::Transform>(players->entities().front())->translation;
    }

    std::shared_ptr<test_support::FakeSocketState> socket = std::make_shared<test_support::FakeSocketState>();
    engine::App app;
    engine::Entity window;
    std::unique_ptr<test_support::StandInHost> host;
};

// The X events of the strokes, the widgets clicked found on the screen first.
std::vector<XInput> x_inputs(Client& client, const char* window_name, const std::vector<Stroke>& strokes) {
    std::vector<XInput> out;
    auto key = [&](unsigned long keysym, bool down) { out.push_back({XInput::Kind::Key, keysym, down}); };
    for (const Stroke& s : strokes) {
        switch (s.kind) {
            case Stroke::Kind::Type:
                for (char c : s.text) {
                    const auto keysym = static_cast<unsigned long>(static_cast<unsigned char>(c));
                    const bool shift = x11_needs_shift(keysym);
                    if (shift) key(SHIFT, true);
                    key(keysym, true);
                    key(keysym, false);
                    if (shift) key(SHIFT, false);
                }
                break;
            case Stroke::Kind::Tap:
                key(s.keysym, true);
                key(s.keysym, false);
                break;
            case Stroke::Kind::Paste:
                key(CONTROL, true);
                key('v', true);
                key(CONTROL, false);
                key('v', false);
                break;
            case Stroke::Kind::Click: {
                const auto at = client.widget(window_name, s.text);
                EXPECT_TRUE(at.has_value()) << s.text;
                if (!at) break;
                out.push_back({XInput::Kind::Move, 0, false, int(at->x), int(at->y)});
                out.push_back({XInput::Kind::Button, 0, true});
                out.push_back({XInput::Kind::Button, 0, false});
                break;
            }
        }
    }
    return out;
}

void send(const XInput& input) {
    switch (input.kind) {
        case XInput::Kind::Key: ASSERT_TRUE(x11_key(input.keysym, input.down)) << input.keysym; break;
        case XInput::Kind::Button: x11_button(LEFT_BUTTON, input.down); break;
        case XInput::Kind::Move: x11_move(input.x, input.y); break;
    }
}

// A line of 200 characters that holds every key of the room: J, I and G open panels, W, A, S and
// D walk, E picks.
std::string long_line() {
    std::string line;
    while (line.size() < 200) line += "jig wade sea dew ideas ";
    line.resize(200);
    return line;
}

struct Row {
    const char* name;
    Screen screen;
    std::string clipboard;
    std::vector<Stroke> strokes;
    std::string field;                       // what the screen's field holds at the end
    std::vector<std::string> sent;           // the chat lines sent to the host
    std::optional<std::string> saved_name = std::nullopt;  // the name in config.toml
    std::optional<std::string> room = std::nullopt;        // the room id the client connects to
};

}  // namespace

// However many events fall into one frame, a click acts on the field as typed up to it, every
// press of Enter and of Ctrl+V counts, and a line typed in a burst goes in at once; nothing typed
// into a field acts as a key of the room.
TEST(TypedInput, KeysCharactersAndClicksTakeEffectInTheOrderTyped) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test.sh starts one)";
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    test_xvfb::PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    const std::string room_id = "a3f1c9e2-57b4-4d6a-8c0e-2b9f7d1e6a43-z";  // 38 characters
    const std::string name = "Wilhelmina Fastfingers";
    const Row rows[] = {
        {"a room id typed, then Connect", Screen::JoinRoom, "",
         {click("##room_id"), typed(room_id), click("Connect")}, room_id, {}, std::nullopt, room_id},
        {"a name typed, then Start Playing", Screen::CharSetup, "", {typed(name), click("Start Playing →")}, name, {},
         name, std::nullopt},
        {"Enter, a line, Enter Enter, a line, Enter", Screen::Room, "",
         {tap(RETURN), typed("q1a jig"), tap(RETURN), tap(RETURN), typed("q1b wade"), tap(RETURN)}, "",
         {"q1a jig", "q1b wade"}},
        {"three pastes into the chat line", Screen::Room, "ab",
         {tap(RETURN), typed("p0:"), paste(), paste(), paste(), tap(RETURN)}, "", {"p0:ababab"}},
        {"three pastes into the room id, then Connect", Screen::JoinRoom, "ab",
         {click("##room_id"), paste(), paste(), paste(), click("Connect")}, "ababab", {}, std::nullopt, "ababab"},
        {"a line of 200 characters, then Enter", Screen::Room, "",
         {tap(RETURN), typed(long_line()), tap(RETURN)}, "", {long_line()}},
    };
    const fs::path root = fs::temp_directory_path() / ("pellwick-typed-" + std::to_string(getpid()));
    // The events of a row sent all before one frame, or a few to each frame.
    for (const std::size_t per_frame : {std::size_t(0), std::size_t(3)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (per_frame ? ", 3 events a frame" : ", all in one frame"));
            fs::remove_all(root);
            Client client(row.screen, root);
            const char* window_name = row.screen == Screen::JoinRoom ? "##join_room" : "##char_setup";
            if (!row.clipboard.empty()) SDL_SetClipboardText(row.clipboard.c_str());
            const auto placed = client.player_place();

            const std::vector<XInput> inputs = x_inputs(client, window_name, row.strokes);
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                send(inputs[i]);
                if (per_frame && (i + 1) % per_frame == 0) {
                    x11_sync();
                    client.pass();
                }
            }
            x11_move(MARK_X, MARK_Y);
            x11_sync();
            const auto& window = *client.app.world().get<engine::Window>(client.window);
            ASSERT_TRUE(client.passes_until([&] {
                return window.cursor_position() == std::optional(glm::vec2(float(MARK_X), float(MARK_Y)));
            }));

            auto field = [&]() -> std::string {
                if (row.screen == Screen::Room) return client.app.world().resource<ChatInputState>()->text;
                if (row.screen == Screen::JoinRoom) return client.app.world().resource<MainMenuState>()->room_id;
                return client.app.world().resource<CharSetupState>()->name;
            };
            auto connected_to = [&]() -> std::optional<std::string> {
                return client.app.world().resource<net::ConnectTarget>()->url;
            };
            const std::optional<std::string> room_url =
                row.room ? join_room_url(client.app.world().resource<AppConfig>()->signaling_url, *row.room)
                         : std::nullopt;
            auto done = [&] {
                return field() == row.field && client.chats_sent() == row.sent &&
                       (!row.room || (connected_to() == room_url && client.state() == AppState::Connecting)) &&
                       (!row.saved_name ||
                        (load_config().player_name == *row.saved_name && client.state() == AppState::HomeScreen));
            };
            for (int i = 0; i < SETTLE_FRAMES && !done(); ++i) client.pass();

            // Compared whole, shown by length: a failure would print the long line whole.
            EXPECT_TRUE(field() == row.field) << "the field holds " << field().size() << " bytes: " << field();
            EXPECT_EQ(client.chats_sent(), row.sent);
            if (row.room) {
                EXPECT_EQ(connected_to(), room_url);
                EXPECT_EQ(client.state(), AppState::Connecting);
            }
            if (row.saved_name) {
                EXPECT_EQ(load_config().player_name, *row.saved_name);
                EXPECT_EQ(client.state(), AppState::HomeScreen);
            }
            if (row.screen == Screen::Room) {
                EXPECT_FALSE(client.app.world().resource<ChatInputActive>()->active) << "a line left open";
                EXPECT_FALSE(client.app.world().resource<StampsPanelOpen>()->open) << "J opened the stamps";
                EXPECT_FALSE(client.app.world().resource<InventoryOpen>()->open) << "I opened the bag";
                EXPECT_FALSE(client.app.world().resource<GamesWindowOpen>()->open) << "G opened the games";
                EXPECT_FALSE(client.picked()) << "E picked a flower";
                const auto now = client.player_place();
                ASSERT_TRUE(placed && now);
                EXPECT_NEAR(now->x, placed->x, 1e-3f) << "the player walked";
                EXPECT_NEAR(now->z, placed->z, 1e-3f) << "the player walked";
            }
        }
    }
    fs::remove_all(root);
}
