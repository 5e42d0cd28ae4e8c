// One frame of the room on the built meadow (terrain, ponds, 961 flowers, the local avatar) with
// remote players standing about, without a display: the whole Update and PostUpdate of the room's
// world, chat and name plates, with the name plates' plugin and without it. The argument is the
// number of remote players. The plates cost one mesh ray cast each per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/default_plugins.hpp"
#include "engine/input.hpp"
#include "menus/settings.hpp"
#include "net/handover.hpp"
#include "play/chat.hpp"
#include "play/nameplate.hpp"
#include "shell/app_state.hpp"
#include "shell/builtin_assets.hpp"
#include "shell/config.hpp"
#include "shell/render_scale.hpp"
#include "shell/sound.hpp"
#include "world/flowers.hpp"
#include "world/ingame.hpp"
#include "world/player.hpp"
#include "world/world_layout.hpp"

namespace {

std::unique_ptr<engine::App> meadow(bool plates, int remote_players) {
    auto app = std::make_unique<engine::App>();
    app->add_plugins(BuiltinAssetsPlugin{});
    app->add_plugins(engine::MinimalPlugins{}, engine::InputPlugin{}, engine::AssetPlugin{}, engine::RenderPlugin{});
    app->insert_resource(engine::TimeUpdateStrategy::manual(std::chrono::milliseconds(16)))
        .insert_resource(AppConfig{})
        .insert_resource(QualityPreset::Medium)
        .insert_resource(AppWindowMode::Windowed)
        .insert_resource(AppResolution{1280, 720})
        .insert_resource(engine::RenderTargetSize{1280, 720, 1.0f})
        .init_resource<RenderScaleTarget>();
    app->add_event<UiSound>();
    app->init_state<AppState>(AppState::HomeScreen);
    app->add_plugins(SettingsPlugin{}, InGamePlugin{}, ChatPlugin{}, RenderScalePlugin{});
    if (plates) app->add_plugins(NameplatePlugin{});
    engine::Window window;
    window.resolution = engine::WindowResolution(1280.0f, 720.0f);
    const engine::Entity window_entity = app->world().spawn();
    app->world().insert(window_entity, window);
    app->world().insert(window_entity, engine::PrimaryWindow{});
    app->update();
    app->world().resource<engine::NextState<AppState>>()->set(AppState::InGame);
    app->update();
    app->world().resource<PendingFlowerState>()->ids = std::vector<std::uint32_t>{};
    app->update();
    // Ahead of the camera, spread across the view and from near to far, among the flowers.
    for (int i = 0; i < remote_players; ++i) {
        const float x = -6.0f + 12.0f * float(i) / float(std::max(remote_players - 1, 1));
        const float z = -4.0f - 3.0f * float(i % 4);
        const engine::Entity e = app->world().spawn();
        app->world().insert(e, engine::Transform::from_xyz(x, terrain_height(x, z) + PLAYER_RIDE_HEIGHT, z));
        app->world().insert(e, PlayerName{"Player " + std::to_string(i)});
    }
    for (int i = 0; i < 3; ++i) app->update();
    return app;
}

void BM_room_frame(benchmark::State& state, bool plates) {
    auto app = meadow(plates, int(state.range(0)));
    for (auto _ : state) app->update();
}

void BM_room_frame_without_plates(benchmark::State& state) { BM_room_frame(state, false); }
void BM_room_frame_with_plates(benchmark::State& state) { BM_room_frame(state, true); }

}  // namespace

BENCHMARK(BM_room_frame_without_plates)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_room_frame_with_plates)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
