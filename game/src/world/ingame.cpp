#include "world/ingame.hpp"

#include "world/avatar.hpp"
#include "world/climbing.hpp"
#include "world/flowers.hpp"
#include "world/meadow.hpp"
#include "world/orbit_camera.hpp"
#include "world/player.hpp"
#include "world/render_scale_view.hpp"
#include "world/vegetation.hpp"
#include "world/water.hpp"

using engine::Commands;
using engine::Entity;
using engine::Query;
using engine::ResMut;
using engine::With;

// ---------------------------------------------------------------- leaving a room

void release_cursor(Query<engine::Window&, With<engine::PrimaryWindow>> windows) {
    if (engine::Window* window = windows.single()) window->cursor = engine::CursorOptions{};
}

void cleanup_ingame_entities(Commands commands, Query<Entity, const engine::StateScoped<AppState>&> scoped) {
    for (const auto& [entity, scope] : scoped)
        if (scope.value == AppState::InGame) commands.entity(entity).despawn();
}

void reset_climb_state(ResMut<ClimbState> climb) { *climb = ClimbState{}; }

// ---------------------------------------------------------------- the plugin

void InGamePlugin::build(engine::App& app) const {
    app.init_resource<PlayerFacing>()
        .init_resource<CameraOrbit>()
        .init_resource<CameraOrbitActive>()
        .init_resource<InWater>()
        .init_resource<NoclipMode>()
        .init_resource<PendingFlowerState>()
        .init_resource<PreviousHover>()
        .init_resource<HoveredTree>()
        .init_resource<ClimbState>();
    // Read by the hover; the pickup module registers it too, whichever comes first.
    app.init_resource<HoveredFlower>();
    // The splash; the sound module registers it too.
    app.add_event<UiSound>();

    app.add_systems(engine::Startup, load_quibbit_model);
    app.add_systems(engine::OnEnter(AppState::InGame), engine::chain(setup_ingame, init_flower_assets));
    app.add_systems(engine::OnExit(AppState::InGame), release_cursor, cleanup_ingame_entities, reset_climb_state);
    app.add_systems(engine::Update, colorize_quibbit_materials, procedural_quibbit_animation);
    const auto in_room = engine::in_state(AppState::InGame);
    // The camera follows after the movement so that it does not trail the avatar by a frame.
    app.add_systems(engine::Update,
                    engine::group(camera_look, apply_player_yaw, toggle_noclip, player_movement, player_gravity,
                                  camera_follow, update_hovered_flower, highlight_hovered_flower, update_cursor_grab,
                                  tree_sway, detect_water, play_splash_sound, update_water_overlay)
                        .run_if(in_room));
    // The climb's click runs after the flower hover of this pass and before the flower pickup
    // (whose plugin comes later): tree_click_climb decides which of the two takes a click.
    app.add_systems(engine::Update, engine::group(apply_pending_flower_state, sync_render_scale_ingame, hop_meter_ui,
                                                  hop_meter_update, hop_cancel_animation, update_hovered_tree,
                                                  tree_click_climb, climb_movement, animate_ladder_rungs)
                                        .run_if(in_room));
}

