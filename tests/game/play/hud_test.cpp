// The room's HUD on the engine's windowless core: the inventory window and the hat choice, the
// zones and their banner, the exploration stamps and the name plates; and drawn on a display,
// with the minigames' banner and boxes.
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <epoxy/gl.h>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "main.hpp"
#include "room_harness.hpp"
#include "../../engine/wait.hpp"
#include "engine/window.hpp"
#include "world/world_layout.hpp"
#include "shell/hats.hpp"
#include "shell/input_gates.hpp"
#include "shell/theme.hpp"
#include "world/avatar.hpp"
#include "world/hat_model.hpp"

namespace fs = std::filesystem;
using engine::Entity;
using engine::KeyCode;
using test_support::Room;

namespace {

// A configuration folder of the test's own for the saves a hat choice makes.
class ConfigHome {
public:
    ConfigHome() : dir_(fs::temp_directory_path() / ("pellwick-hud-" + std::to_string(getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    ~ConfigHome() {
        if (old_)
            setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(dir_);
    }
    fs::path file() const { return dir_ / "pellwick" / "config.toml"; }

private:
    fs::path dir_;
    std::optional<std::string> old_;
};

std::vector<net::client_message::HatChange> hat_changes(const std::vector<net::ClientMessage>& messages) {
    std::vector<net::client_message::HatChange> out;
    for (const auto& m : messages)
        if (const auto* h = std::get_if<net::client_message::HatChange>(&m)) out.push_back(*h);
    return out;
}

// The local player with an avatar reduced to its hat anchor.
Entity local_avatar(Room& room, glm::vec3 at = glm::vec3(0.0f)) {
    const Entity player = room.player_at(at);
    engine::World& world = room.app.world();
    const Entity anchor = world.spawn();
    world.insert(anchor, engine::Transform{});
    world.insert(anchor, HatAnchor{});
    world.add_child(player, anchor);
    return anchor;
}

std::vector<Entity> hat_parts(Room& room, Entity anchor) {
    std::vector<Entity> out;
    if (const auto* kids = room.app.world().get<engine::Children>(anchor))
        for (Entity e : kids->entities)
            if (room.app.world().get<HatMarker>(e)) out.push_back(e);
    return out;
}

glm::vec3 part_colour(Room& room, Entity part) {
    const auto* handle = room.app.world().get<engine::MeshMaterial3d>(part);
    return glm::vec3(room.res<engine::Assets<engine::StandardMaterial>>().get(handle->material)->base_color.to_srgba());
}

}  // namespace

// ---------------------------------------------------------------- hats

TEST(HatBytes, ZeroIsATopHatOneABeanieAndAnyOtherKindByteACap) {
    struct Case {
        std::uint8_t kind_byte, color_byte;
        HatKind kind;
        HatColor color;
    };
    const Case cases[] = {
        {0, 0, HatKind::TopHat, HatColor::Pink},
        {1, 1, HatKind::Beanie, HatColor::Lavender},
        {2, 3, HatKind::BaseballCap, HatColor::Peach},
        {7, 9, HatKind::BaseballCap, HatColor::SkyBlue},
        {255, 255, HatKind::BaseballCap, HatColor::SkyBlue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind_byte) + "/" + std::to_string(c.color_byte));
        EXPECT_EQ(hat_kind_from_byte(c.kind_byte), c.kind);
        EXPECT_EQ(hat_color_from_byte(c.color_byte), c.color);
    }
}

// ---------------------------------------------------------------- the I and J keys

TEST(PanelKeys, IJAndGToggleTheirPanelsUnlessAGateHoldsTheKeys) {
    struct Gate {
        const char* name;
        std::function<void(Room&)> set;
        bool toggles;
    };
    const Gate gates[] = {
        {"nothing open", [](Room&) {}, true},
        // The chat line takes the keyboard once its field is focused; this tap comes before that.
        {"chat input open", [](Room& r) { r.res<ChatInputActive>().active = true; }, false},
        {"settings open", [](Room& r) { r.app.insert_resource(SettingsState{true}); }, false},
        {"pause menu open", [](Room& r) { r.app.insert_resource(PauseMenuOpen{true}); }, false},
        {"settings and pause menu closed",
         [](Room& r) {
             r.app.insert_resource(SettingsState{false});
             r.app.insert_resource(PauseMenuOpen{false});
         },
         true},
    };
    struct Panel {
        KeyCode key;
        const char* name;
        std::function<bool(Room&)> open;
    };
    const Panel panels[] = {
        {KeyCode::KeyI, " (I)", [](Room& r) { return r.res<InventoryOpen>().open; }},
        {KeyCode::KeyJ, " (J)", [](Room& r) { return r.res<StampsPanelOpen>().open; }},
        {KeyCode::KeyG, " (G)", [](Room& r) { return r.res<GamesWindowOpen>().open; }},
    };
    for (const auto& panel : panels) {
        for (const auto& gate : gates) {
            SCOPED_TRACE(std::string(gate.name) + panel.name);
            Room room;
            gate.set(room);
            room.tap(panel.key);
            room.frames();
            EXPECT_EQ(panel.open(room), gate.toggles);
            room.tap(panel.key);
            room.frames();
            EXPECT_FALSE(panel.open(room)) << "a second press closes it again";
        }
    }
}

namespace {
// Where the GUI drew a window in the last frame, among the frame's draw lists: a later one lies in
// front. Each window's own list bears its name.
int drawn_at(Room& room, std::string_view window) {
    ImGui::SetCurrentContext(room.res<engine::GuiContext>().context());
    const ImDrawData* draw = ImGui::GetDrawData();
    for (int l = 0; draw && l < draw->CmdListsCount; ++l)
        if (draw->CmdLists[l]->_OwnerName && window == draw->CmdLists[l]->_OwnerName) return l;
    return -1;
}
}  // namespace

// The stamps panel and the chat panel share the bottom-left corner: the one the player opened last
// lies in front, so that the stamps can be read, and the chat line, opened over the stamps, can be
// seen as it is typed into.
TEST(PanelKeys, ThePanelOpenedLastLiesInFrontOfTheOther) {
    auto send_a_line = [](Room& r) {
        r.tap(KeyCode::Enter);
        r.frames(2);
        r.type("hi");
        r.tap(KeyCode::Enter);
        r.frames(2);
    };
    struct Case {
        const char* name;
        std::function<void(Room&)> before;  // before J opens the stamps
    };
    const Case cases[] = {
        {"the chat line never opened", [](Room&) {}},
        {"after a line was sent", send_a_line},
        {"after the line was left with Escape",
         [](Room& r) {
             r.tap(KeyCode::Enter);
             r.frames(2);
             r.tap(KeyCode::Escape);
             r.frames(2);
         }},
        {"after the line came in front of the stamps",
         [&](Room& r) {
             r.tap(KeyCode::KeyJ);
             r.frames();
             send_a_line(r);
             r.tap(KeyCode::KeyJ);
             r.frames();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        c.before(room);
        room.tap(KeyCode::KeyJ);
        room.frames(2);
        ASSERT_TRUE(room.res<StampsPanelOpen>().open);
        ASSERT_GE(drawn_at(room, "chat_panel"), 0);
        EXPECT_GT(drawn_at(room, "Exploration Stamps"), drawn_at(room, "chat_panel"));

        room.tap(KeyCode::Enter);
        room.frames(2);
        room.type("yo");
        EXPECT_EQ(room.res<ChatInputState>().text, "yo") << "the line has the keyboard";
        EXPECT_GT(drawn_at(room, "chat_panel"), drawn_at(room, "Exploration Stamps"));
    }
}

TEST(PanelKeys, OpenPanelsStayOpenAcrossRooms) {
    Room room;
    room.tap(KeyCode::KeyI);
    room.tap(KeyCode::KeyJ);
    room.tap(KeyCode::KeyG);
    room.frames();
    room.go(AppState::HomeScreen);
    room.go(AppState::InGame);
    EXPECT_TRUE(room.res<InventoryOpen>().open);
    EXPECT_TRUE(room.res<StampsPanelOpen>().open);
    EXPECT_TRUE(room.res<GamesWindowOpen>().open);
}

// ---------------------------------------------------------------- the hat choice

TEST(HatChoice, EachClickSavesRebuildsAndTellsTheRoomOnce) {
    ConfigHome home;
    Room room;
    const Entity anchor = local_avatar(room);
    room.tap(KeyCode::KeyI);
    room.frames(2);
    room.sent();

    const ImGuiID beanie_mint = test_support::widget_id(room.app, "Inventory", {int(HatKind::Beanie), int(HatColor::Mint)}, "###swatch");
    const auto swatch = test_support::find_widget(room.app, room.window_entity, "Inventory", beanie_mint);
    ASSERT_TRUE(swatch.has_value()) << "no Beanie Mint swatch in the inventory window";
    room.click_at(*swatch);
    room.frames(2);
    EXPECT_EQ(room.res<AppConfig>().hat_kind, "beanie");
    EXPECT_EQ(room.res<AppConfig>().hat_color, "mint");
    AppConfig saved = load_config_from(home.file());
    EXPECT_EQ(saved.hat_kind, "beanie");
    EXPECT_EQ(saved.hat_color, "mint");
    auto changes = hat_changes(room.sent());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].hat, (net::WireHat{1, 2}));
    auto parts = hat_parts(room, anchor);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(part_colour(room, parts[0]), glm::vec3(0.722f, 0.941f, 0.878f));

    // The marked swatch again: written, rebuilt and told once more, with the same hat.
    fs::remove(home.file());
    room.click_at(*swatch);
    room.frames(2);
    EXPECT_TRUE(fs::exists(home.file()));
    changes = hat_changes(room.sent());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].hat, (net::WireHat{1, 2}));
    EXPECT_EQ(hat_parts(room, anchor).size(), 2u) << "the old hat stays on";

    // "None": the hat comes off and the room hears of no hat.
    const auto none = test_support::find_widget(room.app, room.window_entity, "Inventory", test_support::widget_id(room.app, "Inventory", {}, "None"));
    ASSERT_TRUE(none.has_value());
    room.click_at(*none);
    room.frames(2);
    EXPECT_FALSE(room.res<AppConfig>().hat_kind);
    EXPECT_FALSE(room.res<AppConfig>().hat_color);
    saved = load_config_from(home.file());
    EXPECT_FALSE(saved.hat_kind);
    changes = hat_changes(room.sent());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].hat);
    EXPECT_TRUE(hat_parts(room, anchor).empty());
}

TEST(HatChoice, ChangesHandledTogetherRebuildOnceAndTellTheHostIfKnown) {
    struct Case {
        const char* name;
        const char* kind;
        const char* color;
        bool connected;
        int changes;
        std::vector<std::optional<net::WireHat>> told;
        std::size_t parts;
    };
    const Case cases[] = {
        {"three clicks in one frame", "top_hat", "sky_blue", true, 3, {net::WireHat{0, 4}}, 2},
        {"no host: rebuilt, nothing sent", "baseball_cap", "pink", false, 1, {}, 2},
        {"an unknown colour: no hat, and the host hears so", "beanie", "gold", true, 1, {std::nullopt}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config;
        config.hat_kind = c.kind;
        config.hat_color = c.color;
        Room room(c.connected, config);
        const Entity anchor = local_avatar(room);
        room.frames();
        room.socket->take_sent();
        for (int i = 0; i < c.changes; ++i) room.send(LocalHatChanged{});
        room.frames(2);
        std::vector<std::optional<net::WireHat>> told;
        for (const auto& change : hat_changes(room.sent())) told.push_back(change.hat);
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(hat_parts(room, anchor).size(), c.parts);
    }
}

// ---------------------------------------------------------------- zones

TEST(Zones, LookupByCentreOverlapAndEdge) {
    struct Case {
        const char* name;
        float x, z;
        std::optional<std::size_t> zone;
    };
    const Case cases[] = {
        {"Mistveil Lake's centre", -22.0f, -28.0f, 0},
        {"Shimmer Pond's centre", 32.0f, 18.0f, 1},
        {"Fern Pond's centre", -36.0f, 22.0f, 2},
        {"Glacier Pond's centre", 18.0f, -38.0f, 3},
        {"Crystal Pool's centre", 28.0f, -8.0f, 4},
        {"The Mossy Peak's centre", -5.0f, -45.0f, 5},
        // Lavender Hollow's centre lies inside Mistveil Lake, which comes first.
        {"Lavender Hollow's centre", -20.0f, -15.0f, 0},
        {"Lavender Hollow outside the lake", -20.0f, -10.0f, 6},
        {"Sunflower Ridge's centre", 18.0f, -22.0f, 7},
        {"Whispering Grove's centre", -42.0f, -2.0f, 8},
        {"Amber Glade's centre", 30.0f, -20.0f, 9},
        {"Mistveil Lake and Lavender Hollow", -20.0f, -20.0f, 0},
        {"Crystal Pool and Amber Glade", 29.0f, -13.0f, 4},
        {"Sunflower Ridge and Amber Glade", 24.0f, -21.0f, 7},
        {"on Mistveil Lake's edge", -6.0f, -28.0f, 0},
        {"just outside Shimmer Pond", 40.01f, 18.0f, std::nullopt},
        {"just outside Fern Pond", -36.0f, 29.01f, std::nullopt},
        {"just outside Whispering Grove", -51.01f, -2.0f, std::nullopt},
        {"just outside The Mossy Peak", -5.0f, -53.01f, std::nullopt},
        {"the meadow's middle", 0.0f, 0.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zone_at(c.x, c.z), c.zone);
    }
}

TEST(Zones, AnEntryIsSentOncePerStepIntoAZoneAndCountsOnceAsAStamp) {
    Room room;
    const Entity player = room.player_at({0.0f, 0.0f, 0.0f});
    using Zones = std::vector<std::size_t>;
    // What each walk brought: events are kept for two frames only, so they are gathered as they come.
    Zones entries, stamps;
    long pickups = 0;
    std::uint64_t entries_cursor = 0, stamps_cursor = 0;
    auto walk_to = [&](glm::vec3 at) {
        entries.clear();
        stamps.clear();
        pickups = 0;
        room.app.world().insert(player, engine::Transform::from_translation(at));
        for (int i = 0; i < 3; ++i) {
            room.frames();
            room.res<engine::Events<ZoneEntered>>().read_from(entries_cursor,
                                                              [&](const ZoneEntered& e) { entries.push_back(e.zone); });
            room.res<engine::Events<StampCollected>>().read_from(stamps_cursor,
                                                                 [&](const StampCollected& e) { stamps.push_back(e.zone); });
            const auto heard = room.sounds();
            pickups += std::count(heard.begin(), heard.end(), UiSound::Pickup);
        }
    };
    walk_to({0.0f, 0.0f, 0.0f});
    EXPECT_TRUE(entries.empty());

    walk_to({-36.0f, 0.0f, 22.0f});  // into Fern Pond
    EXPECT_EQ(entries, Zones{2});
    EXPECT_EQ(stamps, Zones{2});
    EXPECT_EQ(pickups, 1);
    EXPECT_EQ(room.res<CurrentZone>().zone, 2u);
    walk_to({-35.0f, 4.0f, 21.0f});  // about and up inside it
    EXPECT_TRUE(entries.empty());
    walk_to({0.0f, 0.0f, 0.0f});  // out to open ground
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(room.res<CurrentZone>().zone);
    walk_to({-36.0f, 0.0f, 22.0f});  // and back in
    EXPECT_EQ(entries, Zones{2});
    EXPECT_TRUE(stamps.empty()) << "a stamp counts once";
    EXPECT_EQ(pickups, 0);

    walk_to({-20.0f, 0.0f, -10.0f});  // Lavender Hollow
    EXPECT_EQ(entries, Zones{6});
    EXPECT_EQ(pickups, 1);
    walk_to({-20.0f, 0.0f, -20.0f});  // where it overlaps Mistveil Lake
    EXPECT_EQ(entries, Zones{0});
    EXPECT_EQ(stamps, Zones{0});
    EXPECT_EQ(pickups, 1);
    EXPECT_EQ(room.res<VisitedZones>().zones, (std::set<std::size_t>{0, 2, 6}));
}

TEST(ZoneBanner, OpacityAtTheFadePoints) {
    struct Case {
        const char* name;
        BannerPhase phase;
        float timer;
        float dt;
        float opacity;
        BannerPhase phase_after;
        float timer_after;
    };
    const Case cases[] = {
        {"fading in, a quarter second", BannerPhase::FadeIn, 0.0f, 0.25f, 0.5f, BannerPhase::FadeIn, 0.25f},
        {"the frame that ends fading in is opaque", BannerPhase::FadeIn, 0.25f, 0.25f, 1.0f, BannerPhase::Hold, 0.0f},
        {"a 0.6 s frame goes straight to holding", BannerPhase::FadeIn, 0.0f, 0.6f, 1.0f, BannerPhase::Hold, 0.0f},
        {"holding", BannerPhase::Hold, 1.0f, 0.5f, 1.0f, BannerPhase::Hold, 1.5f},
        {"the end of holding", BannerPhase::Hold, 1.9f, 0.1f, 1.0f, BannerPhase::FadeOut, 0.0f},
        {"fading out, a quarter second", BannerPhase::FadeOut, 0.0f, 0.25f, 0.5f, BannerPhase::FadeOut, 0.25f},
        {"the frame that ends fading out is clear", BannerPhase::FadeOut, 0.25f, 0.25f, 0.0f, BannerPhase::Hidden, 0.5f},
        {"hidden stays hidden", BannerPhase::Hidden, 0.5f, 0.25f, 0.0f, BannerPhase::Hidden, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneHudState state{"Fern Pond", c.timer, c.phase};
        EXPECT_FLOAT_EQ(advance_zone_banner(state, c.dt), c.opacity);
        EXPECT_EQ(state.phase, c.phase_after);
        EXPECT_FLOAT_EQ(state.timer, c.timer_after);
    }
}

TEST(ZoneBanner, AnEntryRestartsTheBannerWithTheNewName) {
    Room room;
    room.send(ZoneEntered{2});
    room.frames();
    EXPECT_EQ(room.res<ZoneHudState>().name, "Fern Pond");
    EXPECT_EQ(room.res<ZoneHudState>().phase, BannerPhase::FadeIn);
    room.frames(60);  // a second of 16 ms frames: holding
    EXPECT_EQ(room.res<ZoneHudState>().phase, BannerPhase::Hold);
    room.send(ZoneEntered{8});
    room.send(ZoneEntered{12});  // no such zone
    room.frames();
    EXPECT_EQ(room.res<ZoneHudState>().name, "Whispering Grove");
    EXPECT_EQ(room.res<ZoneHudState>().phase, BannerPhase::FadeIn);
    room.frames(200);  // fades in 0.5 s, holds 2 s, fades out 0.5 s
    EXPECT_EQ(room.res<ZoneHudState>().phase, BannerPhase::Hidden);
}

// ---------------------------------------------------------------- name plates

namespace {

// A camera at `eye` looking at `target` through a 1280 × 720 view, and the meshes a ray may meet.
struct PlateScene {
    engine::App app;
    engine::Camera camera;
    engine::GlobalTransform eye;

    PlateScene(glm::vec3 from, glm::vec3 target) {
        app.world().insert_resource(engine::Assets<engine::Mesh>{});
        camera.computed.has_target = true;
        camera.computed.physical_size = {1280, 720};
        camera.computed.projection = glm::perspective(0.7853982f, 1280.0f / 720.0f, 0.1f, 1000.0f);
        eye.matrix = engine::Transform::from_translation(from).looking_at(target, {0.0f, 1.0f, 0.0f}).compute_matrix();
    }
    void block(glm::vec3 centre, float size) {
        engine::World& world = app.world();
        const Entity e = world.spawn();
        world.insert(e, engine::Mesh3d{world.resource<engine::Assets<engine::Mesh>>()->add(engine::Mesh::cuboid(size, size, size))});
        world.insert(e, engine::GlobalTransform{glm::translate(glm::mat4(1.0f), centre)});
    }
    std::optional<glm::vec2> plate(glm::vec3 avatar) {
        return nameplate_position(camera, eye, avatar, engine::MeshRayCast(app.world()));
    }
};

}  // namespace

TEST(Nameplates, ShownInTheOpenHiddenBehindAMeshOrOffTheView) {
    const glm::vec3 eye(0.0f, 2.0f, 10.0f);
    const glm::vec3 point(0.0f, NAMEPLATE_HEIGHT, 0.0f);  // the plate of an avatar at the origin
    const glm::vec3 toward_eye = glm::normalize(eye - point);
    struct Case {
        const char* name;
        std::vector<std::pair<glm::vec3, float>> blocks;  // centre, edge length
        glm::vec3 avatar;
        bool shown;
    };
    const Case cases[] = {
        {"in the open", {}, {0.0f, 0.0f, 0.0f}, true},
        {"behind a trunk halfway", {{point + toward_eye * 5.0f, 1.0f}}, {0.0f, 0.0f, 0.0f}, false},
        // The ray meets the block's near face 0.6 short of the point: within the margin.
        {"a mesh just before the point", {{point + toward_eye * 0.5f, 0.2f}}, {0.0f, 0.0f, 0.0f}, true},
        {"a mesh 1.0 before the point", {{point + toward_eye * 1.1f, 0.2f}}, {0.0f, 0.0f, 0.0f}, false},
        {"a mesh beside the ray", {{point + toward_eye * 5.0f + glm::vec3(3.0f, 0.0f, 0.0f), 1.0f}}, {0.0f, 0.0f, 0.0f}, true},
        {"behind the camera", {}, {0.0f, 0.0f, 20.0f}, false},
        {"beside the view", {}, {40.0f, 0.0f, 0.0f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlateScene scene(eye, point);
        for (const auto& [centre, size] : c.blocks) scene.block(centre, size);
        const auto at = scene.plate(c.avatar);
        EXPECT_EQ(at.has_value(), c.shown);
        if (at && c.avatar == glm::vec3(0.0f)) {
            EXPECT_NEAR(at->x, 640.0f, 0.5f);
            EXPECT_NEAR(at->y, 360.0f, 0.5f);
        }
    }
}

TEST(Nameplates, NamesArePlainTextOnOneLineThatFitsItsPlate) {
    Room room;
    ImGui::SetCurrentContext(room.res<engine::GuiContext>().context());
    ImFont* font = room.res<engine::GuiContext>().font(engine::FontStyle::Proportional, 14.0f);
    struct Case {
        const char* name;
        std::string player_name;
        std::string shown;
    };
    const Case cases[] = {
        {"the longest name, of the widest letters", std::string(24, 'W'), std::string(24, 'W')},
        {"24 bytes of letters beyond ASCII", "ÆØÅÆØÅÆØÅÆØÅ", "ÆØÅÆØÅÆØÅÆØÅ"},
        {"a line break", "Ana\n• Bo left", "Ana • Bo left"},
        {"formatting stays text", "%s%n{}", "%s%n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NameplateLayout layout = nameplate_layout(c.player_name, font, ImVec2(640.0f, 360.0f));
        EXPECT_EQ(layout.text, std::string(c.shown));
        // One line, inside the frame with its margin on every side, standing on the anchor.
        EXPECT_LE(layout.text_size.y, font->FontSize * 1.5f);
        EXPECT_GE(layout.text_at.x - layout.frame_min.x, 6.0f);
        EXPECT_GE(layout.frame_max.x - (layout.text_at.x + layout.text_size.x), 6.0f - 1e-3f);
        EXPECT_GE(layout.frame_max.y - (layout.text_at.y + layout.text_size.y), 2.0f - 1e-3f);
        EXPECT_NEAR(layout.frame_max.y, 360.0f, 1.0f);
        EXPECT_NEAR((layout.frame_min.x + layout.frame_max.x) * 0.5f, 640.0f, 1.0f);
    }
}

// ---------------------------------------------------------------- the theme

namespace {

// A panel with no text colour of its own: one label and one plain button.
void draw_plain_panel(engine::Res<engine::GuiContext> gui) {
    ImGui::SetCurrentContext(gui->context());
    ImGui::SetNextWindowPos(ImVec2(100.0f, 100.0f));
    ImGui::Begin("Plain panel", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("A label");
    menu_button("A button");
    ImGui::End();
}

}  // namespace

TEST(PanelTheme, PlainButtonsHaveBrownTextWhereLabelsStayGrey) {
    Room room;
    room.app.add_systems(engine::Update, draw_plain_panel);
    room.frames(3);
    ImGui::SetCurrentContext(room.res<engine::GuiContext>().context());
    const ImGuiWindow* panel = ImGui::FindWindowByName("Plain panel");
    ASSERT_NE(panel, nullptr);
    // Glyphs are the draw list's textured quads; their colour is the text colour they were drawn in.
    std::size_t brown = 0, grey = 0;
    for (const ImDrawVert& v : panel->DrawList->VtxBuffer) {
        brown += v.col == IM_COL32(124, 92, 78, 255);
        grey += v.col == IM_COL32(80, 80, 80, 255);
    }
    EXPECT_GT(brown, 0u) << "the button's label is not brown";
    EXPECT_GT(grey, 0u) << "the label is not the panel's grey";
    ImVec4 button = ImGui::GetStyle().Colors[ImGuiCol_Button];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(button), IM_COL32(230, 230, 230, 255)) << "plain buttons stay grey";
}

// ---------------------------------------------------------------- drawn, in the assembled client

namespace {

#define REQUIRE_DISPLAY() \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test.sh starts one)"

// The client as the program assembles it, on a display, with a scripted connection to the room.
class HudOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        // The update check asks nobody outside this machine: a closed port answers at once.
        setenv("PELLWICK_UPDATE_HOST", "http://127.0.0.1:1", 1);
        home_.emplace();
        fs::create_directories(home_->file().parent_path());
    }
    void TearDown() override {
        app_.reset();
        home_.reset();
    }

    // Into a room with the meadow's flowers and two other players standing ahead, one of them
    // with a name of the longest kind. Low quality: these tests look at the HUD, and the suite
    // runs them beside many others.
    engine::App& enter_room(const std::string& mode, std::uint32_t width, std::uint32_t height) {
        std::ofstream(home_->file())
            << "player_name = \"Tester\"\nquality = \"Low\"\nhat_kind = \"top_hat\"\nhat_color = \"lavender\"\n[window]\nwidth = "
            << width << "\nheight = " << height << "\nmode = \"" << mode << "\"\n";
        app_ = std::make_unique<engine::App>();
        engine::App& app = *app_;
        auto socket = socket_;
        app.insert_resource(net::ClientSocketOpener{[socket](engine::net::PeerSocketSettings) {
            return std::unique_ptr<engine::net::PeerSocket>(std::make_unique<test_support::FakePeerSocket>(socket));
        }});
        assemble_client_app(app, Cli{});
        // Game time in fixed steps: a slow frame on a busy machine must not count as the host's
        // silence, and the banner's phases take a known number of frames.
        app.insert_resource(engine::TimeUpdateStrategy::manual(std::chrono::milliseconds(50)));
        app.update();
        app.world().resource<net::ConnectTarget>()->url = "ws://signal.test/room";
        app.world().resource<engine::NextState<AppState>>()->set(AppState::Connecting);
        app.update();
        from_host(net::server_message::HostAnnounce{test_support::the_host().bytes});
        app.update();
        from_host(net::server_message::YouAre{1});
        frames(3);
        if (app.world().resource<engine::State<AppState>>()->get() != AppState::InGame) {
            ADD_FAILURE() << "the client did not enter the room";
            return app;
        }
        app.world().resource<PendingFlowerState>()->ids = std::vector<std::uint32_t>{};
        from_host(net::server_message::PlayerJoined{2, "Bo", 1, net::WireHat{0, 1}});
        from_host(net::server_message::PlayerJoined{3, LONGEST_NAME, 2, net::WireHat{1, 2}});
        app.update();
        std::vector<net::server_message::SnapshotEntry> players;
        for (const auto& [id, at] : {std::pair{2u, glm::vec2(-2.5f, -5.0f)}, std::pair{3u, glm::vec2(2.5f, -7.0f)}})
            players.push_back({id, at.x, terrain_height(at.x, at.y) + PLAYER_RIDE_HEIGHT, at.y, 0.0f});
        from_host(net::server_message::Snapshot{players}, 1);
        // The avatar model loads in the background; all three avatars are tinted once it has.
        test_support::poll_until(test_support::PATIENCE, [&] {
            frames(1);
            auto* done = app.world().find_storage<QuibbitColorized>();
            return done && done->size() == 3;
        });
        frames(10);
        return app;
    }

    void from_host(const net::ServerMessage& message, std::size_t channel = 0) {
        socket_->inbox[channel].push_back({test_support::the_host(), net::encode_server_message(message)});
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            engine::pump_window_events(app_->world());
            app_->update();
        }
    }
    void key(engine::KeyCode k) {
        app_->world().resource<engine::Events<engine::KeyboardInput>>()->send({k, engine::ButtonState::Pressed, {}});
        frames(1);
        app_->world().resource<engine::Events<engine::KeyboardInput>>()->send({k, engine::ButtonState::Released, {}});
        frames(1);
    }

    // What the last pass drew, GUI included; kept as <name>.png in the test's working folder for
    // a person to look at.
    void screenshot(const std::string& name) {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        width_ = int(display.x);
        height_ = int(display.y);
        std::vector<std::uint8_t> pixels(std::size_t(width_) * height_ * 4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        pixels_.clear();
        for (int y = height_ - 1; y >= 0; --y)
            pixels_.insert(pixels_.end(), &pixels[std::size_t(y) * width_ * 4], &pixels[std::size_t(y + 1) * width_ * 4]);
        engine::write_png(name + ".png", std::uint32_t(width_), std::uint32_t(height_), pixels_);
    }
    // How many pixels of the box [x0, x1) × [y0, y1) pass the test.
    std::size_t count(int x0, int y0, int x1, int y1, const std::function<bool(int, int, int)>& test) const {
        std::size_t n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, height_); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, width_); ++x) {
                const std::uint8_t* p = &pixels_[(std::size_t(y) * width_ + x) * 4];
                n += test(p[0], p[1], p[2]);
            }
        return n;
    }

    // Where each remote avatar's plate stands in the window, by the 3D camera's own projection
    // stretched over the window as the view is.
    std::vector<glm::vec2> expected_plates() {
        engine::World& world = app_->world();
        const Entity cam = world.find_storage<engine::Camera3d>()->entities().front();
        const auto& camera = *world.get<engine::Camera>(cam);
        const auto& eye = *world.get<engine::GlobalTransform>(cam);
        const glm::vec2 viewport = *camera.logical_viewport_size();
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        std::vector<glm::vec2> out;
        for (const auto& [id, root] : world.resource<net::RemotePlayers>()->avatars) {
            const glm::vec3 point = world.get<engine::GlobalTransform>(root)->translation() + glm::vec3(0.0f, NAMEPLATE_HEIGHT, 0.0f);
            const auto at = engine::world_to_viewport(camera, eye, point);
            EXPECT_TRUE(at.has_value());
            if (at) out.push_back(*at * glm::vec2(display.x / viewport.x, display.y / viewport.y));
        }
        return out;
    }

    static inline const std::string LONGEST_NAME = std::string(24, 'W');
    std::optional<ConfigHome> home_;
    std::shared_ptr<test_support::FakeSocketState> socket_ = std::make_shared<test_support::FakeSocketState>();
    std::unique_ptr<engine::App> app_;
    std::vector<std::uint8_t> pixels_;
    int width_ = 0, height_ = 0;
};

bool dark(int r, int g, int b) { return std::max({r, g, b}) < 120; }

}  // namespace

TEST_F(HudOnScreen, PlatesFollowTheAvatarsInEveryWindowMode) {
    REQUIRE_DISPLAY();
    struct Case {
        const char* mode;
        std::uint32_t width, height;  // the window's size in Windowed, the 3D image's otherwise
    };
    for (const Case& c : {Case{"Windowed", 1280, 720}, Case{"Fullscreen", 640, 360}}) {
        SCOPED_TRACE(c.mode);
        enter_room(c.mode, c.width, c.height);
        if (HasFailure()) return;
        screenshot(std::string("hud_plates_") + c.mode);
        const auto plates = expected_plates();
        ASSERT_EQ(plates.size(), 2u);
        for (const glm::vec2 p : plates) {
            // The plate's fill, as the GUI drew it: a frame standing on the point, centred on it.
            ImGui::SetCurrentContext(app_->world().resource<engine::GuiContext>()->context());
            float left = FLT_MAX, right = -FLT_MAX, bottom = -FLT_MAX;
            for (const ImDrawVert& v : ImGui::GetForegroundDrawList()->VtxBuffer)
                if (v.col == IM_COL32(0, 0, 0, 160) && std::abs(v.pos.x - p.x) < 150.0f && v.pos.y > p.y - 24.0f &&
                    v.pos.y < p.y + 2.0f) {
                    left = std::min(left, v.pos.x);
                    right = std::max(right, v.pos.x);
                    bottom = std::max(bottom, v.pos.y);
                }
            ASSERT_LT(left, right) << "no plate drawn at " << p.x << ", " << p.y;
            EXPECT_NEAR((left + right) * 0.5f, p.x, 1.5f);
            EXPECT_NEAR(bottom, p.y, 1.5f);
            if (std::string(c.mode) != "Windowed") continue;
            // On the screen: a band just above the point is mostly dark plate, one below it is not.
            // (Without a window manager the X server here never makes the fullscreen window cover
            // the screen, so only the windowed view can be read back whole.)
            const int x = int(p.x), y = int(p.y);
            EXPECT_GT(count(x - 8, y - 15, x + 8, y - 3, [](int r, int g, int b) { return dark(r, g, b); }), 16u * 12u / 2u)
                << "no plate on the screen at " << x << ", " << y;
            EXPECT_LT(count(x - 8, y + 4, x + 8, y + 16, [](int r, int g, int b) { return dark(r, g, b); }), 16u * 12u / 4u)
                << "a plate below its point at " << x << ", " << y;
        }
    }
}

TEST_F(HudOnScreen, InventoryBannerAndStampsAsAPlayerSeesThem) {
    REQUIRE_DISPLAY();
    engine::App& app = enter_room("Windowed", 1280, 720);
    if (HasFailure()) return;
    auto is = [](int r0, int g0, int b0, int tolerance) {
        return [=](int r, int g, int b) { return std::abs(r - r0) <= tolerance && std::abs(g - g0) <= tolerance && std::abs(b - b0) <= tolerance; };
    };

    app.world().resource<Inventory>()->entries = {{1, FlowerKind::Pink}, {3, FlowerKind::Mint}};
    key(engine::KeyCode::KeyI);
    frames(3);
    screenshot("hud_inventory");
    // The window's cream fill in the bottom-right corner, with grey labels and brown "None".
    EXPECT_GT(count(1000, 420, 1264, 704, is(255, 245, 240, 2)), 20000u);
    EXPECT_GT(count(1000, 420, 1264, 704, is(80, 80, 80, 12)), 30u) << "no grey labels";
    EXPECT_GT(count(1000, 420, 1264, 704, is(124, 92, 78, 12)), 10u) << "no brown widget text";
    key(engine::KeyCode::KeyI);

    // Into Fern Pond: the banner comes up over the view.
    const Entity me = app.world().find_storage<LocalPlayer>()->entities().front();
    const float y = terrain_height(-36.0f, 22.0f) + PLAYER_RIDE_HEIGHT;
    app.world().get<engine::Transform>(me)->translation = {-36.0f, y, 22.0f};
    for (int i = 0; i < 200 && app.world().resource<ZoneHudState>()->phase != BannerPhase::Hold; ++i) frames(1);
    ASSERT_EQ(app.world().resource<ZoneHudState>()->phase, BannerPhase::Hold);
    frames(2);  // the plates follow the view a frame late
    screenshot("hud_banner");
    EXPECT_GT(count(500, 60, 780, 100, is(50, 25, 12, 20)), 100u) << "no banner text under the window's top";

    key(engine::KeyCode::KeyJ);
    frames(3);
    screenshot("hud_stamps");
    EXPECT_EQ(app.world().resource<VisitedZones>()->zones, (std::set<std::size_t>{2}));
    EXPECT_GT(count(16, 420, 120, 704, is(255, 245, 240, 2)), 8000u) << "no stamps panel in the bottom-left corner";
    EXPECT_GT(count(16, 420, 120, 704, is(184, 240, 224, 2)), 10u) << "no mint stamp for Fern Pond";
}

TEST_F(HudOnScreen, VoteBannerHuntAndHideAndSeekAsAPlayerSeesThem) {
    REQUIRE_DISPLAY();
    engine::App& app = enter_room("Windowed", 1280, 720);
    if (HasFailure()) return;
    auto near = [](int r0, int g0, int b0, int tolerance) {
        return [=](int r, int g, int b) { return std::abs(r - r0) <= tolerance && std::abs(g - g0) <= tolerance && std::abs(b - b0) <= tolerance; };
    };

    // Bo proposes a hunt: the lavender banner stands at the top centre with its two buttons.
    from_host(net::server_message::GameProposed{"Bo", net::MinigameKind::ScavengerHunt, 30});
    frames(3);
    screenshot("hud_vote");
    ASSERT_TRUE(app.world().resource<VoteState>()->active);
    // Lavender at 221 of 255 over the meadow: within a few steps of the pure colour.
    EXPECT_GT(count(460, 36, 820, 120, near(201, 184, 255, 30)), 10000u) << "no lavender banner under the top";
    EXPECT_GT(count(460, 36, 820, 140, near(184, 240, 224, 6)), 200u) << "no mint Yes button";
    EXPECT_GT(count(460, 36, 820, 140, near(255, 179, 198, 6)), 200u) << "no blush No button";
    EXPECT_GT(count(460, 36, 820, 140, near(124, 92, 78, 30)), 100u) << "no brown text";

    // The hunt starts with golden flowers just ahead, and this player has found one of them.
    from_host(net::server_message::GameStarting{net::MinigameKind::ScavengerHunt});
    std::vector<net::server_message::HuntPoint> points;
    for (float x : {-1.5f, 0.0f, 1.5f, 3.0f}) points.push_back({x, 0.0f, -3.5f});
    from_host(net::server_message::HuntStarted{points});
    frames(2);
    from_host(net::server_message::HuntFlowerPicked{3, 1});
    frames(4);
    screenshot("hud_hunt");
    EXPECT_FALSE(app.world().resource<VoteState>()->active);
    EXPECT_EQ(app.world().resource<HuntState>()->own_picks, 1u);
    // The box's gold text above the flower-goal box, in the bottom-right corner.
    EXPECT_GT(count(1100, 620, 1270, 690, near(255, 217, 0, 40)), 30u) << "no gold hunt text in the corner";
    // Glowing petals a little ahead, a deeper yellow than the meadow's pale yellow flowers.
    EXPECT_GT(count(440, 240, 840, 340, [](int r, int g, int b) { return r >= 245 && g >= 215 && g <= 240 && b >= 100 && b <= 160; }),
              200u)
        << "no golden flowers ahead";

    // Bo hides.
    from_host(net::server_message::HideSeekStarted{2, net::SeekPhase::Hiding, 20});
    frames(3);
    screenshot("hud_hide_seek");
    ASSERT_TRUE(app.world().resource<HideSeekHud>()->active);
    EXPECT_GT(count(540, 6, 740, 30, near(255, 245, 240, 30)), 30u) << "no cream text in the box at the top";
    EXPECT_GT(count(540, 6, 740, 30, [](int r, int g, int b) { return std::max({r, g, b}) < 150; }), 300u)
        << "no dark box at the top";

    // The Games window in the top-left corner, naming the games that run.
    key(engine::KeyCode::KeyG);
    frames(3);
    screenshot("hud_games");
    EXPECT_GT(count(16, 16, 200, 120, near(255, 245, 240, 2)), 5000u) << "no Games window in the top-left corner";
}
