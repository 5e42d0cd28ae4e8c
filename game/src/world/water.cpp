/*
 * Tests the local player's feet against the ponds and lets a splash sound and a tint follow from
 * the result. detect_water writes InWater only when the answer flips, and the other two functions
 * act only on that change, so rewriting an equal value would replay the splash while wading.
 */
#include "world/water.hpp"

#include "world/player.hpp"

using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::With;

void detect_water(Query<const engine::Transform&, With<LocalPlayer>> players, engine::Option<engine::Res<WaterBodies>> water,
                  ResMut<InWater> in_water) {
    // Without pond data or a player the last answer stands.
    if (!water) return;
    const engine::Transform* player = players.single();
    if (!player) return;
    const glm::vec3 p = player->translation;
    const float feet = p.y - PLAYER_RIDE_HEIGHT;
    bool inside = false;
    for (const WaterBody& body : water->bodies) {
        const float dx = p.x - body.x;
        const float dz = p.z - body.z;
        // Both bounds inclusive: feet exactly at the surface on the rim are wet.
        if (dx * dx + dz * dz <= body.radius * body.radius && feet <= body.level) {
            inside = true;
            break;
        }
    }
    if (in_water.get().value != inside) in_water->value = inside;
}

void play_splash_sound(Res<InWater> in_water, engine::EventWriter<UiSound> sounds) {
    // Coming out is a change as well, so the value is tested to keep it silent.
    if (in_water.is_changed() && in_water->value) sounds.send(UiSound::Splash);
}

void update_water_overlay(Res<InWater> in_water, Query<engine::Visibility&, With<WaterOverlay>> overlays) {
    if (!in_water.is_changed()) return;
    for (engine::Visibility& visibility : overlays)
        visibility = in_water->value ? engine::Visibility::Visible : engine::Visibility::Hidden;
}
