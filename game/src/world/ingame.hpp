#pragma once

// The room's world on the client: what entering a room builds and in which order, and what leaving
// it takes away. The parts live in this folder, one file each; InGamePlugin registers them all.
#include "engine/ecs.hpp"
#include "engine/window.hpp"
#include "shell/app_state.hpp"
#include "world/climbing.hpp"

// Marks an entity as belonging to the visit: leaving the room despawns it with its descendants.
inline engine::StateScoped<AppState> in_game() { return {AppState::InGame}; }

void release_cursor(engine::Query<engine::Window&, engine::With<engine::PrimaryWindow>> windows);
void cleanup_ingame_entities(engine::Commands commands,
                             engine::Query<engine::Entity, const engine::StateScoped<AppState>&> scoped);
void reset_climb_state(engine::ResMut<ClimbState> climb);

struct InGamePlugin {
    void build(engine::App& app) const;
};
