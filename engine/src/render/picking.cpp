#include "engine/render/picking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <glm/matrix.hpp>

#include "engine/render/material.hpp"

namespace engine {

std::optional<float> ray_mesh_intersection(const Mesh& mesh, glm::vec3 origin, glm::vec3 direction,
                                           glm::vec3* normal) {
    float best = std::numeric_limits<float>::infinity();
    glm::vec3 best_normal(0.0f);
    const auto& p = mesh.positions;
    const std::size_t count = mesh.indices.size() - mesh.indices.size() % 3;
    for (std::size_t i = 0; i < count; i += 3) {
        const std::uint32_t ia = mesh.indices[i], ib = mesh.indices[i + 1], ic = mesh.indices[i + 2];
        if (ia >= p.size() || ib >= p.size() || ic >= p.size()) continue;
        // Möller–Trumbore, accepting both faces.
        const glm::vec3 e1 = p[ib] - p[ia], e2 = p[ic] - p[ia];
        const glm::vec3 pv = glm::cross(direction, e2);
        const float det = glm::dot(e1, pv);
        if (std::abs(det) < 1e-12f) continue;
        const float inv = 1.0f / det;
        const glm::vec3 tv = origin - p[ia];
        const float u = glm::dot(tv, pv) * inv;
        if (u < 0.0f || u > 1.0f) continue;
        const glm::vec3 qv = glm::cross(tv, e1);
        const float v = glm::dot(direction, qv) * inv;
        if (v < 0.0f || u + v > 1.0f) continue;
        const float t = glm::dot(e2, qv) * inv;
        if (t >= 0.0f && t < best) {
            best = t;
            best_normal = glm::cross(e1, e2);
        }
    }
    if (!std::isfinite(best)) return std::nullopt;
    if (normal) *normal = best_normal;
    return best;
}

namespace {

// Entry distance of the ray into the box (0 when it starts inside), none when it misses.
std::optional<float> ray_box(const Aabb& box, glm::vec3 o, glm::vec3 d) {
    float t0 = 0.0f, t1 = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 3; ++k) {
        if (std::abs(d[k]) < 1e-20f) {
            if (o[k] < box.min[k] || o[k] > box.max[k]) return std::nullopt;
            continue;
        }
        float a = (box.min[k] - o[k]) / d[k], b = (box.max[k] - o[k]) / d[k];
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
        if (t0 > t1) return std::nullopt;
    }
    return t0;
}

}  // namespace

std::vector<RayHit> ray_cast_meshes(World& world, const Ray3d& ray, const RayCastSettings& settings) {
    std::vector<RayHit> hits;
    auto* meshes = world.find_storage<Mesh3d>();
    auto* globals = world.find_storage<GlobalTransform>();
    const Assets<Mesh>* store = world.resource<Assets<Mesh>>();
    if (!meshes || !globals || !store) return hits;
    auto* visibility = world.find_storage<InheritedVisibility>();

    struct Candidate {
        Entity entity;
        const Mesh* mesh;
        glm::mat4 matrix;
        glm::vec3 origin, direction;  // the ray in the mesh's space; t stays the world distance
        float entry;
    };
    std::unordered_map<AssetId, Aabb> boxes;
    std::vector<Candidate> candidates;
    for (Entity e : meshes->entities()) {
        const GlobalTransform* g = globals->get(e.index);
        if (!g) continue;
        if (settings.visible_only && visibility) {
            const InheritedVisibility* v = visibility->get(e.index);
            if (v && !v->visible) continue;
        }
        if (settings.filter && !settings.filter(e)) continue;
        const Handle<Mesh>& handle = meshes->get(e.index)->mesh;
        const Mesh* mesh = store->get(handle);
        if (!mesh || mesh->indices.empty()) continue;
        auto [it, fresh] = boxes.try_emplace(handle.id());
        if (fresh) it->second = mesh->compute_aabb();
        const glm::mat4 inverse = glm::inverse(g->matrix);
        const glm::vec3 o = glm::vec3(inverse * glm::vec4(ray.origin, 1.0f));
        const glm::vec3 d = glm::mat3(inverse) * ray.direction;
        if (auto entry = ray_box(it->second, o, d)) candidates.push_back({e, mesh, g->matrix, o, d, *entry});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.entry < b.entry; });
    for (const Candidate& c : candidates) {
        if (settings.early_exit && !hits.empty() && c.entry > hits.front().distance) break;
        glm::vec3 local_normal;
        auto t = ray_mesh_intersection(*c.mesh, c.origin, c.direction, &local_normal);
        if (!t) continue;
        glm::vec3 n = glm::transpose(glm::inverse(glm::mat3(c.matrix))) * local_normal;
        const float len = glm::length(n);
        n = len > 0.0f ? n / len : glm::vec3(0.0f);
        if (glm::dot(n, ray.direction) > 0.0f) n = -n;
        RayHit hit{c.entity, *t, ray.at(*t), n};
        if (settings.early_exit) {
            if (hits.empty())
                hits.push_back(hit);
            else if (hit.distance < hits.front().distance)
                hits.front() = hit;
        } else {
            hits.push_back(hit);
        }
    }
    std::sort(hits.begin(), hits.end(), [](const RayHit& a, const RayHit& b) { return a.distance < b.distance; });
    return hits;
}

}  // namespace engine
