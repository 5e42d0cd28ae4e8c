#pragma once

// The fish of the ponds: a few dark fish per pond swimming elliptical laps under the surface,
// placed alike on every client. When the host reports that someone waded into a pond, that pond's
// fish hide for a while.
#include <cstdint>
#include <vector>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/time.hpp"
#include "world/ambient_layout.hpp"

// Ponds whose fish must scatter, oldest first; the fish drain it.
struct FishScatterQueue {
    std::vector<std::uint8_t> ponds;
};

// How long a scattered pond stays empty, in seconds.
inline constexpr float FISH_SCATTER_SECONDS = 5.0f;

void spawn_fish(engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                engine::ResMut<engine::Assets<engine::StandardMaterial>> materials);
void animate_fish(engine::Res<engine::Time> time, engine::Query<const Fish&, engine::Transform&> fish);
// The queue is the networking client's; an app without it has no scatter to show.
void handle_fish_scatter(engine::Option<engine::ResMut<FishScatterQueue>> queue,
                         engine::Query<Fish&, engine::Visibility&> fish);
void fish_scatter_recovery(engine::Res<engine::Time> time, engine::Query<Fish&, engine::Visibility&> fish);

struct FishPlugin {
    void build(engine::App& app) const;
};
