#pragma once

// A hundred small leaves drifting down from the meadow's small trees, swaying and turning as they
// fall; one that reaches the ground starts again at the top of its tree. Placed alike on every
// client from the decoration list.
#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/time.hpp"
#include "world/ambient_layout.hpp"

void spawn_leaves(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                  engine::ResMut<engine::Assets<engine::StandardMaterial>> materials);
void animate_leaves(engine::Res<engine::Time> time, engine::Query<const FallingLeaf&, engine::Transform&> leaves);

struct LeavesPlugin {
    void build(engine::App& app) const;
};
