/*
 * Builds the two-part hat of an avatar and finds the anchor it hangs from. spawn_hat takes meshes
 * and placements from hat_parts, paints both parts with one colour material and puts a dark,
 * slightly larger shell under each. find_hat_anchor searches an avatar's descendants for the
 * marked entity.
 */
#include "world/hat_model.hpp"

#include <deque>

#include <glm/gtc/quaternion.hpp>

#include "world/avatar.hpp"

namespace {

using engine::Mesh;
using engine::StandardMaterial;
using engine::Transform;

struct HatPart {
    Mesh mesh;
    Transform transform;
};

// The shell is drawn inside out and a little larger, so only its rim shows around the part.
constexpr float OUTLINE_SCALE = 1.07f;
constexpr float OUTLINE_GREY = 0.05f;
constexpr std::uint32_t HAT_SPHERE_SUBDIVISIONS = 5;
constexpr std::uint32_t HAT_CYLINDER_SIDES = 32;

Transform part_at(float x, float y, float z, glm::vec3 scale = glm::vec3(1.0f)) {
    Transform t = Transform::from_xyz(x, y, z);
    t.scale = scale;
    return t;
}

// The cap is built after the switch, so every path returns a hat, even for a value that matches no
// case.
std::array<HatPart, 2> hat_parts(HatKind kind) {
    switch (kind) {
        case HatKind::TopHat:
            return {{{Mesh::cylinder(0.16f, 0.025f, HAT_CYLINDER_SIDES, 1), part_at(0.0f, 0.04f, -0.18f)},
                     {Mesh::cylinder(0.09f, 0.18f, HAT_CYLINDER_SIDES, 1), part_at(0.0f, 0.15f, -0.18f)}}};
        case HatKind::Beanie:
            // Flattened to 0.6, the dome reaches 0.01 + 0.084 = 0.094; the bobble spans 0.065 to
            // 0.135 and so sits partly sunk in its top.
            return {{{Mesh::ico_sphere(0.14f, HAT_SPHERE_SUBDIVISIONS), part_at(0.0f, 0.01f, -0.18f, {1.0f, 0.6f, 1.0f})},
                     {Mesh::ico_sphere(0.035f, HAT_SPHERE_SUBDIVISIONS), part_at(0.0f, 0.1f, -0.18f)}}};
        case HatKind::BaseballCap:
            break;
    }
    Transform visor = part_at(0.0f, -0.02f, -0.31f);
    // Tips the far (-z) edge of the visor down by about 2.3 degrees.
    visor.rotation = glm::angleAxis(-0.04f, glm::vec3(1.0f, 0.0f, 0.0f));
    return {{{Mesh::ico_sphere(0.14f, HAT_SPHERE_SUBDIVISIONS), part_at(0.0f, 0.01f, -0.2f, {1.0f, 0.45f, 1.0f})},
             {Mesh::cylinder(0.1f, 0.012f, HAT_CYLINDER_SIDES, 1), visor}}};
}

}  // namespace

void spawn_hat(engine::ChildBuilder& anchor, engine::Assets<Mesh>& meshes, engine::Assets<StandardMaterial>& materials,
               HatKind kind, HatColor color) {
    const auto& srgb = hat_color_info(color).srgb;
    StandardMaterial hat_material;
    hat_material.base_color = engine::Color::srgba(srgb[0], srgb[1], srgb[2], 1.0f);
    hat_material.perceptual_roughness = 1.0f;
    const auto hat = materials.add(std::move(hat_material));

    StandardMaterial outline_material;
    outline_material.base_color = engine::Color::srgba(OUTLINE_GREY, OUTLINE_GREY, OUTLINE_GREY, 1.0f);
    // Culling front faces leaves the shell's far side only, so it does not cover the part inside
    // it.
    outline_material.cull_mode = engine::Face::Front;
    const auto outline = materials.add(std::move(outline_material));

    for (auto& part : hat_parts(kind)) {
        // Part and shell share this one mesh. The shell, as a child, also inherits the part's
        // flattening.
        const auto mesh = meshes.add(std::move(part.mesh));
        anchor.spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d{hat}, part.transform, HatMarker{})
            .with_children([&](engine::ChildBuilder& shell) {
                shell.spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d{outline},
                            Transform::from_scale(glm::vec3(OUTLINE_SCALE)));
            });
    }
}

std::optional<engine::Entity> find_hat_anchor(engine::Entity root,
                                              const engine::Query<const engine::Children&>& children,
                                              const engine::Query<engine::Entity, engine::With<HatAnchor>>& anchors) {
    std::deque<engine::Entity> frontier;
    // Seeding with the children keeps the root itself from being tested.
    if (const engine::Children* kids = children.get(root)) frontier.assign(kids->entities.begin(), kids->entities.end());
    while (!frontier.empty()) {
        const engine::Entity e = frontier.front();
        frontier.pop_front();
        if (anchors.contains(e)) return e;
        // Children join at the back while entities leave from the front, which gives the
        // breadth-first order; an entity without children adds nothing.
        if (const engine::Children* kids = children.get(e))
            frontier.insert(frontier.end(), kids->entities.begin(), kids->entities.end());
    }
    return std::nullopt;
}
