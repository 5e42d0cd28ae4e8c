#include "engine/render/picking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <glm/matrix.hpp>

#include "engine/render/material.hpp"

namespace engine {

namespace {

// Möller–Trumbore for triangle `first` (an offset into the index list), both faces counting.
// Keeps the nearest distance in `best` and its face normal in `best_normal`.
void ray_triangle(const Mesh& mesh, std::size_t first, glm::vec3 origin, glm::vec3 direction, float& best,
                  glm::vec3& best_normal) {
    const auto& p = mesh.positions;
    const std::uint32_t ia = mesh.indices[first], ib = mesh.indices[first + 1], ic = mesh.indices[first + 2];
    if (ia >= p.size() || ib >= p.size() || ic >= p.size()) return;
    const glm::vec3 e1 = p[ib] - p[ia], e2 = p[ic] - p[ia];
    const glm::vec3 pv = glm::cross(direction, e2);
    const float det = glm::dot(e1, pv);
    if (std::abs(det) < 1e-12f) return;
    const float inv = 1.0f / det;
    const glm::vec3 tv = origin - p[ia];
    const float u = glm::dot(tv, pv) * inv;
    if (u < 0.0f || u > 1.0f) return;
    const glm::vec3 qv = glm::cross(tv, e1);
    const float v = glm::dot(direction, qv) * inv;
    if (v < 0.0f || u + v > 1.0f) return;
    const float t = glm::dot(e2, qv) * inv;
    if (t >= 0.0f && t < best) {
        best = t;
        best_normal = glm::cross(e1, e2);
    }
}

std::size_t whole_triangles(const Mesh& mesh) { return mesh.indices.size() - mesh.indices.size() % 3; }

}  // namespace

std::optional<float> ray_mesh_intersection(const Mesh& mesh, glm::vec3 origin, glm::vec3 direction,
                                           glm::vec3* normal) {
    float best = std::numeric_limits<float>::infinity();
    glm::vec3 best_normal(0.0f);
    const std::size_t count = whole_triangles(mesh);
    for (std::size_t i = 0; i < count; i += 3) ray_triangle(mesh, i, origin, direction, best, best_normal);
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

// Whether the ray can meet a sphere at all within [0, max_distance]. Conservative: a sphere that
// only grazes the ray passes, so the exact test behind it decides.
bool ray_may_meet_sphere(glm::vec3 centre, float radius, const Ray3d& ray, float max_distance) {
    const glm::vec3 to_centre = centre - ray.origin;
    const float along = glm::dot(to_centre, ray.direction);
    if (along + radius < 0.0f || along - radius > max_distance) return false;
    const float off_axis_squared = glm::dot(to_centre, to_centre) - along * along;
    return !(off_axis_squared > radius * radius);
}

}  // namespace

// A mesh's box and the sphere around it, in the mesh's own space, and for a big mesh a
// bounding-volume tree: each node's box holds its triangles; an inner node's children are the
// next node and `second`. Leaves hold at most LEAF_TRIANGLES.
struct MeshRayCache::Shape {
    Aabb box;
    glm::vec3 centre{0.0f};
    float radius = 0.0f;

    struct Node {
        Aabb box;
        std::uint32_t first = 0;   // into `triangles`, for a leaf
        std::uint32_t count = 0;   // 0 for an inner node
        std::uint32_t second = 0;  // the second child, for an inner node
    };
    std::vector<Node> nodes;
    std::vector<std::uint32_t> triangles;  // offsets into the mesh's index list
    // What the shape was made from: another buffer or size means the mesh was replaced.
    const glm::vec3* positions = nullptr;
    std::size_t position_count = 0;
    const std::uint32_t* indices = nullptr;
    std::size_t index_count = 0;
};

namespace {

constexpr std::size_t LEAF_TRIANGLES = 8;
// Below this a tree costs more than it saves.
constexpr std::size_t TREE_MIN_TRIANGLES = 64;

using Shape = MeshRayCache::Shape;

Aabb grow(Aabb box, glm::vec3 p) { return {glm::min(box.min, p), glm::max(box.max, p)}; }

void build_node(Shape& tree, const Mesh& mesh, const std::vector<glm::vec3>& centres, std::uint32_t first,
                std::uint32_t count) {
    const std::size_t index = tree.nodes.size();
    tree.nodes.emplace_back();
    Aabb box{glm::vec3(std::numeric_limits<float>::infinity()), glm::vec3(-std::numeric_limits<float>::infinity())};
    Aabb centre_box = box;
    for (std::uint32_t i = first; i < first + count; ++i) {
        const std::uint32_t t = tree.triangles[i];
        for (int k = 0; k < 3; ++k) box = grow(box, mesh.positions[mesh.indices[t + k]]);
        centre_box = grow(centre_box, centres[t / 3]);
    }
    tree.nodes[index].box = box;
    const glm::vec3 extent = centre_box.max - centre_box.min;
    const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : (extent.y >= extent.z ? 1 : 2);
    if (count <= LEAF_TRIANGLES || !(extent[axis] > 0.0f)) {
        tree.nodes[index].first = first;
        tree.nodes[index].count = count;
        return;
    }
    const std::uint32_t half = count / 2;
    std::nth_element(tree.triangles.begin() + first, tree.triangles.begin() + first + half,
                     tree.triangles.begin() + first + count,
                     [&](std::uint32_t a, std::uint32_t b) { return centres[a / 3][axis] < centres[b / 3][axis]; });
    build_node(tree, mesh, centres, first, half);
    tree.nodes[index].second = static_cast<std::uint32_t>(tree.nodes.size());
    build_node(tree, mesh, centres, first + half, count - half);
}

std::shared_ptr<const Shape> build_shape(const Mesh& mesh) {
    auto tree = std::make_shared<Shape>();
    tree->box = mesh.compute_aabb();
    tree->centre = tree->box.center();
    // A little slack keeps rounding from rejecting a ray that touches the box.
    tree->radius = glm::length(tree->box.max - tree->box.min) * 0.5f * 1.001f + 1e-5f;
    tree->positions = mesh.positions.data();
    tree->position_count = mesh.positions.size();
    tree->indices = mesh.indices.data();
    tree->index_count = mesh.indices.size();
    const std::size_t count = whole_triangles(mesh);
    if (count / 3 < TREE_MIN_TRIANGLES) return tree;
    std::vector<glm::vec3> centres(count / 3);
    for (std::size_t i = 0; i < count; i += 3) {
        const std::uint32_t ia = mesh.indices[i], ib = mesh.indices[i + 1], ic = mesh.indices[i + 2];
        // A triangle with an index out of range is never hit; leave it out.
        if (ia >= mesh.positions.size() || ib >= mesh.positions.size() || ic >= mesh.positions.size()) continue;
        centres[i / 3] = (mesh.positions[ia] + mesh.positions[ib] + mesh.positions[ic]) / 3.0f;
        tree->triangles.push_back(static_cast<std::uint32_t>(i));
    }
    if (!tree->triangles.empty())
        build_node(*tree, mesh, centres, 0, static_cast<std::uint32_t>(tree->triangles.size()));
    return tree;
}

std::optional<float> ray_tree_intersection(const Shape& tree, const Mesh& mesh, glm::vec3 origin, glm::vec3 direction,
                                           glm::vec3* normal) {
    float best = std::numeric_limits<float>::infinity();
    glm::vec3 best_normal(0.0f);
    if (tree.nodes.empty()) return std::nullopt;
    // Depth is about log2 of the triangle count: 64 entries hold any mesh that fits in memory.
    std::uint32_t stack[64];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Shape::Node& node = tree.nodes[stack[--top]];
        const auto entry = ray_box(node.box, origin, direction);
        if (!entry || *entry > best) continue;
        if (node.count > 0) {
            for (std::uint32_t i = node.first; i < node.first + node.count; ++i)
                ray_triangle(mesh, tree.triangles[i], origin, direction, best, best_normal);
            continue;
        }
        const std::uint32_t self = static_cast<std::uint32_t>(&node - tree.nodes.data());
        stack[top++] = node.second;
        stack[top++] = self + 1;
    }
    if (!std::isfinite(best)) return std::nullopt;
    if (normal) *normal = best_normal;
    return best;
}

}  // namespace

const MeshRayCache::Shape& MeshRayCache::shape(AssetId id, const Mesh& mesh) {
    std::shared_ptr<const Shape>& slot = shapes_[id];
    if (!slot || slot->positions != mesh.positions.data() || slot->position_count != mesh.positions.size() ||
        slot->indices != mesh.indices.data() || slot->index_count != mesh.indices.size())
        slot = build_shape(mesh);
    return *slot;
}

std::vector<RayHit> ray_cast_meshes(World& world, const Ray3d& ray, const RayCastSettings& settings) {
    std::vector<RayHit> hits;
    auto* meshes = world.find_storage<Mesh3d>();
    auto* globals = world.find_storage<GlobalTransform>();
    const Assets<Mesh>* store = world.resource<Assets<Mesh>>();
    if (!meshes || !globals || !store) return hits;
    auto* visibility = world.find_storage<InheritedVisibility>();
    MeshRayCache scratch;
    MeshRayCache* cache = world.resource<MeshRayCache>();
    if (!cache) {
        cache = &scratch;
    } else {
        // A mesh changed in place keeps its buffers, so its shape goes with the change event.
        if (const auto* events = world.resource<Events<AssetEvent<Mesh>>>()) {
            std::uint64_t& cursor = cache->event_cursor();
            // Events live two passes: after a longer pause without a cast, some may be gone.
            if (events->next_id() - cursor > events->unread_count(cursor)) cache->clear();
            events->read_from(cursor, [&](const AssetEvent<Mesh>& e) {
                if (e.kind != AssetEvent<Mesh>::Kind::Added) cache->forget(e.id);
            });
        }
    }

    struct Candidate {
        Entity entity;
        const Mesh* mesh;
        const MeshRayCache::Shape* shape;
        glm::mat4 matrix;
        glm::vec3 origin, direction;  // the ray in the mesh's space; t stays the world distance
        float entry;
    };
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
        // Most meshes of a scene lie far off the ray: a sphere test in world space throws them out
        // before the matrix inverse that the exact test needs.
        const glm::mat4& m = g->matrix;
        // The Frobenius norm bounds how far the matrix can stretch any direction, shear included.
        const float scale = std::sqrt(glm::dot(glm::vec3(m[0]), glm::vec3(m[0])) +
                                      glm::dot(glm::vec3(m[1]), glm::vec3(m[1])) +
                                      glm::dot(glm::vec3(m[2]), glm::vec3(m[2])));
        auto may_meet = [&](const MeshRayCache::Shape& shape) {
            return ray_may_meet_sphere(glm::vec3(m * glm::vec4(shape.centre, 1.0f)), shape.radius * scale, ray,
                                       settings.max_distance);
        };
        // A shape already made answers the sphere test without looking the mesh up: the change
        // events read above keep it current.
        const MeshRayCache::Shape* known = cache->known(handle.id());
        if (known && !may_meet(*known)) continue;
        const Mesh* mesh = store->get(handle);
        if (!mesh || mesh->indices.empty()) continue;
        const MeshRayCache::Shape& b = cache->shape(handle.id(), *mesh);
        if (&b != known && !may_meet(b)) continue;
        const glm::mat4 inverse = glm::inverse(m);
        const glm::vec3 o = glm::vec3(inverse * glm::vec4(ray.origin, 1.0f));
        const glm::vec3 d = glm::mat3(inverse) * ray.direction;
        auto entry = ray_box(b.box, o, d);
        if (entry && *entry <= settings.max_distance)
            candidates.push_back({e, mesh, &b, m, o, d, *entry});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.entry < b.entry; });
    for (const Candidate& c : candidates) {
        if (settings.early_exit && !hits.empty() && c.entry > hits.front().distance) break;
        glm::vec3 local_normal;
        auto t = !c.shape->nodes.empty() ? ray_tree_intersection(*c.shape, *c.mesh, c.origin, c.direction, &local_normal)
                                         : ray_mesh_intersection(*c.mesh, c.origin, c.direction, &local_normal);
        if (!t || *t > settings.max_distance) continue;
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
