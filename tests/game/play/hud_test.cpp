// The room's HUD on the engine's windowless core: the inventory window and the hat choice, the
// zones and their banner, the exploration stamps and the name plates.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "room_harness.hpp"
#include "shell/hats.hpp"
#include "shell/input_gates.hpp"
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

TEST(HatBytes, OneIsABeanieTwoACapAndAnyOtherKindByteATopHat) {
    struct Case {
        std::uint8_t byte;
        HatKind kind;
    };
    const Case cases[] = {
        {0, HatKind::TopHat}, {1, HatKind::Beanie}, {2, HatKind::BaseballCap}, {3, HatKind::TopHat}, {255, HatKind::TopHat},
    };
    for (const auto& c : cases) EXPECT_EQ(hat_kind_from_byte(c.byte), c.kind) << int(c.byte);
}

// ---------------------------------------------------------------- the I and J keys

TEST(PanelKeys, IAndJToggleTheirPanelsUnlessAGateHoldsTheKeys) {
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
        std::function<bool(Room&)> open;
    };
    const Panel panels[] = {
        {KeyCode::KeyI, [](Room& r) { return r.res<InventoryOpen>().open; }},
        {KeyCode::KeyJ, [](Room& r) { return r.res<StampsPanelOpen>().open; }},
    };
    for (const auto& panel : panels) {
        for (const auto& gate : gates) {
            SCOPED_TRACE(std::string(gate.name) + (panel.key == KeyCode::KeyI ? " (I)" : " (J)"));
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

TEST(PanelKeys, OpenPanelsStayOpenAcrossRooms) {
    Room room;
    room.tap(KeyCode::KeyI);
    room.tap(KeyCode::KeyJ);
    room.frames();
    room.go(AppState::HomeScreen);
    room.go(AppState::InGame);
    EXPECT_TRUE(room.res<InventoryOpen>().open);
    EXPECT_TRUE(room.res<StampsPanelOpen>().open);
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

TEST(HatChoice, SeveralChangesInOneFrameMakeOneRebuildAndOneMessage) {
    AppConfig config;
    config.hat_kind = "top_hat";
    config.hat_color = "sky_blue";
    Room room(true, config);
    const Entity anchor = local_avatar(room);
    room.frames();
    room.sent();
    for (int i = 0; i < 3; ++i) room.send(LocalHatChanged{});
    room.frames(2);
    const auto changes = hat_changes(room.sent());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].hat, (net::WireHat{0, 4}));
    EXPECT_EQ(hat_parts(room, anchor).size(), 2u);
}

TEST(HatChoice, WithoutAHostTheHatIsStillRebuilt) {
    AppConfig config;
    config.hat_kind = "baseball_cap";
    config.hat_color = "pink";
    Room room(false, config);
    const Entity anchor = local_avatar(room);
    room.send(LocalHatChanged{});
    room.frames(2);
    EXPECT_EQ(hat_parts(room, anchor).size(), 2u);
    EXPECT_TRUE(room.socket->take_sent().empty());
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
        EXPECT_EQ(layout.text, engine::gui_text(c.shown));
        // One line, inside the frame with its margin on every side, standing on the anchor.
        EXPECT_LE(layout.text_size.y, font->FontSize * 1.5f);
        EXPECT_GE(layout.text_at.x - layout.frame_min.x, 6.0f);
        EXPECT_GE(layout.frame_max.x - (layout.text_at.x + layout.text_size.x), 6.0f - 1e-3f);
        EXPECT_GE(layout.frame_max.y - (layout.text_at.y + layout.text_size.y), 2.0f - 1e-3f);
        EXPECT_NEAR(layout.frame_max.y, 360.0f, 1.0f);
        EXPECT_NEAR((layout.frame_min.x + layout.frame_max.x) * 0.5f, 640.0f, 1.0f);
    }
}
