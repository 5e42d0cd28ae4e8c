/*
 * Prepares meshes for drawing at several levels of detail and in pieces that can be culled.
 * level_shapes lists the shapes to build for the levels, canonical reduces a shape to a shared
 * unit form plus a scale, and chunked reorders triangles so that nearby ones sit together in the
 * index buffer. upload_level then turns one mesh into a vertex array with its buffers. Chunk
 * ranges refer to the mesh that chunked returns, so that mesh, not its input, is the one to upload
 * with them.
 */
#include "gpu_mesh.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace engine::gl {

// Fills in the buffers and counts only; angular_edge and chunks are left to the caller. New GL
// names overwrite the old ones, so the level should not hold live buffers.
void upload_level(GpuLevel& level, const Mesh& mesh) {
    // Colours count only when there is one per vertex; otherwise they are ignored and the vertex
    // shrinks from 10 floats (40 bytes) to 6 (24 bytes).
    const bool colored = mesh.colors.size() == mesh.positions.size();
    const std::size_t floats_per_vertex = colored ? 10 : 6;
    std::vector<float> data;
    data.reserve(mesh.positions.size() * floats_per_vertex);
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
        const glm::vec3 p = mesh.positions[i];
        const glm::vec3 n = i < mesh.normals.size() ? mesh.normals[i] : glm::vec3(0, 1, 0);
        data.insert(data.end(), {p.x, p.y, p.z, n.x, n.y, n.z});
        if (colored) data.insert(data.end(), {mesh.colors[i].r, mesh.colors[i].g, mesh.colors[i].b, mesh.colors[i].a});
    }
    glGenVertexArrays(1, &level.vao);
    glGenBuffers(1, &level.vbo);
    glGenBuffers(1, &level.ibo);
    glBindVertexArray(level.vao);
    glBindBuffer(GL_ARRAY_BUFFER, level.vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
    const GLsizei stride = GLsizei(floats_per_vertex * sizeof(float));
    glEnableVertexAttribArray(LOC_POSITION);
    glVertexAttribPointer(LOC_POSITION, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    glEnableVertexAttribArray(LOC_NORMAL);
    glVertexAttribPointer(LOC_NORMAL, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(3 * sizeof(float)));
    if (colored) {
        glEnableVertexAttribArray(LOC_COLOR);
        glVertexAttribPointer(LOC_COLOR, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(6 * sizeof(float)));
    } else {
        // With the array off, the shader reads the constant attribute, which render_3d sets to
        // white.
        glDisableVertexAttribArray(LOC_COLOR);
    }
    // The six instance attributes advance once per copy. Their pointers are not set here:
    // draw_batches must set them before drawing, since the offset changes with each batch.
    for (GLuint k = 0; k < 6; ++k) {
        glEnableVertexAttribArray(LOC_INSTANCE + k);
        glVertexAttribDivisor(LOC_INSTANCE + k, 1);
    }
    // The index buffer binding is stored in the vertex array, so it must be made while level.vao
    // is bound.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, level.ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * sizeof(std::uint32_t)), mesh.indices.data(),
                 GL_STATIC_DRAW);
    glBindVertexArray(0);
    level.index_count = GLsizei(mesh.indices.size());
    level.vertex_count = GLuint(mesh.positions.size());
}


void destroy(GpuMesh& m) {
    for (GpuLevel& l : m.levels) {
        glDeleteVertexArrays(1, &l.vao);
        glDeleteBuffers(1, &l.vbo);
        glDeleteBuffers(1, &l.ibo);
    }
    m.levels.clear();
}

// Appends to chunks without clearing it. A triangle goes to the one cell that holds its centroid,
// so none is drawn twice, and the chunk's bounds grow over any part that overhangs the cell.
Mesh chunked(const Mesh& mesh, std::vector<Chunk>& chunks) {
    const Aabb box = mesh.compute_aabb();
    const glm::vec3 size = box.max - box.min;
    int a = 0, b = 1;
    // Z replaces the smaller of x and y if it exceeds either, and the swap then puts the longest
    // axis in a. Size (10, 2, 50) gives b = 2, then a = 2 and b = 0.
    if (size.z > size[a] || size.z > size[b]) (size.x >= size.y ? b : a) = 2;
    if (size[a] < size[b]) std::swap(a, b);
    const std::size_t triangles = mesh.triangle_count();
    // 5000 triangles / 512 is about 9.8, whose root 3.1 rounds up to a 4 × 4 grid. The cap of 16
    // limits a mesh to 256 chunks, which simply grow beyond that.
    const int grid = std::clamp(int(std::ceil(std::sqrt(double(triangles) / CHUNK_TARGET_TRIANGLES))), 1, 16);
    std::vector<std::vector<std::uint32_t>> cells(std::size_t(grid * grid));
    for (std::size_t t = 0; t < triangles; ++t) {
        glm::vec3 c(0.0f);
        for (int k = 0; k < 3; ++k) c += mesh.positions[mesh.indices[3 * t + std::size_t(k)]];
        c /= 3.0f;
        auto cell_of = [&](int axis) {
            const float f = size[axis] > 0.0f ? (c[axis] - box.min[axis]) / size[axis] : 0.0f;
            // A centroid on the far edge has f = 1 and would index one past the last cell; a flat
            // axis puts everything in cell 0.
            return std::clamp(int(f * float(grid)), 0, grid - 1);
        };
        // Cells run along the longest axis first, so neighbours there are often consecutive
        // chunks, which draw_batches can merge into one draw.
        cells[std::size_t(cell_of(b) * grid + cell_of(a))].push_back(std::uint32_t(t));
    }
    Mesh out;
    const bool colored = mesh.colors.size() == mesh.positions.size();
    std::vector<std::uint32_t> remap(mesh.positions.size());
    for (const auto& cell : cells) {
        if (cell.empty()) continue;
        // Forgetting the previous cell's vertices makes this one copy those on a shared border
        // again, which keeps every chunk's vertex range its own.
        std::fill(remap.begin(), remap.end(), UINT32_MAX);
        Chunk chunk{};
        // Chunks follow each other without gaps in both buffers. draw_batches relies on this when
        // it draws from the first chunk's start to the last one's end.
        chunk.first_index = GLsizei(out.indices.size());
        chunk.min_vertex = GLuint(out.positions.size());
        Aabb cb{glm::vec3(INFINITY), glm::vec3(-INFINITY)};
        for (std::uint32_t t : cell) {
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t v = mesh.indices[3 * t + std::uint32_t(k)];
                if (remap[v] == UINT32_MAX) {
                    remap[v] = std::uint32_t(out.positions.size());
                    out.positions.push_back(mesh.positions[v]);
                    out.normals.push_back(v < mesh.normals.size() ? mesh.normals[v] : glm::vec3(0, 1, 0));
                    if (colored) out.colors.push_back(mesh.colors[v]);
                    cb.min = glm::min(cb.min, mesh.positions[v]);
                    cb.max = glm::max(cb.max, mesh.positions[v]);
                }
                out.indices.push_back(remap[v]);
            }
        }
        chunk.index_count = GLsizei(out.indices.size()) - chunk.first_index;
        // Inclusive, as glDrawRangeElements expects; a cell that gets here has at least one
        // triangle.
        chunk.max_vertex = GLuint(out.positions.size() - 1);
        chunk.bounds = sphere_of(cb);
        chunks.push_back(chunk);
    }
    return out;
}

// Shapes other than these three give an empty list. The angles grow from level to level, which the
// level choice in render_3d depends on.
std::vector<std::pair<MeshShape, float>> level_shapes(const MeshShape& shape) {
    constexpr float TAU = 6.2831853f;
    std::vector<std::pair<MeshShape, float>> out;
    if (auto* s = std::get_if<IcoSphereShape>(&shape)) {
        // The test decrements d before the body runs, so the first level is the shape's own
        // subdivisions and the unsigned count stops cleanly after 0.
        for (std::uint32_t d = s->subdivisions + 1; d-- > 0;) {
            IcoSphereShape level = *s;
            level.subdivisions = d;
            out.push_back({level, 1.1f / float(d + 1)});
            if (d > 3) d = 4;  // from 5: 5, 3, 2, 1, 0
        }
    } else if (auto* f = std::get_if<FrustumShape>(&shape)) {
        FrustumShape level = *f;
        out.push_back({level, TAU / float(level.resolution)});
        // A resolution of 32 gives 32, 16 and 8; halving again would fall below 6 sides.
        while (level.resolution / 2 >= 6) {
            level.resolution /= 2;
            level.segments = 1;
            out.push_back({level, TAU / float(level.resolution)});
        }
    } else if (auto* c = std::get_if<CapsuleShape>(&shape)) {
        CapsuleShape level = *c;
        out.push_back({level, TAU / float(level.longitudes)});
        // Both counts must survive the halving: 32 × 16 goes down to 4 × 2 and stops there.
        while (level.longitudes / 2 >= 4 && level.latitudes / 2 >= 2) {
            level.longitudes /= 2;
            level.latitudes /= 2;
            level.rings = 0;
            out.push_back({level, TAU / float(level.longitudes)});
        }
    }
    return out;
}


namespace {

// Rounding to four decimals lets ratios that differ by float noise share one key and so one mesh.
float quantized(float v) { return std::round(v * 10000.0f) / 10000.0f; }

}  // namespace

std::optional<CanonicalShape> canonical(const MeshShape& shape) {
    if (auto* s = std::get_if<IcoSphereShape>(&shape)) {
        // Written as a negation so that NaN is turned away along with zero and negative sizes.
        if (!(s->radius > 0.0f)) return std::nullopt;
        return CanonicalShape{IcoSphereShape{1.0f, s->subdivisions}, glm::vec3(s->radius),
                              fmt::format("ico {}", s->subdivisions)};
    }
    if (auto* f = std::get_if<FrustumShape>(&shape)) {
        // The wider end becomes radius 1. Top 0.5, bottom 2 and height 3 give ends 0.25 and 1 with
        // scale (2, 3, 2).
        const float r = std::max(f->radius_top, f->radius_bottom);
        if (!(r > 0.0f) || !(f->height > 0.0f)) return std::nullopt;
        const float top = quantized(f->radius_top / r), bottom = quantized(f->radius_bottom / r);
        return CanonicalShape{FrustumShape{top, bottom, 1.0f, f->resolution, f->segments}, {r, f->height, r},
                              fmt::format("frustum {} {} {} {}", top, bottom, f->resolution, f->segments)};
    }
    if (auto* c = std::get_if<CapsuleShape>(&shape)) {
        if (!(c->radius > 0.0f)) return std::nullopt;
        // The caps stay round only under a uniform scale, so the length ratio belongs to the key:
        // half length 1.5 with radius 0.5 gives 3.
        const float half = quantized(c->half_length / c->radius);
        return CanonicalShape{CapsuleShape{1.0f, half, c->longitudes, c->latitudes, c->rings}, glm::vec3(c->radius),
                              fmt::format("capsule {} {} {} {}", half, c->longitudes, c->latitudes, c->rings)};
    }
    return std::nullopt;
}

}  // namespace engine::gl
