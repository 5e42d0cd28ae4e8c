/*
 * Builds triangle meshes for spheres, cylinders, cones, capsules, boxes and discs, and measures
 * the box around a mesh. The builders append through add_vertex and add_triangle, so positions,
 * normals and uvs stay parallel while indices refer to them by number. Round sides are made as
 * rings of vertices around the y axis, which stitch_rings joins into bands. The sphere, frustum
 * and capsule builders also record their parameters in shape, and from_shape passes such a record
 * back to the matching builder to make the mesh again.
 */
#include "engine/render/mesh.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <glm/geometric.hpp>

namespace engine {

namespace {

constexpr float PI = 3.14159265358979f;
constexpr float TAU = 6.28318530717959f;

// The order of a, b and c sets which way the triangle faces: the builders pass corners
// counter-clockwise as seen from outside.
void add_triangle(Mesh& m, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    m.indices.push_back(a);
    m.indices.push_back(b);
    m.indices.push_back(c);
}

// Pushes to all three arrays at once, since one index addresses position, normal and uv together.
// The returned index is the new last element, so a caller can also read positions.size()
// beforehand to learn where its next run of vertices starts.
std::uint32_t add_vertex(Mesh& m, glm::vec3 p, glm::vec3 n, glm::vec2 uv) {
    m.positions.push_back(p);
    m.normals.push_back(n);
    m.uvs.push_back(uv);
    return std::uint32_t(m.positions.size() - 1);
}

// Triangles between two rings of (count + 1) vertices each, the seam vertex repeated; `upper` lies
// above `lower` along +y. A ring whose vertices all sit on one point (a pole) gets one triangle per
// step instead of two.
void stitch_rings(Mesh& m, std::uint32_t upper, std::uint32_t lower, std::uint32_t count, bool upper_is_pole,
                  bool lower_is_pole) {
    // Step i reads vertices i and i + 1 of both rings, so the last step reaches vertex count, the
    // repeated seam, and no wrap-around is needed.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t l0 = lower + i, l1 = lower + i + 1, u0 = upper + i, u1 = upper + i + 1;
        // At a lower pole l0 and l1 share one position, so this triangle would have no area; the
        // next line skips its own for the same reason at an upper pole. Both orders face away from
        // the axis as long as the ring's angle runs from +x toward +z.
        if (!lower_is_pole) add_triangle(m, l0, u0, l1);
        if (!upper_is_pole) add_triangle(m, l1, u0, u1);
    }
}

}  // namespace

// Starts from an inverted box that the first point replaces on both sides. An empty mesh has to
// return early, or that inverted box would be the result. The start for max is lowest(), because
// numeric_limits<float>::min() is a tiny positive number.
Aabb Mesh::compute_aabb() const {
    if (positions.empty()) return {};
    Aabb box{glm::vec3(std::numeric_limits<float>::max()), glm::vec3(std::numeric_limits<float>::lowest())};
    for (const glm::vec3& p : positions) {
        box.min = glm::min(box.min, p);
        box.max = glm::max(box.max, p);
    }
    return box;
}

// Cuts each of the 20 icosahedron faces into n × n triangles and pushes the new points out to the
// sphere. With subdivisions = 1, n is 2, which gives 42 vertices and 80 triangles; with 0 it is
// the plain icosahedron.
Mesh Mesh::ico_sphere(float radius, std::uint32_t subdivisions) {
    const float t = (1.0f + std::sqrt(5.0f)) * 0.5f;
    const std::array<glm::vec3, 12> corners = {{
        {-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
        {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1},
    }};
    static constexpr std::array<std::array<std::uint32_t, 3>, 20> faces = {{
        {0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
        {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1},
    }};
    const std::uint32_t n = subdivisions + 1;  // parts per edge

    Mesh m;
    m.shape = IcoSphereShape{radius, subdivisions};
    // 12 corners, n - 1 points inside each of the 30 edges and (n - 1)(n - 2) / 2 inside each of
    // the 20 faces add up to 10n² + 2. The indices are 20n² triangles of three.
    const std::size_t vertex_total = 10 * std::size_t(n) * n + 2;
    m.positions.reserve(vertex_total);
    m.normals.reserve(vertex_total);
    m.uvs.reserve(vertex_total);
    m.indices.reserve(60 * std::size_t(n) * n);

    // Takes a direction of any nonzero length, which is why the callers can pass weighted sums of
    // corners without dividing by n. The clamp keeps a y that rounding pushed just past 1 from
    // turning acos into NaN.
    auto make = [&](glm::vec3 dir) {
        dir = glm::normalize(dir);
        glm::vec2 uv(std::atan2(dir.z, dir.x) / TAU + 0.5f, std::acos(std::clamp(dir.y, -1.0f, 1.0f)) / PI);
        return add_vertex(m, dir * radius, dir, uv);
    };
    std::array<std::uint32_t, 12> corner_ids{};
    for (std::size_t i = 0; i < 12; ++i) corner_ids[i] = make(corners[i]);

    // Points along each edge are shared by the two faces that meet there.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> edges;
    // Returns the vertex k steps from corner a toward corner b. The points are made on first use
    // and stored from the lower corner number to the higher, so both faces get the same vertices
    // although they may walk the edge in opposite directions. With n = 3, step 1 from corner 5
    // toward corner 0 reads points[2].
    auto edge_point = [&](std::uint32_t a, std::uint32_t b, std::uint32_t k) -> std::uint32_t {
        if (k == 0) return corner_ids[a];
        if (k == n) return corner_ids[b];
        const bool flipped = b < a;
        const std::uint32_t lo = flipped ? b : a, hi = flipped ? a : b;
        auto& points = edges[{lo, hi}];
        if (points.empty()) {
            points.resize(n + 1);
            points[0] = corner_ids[lo];
            points[n] = corner_ids[hi];
            for (std::uint32_t s = 1; s < n; ++s)
                points[s] = make(corners[lo] * float(n - s) + corners[hi] * float(s));
        }
        return points[flipped ? n - k : k];
    };

    std::vector<std::uint32_t> grid;
    for (const auto& f : faces) {
        // grid(i, j): i steps from corner a toward b, j from a toward c.
        grid.assign(std::size_t(n + 1) * (n + 1), 0);
        // Only entries with i + j <= n are filled and read; the rest of the square stays 0.
        auto at = [&](std::uint32_t i, std::uint32_t j) -> std::uint32_t& { return grid[i * (n + 1) + j]; };
        for (std::uint32_t i = 0; i <= n; ++i) {
            for (std::uint32_t j = 0; i + j <= n; ++j) {
                // The border cases come before the interior so that shared vertices are looked up
                // rather than made again. A face corner falls under the first case that matches,
                // and edge_point returns the corner itself for step 0 or n.
                if (j == 0)
                    at(i, j) = edge_point(f[0], f[1], i);
                else if (i == 0)
                    at(i, j) = edge_point(f[0], f[2], j);
                else if (i + j == n)
                    at(i, j) = edge_point(f[1], f[2], j);
                else
                    at(i, j) = make(corners[f[0]] * float(n - i - j) + corners[f[1]] * float(i) +
                                    corners[f[2]] * float(j));
            }
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = 0; i + j < n; ++j) {
                add_triangle(m, at(i, j), at(i + 1, j), at(i, j + 1));
                // The triangle pointing the other way exists only where the cell's far corner is
                // still inside the face. For n = 2 a face gets 3 upright triangles and 1 inverted
                // one.
                if (i + j + 1 < n) add_triangle(m, at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
            }
        }
    }
    return m;
}

// A cylinder is recorded as a FrustumShape with equal radii.
Mesh Mesh::cylinder(float radius, float height, std::uint32_t resolution, std::uint32_t segments) {
    return conical_frustum(radius, radius, height, resolution, segments);
}

Mesh Mesh::conical_frustum(float radius_top, float radius_bottom, float height, std::uint32_t resolution,
                           std::uint32_t segments) {
    // Both counts are raised to their minimum before they are recorded, so shape holds the values
    // the mesh was really built with.
    resolution = std::max(resolution, 3u);
    segments = std::max(segments, 1u);
    Mesh m;
    m.shape = FrustumShape{radius_top, radius_bottom, height, resolution, segments};
    const float half = height * 0.5f;
    // The y part of the side normal before normalizing, perpendicular to the slanted side. Radii
    // of 2 below and 1 above over a height of 2 give 0.5, a normal tilted upward. A height of 0
    // would divide by zero, so it gets a level normal.
    const float slope = height > 0.0f ? (radius_bottom - radius_top) / height : 0.0f;

    // Side: rings from the bottom up, the seam vertex repeated for the uvs.
    const std::uint32_t side = 0;
    for (std::uint32_t j = 0; j <= segments; ++j) {
        const float f = float(j) / float(segments);
        const float y = -half + height * f;
        const float r = radius_bottom + (radius_top - radius_bottom) * f;
        for (std::uint32_t i = 0; i <= resolution; ++i) {
            const float a = TAU * float(i) / float(resolution);
            const float c = std::cos(a), s = std::sin(a);
            add_vertex(m, {r * c, y, r * s}, glm::normalize(glm::vec3(c, slope, s)),
                       {float(i) / float(resolution), 1.0f - f});
        }
    }
    const std::uint32_t row = resolution + 1;
    for (std::uint32_t j = 0; j < segments; ++j)
        stitch_rings(m, side + (j + 1) * row, side + j * row, resolution, false, false);

    // Caps: a fan without a centre vertex, resolution − 2 triangles each.
    auto cap = [&](float y, float r, bool top) {
        // A cone's tip has no cap. Other caps get their own rim vertices, since their normals
        // point along y while the side's point outward.
        if (r <= 0.0f) return;
        const std::uint32_t first = std::uint32_t(m.positions.size());
        const glm::vec3 normal(0.0f, top ? 1.0f : -1.0f, 0.0f);
        for (std::uint32_t i = 0; i < resolution; ++i) {
            const float a = TAU * float(i) / float(resolution);
            const float c = std::cos(a), s = std::sin(a);
            add_vertex(m, {r * c, y, r * s}, normal, {0.5f + 0.5f * c, 0.5f + 0.5f * s});
        }
        for (std::uint32_t i = 1; i + 1 < resolution; ++i) {
            // Rim angles run from +x to +z, which is clockwise seen from above, so the top cap
            // swaps its last two corners to face up.
            if (top)
                add_triangle(m, first, first + i + 1, first + i);
            else
                add_triangle(m, first, first + i, first + i + 1);
        }
    };
    cap(half, radius_top, true);
    cap(-half, radius_bottom, false);
    return m;
}

Mesh Mesh::capsule(float radius, float half_length, std::uint32_t longitudes, std::uint32_t latitudes,
                   std::uint32_t rings) {
    longitudes = std::max(longitudes, 3u);
    // Each cap gets half the latitudes, rounded down but at least one: 5 becomes 2 per cap and is
    // recorded as 4.
    const std::uint32_t half_lats = std::max(latitudes / 2, 1u);
    Mesh m;
    m.shape = CapsuleShape{radius, half_length, longitudes, half_lats * 2, rings};
    const float total = 2.0f * (radius + half_length);

    struct Ring {
        std::uint32_t first;
        bool pole;
    };
    std::vector<Ring> ring_list;
    // Appends one ring around y_centre, with phi measured from the pole. The normal doubles as the
    // offset from the centre, and v follows height, from 0 at the top pole to 1 at the bottom. The
    // pole flag relies on sin_phi being exactly 0, so callers pass a literal 0 there.
    auto ring = [&](float y_centre, float sin_phi, float cos_phi, bool top) {
        const std::uint32_t first = std::uint32_t(m.positions.size());
        for (std::uint32_t i = 0; i <= longitudes; ++i) {
            const float a = TAU * float(i) / float(longitudes);
            const float c = std::cos(a), s = std::sin(a);
            const glm::vec3 n(sin_phi * c, top ? cos_phi : -cos_phi, sin_phi * s);
            const glm::vec3 p = glm::vec3(0.0f, y_centre, 0.0f) + n * radius;
            add_vertex(m, p, n, {float(i) / float(longitudes), (radius + half_length - p.y) / total});
        }
        ring_list.push_back({first, sin_phi == 0.0f});
    };
    // Top cap from the pole down to its rim, the cylinder's extra rings, the bottom cap up from
    // its rim to the pole.
    for (std::uint32_t k = 0; k <= half_lats; ++k) {
        const float phi = (PI * 0.5f) * float(k) / float(half_lats);
        ring(half_length, k == 0 ? 0.0f : std::sin(phi), std::cos(phi), true);
    }
    for (std::uint32_t k = 1; k <= rings; ++k) {
        // Spaces the extra rings evenly between the two rims, which the caps supply: half_length =
        // 2 with 3 rings gives y = 1, 0 and -1.
        const float y = half_length - 2.0f * half_length * float(k) / float(rings + 1);
        ring(y, 1.0f, 0.0f, true);
    }
    // Counts down to 0 inclusive with an unsigned k, testing before the decrement; half_lats = 2
    // visits 2, 1, 0.
    for (std::uint32_t k = half_lats + 1; k-- > 0;) {
        const float phi = (PI * 0.5f) * float(k) / float(half_lats);
        ring(-half_length, k == 0 ? 0.0f : std::sin(phi), std::cos(phi), false);
    }
    // Rings were added strictly from top to bottom, so each one is the upper ring of the next.
    for (std::size_t r = 0; r + 1 < ring_list.size(); ++r)
        stitch_rings(m, ring_list[r].first, ring_list[r + 1].first, longitudes, ring_list[r].pole,
                     ring_list[r + 1].pole);
    return m;
}

// Each face has its own four vertices, 24 in all, because a corner needs a different normal on
// each of the three faces that meet there.
Mesh Mesh::cuboid(float x_length, float y_length, float z_length) {
    const glm::vec3 half(x_length * 0.5f, y_length * 0.5f, z_length * 0.5f);
    struct Face {
        glm::vec3 n, u, v;  // u × v = n, so counter-clockwise in (u, v) faces out
    };
    static const std::array<Face, 6> faces = {{
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
    }};
    static constexpr std::array<std::array<float, 2>, 4> corners = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
    Mesh m;
    for (const Face& f : faces) {
        const std::uint32_t first = std::uint32_t(m.positions.size());
        for (const auto& c : corners) {
            const glm::vec3 unit = f.n + f.u * c[0] + f.v * c[1];
            add_vertex(m, unit * half, f.n, {0.5f + 0.5f * c[0], 0.5f - 0.5f * c[1]});
        }
        add_triangle(m, first, first + 1, first + 2);
        add_triangle(m, first, first + 2, first + 3);
    }
    return m;
}

Mesh Mesh::disc(float radius, std::uint32_t resolution) {
    resolution = std::max(resolution, 3u);
    Mesh m;
    const glm::vec3 up(0.0f, 1.0f, 0.0f);
    add_vertex(m, glm::vec3(0.0f), up, {0.5f, 0.5f});
    for (std::uint32_t i = 0; i < resolution; ++i) {
        const float a = TAU * float(i) / float(resolution);
        const float c = std::cos(a), s = std::sin(a);
        add_vertex(m, {radius * c, 0.0f, radius * s}, up, {0.5f + 0.5f * c, 0.5f + 0.5f * s});
    }
    // The modulo closes the rim without a repeated vertex: with resolution 6, step 5 joins vertex
    // 6 back to vertex 1. Taking the later rim vertex first makes the disc face +y.
    for (std::uint32_t i = 0; i < resolution; ++i) add_triangle(m, 0, 1 + (i + 1) % resolution, 1 + i);
    return m;
}

// The recorded counts already meet the builders' minimums, so passing them through again leaves
// them unchanged. A new alternative in MeshShape needs its own overload here, or std::visit will
// not compile.
Mesh Mesh::from_shape(const MeshShape& shape) {
    struct Build {
        Mesh operator()(const IcoSphereShape& s) const { return ico_sphere(s.radius, s.subdivisions); }
        Mesh operator()(const FrustumShape& s) const {
            return conical_frustum(s.radius_top, s.radius_bottom, s.height, s.resolution, s.segments);
        }
        Mesh operator()(const CapsuleShape& s) const {
            return capsule(s.radius, s.half_length, s.longitudes, s.latitudes, s.rings);
        }
    };
    return std::visit(Build{}, shape);
}

}  // namespace engine
