#pragma once

// The meadow's vegetation on entering a room: the small trees and bushes of the decoration list
// and the big trees with their ladders, each piece with a dark outline shell, and the sway of
// their foliage.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"
#include "engine/time.hpp"

// On every foliage sphere and leaf blob: its sway phase and the place it sways around.
struct TreeSway {
    float phase = 0.0f;
    float base_x = 0.0f;
    float base_z = 0.0f;
};

// On every outline shell: a slightly larger copy of a piece, drawn dark from the inside. Shells
// stay where they were spawned while their foliage sways, and cast their piece's shadow.
struct CelOutline {};

// Outline shells are this much larger than the piece they surround.
inline constexpr float OUTLINE_GROWTH_SOLID = 1.06f;   // trunks and branches
inline constexpr float OUTLINE_GROWTH_SPHERE = 1.04f;  // foliage and leaf blobs
// How far a swaying piece strays from its place at most (0.06 and 0.05 along two axes).
inline constexpr float SWAY_REACH = 0.08f;

// The shortest turn that takes +y to the unit vector `to` (none when they nearly agree, a half
// turn about -z when they nearly oppose).
glm::quat rotation_from_up(glm::vec3 to);

// Spawns the decorations and then the big trees (with their climbing roots and rungs), every
// entity scoped to the room.
void build_vegetation(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                      engine::Assets<engine::StandardMaterial>& materials);

void tree_sway(engine::Res<engine::Time> time, engine::Query<engine::Transform&, const TreeSway&> swaying);
