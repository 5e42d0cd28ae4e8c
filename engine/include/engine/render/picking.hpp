#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "engine/render/camera.hpp"
#include "engine/render/mesh.hpp"
#include "engine/system.hpp"

namespace engine {

struct RayHit {
    Entity entity;
    float distance = 0.0f;  // along the ray, in world units
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};  // of the triangle hit, in world space, facing the ray's origin
};

struct RayCastSettings {
    // Only entities whose InheritedVisibility says visible.
    bool visible_only = true;
    // Stop at the nearest hit (the result then holds at most one).
    bool early_exit = false;
    // Hits farther along the ray than this are not reported.
    float max_distance = std::numeric_limits<float>::infinity();
    // When set, only entities it accepts.
    std::function<bool(Entity)> filter;
};

// Where a ray meets a triangle of a mesh in the mesh's own space: the distance along the
// direction, both faces counting. None when it misses.
std::optional<float> ray_mesh_intersection(const Mesh& mesh, glm::vec3 origin, glm::vec3 direction,
                                           glm::vec3* normal = nullptr);

// What rays need of the meshes they are cast against: their bounds, and for a big mesh (the
// terrain) a tree of boxes over its triangles, so a ray visits a few leaves instead of every
// triangle. Made on a mesh's first ray and dropped when the mesh changes or goes.
//
// It also keeps where every mesh entity lies: its box in world space, filed in a grid of cells
// over the ground, so that a ray looks only at the entities in the cells it crosses. A cast first
// brings the boxes up to date, making again only those of entities whose GlobalTransform or Mesh3d
// was written since the previous cast (by their change ticks), whose mesh changed, or that came or
// went. RenderPlugin adds it; without it, each cast looks at every entity.
class MeshRayCache {
public:
    struct Shape;
    struct Placement;

    MeshRayCache();
    ~MeshRayCache();
    MeshRayCache(MeshRayCache&&) noexcept;
    MeshRayCache& operator=(MeshRayCache&&) noexcept;

    // The shape of a mesh, made again if it is missing or was made from other buffers.
    const Shape& shape(AssetId id, const Mesh& mesh);
    // The shape made last for a mesh, unchecked against its buffers; none if there is none.
    const Shape* known(AssetId id) const {
        auto it = shapes_.find(id);
        return it == shapes_.end() ? nullptr : it->second.get();
    }
    // Drops the mesh's shape, and the boxes of the entities that show it.
    void forget(AssetId id);
    void clear();
    std::uint64_t& event_cursor() { return cursor_; }
    // Where the mesh entities lie, as of the last cast.
    Placement& placement() { return *placement_; }

private:
    std::unordered_map<AssetId, std::shared_ptr<const Shape>> shapes_;
    std::uint64_t cursor_ = 0;
    std::unique_ptr<Placement> placement_;
};

// Every entity with a Mesh3d and a GlobalTransform that the ray passes through, nearest first.
std::vector<RayHit> ray_cast_meshes(World& world, const Ray3d& ray, const RayCastSettings& settings = {});

namespace detail {
// The cast behind both: casts made with the same nonzero `run` (the change tick of the system run
// casting) look for changed entities once, at the first of them.
std::vector<RayHit> ray_cast_meshes_in_run(World& world, const Ray3d& ray, const RayCastSettings& settings, Tick run);
}  // namespace detail

// The same as a system parameter: `void f(MeshRayCast ray_cast, ...)`. All casts of one system run
// see the mesh entities where they were at its first cast: a system that writes GlobalTransform or
// Mesh3d between its own casts sees those writes from its next run on.
class MeshRayCast {
public:
    explicit MeshRayCast(World& world, Tick run = 0) : world_(&world), run_(run) {}
    std::vector<RayHit> cast_ray(const Ray3d& ray, const RayCastSettings& settings = {}) const {
        return detail::ray_cast_meshes_in_run(*world_, ray, settings, run_);
    }

private:
    World* world_;
    Tick run_;
};

template <>
struct SystemParam<MeshRayCast> {
    struct State {};
    static MeshRayCast fetch(World& w, State&, SystemMeta& m) { return MeshRayCast(w, m.this_run); }
};

}  // namespace engine
