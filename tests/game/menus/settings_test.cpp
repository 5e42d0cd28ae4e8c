// The settings panel and the pause menu: the values they hold and apply, and the client's panels,
// room and connection stepped without a display (the GUI runs on a primary window entity that no
// platform window backs, the connection on a scripted socket).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "engine/default_plugins.hpp"
#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "../driven_client.hpp"
#include "client_harness.hpp"
#include "fake_peer_socket.hpp"
#include "menus/main_menu.hpp"
#include "menus/pause_menu.hpp"
#include "menus/settings.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "play/chat.hpp"
#include "play/hud.hpp"
#include "play/inventory.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/render_scale.hpp"
#include "world/flowers.hpp"
#include "world/ingame.hpp"
#include "world/orbit_camera.hpp"
#include "world/player.hpp"
#include "world/world_layout.hpp"

using engine::App;
using engine::Entity;
using engine::KeyCode;

namespace {

// Values a hand-edited configuration can hold. NaN compares unequal to everything, itself
// included, so the tables below put it only on the input side and expect an ordinary number back.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The list both the value tests and the Client work with. Its order matters to the tests that name
// an entry by index: 0 is 800x600, 1 is 1280x720 and 2 is 1920x1080, so 3 is the first index past
// the end.
AvailableResolutions three_sizes() { return AvailableResolutions{resolution_options({{800, 600}, {1280, 720}, {1920, 1080}})}; }

}  // namespace

// ---------------------------------------------------------------- values

TEST(SettingsValues, ThePanelHoldsEachSliderInItsRange) {
    // One configured sensitivity and what the slider makes of it. The panel rounds to steps of
    // 0.001 and then holds the result between 0.001 and 0.01: 0.00449 lies below the half and
    // becomes 0.004, 0.0045 goes up to 0.005, and 0.02 stops at 0.01. An inverted camera cannot be
    // shown, so -0.003 ends at the lowest step.
    struct Case {
        const char* name;
        float sensitivity_in, sensitivity_shown;
    };
    const Case cases[] = {
        {"the default", 0.003f, 0.003f},
        {"above the range", 0.02f, 0.01f},
        {"below the range", 0.0001f, 0.001f},
        {"between two steps", 0.00449f, 0.004f},
        {"half way up", 0.0045f, 0.005f},
        {"negative (an inverted camera)", -0.003f, 0.001f},
        {"not a number: as the camera uses it", NaN, 0.003f},
        {"infinite: as the camera uses it", INF, 0.003f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison allows for float rounding, since a step computed by the panel need not
        // have the same last bit as the literal in the table.
        EXPECT_FLOAT_EQ(panel_sensitivity(c.sensitivity_in), c.sensitivity_shown);
    }
    // Dragging can only ever land on the ten steps.
    std::set<float> steps;
    // About two thousand inputs, from below the range to twice its upper end. The set tells floats
    // apart by their exact value, so ten entries also mean that each step comes out as the same
    // float whichever input led to it.
    for (float v = 0.0f; v < 0.02f; v += 0.00001f) steps.insert(panel_sensitivity(v));
    EXPECT_EQ(steps.size(), 10u);

    struct Volume {
        float in, shown;
    };
    // Volume has no steps, so 0.5 comes back unchanged and the comparison can be exact. Infinities
    // go to the nearer end of 0 to 1, while NaN has no nearer end and becomes silence.
    for (const Volume& v : {Volume{0.5f, 0.5f}, Volume{1.5f, 1.0f}, Volume{-1.0f, 0.0f}, Volume{NaN, 0.0f},
                            Volume{INF, 1.0f}, Volume{-INF, 0.0f}}) {
        EXPECT_EQ(panel_volume(v.in), v.shown) << v.in;
    }
}

TEST(SettingsValues, TheCameraTurnsWithASaneSensitivity) {
    struct Case {
        float configured, used;
    };
    // The camera is more lenient than the panel: 0.02 is past the slider's end yet used as it is,
    // and a negative value keeps its sign so that an inverted camera works. Finite values are held
    // between -1 and 1, so 1e30 becomes 1. Values that are not finite fall back to 0.003, and that
    // includes minus infinity, which does not become -1.
    const Case cases[] = {
        {0.003f, 0.003f}, {0.02f, 0.02f},  {-0.005f, -0.005f}, {0.0f, 0.0f},   {NaN, 0.003f},
        {INF, 0.003f},    {-INF, 0.003f},  {1e30f, 1.0f},      {-3e38f, -1.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(sane_mouse_sensitivity(c.configured), c.used) << c.configured;
}

TEST(SettingsValues, TheSizeAskedOfTheScreenAndTheGpuIsHeld) {
    // The largest side the GPU takes. It lies above the three listed sizes, so it decides only in
    // the case whose monitors offer 16384.
    const engine::GpuLimits gpu{8192};
    // A wanted size with the limits it meets. Width and height are held separately, each to the
    // largest listed side and then to the GPU's limit: 20000 is first cut to 16384 by the list and
    // then to 8192 by the GPU. A null gpu leaves out the second cut. The result need not be a
    // listed size, as 1000x1080 shows.
    struct Case {
        const char* name;
        AppResolution wanted;
        AvailableResolutions available;
        const engine::GpuLimits* gpu;
        AppResolution held;
    };
    const Case cases[] = {
        {"a listed size", {1280, 720}, three_sizes(), &gpu, {1280, 720}},
        {"a width from a hand-edited 1e12", {4294967295u, 720}, three_sizes(), &gpu, {1920, 720}},
        {"each side on its own", {1000, 5000}, three_sizes(), &gpu, {1000, 1080}},
        {"the GPU's limit below the monitors'", {20000, 20000},
         AvailableResolutions{resolution_options({{16384, 16384}})}, &gpu, {8192, 8192}},
        {"no GPU known", {20000, 20000}, AvailableResolutions{resolution_options({{16384, 16384}})}, nullptr,
         {16384, 16384}},
        {"no list yet: the fallback sizes' largest", {4294967295u, 4294967295u}, AvailableResolutions{}, nullptr,
         {3840, 2160}},
        {"zero stays (the image makes it one pixel)", {0, 0}, three_sizes(), &gpu, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sane_resolution(c.wanted, c.available, c.gpu), c.held);
    }
}

TEST(SettingsApply, WritesEveryLiveSettingAndTheConfiguration) {
    // The working copy and the size list go in. The expected resolution is what apply_settings
    // returns, where nullopt means that the window size is left alone, and global_volume is the
    // live volume, which can differ from the one written to the configuration.
    struct Case {
        const char* name;
        SettingsState copy;
        AvailableResolutions available;
        std::optional<AppResolution> resolution;
        float global_volume;
    };
    SettingsState copy;
    copy.open = true;
    copy.resolution_index = 2;
    copy.volume = 0.25f;
    copy.mouse_sensitivity = 0.007f;
    copy.window_mode = AppWindowMode::BorderlessFullscreen;
    copy.quality = QualityPreset::High;
    SettingsState muted = copy;
    muted.volume = -0.5f;  // only a hand-made copy: the slider never goes below 0
    SettingsState past_the_end = copy;
    // The list has three entries, so 3 is the first index without one. It must be treated like a
    // missing list and not be used to read an entry.
    past_the_end.resolution_index = 3;
    const Case cases[] = {
        {"an entry of the list", copy, three_sizes(), AppResolution{1920, 1080}, 0.25f},
        {"no list: the size stays", copy, AvailableResolutions{}, std::nullopt, 0.25f},
        {"an index past the list: the size stays", past_the_end, three_sizes(), std::nullopt, 0.25f},
        {"a negative volume is silence, kept as it is in the file", muted, three_sizes(), AppResolution{1920, 1080},
         0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from values that differ from the copy, so a setting that was not
        // written shows up. 1000x700 is in no list, which makes an untouched size recognisable.
        AppConfig config;
        config.window.width = 1000.0f;
        config.window.height = 700.0f;
        config.player_name = "Tess";
        AppWindowMode mode = AppWindowMode::Windowed;
        QualityPreset quality = QualityPreset::Low;
        engine::GlobalVolume volume{1.0f};
        auto resolution = apply_settings(c.copy, c.available, config, mode, quality, volume);
        EXPECT_EQ(resolution, c.resolution);
        EXPECT_EQ(mode, AppWindowMode::BorderlessFullscreen);
        EXPECT_EQ(quality, QualityPreset::High);
        // The live volume is held at 0 from below, while the configuration keeps the raw value:
        // for the muted copy the two are 0 and -0.5.
        EXPECT_EQ(volume.volume, c.global_volume);
        EXPECT_EQ(config.window.mode, AppWindowMode::BorderlessFullscreen);
        EXPECT_EQ(config.quality, QualityPreset::High);
        EXPECT_EQ(config.volume, c.copy.volume);
        EXPECT_EQ(config.mouse_sensitivity, 0.007f);
        // The configuration's size follows the returned resolution: with an entry chosen both
        // sides are written, without one both keep their start values.
        EXPECT_EQ(config.window.width, resolution ? float(resolution->width) : 1000.0f);
        EXPECT_EQ(config.window.height, resolution ? float(resolution->height) : 700.0f);
        // The name is not part of the panel's copy, so applying must leave it as it was.
        EXPECT_EQ(config.player_name, "Tess");
    }
}

// ---------------------------------------------------------------- the client without a display

namespace {

// What the client sent that outlives the two frames an event stays readable.
struct Heard {
    int hovers = 0;
    std::vector<engine::AppExit> exits;
};

// Runs in Update in each frame, so each event is read before it expires. The comparison counts as
// 1 or 0, which adds up the hover sounds and skips other sounds.
void listen(engine::EventReader<UiSound> sounds, engine::EventReader<engine::AppExit> exits, engine::ResMut<Heard> heard) {
    for (UiSound s : sounds.read()) heard->hovers += s == UiSound::Hover;
    for (engine::AppExit e : exits.read()) heard->exits.push_back(e);
}

// The client's menus, room and connection on the engine's windowless core.
class Client : public test_support::DrivenClient {
public:
    // Resources go in before the plugins and systems that use them. The live window mode and
    // quality start equal to the configuration, and the live resolution is entry 1 of the list.
    // Tests that need live and configured values to differ change one of them afterwards.
    explicit Client(AppState start, AppConfig config = configured()) {
        app.add_plugins(BuiltinAssetsPlugin{});
        app.add_plugins(engine::MinimalPlugins{engine::ScheduleRunnerPlugin::once()}, engine::AssetPlugin{},
                        engine::RenderPlugin{});
        // The clock advances by a fixed 16 ms instead of following real time, so movement and
        // timers do not depend on how fast the test machine runs.
        app.insert_resource(engine::TimeUpdateStrategy::manual(std::chrono::milliseconds(16)))
            .insert_resource(config)
            .insert_resource(config.quality)
            .insert_resource(config.window.mode)
            .insert_resource(AppResolution{1280, 720})
            .insert_resource(three_sizes())
            .insert_resource(engine::RenderTargetSize{1280, 720, 1.0f})
            .init_resource<RenderScaleTarget>()
            .init_resource<engine::GlobalVolume>()
            .insert_resource(SessionName{"Tess"})
            .insert_resource(net::ConnectTarget{"ws://signal.test/room"});
        // The opener holds its own share of the socket state and not a pointer to the Client. The
        // member is declared further down but has its initializer, so it is already set when the
        // constructor's body runs.
        auto shared = socket;
        // Each connection gets a new socket object over the same shared state. A test can
        // therefore script the inbox before the client connects, but whatever one connection
        // leaves in the state is still there for the next.
        app.insert_resource(net::ClientSocketOpener{[shared](engine::net::PeerSocketSettings) {
            return std::unique_ptr<engine::net::PeerSocket>(std::make_unique<test_support::FakePeerSocket>(shared));
        }});
        app.add_event<UiSound>();
        app.init_state<AppState>(start);
        app.add_plugins(SettingsPlugin{}, PauseMenuPlugin{}, MainMenuPlugin{}, InGamePlugin{}, HudPlugin{},
                        InventoryPlugin{}, ChatPlugin{}, RenderScalePlugin{}, net::ClientPlugin{});
        // The system added next takes Heard as a resource, so it has to exist before the first
        // frame runs.
        app.insert_resource(Heard{});
        app.add_systems(engine::Update, listen);
        open_window();
        frames(2);
    }

    static AppConfig configured() {
        AppConfig c;
        c.player_name = "Tess";
        c.window.mode = AppWindowMode::Fullscreen;  // the file's value, unlike the live one below
        c.quality = QualityPreset::Low;
        c.volume = 0.5f;
        c.mouse_sensitivity = 0.004f;
        return c;
    }

    std::shared_ptr<test_support::FakeSocketState> socket = std::make_shared<test_support::FakeSocketState>();

    template <class R>
    bool has() {
        return app.world().has_resource<R>();
    }
    bool settings_open() { return res<SettingsState>().open; }
    bool paused() { return res<PauseMenuOpen>().open; }
    bool chatting() { return res<ChatInputActive>().active; }
    AppState state() { return res<engine::State<AppState>>().get(); }
    template <class E>
    void send(E event) {
        // This only queues the event. Nothing reacts until frames() is called, which lets a test
        // put several events into the same frame.
        res<engine::Events<E>>().send(event);
    }
    // Keys pressed in one frame and released in the next.
    void keys(std::initializer_list<KeyCode> codes) {
        // The codes go down together, so a list such as F11 and Escape reaches the systems within
        // a single frame. The release needs a frame of its own, or the next tap of the same key
        // would not count as a new press.
        for (KeyCode k : codes) send(engine::KeyboardInput{k, engine::ButtonState::Pressed, window_entity});
        frames();
        for (KeyCode k : codes) send(engine::KeyboardInput{k, engine::ButtonState::Released, window_entity});
        frames();
    }
    void tap(KeyCode code) { keys({code}); }
    void point(ImVec2 at) {
        send(engine::CursorMoved{window_entity, glm::vec2(at.x, at.y)});
        frames();
    }
    // The pointer is moved a frame ahead so that the GUI already knows what lies under it when the
    // button goes down. A button fires on the release over the widget that took the press, so
    // nothing may move the pointer in between.
    void click(ImVec2 at) {
        point(at);
        send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Pressed, window_entity});
        send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Released, window_entity});
        frames(2);
    }

    ImGuiContext* gui() { return res<engine::GuiContext>().context(); }
    // Returns null for a window that is not being drawn. ImGui keeps a window in its context after
    // the code stops submitting it, so finding it by name is not enough and Active has to be asked
    // as well. The lookup works on the current context, which is why that is set first.
    ImGuiWindow* window(const char* name) {
        ImGui::SetCurrentContext(gui());
        ImGuiWindow* w = ImGui::FindWindowByName(std::string(name).c_str());
        return w && w->Active ? w : nullptr;
    }
    // A widget's id: its label hashed under the window's id and the scopes around it.
    ImGuiID id_of(const char* window_name, const char* label, std::initializer_list<const char*> scopes = {}) {
        // The hashing repeats what ImGui does for nested ids: the window's id seeds the first
        // scope, each scope seeds the next, and the last seeds the label. Both sliders of the
        // settings panel are labelled "##slider", and only the scope, "sensitivity" or "volume",
        // tells them apart. A label must match byte for byte. A window that was never drawn gives
        // 0, which find treats as not found.
        ImGui::SetCurrentContext(gui());
        ImGuiWindow* w = ImGui::FindWindowByName(std::string(window_name).c_str());
        if (!w) return 0;
        ImGuiID seed = w->ID;
        for (const char* s : scopes) seed = ImHashStr(s, 0, seed);
        return ImHashStr(std::string(label).c_str(), 0, seed);
    }
    // Where a widget of the window lies: the pointer walks down the window, one column after the
    // other from the middle outwards, and the GUI says what it is over.
    std::optional<ImVec2> find(const char* window_name, const char* label, std::initializer_list<const char*> scopes = {}) {
        frames(2);  // a window sized to its content is laid out in the frame after it appears
        ImGuiWindow* w = window(window_name);
        const ImGuiID id = id_of(window_name, label, scopes);
        if (!w || !id) return std::nullopt;
        // Columns are tried from the middle because widgets are likeliest to be met there. For a
        // window at x 100 that is 400 wide the middle is 300, and the columns are 300, 280, 320,
        // 260, 340 and so on.
        const float middle = w->Pos.x + w->Size.x * 0.5f;
        // The grid is 20 pixels wide and 5 high, so a widget smaller than that can slip through
        // it. Finer steps cost time, because each point tried runs the client for a frame.
        for (float offset = 0.0f; offset < w->Size.x * 0.5f; offset += 20.0f)
            for (float x : {middle - offset, middle + offset})
                for (float y = w->Pos.y + 2.0f; y < w->Pos.y + w->Size.y; y += 5.0f) {
                    // The frame run by point is what brings HoveredId up to date, so the id read
                    // next belongs to this position. The walk really moves the pointer across
                    // other widgets, so it can set off hover sounds and lets simulated time pass.
                    point(ImVec2(x, y));
                    // The first hit lies on the widget's upper rim, since the walk comes from
                    // above. Two pixels further down the point is less likely to miss. The pointer
                    // itself still rests at y.
                    if (gui()->HoveredId == id) return ImVec2(x, y + 2.0f);
                }
        return std::nullopt;
    }
    void click(const char* window_name, const char* label, std::initializer_list<const char*> scopes = {}) {
        auto at = find(window_name, label, scopes);
        // A failed ASSERT leaves only this function. The test is marked as failed but goes on with
        // its next line, without the click.
        ASSERT_TRUE(at.has_value()) << label << " in " << window_name;
        click(*at);
    }

    // In the room of a scripted host: connected, announced, answered.
    void enter_room() {
        // The order is the protocol's: the host makes itself known before it hands out an id. The
        // client becomes player 1, so a test that adds somebody else uses another id, such as 2.
        // Each message is given its own frame by host_says.
        go(AppState::Connecting);
        host_says(net::server_message::HostAnnounce{test_support::the_host().bytes});
        host_says(net::server_message::YouAre{1});
        frames(2);
    }
    void host_says(const net::ServerMessage& message) {
        // Snapshots travel on channel 1 and the other messages on channel 0, so the fake socket
        // has to offer each where the client reads it.
        const std::size_t channel = std::holds_alternative<net::server_message::Snapshot>(message) ? 1 : 0;
        socket->inbox[channel].push_back(engine::net::Packet{test_support::the_host(), net::encode_server_message(message)});
        frames();
    }
    // The flowers asked of the host since the last call.
    std::vector<std::uint32_t> picks() {
        std::vector<std::uint32_t> out;
        // Taking the packets empties the fake socket's record, so other messages sent in the
        // meantime are dropped along with the picks. Calling this and ignoring the result is how a
        // test forgets what was sent before.
        for (auto& p : socket->take_sent())
            if (auto m = net::decode_client_message(p.bytes))
                if (const auto* pick = std::get_if<net::client_message::PickFlower>(&*m)) out.push_back(pick->flower_id);
        return out;
    }
    template <class C>
    std::size_t count() {
        // A component that has no storage yet counts as 0, so a test may ask before the first such
        // entity exists.
        auto* storage = app.world().find_storage<C>();
        return storage ? storage->size() : 0;
    }
    // Call this only while a local player exists, which means after enter_room.
    Entity player() { return app.world().find_storage<LocalPlayer>()->entities().at(0); }
    glm::vec3 player_at() { return app.world().get<engine::Transform>(player())->translation; }
};

}  // namespace

TEST(SettingsPanel, OpensAndClosesByEveryPath) {
    using Step = std::function<void(Client&)>;
    const Step event = [](Client& c) { c.send(OpenSettingsEvent{}), c.frames(); };
    // Both requests wait in the queue when the frame runs. They must act as one toggle: handled
    // one by one, the second would close the panel that the first opened.
    const Step two_events = [](Client& c) {
        c.send(OpenSettingsEvent{});
        c.send(OpenSettingsEvent{});
        c.frames();
    };
    const Step f11 = [](Client& c) { c.tap(KeyCode::F11); };
    const Step escape = [](Client& c) { c.tap(KeyCode::Escape); };
    const Step f11_and_escape = [](Client& c) { c.keys({KeyCode::F11, KeyCode::Escape}); };
    const Step cancel = [](Client& c) { c.click("Settings", "Cancel"); };
    const Step apply = [](Client& c) { c.click("Settings", "Apply"); };
    const Step join_room_button = [](Client& c) { c.click("##join_room", "Settings"); };
    // Leaves the chat line open with a character typed and the keyboard captured. The assertion
    // guards the cases built on it: if the line did not hold the keyboard, F11 getting through
    // would prove nothing.
    const Step chat_typing = [](Client& c) {
        c.tap(KeyCode::Enter);
        c.send(engine::ReceivedCharacter{c.window_entity, U'h'});
        c.frames(2);
        ASSERT_TRUE(c.res<engine::InputCapture>().keyboard) << "the chat line holds the keyboard";
    };
    const Step room_id_typing = [](Client& c) {
        c.click("##join_room", "##room_id");
        c.send(engine::ReceivedCharacter{c.window_entity, U'r'});
        c.frames(2);
        ASSERT_TRUE(c.res<engine::InputCapture>().keyboard) << "the room id field holds the keyboard";
    };
    // The steps run in order on a fresh client that starts in the given state, and open is what
    // must hold after the last of them.
    struct Case {
        const char* name;
        AppState state;
        std::vector<Step> steps;
        bool open;
    };
    const Case cases[] = {
        {"a request opens", AppState::HomeScreen, {event}, true},
        {"two requests in one frame toggle once", AppState::HomeScreen, {two_events}, true},
        {"a request while open closes", AppState::ConnectScreen, {event, event}, false},
        {"the join-room screen's button", AppState::ConnectScreen, {join_room_button}, true},
        {"F11 opens", AppState::HomeScreen, {f11}, true},
        {"F11 again closes", AppState::InGame, {f11, f11}, false},
        {"Escape closes", AppState::Connecting, {f11, escape}, false},
        {"Escape alone opens nothing", AppState::HomeScreen, {escape}, false},
        {"F11 and Escape in one frame: opened and closed at once", AppState::HomeScreen, {f11_and_escape}, false},
        {"Cancel closes", AppState::HomeScreen, {event, cancel}, false},
        {"Apply closes", AppState::HomeScreen, {event, apply}, false},
        {"F11 reaches the panel while the chat line is typed into", AppState::InGame, {chat_typing, f11}, true},
        {"F11 reaches the panel while the room id is typed into", AppState::ConnectScreen, {room_id_typing, f11}, true},
        {"then Escape leaves the field first", AppState::ConnectScreen, {room_id_typing, f11, escape}, true},
        {"and a second Escape closes the panel", AppState::ConnectScreen, {room_id_typing, f11, escape, escape}, false},
        {"nothing during character setup", AppState::CharSetup, {f11, event}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case keeps a panel, a field or a connection left by one case out
        // of the next.
        Client client(AppState::HomeScreen);
        // InGame is reached through the scripted host, so that the room has a connection and a
        // player. The other states need neither and are entered directly.
        if (c.state == AppState::InGame) {
            client.enter_room();
        } else {
            client.go(c.state);
        }
        for (const Step& step : c.steps) step(client);
        client.frames(2);
        EXPECT_EQ(client.settings_open(), c.open);
        EXPECT_FALSE(client.paused()) << "the pause menu stays as it was";
        // window() gives null for a window that is no longer drawn, so this compares what is on
        // the screen with the flag, and not with the flag's own history.
        ImGuiWindow* panel = client.window("Settings");
        EXPECT_EQ(panel != nullptr, c.open) << "the window is shown exactly while the panel is open";
    }
}

TEST(SettingsPanel, OpeningFillsTheWorkingCopyFromTheConfiguration) {
    Client client(AppState::HomeScreen);
    // What is live differs from the file: the panel shows the file.
    client.res<AppWindowMode>() = AppWindowMode::Windowed;
    client.res<QualityPreset>() = QualityPreset::High;
    // The resolution is the exception to the rule above: its index is looked up from the live size
    // and not from the file. 1920x1080 is entry 2 of the list.
    client.res<AppResolution>() = {1920, 1080};
    client.tap(KeyCode::F11);
    SettingsState& copy = client.res<SettingsState>();
    EXPECT_EQ(copy.window_mode, AppWindowMode::Fullscreen);
    EXPECT_EQ(copy.quality, QualityPreset::Low);
    EXPECT_EQ(copy.resolution_index, 2u);
    EXPECT_EQ(copy.volume, 0.5f);
    EXPECT_EQ(copy.mouse_sensitivity, 0.004f);

    // Edits stay in the copy until Apply; Cancel drops them and the next opening starts afresh.
    copy.quality = QualityPreset::Medium;
    client.click("Settings", "Cancel");
    EXPECT_EQ(client.res<AppConfig>().quality, QualityPreset::Low);
    EXPECT_EQ(client.res<QualityPreset>(), QualityPreset::High);
    client.res<AppResolution>() = {1024, 768};  // not in the list: the first entry
    client.tap(KeyCode::F11);
    EXPECT_EQ(client.res<SettingsState>().quality, QualityPreset::Low);
    EXPECT_EQ(client.res<SettingsState>().resolution_index, 0u);

    // A configured sensitivity beyond the slider shows at its end as soon as the panel is drawn;
    // Cancel leaves the file's value alone.
    client.tap(KeyCode::F11);
    client.res<AppConfig>().mouse_sensitivity = 0.02f;
    client.res<AppConfig>().volume = 1.5f;
    client.tap(KeyCode::F11);
    // Drawing the sliders puts the copy in range, 0.02 to 0.01 and 1.5 to 1. The configuration
    // would take these values only through Apply, so after Cancel it still holds 0.02.
    EXPECT_FLOAT_EQ(client.res<SettingsState>().mouse_sensitivity, 0.01f);
    EXPECT_EQ(client.res<SettingsState>().volume, 1.0f);
    client.click("Settings", "Cancel");
    EXPECT_EQ(client.res<AppConfig>().mouse_sensitivity, 0.02f);
}

TEST(SettingsPanel, ApplyWritesTheLiveSettingsAndTheConfigurationEveryTime) {
    Client client(AppState::HomeScreen);
    client.tap(KeyCode::F11);
    client.click("Settings", "Borderless");
    client.click("Settings", "High");
    EXPECT_EQ(client.res<SettingsState>().window_mode, AppWindowMode::BorderlessFullscreen);
    EXPECT_EQ(client.res<SettingsState>().quality, QualityPreset::High);
    // Volume and resolution are set in the copy directly, as only the radio buttons are under test
    // here. Entry 1 is 1280x720.
    client.res<SettingsState>().volume = 0.0f;
    client.res<SettingsState>().resolution_index = 1;
    const int hovers_before = client.res<Heard>().hovers;
    engine::World& world = client.app.world();
    // The tick of the last write to the resource. A later tick shows a write even where the value
    // stayed the same, which comparing values cannot do.
    const auto before_mode = world.resource_box<AppWindowMode>()->changed;
    const auto before_config = world.resource_box<AppConfig>()->changed;
    client.click("Settings", "Apply");
    EXPECT_FALSE(client.settings_open());
    EXPECT_EQ(client.res<AppWindowMode>(), AppWindowMode::BorderlessFullscreen);
    EXPECT_EQ(client.res<QualityPreset>(), QualityPreset::High);
    EXPECT_EQ(client.res<AppResolution>(), (AppResolution{1280, 720}));
    EXPECT_EQ(client.res<engine::GlobalVolume>().volume, 0.0f) << "Apply with volume 0 mutes";
    const AppConfig& config = client.res<AppConfig>();
    EXPECT_EQ(config.window.mode, AppWindowMode::BorderlessFullscreen);
    EXPECT_EQ(config.window.width, 1280.0f);
    EXPECT_EQ(config.window.height, 720.0f);
    EXPECT_EQ(config.quality, QualityPreset::High);
    EXPECT_EQ(config.volume, 0.0f);
    EXPECT_EQ(config.mouse_sensitivity, 0.004f);
    EXPECT_GT(world.resource_box<AppWindowMode>()->changed, before_mode);
    EXPECT_GT(world.resource_box<AppConfig>()->changed, before_config);
    EXPECT_GT(client.res<Heard>().hovers, hovers_before) << "the radio buttons and Apply sound under the pointer";

    // Applying again without a change writes again, so that everything is applied once more.
    const auto again_mode = world.resource_box<AppWindowMode>()->changed;
    const auto again_resolution = world.resource_box<AppResolution>()->changed;
    client.tap(KeyCode::F11);
    client.click("Settings", "Apply");
    EXPECT_GT(world.resource_box<AppWindowMode>()->changed, again_mode);
    EXPECT_GT(world.resource_box<AppResolution>()->changed, again_resolution);
    // While the panel is only shown, nothing live counts as written.
    client.tap(KeyCode::F11);
    // With the panel open, a write in each drawn frame would move this tick and make the
    // configuration look changed all the time.
    const auto shown_config = world.resource_box<AppConfig>()->changed;
    client.frames(3);
    EXPECT_EQ(world.resource_box<AppConfig>()->changed, shown_config);
}

TEST(SettingsPanel, TheSensitivitySliderStepsThroughTenValues) {
    Client client(AppState::HomeScreen);
    client.tap(KeyCode::F11);
    auto at = client.find("Settings", "##slider", {"sensitivity"});
    ASSERT_TRUE(at.has_value());
    // From the left end of the slider to past its right end, the button held.
    ImGuiWindow* panel = client.window("Settings");
    // The pointer still rests on the slider from the search, so the press that follows takes hold
    // of it. While the button is held the slider follows the pointer even outside its frame, so
    // the drag may begin left of it and end beyond its right end.
    const float left = panel->Pos.x + 4.0f;
    client.send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Pressed, client.window_entity});
    client.frames();
    std::set<float> seen;
    // 107 points, 3 pixels apart. The distance has to stay well below the width of one of the ten
    // steps, or the drag could jump over a value.
    for (float x = left; x < left + 320.0f; x += 3.0f) {
        client.point(ImVec2(x, at->y));
        seen.insert(client.res<SettingsState>().mouse_sensitivity);
    }
    client.send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Released, client.window_entity});
    client.frames();
    EXPECT_EQ(seen.size(), 10u);
    // The set is sorted, so its first and last entries are the lowest and highest values seen.
    // Together with the count of ten they show that the whole range can be reached.
    EXPECT_FLOAT_EQ(*seen.begin(), 0.001f);
    EXPECT_FLOAT_EQ(*seen.rbegin(), 0.01f);
    EXPECT_EQ(client.res<AppConfig>().mouse_sensitivity, 0.004f) << "nothing until Apply";
}

TEST(SettingsPanel, WorksOverAnOpenChatLine) {
    Client client(AppState::HomeScreen);
    client.enter_room();
    client.tap(KeyCode::Enter);
    client.tap(KeyCode::F11);
    auto at = client.find("Settings", "##slider", {"volume"});
    ASSERT_TRUE(at.has_value());
    client.send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Pressed, client.window_entity});
    client.frames();
    std::set<float> seen;
    // Ten points, from the one found to 90 pixels left of it. Each must give a new volume: if the
    // chat line took the focus back during the drag, the values would stop changing and the set
    // would stay smaller.
    for (float x = at->x; x > at->x - 100.0f; x -= 10.0f) {
        client.point(ImVec2(x, at->y));
        seen.insert(client.res<SettingsState>().volume);
    }
    client.send(engine::MouseButtonInput{engine::MouseButton::Left, engine::ButtonState::Released, client.window_entity});
    client.frames(3);
    EXPECT_EQ(seen.size(), 10u) << "the drag is not cut short by the chat line";
    // Let go, the line has the keyboard again: typing goes on there, and Escape closes it first.
    EXPECT_TRUE(client.res<engine::InputCapture>().keyboard);
    client.send(engine::ReceivedCharacter{client.window_entity, U'x'});
    client.frames(2);
    EXPECT_EQ(client.res<ChatInputState>().text, "x");
    // The chat line has the keyboard again, so this Escape belongs to it, and the panel behind
    // must stay open.
    client.tap(KeyCode::Escape);
    EXPECT_FALSE(client.chatting());
    EXPECT_TRUE(client.settings_open());
}

TEST(PauseMenu, EscapeTogglesItInARoomOnly) {
    Client client(AppState::HomeScreen);
    // Outside a room there is nothing to pause, so the same key that opens the menu further down
    // must do nothing here.
    client.tap(KeyCode::Escape);
    EXPECT_FALSE(client.paused());
    client.enter_room();
    client.tap(KeyCode::Escape);
    EXPECT_TRUE(client.paused());
    // The flag changes with the key, but the window is judged by what has been drawn, so it is
    // given two frames to appear and later to vanish.
    client.frames(2);
    EXPECT_NE(client.window("Paused"), nullptr);
    client.tap(KeyCode::Escape);
    EXPECT_FALSE(client.paused());
    client.frames(2);
    EXPECT_EQ(client.window("Paused"), nullptr);
}

TEST(PauseMenu, EachButtonDoesItsOneThing) {
    // What must hold after one click: the menu and panel flags, the client's state, and whether an
    // exit was asked for.
    struct Case {
        const char* label;
        bool paused;
        bool settings;
        AppState state;
        bool exit;
    };
    // The labels include the symbol and two spaces, because a widget's id is hashed from the whole
    // text. Exit Game leaves the menu open and the room entered: it only sends the exit event, and
    // the test goes on stepping the client.
    const Case cases[] = {
        {"▶  Resume", false, false, AppState::InGame, false},
        {"⚙  Settings", false, true, AppState::InGame, false},
        {"🚪  Leave Room", false, false, AppState::HomeScreen, false},
        {"✕  Exit Game", true, false, AppState::InGame, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Client client(AppState::HomeScreen);
        client.enter_room();
        client.tap(KeyCode::Escape);
        client.frames(2);
        const int hovers_before = client.res<Heard>().hovers;
        client.click("Paused", c.label);
        client.frames(2);
        EXPECT_EQ(client.paused(), c.paused);
        EXPECT_EQ(client.settings_open(), c.settings);
        EXPECT_EQ(client.state(), c.state);
        // Comparing the whole list also catches an exit sent twice, and one sent by a button that
        // should not send any.
        EXPECT_EQ(client.res<Heard>().exits,
                  c.exit ? std::vector<engine::AppExit>{engine::AppExit::success()} : std::vector<engine::AppExit>{});
        EXPECT_GT(client.res<Heard>().hovers, hovers_before);
    }
}

TEST(PauseMenu, EscapeClosesTheInnermostFirst) {
    Client client(AppState::HomeScreen);
    client.enter_room();
    client.tap(KeyCode::Escape);  // the menu
    client.tap(KeyCode::F11);     // the panel over it
    client.tap(KeyCode::Enter);   // the chat line: its Enter does not ask the menu, but the panel holds it
    EXPECT_FALSE(client.chatting());
    client.tap(KeyCode::F11);
    client.tap(KeyCode::Enter);   // now the chat line opens over the menu
    ASSERT_TRUE(client.chatting());
    client.tap(KeyCode::F11);     // and the panel over both
    ASSERT_TRUE(client.settings_open());
    ASSERT_TRUE(client.paused());

    // What is open after one more Escape.
    struct Expect {
        bool chat, settings, paused;
    };
    // Four presses in a row: the first closes the chat line, the second the panel, the third the
    // menu. With nothing left to close, the fourth opens the menu again.
    for (const Expect& e : {Expect{false, true, true}, Expect{false, false, true}, Expect{false, false, false},
                            Expect{false, false, true}}) {
        client.tap(KeyCode::Escape);
        EXPECT_EQ(client.chatting(), e.chat);
        EXPECT_EQ(client.settings_open(), e.settings);
        EXPECT_EQ(client.paused(), e.paused);
    }

}

TEST(InputGates, EveryGateHoldsWhileThePanelOrTheMenuIsOpen) {
    struct Case {
        const char* name;
        KeyCode opener;
        bool chat_opens;  // the chat's Enter asks the panel, not the menu
    };
    for (const Case& c : {Case{"settings panel", KeyCode::F11, false}, Case{"pause menu", KeyCode::Escape, true}}) {
        SCOPED_TRACE(c.name);
        Client client(AppState::HomeScreen);
        client.enter_room();
        client.res<PendingFlowerState>().ids = std::vector<std::uint32_t>{};
        client.frames(3);
        client.tap(c.opener);
        ASSERT_TRUE(client.settings_open() || client.paused());
        // Forgets what was sent while entering the room, so that the check further down sees only
        // picks made behind the open panel or menu.
        client.picks();
        const float yaw = client.res<CameraOrbit>().yaw;
        // A flower at the avatar's feet.
        const FlowerRecord flower = flower_spawn_points().at(0);
        // With a flower in reach, KeyE would pick it if the gate let the key through. Without one,
        // the missing pick would prove nothing.
        client.app.world().get<engine::Transform>(client.player())->translation =
            glm::vec3(flower.x, terrain_height(flower.x, flower.z), flower.z);
        client.frames(2);
        // Taken after two frames, so that anything the game does to the freshly placed avatar is
        // already part of the position compared with later.
        const glm::vec3 at_flower = client.player_at();

        // Walk, hop, noclip, pick, turn the camera.
        for (KeyCode k : {KeyCode::KeyW, KeyCode::Space, KeyCode::KeyV})
            client.send(engine::KeyboardInput{k, engine::ButtonState::Pressed, client.window_entity});
        client.send(engine::MouseButtonInput{engine::MouseButton::Right, engine::ButtonState::Pressed, client.window_entity});
        // The button has to be held before the mouse moves, since the motion would turn the camera
        // only during a drag.
        client.frames(2);
        client.send(engine::MouseMotion{glm::vec2(200.0f, 0.0f)});
        client.frames(2);
        for (KeyCode k : {KeyCode::KeyW, KeyCode::Space, KeyCode::KeyV})
            client.send(engine::KeyboardInput{k, engine::ButtonState::Released, client.window_entity});
        client.send(engine::MouseButtonInput{engine::MouseButton::Right, engine::ButtonState::Released, client.window_entity});
        client.tap(KeyCode::KeyE);
        client.frames(2);
        // Compared exactly, so even the smallest step sideways fails. Height is left out.
        EXPECT_EQ(client.player_at().x, at_flower.x);
        EXPECT_EQ(client.player_at().z, at_flower.z);
        EXPECT_FALSE(client.res<NoclipMode>().enabled);
        EXPECT_EQ(client.res<CameraOrbit>().yaw, yaw);
        EXPECT_FALSE(client.res<CameraOrbitActive>().active);
        EXPECT_FALSE(client.app.world().get<HopCharge>(client.player())->charging);
        EXPECT_TRUE(client.picks().empty()) << "no pick asked of the host";

        // Enter opens the chat line over the menu only.
        client.tap(KeyCode::Enter);
        EXPECT_EQ(client.chatting(), c.chat_opens);
        // An open chat line would take the next Escape for itself, so it is closed here and the
        // one that follows reaches the menu.
        if (client.chatting()) client.tap(KeyCode::Escape);

        // The panel keeps Escape from the menu; the menu's own Escape closes it.
        client.tap(KeyCode::Escape);
        EXPECT_FALSE(client.settings_open());
        EXPECT_FALSE(client.paused());

        // Closed again, the same keys pick and walk.
        client.tap(KeyCode::KeyE);
        // The counterpart to the checks above: same flower, same place, same key, and now exactly
        // one pick with its id. It comes before the walk, while the avatar still stands at the
        // flower.
        EXPECT_EQ(client.picks(), std::vector<std::uint32_t>{flower.id});
        client.send(engine::KeyboardInput{KeyCode::KeyW, engine::ButtonState::Pressed, client.window_entity});
        client.frames(3);
        client.send(engine::KeyboardInput{KeyCode::KeyW, engine::ButtonState::Released, client.window_entity});
        client.frames();
        EXPECT_GT(glm::length(glm::vec2(client.player_at().x - at_flower.x, client.player_at().z - at_flower.z)), 0.01f);
    }
}

TEST(LeavingARoom, TheNextVisitStartsCleanWhicheverWayTheRoomWasLeft) {
    // The way out of the room, the state it leads to, and whether the pause menu is still open
    // afterwards.
    struct Case {
        const char* name;
        std::function<void(Client&)> leave;
        AppState lands_in;
        bool paused_after;
    };
    const Case cases[] = {
        {"Leave Room", [](Client& c) {
             c.tap(KeyCode::Escape);
             c.frames(2);
             c.click("Paused", "🚪  Leave Room");
         }, AppState::HomeScreen, false},
        {"a lost connection, the menu open", [](Client& c) {
             c.tap(KeyCode::Escape);
             // The flag only scripts the loss. The client notices it in the frames run after
             // leave, with the pause menu still open from the Escape before.
             c.socket->closed = true;
         }, AppState::ConnectScreen, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(AppState::HomeScreen);
        client.enter_room();
        // A second player with a hat, and news of the room that nothing has shown yet.
        client.host_says(net::server_message::PlayerJoined{2, "Bo", 1, net::WireHat{0, 1}});
        client.host_says(net::server_message::Snapshot{{{2, 1.0f, 0.5f, 1.0f, 0.0f}}});
        client.host_says(net::server_message::GameProposed{"Bo", net::MinigameKind::ScavengerHunt, 30});
        client.host_says(net::server_message::HuntStarted{{{1.0f, 2.0f, 3.0f}}});
        client.host_says(net::server_message::FishScatter{0});
        // These assertions make the checks at the end worth something: a queue that was never
        // filled would be empty after the second visit too. The single PlayerName belongs to Bo,
        // so the client's own avatar carries none.
        ASSERT_EQ(client.count<PlayerName>(), 1u);
        ASSERT_GT(client.count<HatMarker>(), 0u);
        ASSERT_FALSE(client.res<GameMessageQueue>().messages.empty());
        ASSERT_FALSE(client.res<ScavengerHuntQueue>().messages.empty());
        ASSERT_FALSE(client.res<FishScatterQueue>().ponds.empty());
        c.leave(client);
        client.frames(3);
        EXPECT_EQ(client.state(), c.lands_in);
        EXPECT_FALSE(client.has<net::ClientSocket>());
        EXPECT_EQ(client.paused(), c.paused_after);

        *client.socket = test_support::FakeSocketState{};
        if (client.state() == AppState::HomeScreen) client.go(AppState::ConnectScreen);
        client.enter_room();
        // The checks below are about a second visit, so they count only if the client really got
        // into the room again.
        ASSERT_EQ(client.state(), AppState::InGame);
        EXPECT_EQ(client.count<PlayerName>(), 0u) << "no avatar of the first visit";
        EXPECT_EQ(client.count<HatMarker>(), 0u);
        EXPECT_TRUE(client.res<net::RemotePlayers>().avatars.empty());
        EXPECT_TRUE(client.res<net::RemotePlayers>().names.empty());
        EXPECT_TRUE(client.res<GameMessageQueue>().messages.empty()) << "no vote of the first visit";
        EXPECT_TRUE(client.res<ScavengerHuntQueue>().messages.empty()) << "no hunt of the first visit";
        EXPECT_TRUE(client.res<FishScatterQueue>().ponds.empty());
        EXPECT_TRUE(client.res<net::RemoteHatChangeQueue>().changes.empty());
        // Leave Room closed the menu, so the new visit starts without it. The lost connection did
        // not, and its menu is still open here.
        EXPECT_EQ(client.paused(), c.paused_after) << "a menu left open by a lost connection shows again";
    }
}
