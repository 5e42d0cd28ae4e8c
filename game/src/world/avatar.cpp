/*
 * Spawns the avatar's model with its hat anchor, tints its materials, and poses the local player's
 * model from velocity, keys and time. The marker components set at spawn tie the steps together:
 * the tint component selects the avatars to colour, the scene-child marker leads the animation to
 * the transform it overwrites, and the hat anchor stops the tinting walk. Tinting waits until a
 * mesh with an available material is found below the avatar, then marks the avatar so that it is
 * not visited again.
 */
#include "world/avatar.hpp"

#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "world/hat_model.hpp"

using engine::Color;
using engine::Commands;
using engine::Entity;
using engine::Handle;
using engine::Mesh;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::StandardMaterial;
using engine::Transform;
using engine::With;
using engine::Without;

namespace {

// Walking is judged by held keys alone, not by whether the player actually moves.
bool any_walk_key(const engine::ButtonInput<engine::KeyCode>& keys) {
    using engine::KeyCode;
    return keys.any_pressed({KeyCode::KeyW, KeyCode::KeyS, KeyCode::KeyA, KeyCode::KeyD});
}

// The base rotation turned by θ about the root's vertical axis: q_y(θ)·q_base.
glm::quat turned_base(float theta) {
    // This is the quaternion product written out, in the order w, x, y, z. An angle of 0 gives
    // (0.5, -0.5, -0.5, -0.5), the base rotation itself, and the result has unit length for every
    // angle, so it needs no normalising.
    const float s = std::sin(theta * 0.5f);
    const float c = std::cos(theta * 0.5f);
    return glm::quat((s + c) * 0.5f, -(s + c) * 0.5f, (s - c) * 0.5f, (s - c) * 0.5f);
}


}  // namespace

void spawn_quibbit_model(engine::ChildBuilder& parent, Handle<engine::Scene> scene, Color tint,
                         std::optional<std::pair<std::uint8_t, std::uint8_t>> hat, engine::Assets<Mesh>& meshes,
                         engine::Assets<StandardMaterial>& materials) {
    // The anchor below depends on all three parts of this transform: the scale 0.003 inverts to
    // 1000/3, and the offset of -0.5 in y becomes 500/3 along the model's z. Change one and the
    // anchor must be recomputed, here and in step with the rest pose in quibbit_pose.
    Transform model{{0.0f, -0.5f, 0.0f}, QUIBBIT_BASE_ROTATION, glm::vec3(QUIBBIT_SCALE)};
    // The exact inverse of the model's transform.
    Transform anchor{{0.0f, 0.0f, 500.0f / 3.0f}, glm::quat(0.5f, 0.5f, 0.5f, 0.5f), glm::vec3(1000.0f / 3.0f)};
    parent.spawn(engine::SceneRoot{std::move(scene)}, QuibbitTintColor{tint}, QuibbitSceneChild{}, model,
                 engine::Visibility::Inherited)
        .with_children([&](engine::ChildBuilder& children) {
            // The anchor undoes the model's rest transform, so hat parts are placed in the
            // parent's units and axes. It stays constant while the model is animated, so the hat
            // follows each bob, turn and squash. It is spawned even when there is no hat.
            children.spawn(HatAnchor{}, anchor, engine::Visibility::Inherited)
                .with_children([&](engine::ChildBuilder& anchor_children) {
                    if (hat)
                        spawn_hat(anchor_children, meshes, materials, hat_kind_from_byte(hat->first),
                                  hat_color_from_byte(hat->second));
                });
        });
}

// Starts from the rest pose on every call, so nothing accumulates from frame to frame and the
// result depends only on the arguments.
engine::Transform quibbit_pose(float vertical_velocity, glm::vec3 horizontal_velocity, bool walking, float t) {
    // Tested before walking, so it wins while a walk key is held. A horizontal velocity above 0.5
    // is enough by itself; exactly 0.5 does not count.
    const bool airborne = std::abs(vertical_velocity) > 0.5f || glm::length(horizontal_velocity) > 0.5f;
    Transform pose{{0.0f, -0.5f, 0.0f}, QUIBBIT_BASE_ROTATION, glm::vec3(QUIBBIT_SCALE)};
    if (airborne) {
        pose.rotation = turned_base(0.15f);
    } else if (walking) {
        // The absolute value makes every half wave an upward hop, one each π/12 or about 0.26
        // seconds. At the top b is 1, the model stands at -0.44 and its squashed side has 92 % of
        // its size.
        const float b = std::abs(std::sin(12.0f * t));
        pose.translation.y = -0.5f + 0.06f * b;
        // At half the hop's frequency the turn swings 0.12 radians to each side, one full swing
        // for every four hops.
        pose.rotation = turned_base(0.12f * std::sin(6.0f * t));
        // The model's own y is the root's x: the squash narrows the avatar from side to side.
        pose.scale.y = QUIBBIT_SCALE * (1.0f - 0.08f * b);
    } else {
        // Idle breathing: height and scale rise and fall together, once in about 3.1 seconds.
        pose.translation.y = -0.5f + 0.008f * std::sin(2.0f * t);
        pose.scale.y = QUIBBIT_SCALE * (1.0f + 0.015f * std::sin(2.0f * t));
    }
    return pose;
}

void colorize_quibbit_materials(Commands commands, Query<Entity, const QuibbitTintColor&, Without<QuibbitColorized>> avatars,
                                Query<const engine::Children&> children, Query<const engine::MeshMaterial3d&> references,
                                Query<Entity, With<HatAnchor>> anchors,
                                ResMut<engine::Assets<StandardMaterial>> materials) {
    constexpr float DARK_DETAIL_MEAN = 0.3f;
    for (const auto& [avatar, tint] : avatars) {
        bool found = false;
        std::vector<Entity> pending{avatar};
        while (!pending.empty()) {
            const Entity e = pending.back();
            pending.pop_back();
            if (const engine::Children* kids = children.get(e))
                for (Entity child : kids->entities)
                    if (!anchors.contains(child)) pending.push_back(child);  // hats keep their own colour
            // The avatar entity only carries the tint; the meshes to recolour are its descendants.
            if (e == avatar) continue;
            const engine::MeshMaterial3d* reference = references.get(e);
            if (!reference) continue;
            const StandardMaterial* material = materials.get().get(reference->material);
            // A material that is not available yet does not count as found, so an avatar with no
            // others is tried again on the next run.
            if (!material) continue;
            // Set before the darkness test, so an avatar whose materials are all dark is still
            // finished.
            found = true;
            const glm::vec4 srgb = material->base_color.to_srgba();
            // Dark details keep their own colour. The mean leaves alpha out: (0.2, 0.2, 0.4)
            // averages about 0.27 and stays, (0.3, 0.4, 0.5) averages 0.4 and is tinted.
            if ((srgb.r + srgb.g + srgb.b) / 3.0f <= DARK_DETAIL_MEAN) continue;
            // Other avatars share the original: each mesh of each avatar gets its own copy.
            StandardMaterial tinted = *material;
            tinted.base_color = tint.color;
            commands.entity(e).insert(engine::MeshMaterial3d{materials->add(std::move(tinted))});
        }
        // Takes the avatar out of this function's query, so its materials are not copied again.
        if (found) commands.entity(avatar).insert(QuibbitColorized{});
    }
}

void procedural_quibbit_animation(Query<const VerticalVelocity&, const HorizontalVelocity&, With<LocalPlayer>> players,
                                  Query<Entity, With<LocalPlayer>> local, Query<const engine::Children&> children,
                                  Query<Transform&, With<QuibbitSceneChild>> models,
                                  Res<engine::ButtonInput<engine::KeyCode>> keys, Res<engine::Time> time) {
    auto velocities = players.single();
    auto root = local.single();
    if (!velocities || !root) return;
    const auto& [vertical, horizontal] = *velocities;
    std::vector<Entity> queue{*root};
    // Searches breadth first, so the model nearest the player's root is the one posed. It goes by
    // index because the insert below can reallocate the vector and would invalidate iterators.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        // Index 0 is the player's root, whose own transform must not be overwritten by a pose.
        if (i > 0 && models.contains(queue[i])) {
            *models.get(queue[i]) =
                quibbit_pose(vertical.value, horizontal.value, any_walk_key(*keys), time->elapsed_seconds());
            return;
        }
        if (const engine::Children* kids = children.get(queue[i]))
            queue.insert(queue.end(), kids->entities.begin(), kids->entities.end());
    }
}

void load_quibbit_model(Commands commands, Res<engine::AssetServer> server) {
    // The label after # selects one scene inside the glTF file. The handle is kept in a resource,
    // where other systems can take it for spawning.
    commands.insert_resource(QuibbitModelAssets{server->load<engine::Scene>("rabbit.glb#Scene0")});
}

