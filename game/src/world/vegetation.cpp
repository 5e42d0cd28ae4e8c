#include "world/vegetation.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "world/climbing.hpp"
#include "world/decoration_layout.hpp"
#include "world/ingame.hpp"
#include "world/tree_layout.hpp"

using engine::Color;
using engine::Commands;
using engine::Handle;
using engine::Mesh;
using engine::StandardMaterial;
using engine::Transform;

namespace {

// The finest foliage sphere; the renderer draws distant copies coarser.
constexpr std::uint32_t SPHERE_SUBDIVISIONS = 5;
constexpr std::uint32_t ROUND_SEGMENTS = 32;  // around trunks, branches and rungs
constexpr float RUNG_RADIUS = 0.04f;
constexpr float RUNG_LENGTH = 0.25f;  // stretched by 3.5 × the trunk's radius where it sits
constexpr float RUNG_STRETCH = 3.5f;
constexpr float SHORTEST_BRANCH = 0.0001f;  // shorter segments have no direction to turn to

// Decorations and big trees share one set: one foliage sphere, one material per foliage colour
// and one outline material, so that the renderer draws each colour's spheres, near and far, in a
// handful of instanced draws.
struct VegetationAssets {
    Handle<Mesh> sphere;
    Handle<Mesh> rung;
    std::array<Handle<StandardMaterial>, FOLIAGE_COLOR_COUNT> foliage;
    Handle<StandardMaterial> outline;
    Handle<StandardMaterial> decoration_trunk;
    Handle<StandardMaterial> bark;
    Handle<StandardMaterial> rung_wood;
};

StandardMaterial matte(float r, float g, float b) {
    StandardMaterial m;
    m.base_color = Color::srgba(r, g, b, 1.0f);
    m.perceptual_roughness = 1.0f;
    return m;
}

VegetationAssets make_assets(engine::Assets<Mesh>& meshes, engine::Assets<StandardMaterial>& materials) {
    VegetationAssets assets;
    assets.sphere = meshes.add(Mesh::ico_sphere(1.0f, SPHERE_SUBDIVISIONS));
    assets.rung = meshes.add(Mesh::cylinder(RUNG_RADIUS, RUNG_LENGTH, ROUND_SEGMENTS, 1));
    for (std::size_t i = 0; i < FOLIAGE_COLOR_COUNT; ++i)
        assets.foliage[i] = materials.add(matte(FOLIAGE_COLORS[i][0], FOLIAGE_COLORS[i][1], FOLIAGE_COLORS[i][2]));
    // Unlit: the shells' hidden inside is shaded too wherever edges are smoothed, so they must cost
    // little per pixel. Unlit, a surface shows its base colour plus its emissive one; the emissive
    // part brings the shell to the grey its rim showed when it was lit in the meadow's light.
    StandardMaterial outline;
    outline.base_color = Color::srgba(0.05f, 0.05f, 0.05f, 1.0f);
    const glm::vec4 rim = Color::srgba(0.325f, 0.31f, 0.27f, 1.0f).to_linear() - outline.base_color.to_linear();
    outline.emissive = Color::linear_rgb(rim.r, rim.g, rim.b);
    outline.unlit = true;
    outline.cull_mode = engine::Face::Front;  // only the inside shows: a rim around the piece
    assets.outline = materials.add(outline);
    assets.decoration_trunk = materials.add(matte(0.55f, 0.35f, 0.18f));
    assets.bark = materials.add(matte(0.45f, 0.28f, 0.12f));
    assets.rung_wood = materials.add(matte(0.6f, 0.4f, 0.2f));
    return assets;
}

glm::vec3 vec(Point3 p) { return {p.x, p.y, p.z}; }

// A piece and its outline shell. The shell casts the shadow of both and the piece none: the shell
// never moves, so the shadows of swaying foliage stay in the renderer's cached shadow map instead
// of being redrawn every frame (the sway, at most 0.06, is about one shadow texel), and the shell
// drawn from the inside puts the stored depth behind the piece's lit side, which then never
// shadows itself.
void spawn_outlined(Commands& commands, const VegetationAssets& assets, const Handle<Mesh>& mesh,
                    const Handle<StandardMaterial>& material, const Transform& transform, float growth) {
    commands.spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d{material}, transform, engine::Visibility::Inherited,
                   engine::NotShadowCaster{}, in_game());
    commands.spawn(CelOutline{}, engine::Mesh3d{mesh}, engine::MeshMaterial3d{assets.outline},
                   transform.with_scale(transform.scale * growth), engine::Visibility::Inherited, in_game());
}

void spawn_foliage(Commands& commands, const VegetationAssets& assets, const Handle<StandardMaterial>& material,
                   glm::vec3 centre, float radius, float phase) {
    const Transform transform = Transform::from_translation(centre).with_scale(glm::vec3(radius));
    commands.spawn(engine::Mesh3d{assets.sphere}, engine::MeshMaterial3d{material}, transform,
                   engine::Visibility::Inherited, TreeSway{phase, centre.x, centre.z}, engine::NotShadowCaster{},
                   in_game());
    // Wherever the piece sways, it covers the shell within its radius less the sway.
    const float covered = std::max(radius - SWAY_REACH, 0.0f) / (radius * OUTLINE_GROWTH_SPHERE);
    commands.spawn(CelOutline{}, engine::Mesh3d{assets.sphere}, engine::MeshMaterial3d{assets.outline},
                   transform.with_scale(glm::vec3(radius * OUTLINE_GROWTH_SPHERE)), engine::Visibility::Inherited,
                   engine::SphereOutline{covered}, in_game());
}

void build_decorations(Commands& commands, engine::Assets<Mesh>& meshes, const VegetationAssets& assets) {
    for (const DecorationRecord& record : scatter_clusters()) {
        const DecorationShape shape = decoration_shape(record);
        const Handle<StandardMaterial>& foliage = assets.foliage[record.color_index % FOLIAGE_COLOR_COUNT];
        const Handle<Mesh> trunk = meshes.add(Mesh::cylinder(shape.trunk_radius, shape.trunk_height, ROUND_SEGMENTS, 1));
        spawn_outlined(commands, assets, trunk, assets.decoration_trunk,
                       Transform::from_xyz(shape.trunk_x, shape.trunk_y, shape.trunk_z), OUTLINE_GROWTH_SOLID);
        for (const FoliageSphere& sphere : shape.spheres)
            spawn_foliage(commands, assets, foliage, {sphere.x, sphere.y, sphere.z}, sphere.radius, sphere.sway_phase);
    }
}

void build_big_trees(Commands& commands, engine::Assets<Mesh>& meshes, const VegetationAssets& assets) {
    for (const BigTreeRecord& record : big_tree_list()) {
        const BigTreeLayout layout = big_tree_layout(record);
        const Handle<StandardMaterial>& foliage = assets.foliage[record.color_index % FOLIAGE_COLOR_COUNT];

        for (const BranchSegment& segment : layout.segments) {
            const glm::vec3 start = vec(segment.start);
            const glm::vec3 end = vec(segment.end);
            const float length = glm::length(end - start);
            if (length < SHORTEST_BRANCH) continue;
            const Handle<Mesh> mesh = meshes.add(
                Mesh::conical_frustum(segment.end_radius, segment.start_radius, length, ROUND_SEGMENTS, 1));
            const Transform transform =
                Transform::from_translation((start + end) * 0.5f).with_rotation(rotation_from_up((end - start) / length));
            spawn_outlined(commands, assets, mesh, assets.bark, transform, OUTLINE_GROWTH_SOLID);
        }
        for (std::size_t i = 0; i < layout.leaves.size(); ++i) {
            const LeafBlob& leaf = layout.leaves[i];
            spawn_foliage(commands, assets, foliage, vec(leaf.centre), leaf.radius,
                          static_cast<float>(i) * 0.4f + layout.sway_phase);
        }
        if (!layout.climbable) continue;

        const BranchSegment& trunk = layout.segments.front();
        ClimbableTree tree;
        for (const Platform& p : layout.platforms) tree.platforms.emplace_back(p.x, p.y, p.z, p.radius);
        tree.trunk_base = vec(layout.base);
        tree.trunk_top = tree.trunk_base + glm::vec3(0.0f, layout.trunk_length, 0.0f);  // the lean is ignored
        tree.ladder_direction = vec(layout.ladder_direction);
        tree.base_radius = trunk.start_radius;
        tree.top_radius = trunk.end_radius;
        const engine::Entity root = commands
                                        .spawn(std::move(tree), Transform::from_translation(vec(layout.base)),
                                               engine::GlobalTransform{}, engine::Visibility::Inherited, in_game())
                                        .id();

        // Each rung lies across the ladder side, level, its length growing with the trunk's girth.
        const glm::vec3 across = glm::normalize(glm::vec3(layout.ladder_direction.z, 0.0f, -layout.ladder_direction.x));
        const glm::quat rung_rotation = rotation_from_up(across);
        for (const RungPlacement& rung : layout.rungs) {
            const glm::vec3 scale(1.0f, RUNG_STRETCH * rung.trunk_radius, 1.0f);
            commands.spawn(LadderRung{root, scale}, engine::Mesh3d{assets.rung}, engine::MeshMaterial3d{assets.rung_wood},
                           Transform::from_translation(vec(rung.position)).with_rotation(rung_rotation).with_scale(scale),
                           engine::Visibility::Inherited, in_game());
        }
    }
}

}  // namespace

glm::quat rotation_from_up(glm::vec3 to) {
    constexpr float NEARLY_ONE = 0.99999976f;
    const float along = to.y;  // +y · to
    if (along > NEARLY_ONE) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    if (along < -NEARLY_ONE) return glm::quat(0.0f, 0.0f, 0.0f, -1.0f);  // a half turn about -z
    const glm::vec3 axis = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), to);
    return glm::normalize(glm::quat(1.0f + along, axis.x, axis.y, axis.z));
}

void build_vegetation(Commands& commands, engine::Assets<Mesh>& meshes, engine::Assets<StandardMaterial>& materials) {
    const VegetationAssets assets = make_assets(meshes, materials);
    build_decorations(commands, meshes, assets);
    build_big_trees(commands, meshes, assets);
}

void tree_sway(engine::Res<engine::Time> time, engine::Query<Transform&, const TreeSway&> swaying) {
    const float t = time->elapsed_seconds();
    for (auto [transform, sway] : swaying) {
        // Two rates, so that each piece drifts around its place rather than along a line.
        transform.translation.x = 0.06f * std::sin(0.7f * t + sway.phase) + sway.base_x;
        transform.translation.z = 0.05f * std::sin((sway.phase + 0.5f * t) + 1.2f) + sway.base_z;
    }
}
