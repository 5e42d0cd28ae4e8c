// GPU copies of meshes: vertex and index buffers per level of detail, large meshes regrouped into
// chunks that are culled one by one, and builder meshes drawn as scaled canonical shapes.
#pragma once

#include <epoxy/gl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/render/mesh.hpp"
#include "gl_objects.hpp"

namespace engine::gl {

constexpr GLuint LOC_POSITION = 0, LOC_NORMAL = 1, LOC_COLOR = 3, LOC_INSTANCE = 4;
constexpr int INSTANCE_FLOATS = 21;  // 3 rows of the model matrix, 3 columns of the normal matrix

// Meshes without a shape and with more triangles than this are split into chunks culled one by
// one (a terrain seen from inside covers only part of the view).
constexpr std::size_t CHUNK_MIN_TRIANGLES = 4096;
constexpr std::size_t CHUNK_TARGET_TRIANGLES = 512;

struct Chunk {
    GLsizei first_index;
    GLsizei index_count;
    GLuint min_vertex, max_vertex;
    Sphere bounds;  // in the mesh's space
};

struct GpuLevel {
    GLuint vao = 0, vbo = 0, ibo = 0;
    GLsizei index_count = 0;
    GLuint vertex_count = 0;
    float angular_edge = 0.0f;  // radians a triangle edge spans on the bounding sphere
    std::vector<Chunk> chunks;  // empty: drawn whole
};

struct GpuMesh {
    std::vector<GpuLevel> levels;  // finest first
    Sphere bounds{};
};

void upload_level(GpuLevel& level, const Mesh& mesh);
void destroy(GpuMesh& mesh);

// Regroups a large mesh's triangles into a grid of chunks over its two widest axes, each chunk
// with its own copy of the vertices it uses, so a chunk's draw touches only its own vertices.
Mesh chunked(const Mesh& mesh, std::vector<Chunk>& chunks);

// The shapes of the coarser levels of a builder's mesh, finest first, each with the angle its
// triangle edges span.
std::vector<std::pair<MeshShape, float>> level_shapes(const MeshShape& shape);

// A builder's mesh is drawn as a canonical copy scaled into place, so that meshes which differ
// only in size (every branch of every tree, every sphere radius) share one GPU mesh and batch
// together. Proportions that scaling cannot produce stay in the key.
struct CanonicalShape {
    MeshShape shape;
    glm::vec3 scale;
    std::string key;
};
std::optional<CanonicalShape> canonical(const MeshShape& shape);

}  // namespace engine::gl
