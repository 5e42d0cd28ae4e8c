#pragma once

// The ponds' water: where it lies, whether the avatar is in it, the splash on wading in and the
// tint shown under water. There is no swimming: the avatar walks on the pond floor.
#include <vector>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "shell/sound.hpp"

struct LocalPlayer;

// True while the local avatar's feet are in a pond. Written only when it changes, so a change
// means the avatar went in or came out.
struct InWater {
    bool value = false;
};

struct WaterBody {
    float x;
    float z;
    float level;   // the surface's height
    float radius;  // of the water disc around (x, z)
};

// One per pond, in the pond table's order.
struct WaterBodies {
    std::vector<WaterBody> bodies;
};

// The full-window tint shown while the avatar is under water.
struct WaterOverlay {};

void detect_water(engine::Query<const engine::Transform&, engine::With<LocalPlayer>> players,
                  engine::Option<engine::Res<WaterBodies>> water, engine::ResMut<InWater> in_water);
void play_splash_sound(engine::Res<InWater> in_water, engine::EventWriter<UiSound> sounds);
void update_water_overlay(engine::Res<InWater> in_water,
                          engine::Query<engine::Visibility&, engine::With<WaterOverlay>> overlays);
