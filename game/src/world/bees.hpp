#pragma once

// Twelve bees circling flowers of the meadow, bobbing as they fly. Local to each client: the
// flower list and the world's hashes place them, so every client shows the same bees.
#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/time.hpp"
#include "world/ambient_layout.hpp"

void spawn_bees(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                engine::ResMut<engine::Assets<engine::StandardMaterial>> materials);
void animate_bees(engine::Res<engine::Time> time, engine::Query<const Bee&, engine::Transform&> bees);

struct BeePlugin {
    void build(engine::App& app) const;
};
