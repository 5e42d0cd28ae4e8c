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

// ---- where the mesh entities lie ----

// Each mesh entity's box in world space (around its mesh's box through its GlobalTransform), filed
// in every cell of a grid over the ground (x, z) that the box's footprint touches. A box too big for
// a few cells, off the grid or not finite is loose: every ray looks at it.
struct MeshRayCache::Placement {
    enum class Where : std::uint8_t { Nowhere, Cells, Loose };
    struct Body {
        AssetId mesh = 0;
        glm::vec3 centre{0.0f};
        glm::vec3 half{0.0f};
        // The sphere that a cast tests first, as the exact test would: ruling a body out by it
        // rules out nothing that the exact test would let through.
        glm::vec3 sphere_centre{0.0f};
        float radius = 0.0f;
        bool solid = false;    // something to hit: a transform and a mesh with triangles
        bool finite = true;    // its box; one that is not is loose and never ruled out
        bool waiting = false;  // for its mesh to arrive
        Where where = Where::Nowhere;
        bool stray = false;  // loose only for lying off the grid
        std::int32_t x0 = 0, z0 = 0, x1 = -1, z1 = -1;  // its cells, both ends included
        std::uint32_t loose_slot = 0;
        std::uint32_t visited = 0;  // the last cast that looked at it
    };
    // Both by entity index. The owners are apart from the bodies because a walk reads every owner
    // but only the bodies that changed.
    std::vector<Entity> owners;
    std::vector<Body> bodies;
    std::size_t live = 0;     // owners that are not null
    std::size_t waiting = 0;  // bodies waiting for their mesh

    // Cell (x, z) covers [origin + (x, z) · cell, origin + (x + 1, z + 1) · cell); x runs fastest.
    glm::vec2 origin{0.0f};
    float cell = 1.0f;
    float slack = 0.0f;  // how far a footprint reaches past its box, against rounding
    glm::vec3 middle{0.0f};  // of the grid, at the bodies' typical height
    std::int32_t nx = 0, nz = 0;  // 0 until the grid is made
    std::vector<std::vector<std::uint32_t>> cells;  // entity indices
    std::vector<std::uint32_t> loose;               // entity indices
    std::size_t strays = 0;
    std::size_t strays_when_made = 0;
    std::size_t made_for = 0;  // the bodies the grid was sized for

    bool walked = false;
    Tick walked_at = 0;
    Tick walked_in_run = 0;
    bool refresh_all = true;
    std::vector<AssetId> changed_meshes;
    std::uint32_t cast = 0;
};

namespace {

using Placement = MeshRayCache::Placement;
using Body = Placement::Body;

// A box whose footprint spans more cells than this along x or z is loose rather than filed in all
// of them (the terrain, a big pond).
constexpr float MAX_CELLS_ACROSS = 8.0f;
// A grid of at most this many cells a side, about one body per cell.
constexpr float MAX_CELLS_PER_SIDE = 256.0f;
// Bodies that left the grid since it was made before it is made again around them: loose ones
// cost every ray a test.
constexpr std::size_t STRAYS_BEFORE_REGRID = 16;
// A ray from farther off the grid than this many cells (or from as high) is cast against every
// entity: walking the cells from there would round more than the footprints' slack allows.
constexpr float FAR_CELLS = 1000.0f;

// The bounding sphere of a mesh's shape through a world matrix. The Frobenius norm bounds how far
// the matrix can stretch any direction, shear included.
void world_sphere(const glm::mat4& m, const Shape& shape, glm::vec3& centre, float& radius) {
    const float scale = std::sqrt(glm::dot(glm::vec3(m[0]), glm::vec3(m[0])) + glm::dot(glm::vec3(m[1]), glm::vec3(m[1])) +
                                  glm::dot(glm::vec3(m[2]), glm::vec3(m[2])));
    centre = glm::vec3(m * glm::vec4(shape.centre, 1.0f));
    radius = shape.radius * scale;
}

// The box around a mesh's box through a world matrix (exact for that box), padded so that rounding
// never leaves a point of the mesh, or a hit on it, outside.
void world_box(const glm::mat4& m, const Shape& shape, glm::vec3& centre, glm::vec3& half) {
    const glm::vec3 h = shape.box.half_extents();
    centre = glm::vec3(m * glm::vec4(shape.box.center(), 1.0f));
    half = glm::abs(glm::vec3(m[0])) * h.x + glm::abs(glm::vec3(m[1])) * h.y + glm::abs(glm::vec3(m[2])) * h.z;
    const glm::vec3 size = glm::abs(centre) + half;
    half += glm::vec3(1e-4f * (size.x + size.y + size.z) + 1e-6f);
}

bool all_finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void unfile(Placement& p, std::uint32_t index) {
    Body& b = p.bodies[index];
    if (b.where == Placement::Where::Cells) {
        for (std::int32_t z = b.z0; z <= b.z1; ++z)
            for (std::int32_t x = b.x0; x <= b.x1; ++x) {
                auto& cell = p.cells[std::size_t(z) * std::size_t(p.nx) + std::size_t(x)];
                auto it = std::find(cell.begin(), cell.end(), index);
                if (it != cell.end()) {
                    *it = cell.back();
                    cell.pop_back();
                }
            }
    } else if (b.where == Placement::Where::Loose) {
        const std::uint32_t last = p.loose.back();
        p.loose[b.loose_slot] = last;
        p.bodies[last].loose_slot = b.loose_slot;
        p.loose.pop_back();
        if (b.stray) --p.strays;
    }
    b.where = Placement::Where::Nowhere;
    b.stray = false;
}

// Files the body where its box now lies, if that is not where it is.
void file(Placement& p, std::uint32_t index) {
    Body& b = p.bodies[index];
    Placement::Where where = Placement::Where::Loose;
    bool stray = false;
    float x0 = 0.0f, z0 = 0.0f, x1 = -1.0f, z1 = -1.0f;
    if (!b.solid) {
        where = Placement::Where::Nowhere;
    } else if (!b.finite) {
        where = Placement::Where::Loose;
    } else if (p.nx == 0) {
        stray = true;
    } else {
        // The cells are found in floats: the slack keeps a ray that passes a cell's corner, and so
        // skips that cell, from missing a box that reaches across it.
        x0 = std::floor((b.centre.x - b.half.x - p.slack - p.origin.x) / p.cell);
        x1 = std::floor((b.centre.x + b.half.x + p.slack - p.origin.x) / p.cell);
        z0 = std::floor((b.centre.z - b.half.z - p.slack - p.origin.y) / p.cell);
        z1 = std::floor((b.centre.z + b.half.z + p.slack - p.origin.y) / p.cell);
        if (x1 - x0 >= MAX_CELLS_ACROSS || z1 - z0 >= MAX_CELLS_ACROSS) {
            where = Placement::Where::Loose;
        } else if (x0 < 0.0f || z0 < 0.0f || x1 >= float(p.nx) || z1 >= float(p.nz)) {
            stray = true;
        } else {
            where = Placement::Where::Cells;
        }
    }
    if (where == b.where && stray == b.stray &&
        (where != Placement::Where::Cells ||
         (float(b.x0) == x0 && float(b.z0) == z0 && float(b.x1) == x1 && float(b.z1) == z1)))
        return;
    unfile(p, index);
    b.where = where;
    b.stray = stray;
    if (where == Placement::Where::Cells) {
        b.x0 = std::int32_t(x0), b.z0 = std::int32_t(z0), b.x1 = std::int32_t(x1), b.z1 = std::int32_t(z1);
        for (std::int32_t z = b.z0; z <= b.z1; ++z)
            for (std::int32_t x = b.x0; x <= b.x1; ++x)
                p.cells[std::size_t(z) * std::size_t(p.nx) + std::size_t(x)].push_back(index);
    } else if (where == Placement::Where::Loose) {
        b.loose_slot = std::uint32_t(p.loose.size());
        p.loose.push_back(index);
        if (stray) ++p.strays;
    }
}

// Sizes the cells to about one body each where the bodies stand thickest (the middle four fifths
// along x and along z; a few things far off would make every cell coarse), and no smaller than the
// typical body. The grid spans all but the outermost hundredth of the centres on each side, with a
// border that takes any box small enough for the cells. Files every body.
void make_grid(Placement& p) {
    std::vector<float> xs, ys, zs, reaches;
    for (std::size_t i = 0; i < p.bodies.size(); ++i) {
        Body& b = p.bodies[i];
        b.where = Placement::Where::Nowhere;
        b.stray = false;
        if (p.owners[i].is_null() || !b.solid || !b.finite) continue;
        xs.push_back(b.centre.x);
        ys.push_back(b.centre.y);
        zs.push_back(b.centre.z);
        reaches.push_back(std::max(b.half.x, b.half.z));
    }
    p.loose.clear();
    p.strays = 0;
    p.made_for = p.live;
    p.cells.clear();
    p.nx = p.nz = 0;
    if (!reaches.empty()) {
        const std::size_t n = reaches.size(), trim = n / 100;
        auto nth = [](std::vector<float>& v, std::size_t k) {
            std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
            return v[k];
        };
        const glm::vec2 lo(nth(xs, trim), nth(zs, trim)), hi(nth(xs, n - 1 - trim), nth(zs, n - 1 - trim));
        const glm::vec2 core = glm::vec2(nth(xs, n - 1 - n / 10), nth(zs, n - 1 - n / 10)) - glm::vec2(nth(xs, n / 10), nth(zs, n / 10));
        const float typical = nth(reaches, n / 2);
        const glm::vec2 extent = hi - lo;
        // At least 0.8 × 0.8 of the bodies lie in the core when x and z are spread independently.
        const float cell = std::max({std::sqrt(core.x * core.y / (0.64f * float(n))), 2.0f * typical,
                                     std::max(extent.x, extent.y) / MAX_CELLS_PER_SIDE, 1e-3f});
        const float border = 0.5f * MAX_CELLS_ACROSS * cell;
        // Centres near the ends of the float range: no grid, every body loose.
        if (!std::isfinite(extent.x + extent.y + 2.0f * border)) {
            for (std::uint32_t i = 0; i < p.bodies.size(); ++i)
                if (!p.owners[i].is_null()) file(p, i);
            p.strays_when_made = p.strays;
            return;
        }
        p.cell = cell;
        p.origin = lo - glm::vec2(border);
        p.middle = glm::vec3(0.5f * (lo.x + hi.x), nth(ys, n / 2), 0.5f * (lo.y + hi.y));
        // Rounding grows with the coordinates: rays are walked over the grid only from within
        // FAR_CELLS of it, where it stays well below this.
        p.slack = 1e-3f * cell + 1e-5f * (std::abs(p.origin.x) + std::abs(p.origin.y) + extent.x + extent.y + 2.0f * border);
        p.nx = std::int32_t(std::ceil((extent.x + 2.0f * border) / cell)) + 1;
        p.nz = std::int32_t(std::ceil((extent.y + 2.0f * border) / cell)) + 1;
        p.cells.resize(std::size_t(p.nx) * std::size_t(p.nz));
    }
    for (std::uint32_t i = 0; i < p.bodies.size(); ++i)
        if (!p.owners[i].is_null()) file(p, i);
    p.strays_when_made = p.strays;
}

// Visits the cells that the ray crosses over the grid within [0, max_distance], nearest first.
template <class F>
void cells_along(const Placement& p, const Ray3d& ray, float max_distance, F&& visit) {
    if (p.nx == 0) return;
    const float o[2] = {ray.origin.x, ray.origin.z};
    const float d[2] = {ray.direction.x, ray.direction.z};
    const float lo[2] = {p.origin.x, p.origin.y};
    const float hi[2] = {p.origin.x + p.cell * float(p.nx), p.origin.y + p.cell * float(p.nz)};
    const std::int32_t n[2] = {p.nx, p.nz};
    float t0 = 0.0f, t1 = max_distance;
    for (int k = 0; k < 2; ++k) {
        if (d[k] == 0.0f) {
            if (o[k] < lo[k] || o[k] > hi[k]) return;
            continue;
        }
        float a = (lo[k] - o[k]) / d[k], b = (hi[k] - o[k]) / d[k];
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
    }
    if (!(t0 <= t1)) return;
    std::int32_t at[2], step[2];
    float next[2], delta[2];
    for (int k = 0; k < 2; ++k) {
        const float from = std::clamp(std::floor((o[k] + d[k] * t0 - lo[k]) / p.cell), 0.0f, float(n[k] - 1));
        at[k] = std::int32_t(from);
        step[k] = d[k] > 0.0f ? 1 : (d[k] < 0.0f ? -1 : 0);
        // Where the ray leaves the cell along this axis, and how far it goes to cross a whole one.
        next[k] = step[k] == 0 ? std::numeric_limits<float>::infinity()
                               : (lo[k] + p.cell * float(at[k] + (step[k] > 0 ? 1 : 0)) - o[k]) / d[k];
        delta[k] = step[k] == 0 ? 0.0f : p.cell / std::abs(d[k]);
    }
    visit(std::size_t(at[1]) * std::size_t(p.nx) + std::size_t(at[0]));
    if (step[0] == 0 && step[1] == 0) return;
    // A ray crosses at most every column and every row once.
    for (std::int32_t left = p.nx + p.nz; left > 0; --left) {
        const int k = next[0] <= next[1] ? 0 : 1;
        if (!(next[k] <= t1)) return;
        at[k] += step[k];
        if (at[k] < 0 || at[k] >= n[k]) return;
        next[k] += delta[k];
        visit(std::size_t(at[1]) * std::size_t(p.nx) + std::size_t(at[0]));
    }
}

}  // namespace

MeshRayCache::MeshRayCache() : placement_(std::make_unique<Placement>()) {}
MeshRayCache::~MeshRayCache() = default;
MeshRayCache::MeshRayCache(MeshRayCache&&) noexcept = default;
MeshRayCache& MeshRayCache::operator=(MeshRayCache&&) noexcept = default;

const MeshRayCache::Shape& MeshRayCache::shape(AssetId id, const Mesh& mesh) {
    std::shared_ptr<const Shape>& slot = shapes_[id];
    if (!slot || slot->positions != mesh.positions.data() || slot->position_count != mesh.positions.size() ||
        slot->indices != mesh.indices.data() || slot->index_count != mesh.indices.size())
        slot = build_shape(mesh);
    return *slot;
}

void MeshRayCache::forget(AssetId id) {
    shapes_.erase(id);
    placement_->changed_meshes.push_back(id);
}

void MeshRayCache::clear() {
    shapes_.clear();
    placement_->refresh_all = true;
}

namespace {

// Brings the bodies up to date with the world: a body is made again when its entity is new, its
// GlobalTransform or Mesh3d was written at or after the previous walk's tick (a write later in that
// same tick comes after the walk), or its mesh changed or arrived; bodies whose entity lost its
// Mesh3d go.
void walk(World& world, MeshRayCache& cache, ComponentStorage<Mesh3d>& meshes, ComponentStorage<GlobalTransform>* globals,
          const Assets<Mesh>& store) {
    Placement& p = cache.placement();
    const Tick since = p.walked_at;
    const bool all = p.refresh_all || !p.walked;
    std::vector<AssetId>& changed = p.changed_meshes;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    std::size_t found = 0;
    for (Entity e : meshes.entities()) {
        if (p.owners.size() <= e.index) {
            p.owners.resize(std::size_t(e.index) + 1, Entity::null());
            p.bodies.resize(std::size_t(e.index) + 1);
        }
        ++found;
        bool stale = all;
        if (p.owners[e.index] != e) {
            if (!p.owners[e.index].is_null()) {
                unfile(p, e.index);
                if (p.bodies[e.index].waiting) --p.waiting;
            } else {
                ++p.live;
            }
            p.owners[e.index] = e;
            p.bodies[e.index] = Body{};
            stale = true;
        }
        if (!stale) {
            if (meshes.changed_tick(e.index) >= since) {
                stale = true;
            } else if (globals && globals->contains(e.index)) {
                stale = globals->changed_tick(e.index) >= since;
            } else {
                stale = p.bodies[e.index].solid;  // it lost its GlobalTransform
            }
            if (!stale && (p.waiting > 0 || !changed.empty())) {
                const Body& b = p.bodies[e.index];
                stale = (b.waiting && store.get(b.mesh)) || std::binary_search(changed.begin(), changed.end(), b.mesh);
            }
        }
        if (!stale) continue;
        Body& b = p.bodies[e.index];
        const Handle<Mesh>& handle = meshes.get(e.index)->mesh;
        b.mesh = handle.id();
        b.solid = false;
        if (b.waiting) --p.waiting;
        b.waiting = false;
        if (const GlobalTransform* g = globals ? globals->get(e.index) : nullptr) {
            if (const Mesh* mesh = store.get(handle)) {
                if (!mesh->indices.empty()) {
                    const Shape& shape = cache.shape(b.mesh, *mesh);
                    world_box(g->matrix, shape, b.centre, b.half);
                    world_sphere(g->matrix, shape, b.sphere_centre, b.radius);
                    b.solid = true;
                    b.finite = all_finite(b.centre) && all_finite(b.half);
                }
            } else {
                b.waiting = true;
                ++p.waiting;
            }
        }
        file(p, e.index);
    }
    // Every live owner found again means none lost its Mesh3d: the dense list holds each entity once.
    if (found != p.live) {
        for (std::uint32_t i = 0; i < p.owners.size(); ++i) {
            const Entity owner = p.owners[i];
            if (owner.is_null() || (world.contains(owner) && meshes.contains(i))) continue;
            unfile(p, i);
            if (p.bodies[i].waiting) --p.waiting;
            p.bodies[i] = Body{};
            p.owners[i] = Entity::null();
            --p.live;
        }
    }
    changed.clear();
    p.refresh_all = false;
    p.walked = true;
    p.walked_at = world.change_tick();
    if (p.strays > p.strays_when_made + std::max(STRAYS_BEFORE_REGRID, p.live / 8) || p.live > 2 * p.made_for + 64)
        make_grid(p);
}

}  // namespace

std::vector<RayHit> ray_cast_meshes(World& world, const Ray3d& ray, const RayCastSettings& settings) {
    return detail::ray_cast_meshes_in_run(world, ray, settings, 0);
}

std::vector<RayHit> detail::ray_cast_meshes_in_run(World& world, const Ray3d& ray, const RayCastSettings& settings,
                                                   Tick run) {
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
    auto consider = [&](Entity e) {
        const GlobalTransform* g = globals->get(e.index);
        if (!g) return;
        if (settings.visible_only && visibility) {
            const InheritedVisibility* v = visibility->get(e.index);
            if (v && !v->visible) return;
        }
        if (settings.filter && !settings.filter(e)) return;
        const Handle<Mesh>& handle = meshes->get(e.index)->mesh;
        // Most meshes of a scene lie far off the ray: a sphere test in world space throws them out
        // before the matrix inverse that the exact test needs.
        const glm::mat4& m = g->matrix;
        auto may_meet = [&](const MeshRayCache::Shape& shape) {
            glm::vec3 centre;
            float radius;
            world_sphere(m, shape, centre, radius);
            return ray_may_meet_sphere(centre, radius, ray, settings.max_distance);
        };
        // A shape already made answers the sphere test without looking the mesh up: the change
        // events read above keep it current.
        const MeshRayCache::Shape* known = cache->known(handle.id());
        if (known && !may_meet(*known)) return;
        const Mesh* mesh = store->get(handle);
        if (!mesh || mesh->indices.empty()) return;
        const MeshRayCache::Shape& b = cache->shape(handle.id(), *mesh);
        if (&b != known && !may_meet(b)) return;
        const glm::mat4 inverse = glm::inverse(m);
        const glm::vec3 o = glm::vec3(inverse * glm::vec4(ray.origin, 1.0f));
        const glm::vec3 d = glm::mat3(inverse) * ray.direction;
        auto entry = ray_box(b.box, o, d);
        if (entry && *entry <= settings.max_distance) candidates.push_back({e, mesh, &b, m, o, d, *entry});
    };
    const bool finite_ray = std::isfinite(ray.origin.x) && std::isfinite(ray.origin.y) && std::isfinite(ray.origin.z) &&
                            std::isfinite(ray.direction.x) && std::isfinite(ray.direction.y) &&
                            std::isfinite(ray.direction.z);
    if (cache == &scratch || !finite_ray) {
        for (Entity e : meshes->entities()) consider(e);
    } else {
        Placement& p = cache->placement();
        // Within one system run the world's tick stands still; what the run itself writes
        // between its casts is seen from its next run on.
        if (run == 0 || p.walked_in_run != run || p.walked_at != world.change_tick() || p.refresh_all ||
            !p.changed_meshes.empty()) {
            walk(world, *cache, *meshes, globals, *store);
            p.walked_in_run = run;
        }
        if (++p.cast == 0) {
            for (Body& b : p.bodies) b.visited = 0;
            p.cast = 1;
        }
        auto visit = [&](std::uint32_t index) {
            Body& b = p.bodies[index];
            if (b.visited == p.cast) return;
            b.visited = p.cast;
            if (!ray_may_meet_sphere(b.sphere_centre, b.radius, ray, settings.max_distance)) return;
            // Between the casts of one run an entity may have gone, or lost its mesh.
            const Entity owner = p.owners[index];
            if (world.contains(owner) && meshes->contains(owner.index)) consider(owner);
        };
        const glm::vec3 from_middle = glm::abs(ray.origin - p.middle);
        const float near = FAR_CELLS * p.cell + 0.5f * p.cell * float(std::max(p.nx, p.nz));
        if (p.nx > 0 && std::max({from_middle.x, from_middle.y, from_middle.z}) > near) {
            for (Entity e : meshes->entities()) consider(e);
        } else {
            for (std::uint32_t index : p.loose) visit(index);
            cells_along(p, ray, settings.max_distance, [&](std::size_t cell) {
                for (std::uint32_t index : p.cells[cell]) visit(index);
            });
        }
    }
    // Ties keep one order whatever order the candidates were found in.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.entry != b.entry ? a.entry < b.entry : a.entity < b.entity;
    });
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
    std::sort(hits.begin(), hits.end(), [](const RayHit& a, const RayHit& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.entity < b.entity;
    });
    return hits;
}

}  // namespace engine
