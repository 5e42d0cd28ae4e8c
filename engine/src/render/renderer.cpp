/*
 * Draws a world's 3D meshes, sprites and UI with OpenGL, once per render_frame call. Each frame
 * drops GPU copies of changed assets, gathers the visible meshes into drawables_, picks the light,
 * then runs the active cameras in order into textures; for the window, UI goes on top and the
 * result is copied to the real framebuffer. Meshes and images are uploaded on first use and cached
 * by key, and the drawables hold raw pointers into that cache, so dropping must come before
 * gathering. The 3D pass groups drawables into instanced batches by detail level and material, and
 * may first refresh one shadow map, which is kept across frames while nothing relevant changes. GL
 * calls here need the context that was current when the renderer was built.
 */
#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/log.hpp"
#include "engine/render/render.hpp"
#include "engine/window.hpp"
#include "shaders.hpp"

namespace engine {

namespace {

// Camera exposure: EV100 9.7, about a bright overcast day, so a 2000-lux sun and an ambient
// brightness of 800 give surfaces near their base colour after tone mapping.
constexpr float EV100 = 9.7f;
// Turns lux into shader units: 2^9.7 is about 832, so this is about 1/998, and a 2000-lux light
// arrives in the shader as about 2.0 and an ambient brightness of 800 as about 0.8.
const float EXPOSURE = 1.0f / (1.2f * std::exp2(EV100));

// One shadow map of this size covers the view out to SHADOW_DISTANCE.
constexpr GLsizei SHADOW_MAP_SIZE = 2048;
// In world units along the camera's view axis; a camera whose far plane is nearer than this uses
// its far plane instead.
constexpr float SHADOW_DISTANCE = 60.0f;

// A copy is drawn at the coarsest level of detail whose triangle edges span at most this many
// pixels: with smooth normals the outline is all that shows the facets, and each triangle costs
// vertex work on the application's own thread. The shadow map tolerates coarser shapes.
constexpr float LOD_EDGE_PIXELS = 16.0f;
// Compared with a bounding radius in shadow texels times a level's angular_edge, just as
// LOD_EDGE_PIXELS is compared with the radius in pixels.
constexpr float SHADOW_LOD_EDGE_TEXELS = 24.0f;
// Copies whose bounding sphere projects to a radius below this many pixels (texels) are not drawn.
constexpr float CULL_RADIUS_PIXELS = 0.2f;
// With a shadow box 46 units wide a texel is 46 / 2048, about 0.022 units, so casters with a
// bounding radius under about 0.017 leave no shadow.
constexpr float SHADOW_CULL_RADIUS_TEXELS = 0.75f;
// Meshes without a shape and with more triangles than this are split into chunks culled one by
// one (a terrain seen from inside covers only part of the view).
constexpr std::size_t CHUNK_MIN_TRIANGLES = 4096;
// Sets how fine the grid in chunked is, as an average per cell; a dense corner of the mesh can put
// far more triangles into one cell.
constexpr std::size_t CHUNK_TARGET_TRIANGLES = 512;

// The shaders' inputs must sit at these locations, since nothing here binds them by name.
// LOC_INSTANCE is the first of six in a row, 4 to 9, so a new attribute has to start at 10 or take
// a free lower number.
constexpr GLuint LOC_POSITION = 0, LOC_NORMAL = 1, LOC_COLOR = 3, LOC_INSTANCE = 4;
// 3 × 4 floats plus 3 × 3 floats. extract writes this layout and draw_batches describes it to GL
// and reads it back for chunks, so the three change together.
constexpr int INSTANCE_FLOATS = 21;  // 3 rows of the model matrix, 3 columns of the normal matrix

// ---- GL helpers ----

GLuint compile(GLenum kind, const char* source) {
    // Failure is logged, not thrown: the shader object is returned either way, and Program::build
    // then finds that the link failed and logs that too.
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        log_error("render", "shader does not compile: {}", log);
    }
    return s;
}

// A linked shader program with a cache of its uniform locations. It has no destructor; the
// renderer deletes the id, because that needs a current context.
struct Program {
    GLuint id = 0;
    std::unordered_map<std::string, GLint> locations;
    void build(const char* vs, const char* fs) {
        GLuint v = compile(GL_VERTEX_SHADER, vs), f = compile(GL_FRAGMENT_SHADER, fs);
        id = glCreateProgram();
        glAttachShader(id, v);
        glAttachShader(id, f);
        glLinkProgram(id);
        GLint ok = 0;
        glGetProgramiv(id, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[2048];
            glGetProgramInfoLog(id, sizeof log, nullptr, log);
            log_error("render", "program does not link: {}", log);
        }
        // An attached shader is merely marked for deletion here; GL frees it when the program that
        // holds it goes.
        glDeleteShader(v);
        glDeleteShader(f);
    }
    // Looks a uniform up once and remembers the answer, including -1 for a name the linked program
    // does not have. GL ignores a glUniform call on -1, so a uniform the shader compiler dropped
    // costs nothing and raises no error. The cache is not cleared by build, which is called once
    // per program.
    GLint at(const char* name) {
        auto it = locations.find(name);
        if (it != locations.end()) return it->second;
        GLint loc = glGetUniformLocation(id, name);
        locations.emplace(name, loc);
        return loc;
    }
};

struct Sphere {
    glm::vec3 center;
    float radius;
};

// The six clip planes of a view-projection matrix, facing inward, in the space the matrix
// transforms from. Here that is world space.
struct Frustum {
    std::array<glm::vec4, 6> planes;
    explicit Frustum(const glm::mat4& m) {
        // glm indexes by column first, so a row has to be gathered across the four columns.
        auto row = [&](int i) { return glm::vec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
        // A point is inside when -w <= x, y, z <= w in clip space. Each inequality becomes one
        // plane: w + x >= 0 is row 3 plus row 0, w - x >= 0 is row 3 minus row 0, and so on.
        planes = {row(3) + row(0), row(3) - row(0), row(3) + row(1), row(3) - row(1), row(3) + row(2), row(3) - row(2)};
        // With unit normals the plane equation gives a true distance, which visible compares with
        // a radius.
        for (auto& p : planes) p /= glm::length(glm::vec3(p));
    }
    // Rejects a sphere that lies wholly behind one plane: with radius 2, a signed distance of -1.5
    // passes and -2.5 fails. A sphere near a corner can be outside the view and still pass, which
    // costs a draw but never drops something visible.
    bool visible(const Sphere& s) const {
        for (const auto& p : planes)
            if (glm::dot(glm::vec3(p), s.center) + p.w < -s.radius) return false;
        return true;
    }
};

// ---- GPU copies of meshes ----

struct Chunk {
    // One contiguous run of a level's index buffer. first_index counts indices, not bytes, and
    // min_vertex and max_vertex are both inclusive, as glDrawRangeElements wants them.
    GLsizei first_index;
    GLsizei index_count;
    GLuint min_vertex, max_vertex;
    Sphere bounds;  // in the mesh's space
};

// One level of detail in GL buffers. The struct can be copied freely because it does not free its
// names; GlRenderer::destroy does that for the copy stored in meshes_.
struct GpuLevel {
    GLuint vao = 0, vbo = 0, ibo = 0;
    GLsizei index_count = 0;
    GLuint vertex_count = 0;
    // Times the sphere's radius in pixels this gives the edge length in pixels: 0.2 on a 40-pixel
    // radius is 8 pixels. It stays 0 for meshes without a canonical shape, which have one level
    // and no choice to make.
    float angular_edge = 0.0f;  // radians a triangle edge spans on the bounding sphere
    std::vector<Chunk> chunks;  // empty: drawn whole
};

// Level 0 is present in each mesh that mesh_for hands out, so callers index it without a check.
// The bounds come from the finest level and serve the coarser ones too.
struct GpuMesh {
    std::vector<GpuLevel> levels;  // finest first
    Sphere bounds{};
};

// Interleaves the vertices into one buffer and records the layout in a new vertex array: 6 floats
// (24 bytes) a vertex, or 10 (40 bytes) with colours. The level's names are overwritten, so it
// must not own buffers yet.
void upload_level(GpuLevel& level, const Mesh& mesh) {
    // Colours count only when there is exactly one per position; otherwise the mesh is uploaded as
    // uncoloured.
    const bool colored = mesh.colors.size() == mesh.positions.size();
    const std::size_t floats_per_vertex = colored ? 10 : 6;
    std::vector<float> data;
    data.reserve(mesh.positions.size() * floats_per_vertex);
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
        const glm::vec3 p = mesh.positions[i];
        // A mesh with too few normals gets straight up for the rest, so the buffer keeps one
        // normal per position.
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
        // With the array off, GL feeds the shader the constant attribute value, which render_3d
        // sets to white.
        glDisableVertexAttribArray(LOC_COLOR);
    }
    // Divisor 1 advances these once per copy rather than per vertex. No pointer is set here: the
    // instance buffer is shared and refilled, so draw_batches points them at the right offset
    // before it draws.
    for (GLuint k = 0; k < 6; ++k) {
        glEnableVertexAttribArray(LOC_INSTANCE + k);
        glVertexAttribDivisor(LOC_INSTANCE + k, 1);
    }
    // The element buffer binding belongs to the vertex array, so it must be made while the array
    // is bound and the array must be unbound before another index buffer is bound.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, level.ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * sizeof(std::uint32_t)), mesh.indices.data(),
                 GL_STATIC_DRAW);
    glBindVertexArray(0);
    level.index_count = GLsizei(mesh.indices.size());
    level.vertex_count = GLuint(mesh.positions.size());
}

// Encloses the box, not the mesh, so it can be larger than needed: a unit sphere's box is 2 wide
// and gives a radius of about 1.73. Culling and level choice work with this larger radius.
Sphere sphere_of(const Aabb& box) { return {box.center(), glm::length(box.half_extents())}; }

// Regroups a large mesh's triangles into a grid of chunks over its two widest axes, each chunk
// with its own copy of the vertices it uses, so a chunk's draw touches only its own vertices.
Mesh chunked(const Mesh& mesh, std::vector<Chunk>& chunks) {
    const Aabb box = mesh.compute_aabb();
    const glm::vec3 size = box.max - box.min;
    int a = 0, b = 1;
    // The third axis replaces the smaller of x and y. A terrain of size (100, 5, 80) has z > y, so
    // b becomes z and the grid lies over x and z, ignoring height.
    if (size.z > size[a] || size.z > size[b]) (size.x >= size.y ? b : a) = 2;
    if (size[a] < size[b]) std::swap(a, b);
    const std::size_t triangles = mesh.triangle_count();
    // About CHUNK_TARGET_TRIANGLES per cell: 20000 triangles give sqrt(39.1) = 6.25, rounded up to
    // a 7 × 7 grid. The cap of 16 limits a mesh to 256 chunks, so very large meshes get fuller
    // cells instead.
    const int grid = std::clamp(int(std::ceil(std::sqrt(double(triangles) / CHUNK_TARGET_TRIANGLES))), 1, 16);
    std::vector<std::vector<std::uint32_t>> cells(std::size_t(grid * grid));
    for (std::size_t t = 0; t < triangles; ++t) {
        // The centroid decides the cell, so each triangle goes to exactly one; a chunk's bounds
        // may reach past its cell.
        glm::vec3 c(0.0f);
        for (int k = 0; k < 3; ++k) c += mesh.positions[mesh.indices[3 * t + std::size_t(k)]];
        c /= 3.0f;
        auto cell_of = [&](int axis) {
            const float f = size[axis] > 0.0f ? (c[axis] - box.min[axis]) / size[axis] : 0.0f;
            // A centroid at the far edge gives f = 1 and so cell index grid, which the clamp pulls
            // back into the last cell.
            return std::clamp(int(f * float(grid)), 0, grid - 1);
        };
        cells[std::size_t(cell_of(b) * grid + cell_of(a))].push_back(std::uint32_t(t));
    }
    Mesh out;
    const bool colored = mesh.colors.size() == mesh.positions.size();
    // Maps a source vertex to its copy in the current chunk. It is reset for each cell, so a
    // vertex shared by two cells is stored twice and each chunk's vertices form one unbroken
    // range.
    std::vector<std::uint32_t> remap(mesh.positions.size());
    for (const auto& cell : cells) {
        // Empty cells make no chunk, so each chunk has at least one triangle and max_vertex below
        // cannot wrap.
        if (cell.empty()) continue;
        std::fill(remap.begin(), remap.end(), UINT32_MAX);
        Chunk chunk{};
        // Chunks are appended in order without gaps; draw_batches relies on this when it merges
        // neighbours into one draw.
        chunk.first_index = GLsizei(out.indices.size());
        chunk.min_vertex = GLuint(out.positions.size());
        // An inside-out box, which the first vertex turns into a real one.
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
        chunk.max_vertex = GLuint(out.positions.size() - 1);
        chunk.bounds = sphere_of(cb);
        chunks.push_back(chunk);
    }
    return out;
}

// The shapes of the coarser levels of a builder's mesh, finest first, each with the angle its
// triangle edges span.
std::vector<std::pair<MeshShape, float>> level_shapes(const MeshShape& shape) {
    constexpr float TAU = 6.2831853f;
    std::vector<std::pair<MeshShape, float>> out;
    if (auto* s = std::get_if<IcoSphereShape>(&shape)) {
        // The decrement in the condition lets the unsigned counter visit 0 and stop. Above 3 the
        // loop jumps to 3: subdivisions 8 gives 8, 3, 2, 1, 0, with angles from 1.1 / 9 = 0.12 up
        // to 1.1 at level 0.
        for (std::uint32_t d = s->subdivisions + 1; d-- > 0;) {
            IcoSphereShape level = *s;
            level.subdivisions = d;
            out.push_back({level, 1.1f / float(d + 1)});
            if (d > 3) d = 4;  // from 5: 5, 3, 2, 1, 0
        }
    } else if (auto* f = std::get_if<FrustumShape>(&shape)) {
        FrustumShape level = *f;
        out.push_back({level, TAU / float(level.resolution)});
        // Halves the sides while at least 6 remain: 32 gives 32, 16 and 8, with edges of 0.20,
        // 0.39 and 0.79 radians. Coarser levels need one segment along the height, since the sides
        // are straight.
        while (level.resolution / 2 >= 6) {
            level.resolution /= 2;
            level.segments = 1;
            out.push_back({level, TAU / float(level.resolution)});
        }
    } else if (auto* c = std::get_if<CapsuleShape>(&shape)) {
        CapsuleShape level = *c;
        out.push_back({level, TAU / float(level.longitudes)});
        // Both counts must survive the halving: 32 longitudes by 16 latitudes gives 32/16, 16/8,
        // 8/4 and 4/2, then stops.
        while (level.longitudes / 2 >= 4 && level.latitudes / 2 >= 2) {
            level.longitudes /= 2;
            level.latitudes /= 2;
            level.rings = 0;
            out.push_back({level, TAU / float(level.longitudes)});
        }
    }
    return out;
}

// A builder's mesh is drawn as a canonical copy scaled into place, so that meshes which differ
// only in size (every branch of every tree, every sphere radius) share one GPU mesh and batch
// together. Proportions that scaling cannot produce stay in the key.
struct CanonicalShape {
    // shape is the unit-size form to build, scale stretches it back to the requested size, and key
    // names it in meshes_. Two shapes with equal keys must build equal meshes, so a parameter that
    // scaling cannot express has to appear in both shape and key.
    MeshShape shape;
    glm::vec3 scale;
    std::string key;
};

// Rounds to four decimals, so ratios that differ by float noise, such as 0.5 and 0.50000003, get
// the same key.
float quantized(float v) { return std::round(v * 10000.0f) / 10000.0f; }

// Returns nothing for a shape it cannot normalise; mesh_for then uploads the mesh's own vertices
// under its asset id.
std::optional<CanonicalShape> canonical(const MeshShape& shape) {
    if (auto* s = std::get_if<IcoSphereShape>(&shape)) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(s->radius > 0.0f)) return std::nullopt;
        return CanonicalShape{IcoSphereShape{1.0f, s->subdivisions}, glm::vec3(s->radius),
                              fmt::format("ico {}", s->subdivisions)};
    }
    if (auto* f = std::get_if<FrustumShape>(&shape)) {
        // The wider end becomes radius 1. Radii 0.1 at the top and 0.2 at the bottom with height 3
        // become 0.5 and 1 with height 1, scaled by (0.2, 3, 0.2).
        const float r = std::max(f->radius_top, f->radius_bottom);
        if (!(r > 0.0f) || !(f->height > 0.0f)) return std::nullopt;
        const float top = quantized(f->radius_top / r), bottom = quantized(f->radius_bottom / r);
        return CanonicalShape{FrustumShape{top, bottom, 1.0f, f->resolution, f->segments}, {r, f->height, r},
                              fmt::format("frustum {} {} {} {}", top, bottom, f->resolution, f->segments)};
    }
    if (auto* c = std::get_if<CapsuleShape>(&shape)) {
        if (!(c->radius > 0.0f)) return std::nullopt;
        // The caps must stay round, so the scale is uniform and the length stays a ratio: radius
        // 0.5 and half length 1 become radius 1 and half length 2, scaled by 0.5.
        const float half = quantized(c->half_length / c->radius);
        // The rounded ratio builds the mesh as well as the key, so it does not matter which of two
        // nearly equal capsules arrives first.
        return CanonicalShape{CapsuleShape{1.0f, half, c->longitudes, c->latitudes, c->rings}, glm::vec3(c->radius),
                              fmt::format("capsule {} {} {} {}", half, c->longitudes, c->latitudes, c->rings)};
    }
    return std::nullopt;
}

// ---- render targets ----

struct GpuImage {
    // fbo and depth stay 0 until something renders into the image; a picture that is merely
    // sampled has just the texture. Names are freed by destroy_image, not by a destructor.
    GLuint texture = 0;
    GLuint fbo = 0;
    GLuint depth = 0;
    std::uint32_t width = 0, height = 0;
};

// Makes an RGBA texture from rows given top first, or with undefined contents when the pointer is
// null. It overwrites the names in g, so an image that already holds some must go through
// destroy_image first.
void create_texture(GpuImage& g, std::uint32_t w, std::uint32_t h, const std::uint8_t* rows_top_down) {
    g.width = w;
    g.height = h;
    glGenTextures(1, &g.texture);
    glBindTexture(GL_TEXTURE_2D, g.texture);
    // GL's first row is the bottom one: flip on the way in (and on the way out) so that images
    // that were uploaded and images that were rendered into agree.
    std::vector<std::uint8_t> flipped;
    // With three rows, source row 0 lands in row 2, row 1 stays and row 2 lands in row 0.
    if (rows_top_down) {
        flipped.resize(std::size_t(w) * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(&flipped[std::size_t(h - 1 - y) * w * 4], rows_top_down + std::size_t(y) * w * 4, std::size_t(w) * 4);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The sRGB format makes sampling return linear colour, and makes writes encode again while
    // GL_FRAMEBUFFER_SRGB is on.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rows_top_down ? flipped.data() : nullptr);
    // GL's default minifying filter expects mipmaps; with level 0 alone the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
}

// Adds a depth buffer and framebuffer the first time an image is used as a target; its texture
// must exist. The new framebuffer stays bound on the first call but nothing is bound on later
// ones, so callers bind what they need themselves.
void ensure_framebuffer(GpuImage& g) {
    if (g.fbo) return;
    glGenRenderbuffers(1, &g.depth);
    glBindRenderbuffer(GL_RENDERBUFFER, g.depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, GLsizei(g.width), GLsizei(g.height));
    glGenFramebuffers(1, &g.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, g.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g.texture, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, g.depth);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        log_error("render", "render target of {}x{} is incomplete", g.width, g.height);
}

// Resetting to empty lets the caller create the image again, and makes a second call do nothing.
void destroy_image(GpuImage& g) {
    if (g.fbo) glDeleteFramebuffers(1, &g.fbo);
    if (g.depth) glDeleteRenderbuffers(1, &g.depth);
    if (g.texture) glDeleteTextures(1, &g.texture);
    g = {};
}

// Returns the stored sRGB bytes as RGBA, top row first, undoing the flip of create_texture.
// Reading back makes the CPU wait until the GPU has finished drawing into the texture.
std::vector<std::uint8_t> read_texture(const GpuImage& g) {
    std::vector<std::uint8_t> bottom_up(std::size_t(g.width) * g.height * 4), out(bottom_up.size());
    glBindTexture(GL_TEXTURE_2D, g.texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    const std::size_t row = std::size_t(g.width) * 4;
    for (std::uint32_t y = 0; y < g.height; ++y)
        std::memcpy(&out[std::size_t(y) * row], &bottom_up[std::size_t(g.height - 1 - y) * row], row);
    return out;
}

// Renderbuffers rather than textures: the samples are never read by a shader, just resolved into
// the camera's target by a blit.
struct MultisampleTarget {
    GLuint fbo = 0, color = 0, depth = 0;
    std::uint32_t width = 0, height = 0;
    int samples = 0;
};

// ---- per-frame data ----

struct Drawable {
    // One visible mesh entity, rebuilt each frame. mesh points into the renderer's meshes_ and
    // material into the asset store, so a Drawable must not outlive the frame that made it.
    GpuMesh* mesh;
    const StandardMaterial* material;
    AssetId material_id;
    // Floats 0 to 11 hold the top three rows of the model matrix, 12 to 20 the columns of the
    // normal matrix.
    float instance[INSTANCE_FLOATS];
    Sphere sphere;  // world space
    Entity entity;
    bool caster;
};

// Copies that one instanced draw can cover. drawables holds indices into drawables_, and their
// order is the order in which the copies are drawn.
struct Batch {
    const GpuLevel* level;
    const StandardMaterial* material;
    AssetId material_id;
    std::vector<std::uint32_t> drawables;
    float nearest = 0.0f;  // distance of its nearest copy
};

struct ShadowState {
    GLuint texture = 0, fbo = 0;
    // Light-space box the map covers: x, y extents and the depth range (view-space z).
    glm::vec3 box_min{0.0f}, box_max{0.0f};
    // False until a first box has been chosen; before that the box values mean nothing.
    bool valid = false;
    glm::mat4 view_proj{1.0f};
    // A hash over the casters' entities and meshes as of the last render; a caster that appears,
    // disappears or swaps its mesh changes it.
    std::uint64_t caster_signature = 0;
    // The world's tick at the last render. 0 means the map has not been drawn yet.
    Tick rendered_at = 0;
    // World size of one texel across the map, used for detail choice and for the normal bias.
    float texel = 1.0f;
};

}  // namespace

// Owns the GL objects and the caches over them. Construction and frame need a current context; the
// destructor checks for one itself.
class GlRenderer {
public:
    GlRenderer() {
        mesh_program_.build(gl_shaders::MESH_VS, gl_shaders::MESH_FS);
        depth_program_.build(gl_shaders::DEPTH_VS, gl_shaders::DEPTH_FS);
        sprite_program_.build(gl_shaders::SPRITE_VS, gl_shaders::SPRITE_FS);
        ui_program_.build(gl_shaders::UI_VS, gl_shaders::UI_FS);
        copy_program_.build(gl_shaders::COPY_VS, gl_shaders::COPY_FS);
        glGenBuffers(1, &instance_buffer_);
        glGenVertexArrays(1, &quad_vao_);
        glGenBuffers(1, &quad_vbo_);
        glBindVertexArray(quad_vao_);
        glBindBuffer(GL_ARRAY_BUFFER, quad_vbo_);
        // Two triangles forming a unit square around the origin, shared by sprites and UI boxes,
        // which scale it in their shaders' transforms.
        const float quad[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        // The copy pass draws three vertices without attributes, but a core profile still refuses
        // to draw with no vertex array bound.
        glGenVertexArrays(1, &empty_vao_);
        glBindVertexArray(0);
        // Sprites without an image sample this one white pixel, so they use the same shader and
        // show their plain colour.
        const std::uint8_t white[4] = {255, 255, 255, 255};
        create_texture(white_, 1, 1, white);
    }

    ~GlRenderer() {
        // Without the context the objects went with it.
        if (!SDL_GL_GetCurrentContext()) return;
        for (auto& [key, mesh] : meshes_) destroy(mesh);
        for (auto& [id, image] : images_) destroy_image(image);
        destroy_image(window_);
        destroy_image(white_);
        if (msaa_.fbo) destroy(msaa_);
        if (shadow_.fbo) glDeleteFramebuffers(1, &shadow_.fbo);
        if (shadow_.texture) glDeleteTextures(1, &shadow_.texture);
        glDeleteBuffers(1, &instance_buffer_);
        glDeleteBuffers(1, &quad_vbo_);
        glDeleteVertexArrays(1, &quad_vao_);
        glDeleteVertexArrays(1, &empty_vao_);
        for (Program* p : {&mesh_program_, &depth_program_, &sprite_program_, &ui_program_, &copy_program_})
            glDeleteProgram(p->id);
    }

    void frame(World& world);
    // Answers from the GPU copy, so it gives nothing for an image that has not yet been drawn or
    // rendered into, even if the asset exists.
    std::optional<std::vector<std::uint8_t>> read_image(const Handle<Image>& image) {
        auto it = images_.find(image.id());
        if (it == images_.end()) return std::nullopt;
        return read_texture(it->second);
    }
    std::optional<std::vector<std::uint8_t>> read_window() {
        if (!window_.texture) return std::nullopt;
        return read_texture(window_);
    }

private:
    // What an asset handle resolves to: a shared GPU mesh and the scale that restores the asset's
    // own size. A null mesh means there is nothing to draw.
    struct MeshRef {
        GpuMesh* mesh = nullptr;
        glm::vec3 scale{1.0f};
    };

    static void destroy(GpuMesh& m) {
        for (GpuLevel& l : m.levels) {
            glDeleteVertexArrays(1, &l.vao);
            glDeleteBuffers(1, &l.vbo);
            glDeleteBuffers(1, &l.ibo);
        }
        m.levels.clear();
    }
    static void destroy(MultisampleTarget& t) {
        glDeleteFramebuffers(1, &t.fbo);
        glDeleteRenderbuffers(1, &t.color);
        glDeleteRenderbuffers(1, &t.depth);
        t = {};
    }

    void sync_assets(World& world);
    MeshRef mesh_for(const Handle<Mesh>& handle, const Assets<Mesh>& store);
    GpuImage* image_for(const Handle<Image>& handle, const Assets<Image>* store);
    void extract(World& world);
    void render_camera(World& world, Entity entity, Camera& camera, GpuImage& target);
    void render_3d(World& world, const Camera& camera, const GlobalTransform& transform, glm::uvec2 size);
    void render_2d(World& world, const Camera& camera, const GlobalTransform& transform, glm::uvec2 size);
    void render_shadow_map(World& world, const glm::mat4& camera_view, const Camera& camera, glm::vec3 to_light);
    void render_ui(World& world, glm::uvec2 size, float scale);
    void draw_batches(const std::vector<Batch>& batches, bool depth_only, const Frustum* frustum,
                      std::uint32_t& draws, std::uint64_t& triangles);
    MultisampleTarget& multisample(std::uint32_t w, std::uint32_t h, int samples);
    void ensure_shadow_map();
    void set_cull(const std::optional<Face>& face);

    Program mesh_program_, depth_program_, sprite_program_, ui_program_, copy_program_;
    GLuint instance_buffer_ = 0, quad_vao_ = 0, quad_vbo_ = 0, empty_vao_ = 0;
    // References to elements of an unordered_map survive rehashing, and MeshRef, Drawable and
    // Batch all depend on that. A container that moves its elements would leave them dangling.
    std::unordered_map<std::string, GpuMesh> meshes_;  // by asset id or canonical shape
    // Many ids may point at one entry of meshes_. This map owns nothing, so dropping a ref frees
    // no buffers.
    std::unordered_map<AssetId, MeshRef> mesh_refs_;
    std::unordered_map<AssetId, GpuImage> images_;
    GpuImage window_, white_;
    MultisampleTarget msaa_;
    ShadowState shadow_;
    // How far each asset event stream has been read, so an event is handled once.
    std::uint64_t mesh_cursor_ = 0, image_cursor_ = 0;
    // Set when a mesh asset changes and cleared when the shadow map is drawn, so the change is not
    // lost in frames that draw no shadows.
    bool meshes_changed_ = false;

    // Filled once per frame by extract and then shared by all 3D cameras and the shadow pass;
    // batches refer to it by index.
    std::vector<Drawable> drawables_;
    // Scratch for draw_batches, kept as a member so its memory is reused from call to call.
    std::vector<float> instance_data_;
    RenderStats stats_;

    // The directional light of the frame.
    bool has_light_ = false;
    DirectionalLight light_{};
    glm::vec3 to_light_{0.0f, 1.0f, 0.0f};
    glm::vec3 ambient_{0.0f};
};

// ---- assets ----

void GlRenderer::sync_assets(World& world) {
    // Must run before extract: it frees meshes that last frame's drawables still point at, and
    // extract clears those first thing.
    if (auto* events = world.resource<Events<AssetEvent<Mesh>>>()) {
        events->read_from(mesh_cursor_, [&](const AssetEvent<Mesh>& e) {
            // A new asset needs no work here: mesh_for and image_for upload on first use.
            if (e.kind == AssetEvent<Mesh>::Kind::Added) return;
            mesh_refs_.erase(e.id);
            // Just meshes stored under their own id are freed. A canonical one has another key and
            // may serve other assets, so it stays, and mesh_for finds the right key again from the
            // changed shape.
            auto it = meshes_.find(fmt::format("asset {}", e.id));
            if (it != meshes_.end()) {
                destroy(it->second);
                meshes_.erase(it);
            }
            meshes_changed_ = true;
        });
    }
    if (auto* events = world.resource<Events<AssetEvent<Image>>>()) {
        events->read_from(image_cursor_, [&](const AssetEvent<Image>& e) {
            if (e.kind == AssetEvent<Image>::Kind::Added) return;
            auto it = images_.find(e.id);
            if (it != images_.end()) {
                // Whatever was rendered into the image goes with it; the next use uploads the
                // asset's pixels afresh.
                destroy_image(it->second);
                images_.erase(it);
            }
        });
    }
}

// Resolves a handle in three steps: the ref cached by id, then the GPU mesh cached by key, then an
// upload. Two spheres of radius 1 and 5 with equal subdivisions miss the first cache but share the
// second, with scales 1 and 5.
GlRenderer::MeshRef GlRenderer::mesh_for(const Handle<Mesh>& handle, const Assets<Mesh>& store) {
    auto found = mesh_refs_.find(handle.id());
    if (found != mesh_refs_.end()) return found->second;
    const Mesh* mesh = store.get(handle);
    // The miss is not cached, so a mesh that is still loading is looked up again each frame until
    // it has data.
    if (!mesh || mesh->indices.empty() || mesh->positions.empty()) return {};
    MeshRef ref;
    std::optional<CanonicalShape> canon = mesh->shape ? canonical(*mesh->shape) : std::nullopt;
    const std::string key = canon ? canon->key : fmt::format("asset {}", handle.id());
    auto [it, fresh] = meshes_.try_emplace(key);
    GpuMesh& gpu = it->second;
    if (fresh) {
        if (canon) {
            // Builds the levels from the unit shape rather than from the mesh's own vertices, so
            // what is uploaded does not depend on which asset asked first.
            for (auto& [shape, edge] : level_shapes(canon->shape)) {
                Mesh level_mesh = Mesh::from_shape(shape);
                GpuLevel level;
                upload_level(level, level_mesh);
                level.angular_edge = edge;
                gpu.levels.push_back(level);
                if (gpu.levels.size() == 1) gpu.bounds = sphere_of(level_mesh.compute_aabb());
            }
        } else {
            GpuLevel level;
            if (mesh->triangle_count() > CHUNK_MIN_TRIANGLES) {
                // The chunks index into the regrouped mesh, so that one must be uploaded, not the
                // original.
                Mesh regrouped = chunked(*mesh, level.chunks);
                upload_level(level, regrouped);
            } else {
                upload_level(level, *mesh);
            }
            gpu.levels.push_back(std::move(level));
            gpu.bounds = sphere_of(mesh->compute_aabb());
        }
    }
    ref.mesh = &gpu;
    ref.scale = canon ? canon->scale : glm::vec3(1.0f);
    mesh_refs_.emplace(handle.id(), ref);
    return ref;
}

// Returns the cached GPU image or uploads it; null while the asset is missing or has no area, and
// callers then skip it for this frame. The pointer stays valid until sync_assets drops the entry.
GpuImage* GlRenderer::image_for(const Handle<Image>& handle, const Assets<Image>* store) {
    auto it = images_.find(handle.id());
    if (it != images_.end()) return &it->second;
    const Image* image = store ? store->get(handle) : nullptr;
    if (!image || image->width == 0 || image->height == 0) return nullptr;
    GpuImage g;
    // An image with too few bytes, 4 per pixel, gets a texture with undefined contents instead of
    // a read past its data. A render target without pixels takes this path: 64 × 64 would need
    // 16384 bytes.
    const bool complete = image->data.size() >= std::size_t(image->width) * image->height * 4;
    create_texture(g, image->width, image->height, complete ? image->data.data() : nullptr);
    return &images_.emplace(handle.id(), g).first->second;
}

// ---- extraction ----

void GlRenderer::extract(World& world) {
    // Cleared before the early return below, so a world without meshes also leaves no stale
    // pointers behind.
    drawables_.clear();
    auto* meshes = world.find_storage<Mesh3d>();
    auto* materials = world.find_storage<MeshMaterial3d>();
    auto* globals = world.find_storage<GlobalTransform>();
    const Assets<Mesh>* mesh_store = world.resource<Assets<Mesh>>();
    const Assets<StandardMaterial>* material_store = world.resource<Assets<StandardMaterial>>();
    if (!meshes || !materials || !globals || !mesh_store || !material_store) return;
    auto* visibility = world.find_storage<InheritedVisibility>();
    auto* no_shadow = world.find_storage<NotShadowCaster>();
    drawables_.reserve(meshes->size());
    for (Entity e : meshes->entities()) {
        const GlobalTransform* g = globals->get(e.index);
        const MeshMaterial3d* mm = materials->get(e.index);
        if (!g || !mm) continue;
        if (visibility) {
            const InheritedVisibility* v = visibility->get(e.index);
            // An entity without InheritedVisibility counts as visible.
            if (v && !v->visible) continue;
        }
        const StandardMaterial* material = material_store->get(mm->material);
        if (!material) continue;
        MeshRef ref = mesh_for(meshes->get(e.index)->mesh, *mesh_store);
        if (!ref.mesh) continue;
        Drawable d;
        d.mesh = ref.mesh;
        d.material = material;
        d.material_id = mm->material.id();
        d.entity = e;
        // Blended materials cast no shadow, and NotShadowCaster opts an entity out.
        d.caster = material->alpha_mode == AlphaMode::Opaque && !(no_shadow && no_shadow->contains(e.index));
        glm::mat4 m = g->matrix;
        // Scales the columns, that is the mesh's own axes before rotation, which undoes the
        // canonical sizing in place.
        m[0] *= ref.scale.x;
        m[1] *= ref.scale.y;
        m[2] *= ref.scale.z;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) d.instance[r * 4 + c] = m[c][r];
        const glm::vec3 c0(m[0]), c1(m[1]), c2(m[2]);
        // Cross products of the columns give the inverse transpose times the determinant. It keeps
        // normals perpendicular under uneven scale and needs no division, so a zero scale does not
        // break it; the results are not unit length.
        glm::mat3 normal(glm::cross(c1, c2), glm::cross(c2, c0), glm::cross(c0, c1));
        // A mirroring matrix has a negative determinant, which would turn the normals inward; the
        // sign flip undoes that.
        if (glm::dot(c0, glm::cross(c1, c2)) < 0.0f) normal = -normal;
        std::memcpy(d.instance + 12, glm::value_ptr(normal), 9 * sizeof(float));
        // The longest axis decides: a scale of (1, 3, 1) triples the radius, so the sphere still
        // covers the stretched mesh.
        const float max_scale = std::sqrt(std::max({glm::dot(c0, c0), glm::dot(c1, c1), glm::dot(c2, c2)}));
        d.sphere = {glm::vec3(m * glm::vec4(ref.mesh->bounds.center, 1.0f)), ref.mesh->bounds.radius * max_scale};
        drawables_.push_back(d);
    }
}

// ---- drawing ----

void GlRenderer::set_cull(const std::optional<Face>& face) {
    // No face means two-sided: nothing is culled.
    if (!face) {
        glDisable(GL_CULL_FACE);
        return;
    }
    glEnable(GL_CULL_FACE);
    glCullFace(*face == Face::Back ? GL_BACK : GL_FRONT);
}

// Draws batches with the program already in use; uploads their instances first. Chunked meshes
// are culled chunk by chunk against the frustum.
void GlRenderer::draw_batches(const std::vector<Batch>& batches, bool depth_only, const Frustum* frustum,
                              std::uint32_t& draws, std::uint64_t& triangles) {
    instance_data_.clear();
    for (const Batch& b : batches)
        for (std::uint32_t i : b.drawables)
            instance_data_.insert(instance_data_.end(), drawables_[i].instance, drawables_[i].instance + INSTANCE_FLOATS);
    // Nothing to draw, and the GL state is left as it was.
    if (instance_data_.empty()) return;
    glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
    // Asking for new storage first lets the driver hand out fresh memory instead of waiting for
    // earlier draws that still read the old contents.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(instance_data_.size() * sizeof(float)), nullptr, GL_STREAM_DRAW);
    glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(instance_data_.size() * sizeof(float)), instance_data_.data());

    Program& p = depth_only ? depth_program_ : mesh_program_;
    AssetId bound_material = 0;
    std::size_t first = 0;
    const GLsizei stride = INSTANCE_FLOATS * sizeof(float);
    // Starts the instance attributes at a given copy by moving their offsets: copy 10 begins at
    // byte 10 × 84 = 840. The pointers go into the bound vertex array and refer to the bound array
    // buffer, so it must follow glBindVertexArray, which leaves that buffer binding alone.
    auto point_instances = [&](std::size_t instance) {
        const std::size_t base = instance * INSTANCE_FLOATS * sizeof(float);
        for (GLuint k = 0; k < 3; ++k)
            glVertexAttribPointer(LOC_INSTANCE + k, 4, GL_FLOAT, GL_FALSE, stride,
                                  reinterpret_cast<void*>(base + k * 4 * sizeof(float)));
        for (GLuint k = 0; k < 3; ++k)
            glVertexAttribPointer(LOC_INSTANCE + 3 + k, 3, GL_FLOAT, GL_FALSE, stride,
                                  reinterpret_cast<void*>(base + (12 + k * 3) * sizeof(float)));
    };
    for (const Batch& b : batches) {
        const std::size_t count = b.drawables.size();
        if (count == 0) continue;
        // Neighbouring batches with one material skip the uniform upload. Depth-only drawing needs
        // no material values.
        if (!depth_only && b.material_id != bound_material) {
            const StandardMaterial& m = *b.material;
            const glm::vec4 base = m.base_color.to_linear();
            const glm::vec4 emissive = m.emissive.to_linear();
            glUniform4f(p.at("u_base_color"), base.r, base.g, base.b, base.a);
            glUniform3f(p.at("u_emissive"), emissive.r, emissive.g, emissive.b);
            glUniform1f(p.at("u_roughness"), m.perceptual_roughness);
            glUniform1f(p.at("u_metallic"), m.metallic);
            glUniform1f(p.at("u_reflectance"), m.reflectance);
            bound_material = b.material_id;
        }
        // Applies in the shadow pass as well, which is why batches there are split by cull mode.
        set_cull(b.material->cull_mode);
        glBindVertexArray(b.level->vao);
        if (b.level->chunks.empty()) {
            point_instances(first);
            glDrawElementsInstanced(GL_TRIANGLES, b.level->index_count, GL_UNSIGNED_INT, nullptr, GLsizei(count));
            ++draws;
            triangles += std::uint64_t(b.level->index_count / 3) * count;
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                // Chunks differ in visibility from copy to copy, so each copy is drawn by itself.
                // A draw that is not instanced reads instance 0, which point_instances has just
                // moved to this copy.
                const Drawable& d = drawables_[b.drawables[k]];
                point_instances(first + k);
                glm::mat4 m(1.0f);
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c) m[c][r] = d.instance[r * 4 + c];
                // Recovers the scale extract applied to the mesh's sphere, so chunk spheres grow
                // by the same factor; the floor avoids dividing by zero for a mesh of no size.
                const float scale = d.sphere.radius / std::max(d.mesh->bounds.radius, 1e-20f);
                // Consecutive visible chunks are drawn as one range.
                std::size_t c = 0;
                const auto& chunks = b.level->chunks;
                while (c < chunks.size()) {
                    auto visible = [&](const Chunk& ch) {
                        // Without a frustum, as for the shadow map, all chunks pass and merge into
                        // a single draw.
                        return !frustum || frustum->visible({glm::vec3(m * glm::vec4(ch.bounds.center, 1.0f)),
                                                             ch.bounds.radius * scale});
                    };
                    if (!visible(chunks[c])) {
                        ++c;
                        continue;
                    }
                    std::size_t end = c + 1;
                    while (end < chunks.size() && visible(chunks[end])) ++end;
                    const GLsizei first_index = chunks[c].first_index;
                    // Runs from the start of the first chunk to the end of the last. Chunks
                    // starting at 0, 1500 and 3000 with 1500 indices each, the last two visible,
                    // give first_index 1500 and 3000 indices.
                    const GLsizei index_count = chunks[end - 1].first_index + chunks[end - 1].index_count - first_index;
                    glDrawRangeElements(GL_TRIANGLES, chunks[c].min_vertex, chunks[end - 1].max_vertex, index_count,
                                        GL_UNSIGNED_INT,
                                        reinterpret_cast<void*>(std::size_t(first_index) * sizeof(std::uint32_t)));
                    ++draws;
                    triangles += std::uint64_t(index_count / 3);
                    c = end;
                }
            }
        }
        // Instances were uploaded in batch order, so the next batch starts right after this one's
        // copies.
        first += count;
    }
    glBindVertexArray(0);
}

void GlRenderer::ensure_shadow_map() {
    if (shadow_.fbo) return;
    glGenTextures(1, &shadow_.texture);
    glBindTexture(GL_TEXTURE_2D, shadow_.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, SHADOW_MAP_SIZE, SHADOW_MAP_SIZE, 0, GL_DEPTH_COMPONENT,
                 GL_UNSIGNED_INT, nullptr);
    // Linear filtering with comparison: one lookup gives a 2 × 2 percentage-closer filter.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glGenFramebuffers(1, &shadow_.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, shadow_.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, shadow_.texture, 0);
    // The framebuffer has no colour attachment, so drawing and reading colour are switched off to
    // make it complete.
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
}

void GlRenderer::render_shadow_map(World& world, const glm::mat4& camera_view, const Camera& camera,
                                   glm::vec3 to_light) {
    // The light looks along -to_light from the origin; only its orientation matters.
    const glm::vec3 dir = -to_light;
    // lookAt needs an up vector that is not parallel to the view direction, so a nearly vertical
    // light uses x.
    const glm::vec3 up = std::abs(dir.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::mat4 light_view = glm::lookAt(glm::vec3(0.0f), dir, up);

    // The part of the camera's view that receives shadows, in light space.
    const glm::mat4 inverse = glm::inverse(camera.computed.projection * camera_view);
    // Grows over the eight corners of the shortened view volume into the light-space box that must
    // be covered.
    glm::vec3 lo(INFINITY), hi(-INFINITY);
    const float far_ndc = [&] {
        // Depth in NDC of SHADOW_DISTANCE in front of the camera.
        const glm::vec4 clip = camera.computed.projection * glm::vec4(0.0f, 0.0f, -SHADOW_DISTANCE, 1.0f);
        // A perspective camera with near 0.1 and far 1000 has 60 units at about 0.997. With a far
        // plane at 30 the value exceeds 1 and is clamped, so the camera's own far plane ends the
        // box.
        return std::clamp(clip.z / clip.w, -1.0f, 1.0f);
    }();
    for (float x : {-1.0f, 1.0f})
        for (float y : {-1.0f, 1.0f})
            for (float z : {-1.0f, far_ndc}) {
                // Back from NDC to world space, which needs the divide by w, then into the light's
                // view.
                glm::vec4 w = inverse * glm::vec4(x, y, z, 1.0f);
                glm::vec3 l = glm::vec3(light_view * glm::vec4(glm::vec3(w) / w.w, 1.0f));
                lo = glm::min(lo, l);
                hi = glm::max(hi, l);
            }
    // Casters between the light and the receivers must land in the map too: extend the depth
    // range toward the light (larger z in the light's view) over every caster that overlaps.
    std::uint64_t signature = 1469598103934665603ull;
    bool moved = false;
    auto* globals = world.find_storage<GlobalTransform>();
    for (const Drawable& d : drawables_) {
        if (!d.caster) continue;
        // Multiplying after each step makes the result depend on order as well as content.
        signature = (signature ^ d.entity.bits()) * 1099511628211ull;
        signature = (signature ^ reinterpret_cast<std::uintptr_t>(d.mesh)) * 1099511628211ull;
        // A caster that moved leaves the hash unchanged, so its transform's tick is checked too.
        // Being off the map does not exempt it: the test comes before the overlap check.
        if (globals && globals->changed_tick(d.entity.index) > shadow_.rendered_at) moved = true;
        const glm::vec3 c = glm::vec3(light_view * glm::vec4(d.sphere.center, 1.0f));
        if (c.x + d.sphere.radius < lo.x || c.x - d.sphere.radius > hi.x || c.y + d.sphere.radius < lo.y ||
            c.y - d.sphere.radius > hi.y)
            continue;
        // Just the side toward the light grows. A caster beyond the receivers cannot shade them,
        // and the maximum then changes nothing.
        hi.z = std::max(hi.z, c.z + d.sphere.radius);
    }

    // Keep the last box while the view stays inside it and it is not much too large: the map
    // is then reused as long as nothing that casts a shadow moves.
    const glm::vec2 need = glm::vec2(hi - lo);
    bool keep = shadow_.valid && lo.x >= shadow_.box_min.x && lo.y >= shadow_.box_min.y && hi.x <= shadow_.box_max.x &&
                hi.y <= shadow_.box_max.y && lo.z >= shadow_.box_min.z && hi.z <= shadow_.box_max.z;
    if (keep) {
        const glm::vec2 have = glm::vec2(shadow_.box_max - shadow_.box_min);
        // The box may have at most twice the needed area. A view needing 40 × 40 gets a side of
        // 46, area 2116; it is kept while the view shrinks until 2116 exceeds twice the need, as
        // at 30 × 30, where the limit is 1800.
        keep = have.x * have.y <= 2.0f * std::max(need.x * need.y, 1e-6f);
    }
    if (!keep) {
        // The 15 percent of slack is what lets the camera move a little without a new box.
        const float side = std::max(need.x, need.y) * 1.15f;
        const float texel = side / float(SHADOW_MAP_SIZE);
        const glm::vec2 centre = glm::vec2(lo + hi) * 0.5f;
        // Snaps the corner to whole texels, so a box of the same size moves in texel steps and
        // shadow edges do not crawl. The shift is under one texel, well within the slack.
        glm::vec2 start = glm::floor((centre - side * 0.5f) / texel) * texel;
        shadow_.box_min = glm::vec3(start, lo.z - 1.0f);
        // The extra depth lets casters move a bit toward the light before the box has to change.
        shadow_.box_max = glm::vec3(start + side, hi.z + 0.1f * (hi.z - lo.z) + 1.0f);
        shadow_.texel = texel;
        shadow_.valid = true;
    }
    // The light looks along negative z, so the near distance is the negated largest z and the far
    // distance the negated smallest.
    const glm::mat4 ortho = glm::ortho(shadow_.box_min.x, shadow_.box_max.x, shadow_.box_min.y, shadow_.box_max.y,
                                       -shadow_.box_max.z, -shadow_.box_min.z);
    const glm::mat4 view_proj = ortho * light_view;

    ensure_shadow_map();
    // Exact comparison is enough: a kept box and an unchanged light direction compute the very
    // same numbers. Any turn of the light changes the matrix and forces a new map.
    if (view_proj == shadow_.view_proj && signature == shadow_.caster_signature && !moved && !meshes_changed_ &&
        shadow_.rendered_at != 0) {
        stats_.shadow_map_reused = true;
        return;
    }
    shadow_.view_proj = view_proj;
    shadow_.caster_signature = signature;
    // Later transform changes carry a higher tick and are seen as moves by the next call.
    shadow_.rendered_at = world.change_tick();
    meshes_changed_ = false;

    // Casters inside the box, at the detail their size in texels asks for.
    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<Batch> batches;
    for (std::uint32_t i = 0; i < drawables_.size(); ++i) {
        const Drawable& d = drawables_[i];
        if (!d.caster) continue;
        const glm::vec3 c = glm::vec3(light_view * glm::vec4(d.sphere.center, 1.0f));
        const float r = d.sphere.radius;
        // No test on the side toward the light: the box already reaches past the casters found
        // above the receivers.
        if (c.x + r < shadow_.box_min.x || c.x - r > shadow_.box_max.x || c.y + r < shadow_.box_min.y ||
            c.y - r > shadow_.box_max.y || c.z + r < shadow_.box_min.z)
            continue;
        const float texels = r / shadow_.texel;
        if (texels < SHADOW_CULL_RADIUS_TEXELS) continue;
        std::size_t level = 0;
        while (level + 1 < d.mesh->levels.size() &&
               texels * d.mesh->levels[level + 1].angular_edge <= SHADOW_LOD_EDGE_TEXELS)
            ++level;
        const GpuLevel* gl = &d.mesh->levels[level];
        // Depth ignores the rest of the material, so copies with different materials share a batch
        // if level and cull mode agree; the batch then uses the first one's material for its cull
        // mode. No mode counts as 0, apart from the faces.
        const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(gl) * 31u) ^
                                  std::uint64_t(d.material->cull_mode ? int(*d.material->cull_mode) + 1 : 0);
        auto [it, fresh] = index.try_emplace(key, batches.size());
        if (fresh) batches.push_back({gl, d.material, d.material_id, {}});
        batches[it->second].drawables.push_back(i);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, shadow_.fbo);
    glViewport(0, 0, SHADOW_MAP_SIZE, SHADOW_MAP_SIZE);
    glEnable(GL_DEPTH_TEST);
    // glClear obeys the depth mask, so writes must be on before the clear.
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    glClear(GL_DEPTH_BUFFER_BIT);
    glUseProgram(depth_program_.id);
    glUniformMatrix4fv(depth_program_.at("u_view_proj"), 1, GL_FALSE, glm::value_ptr(view_proj));
    draw_batches(batches, true, nullptr, stats_.shadow_draw_calls, stats_.shadow_triangles);
}

// Hands out the one shared multisampled target, rebuilt when size or sample count differs from the
// last use. Its contents are left over from the previous camera, so the caller has to clear it or
// fill it.
MultisampleTarget& GlRenderer::multisample(std::uint32_t w, std::uint32_t h, int samples) {
    if (msaa_.fbo && msaa_.width == w && msaa_.height == h && msaa_.samples == samples) return msaa_;
    if (msaa_.fbo) destroy(msaa_);
    msaa_.width = w;
    msaa_.height = h;
    msaa_.samples = samples;
    glGenRenderbuffers(1, &msaa_.color);
    glBindRenderbuffer(GL_RENDERBUFFER, msaa_.color);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_SRGB8_ALPHA8, GLsizei(w), GLsizei(h));
    glGenRenderbuffers(1, &msaa_.depth);
    glBindRenderbuffer(GL_RENDERBUFFER, msaa_.depth);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, GLsizei(w), GLsizei(h));
    glGenFramebuffers(1, &msaa_.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, msaa_.fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msaa_.color);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, msaa_.depth);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        log_error("render", "multisampled target of {}x{} is incomplete", w, h);
    return msaa_;
}

void GlRenderer::render_camera(World& world, Entity entity, Camera& camera, GpuImage& target) {
    const GlobalTransform* transform = world.get<GlobalTransform>(entity);
    // Without a transform there is no view, and the target is left untouched.
    if (!transform) return;
    const Msaa* msaa = world.get<Msaa>(entity);
    // A camera without Msaa gets 4 samples; the enum's value is used as the sample count.
    const int samples = int(msaa ? *msaa : Msaa::Sample4);
    const glm::uvec2 size(target.width, target.height);
    ensure_framebuffer(target);

    // Shaders write linear colour; GL encodes it on store and decodes it for blending, so blending
    // happens in linear light.
    glEnable(GL_FRAMEBUFFER_SRGB);
    // glClear obeys scissor, colour mask and depth mask, so a leftover from earlier drawing would
    // leave part of the target uncleared.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glm::vec4 clear{0.0f};
    bool clears = true;
    switch (camera.clear_color.kind) {
        case ClearColorConfig::Kind::Default: {
            const ClearColor* cc = world.resource<ClearColor>();
            clear = (cc ? cc->color : ClearColor{}.color).to_linear();
            break;
        }
        case ClearColorConfig::Kind::Custom: clear = camera.clear_color.color.to_linear(); break;
        case ClearColorConfig::Kind::None: clears = false; break;
    }

    if (samples > 1) {
        MultisampleTarget& ms = multisample(size.x, size.y, samples);
        glBindFramebuffer(GL_FRAMEBUFFER, ms.fbo);
        glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
        if (clears) {
            glClearColor(clear.r, clear.g, clear.b, clear.a);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        } else {
            // Draw over what the target holds: bring it into the multisampled buffer first.
            glClear(GL_DEPTH_BUFFER_BIT);
            // With the depth test off GL writes no depth either, so the copied picture lies behind
            // whatever is drawn next.
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_BLEND);
            glDisable(GL_CULL_FACE);
            glUseProgram(copy_program_.id);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, target.texture);
            glUniform1i(copy_program_.at("u_image"), 0);
            glBindVertexArray(empty_vao_);
            // Three vertices and no attributes: the vertex shader has to derive the positions
            // itself.
            glDrawArrays(GL_TRIANGLES, 0, 3);
            ++stats_.draw_calls;
        }
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
        glClearColor(clear.r, clear.g, clear.b, clear.a);
        glClear(clears ? GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT : GL_DEPTH_BUFFER_BIT);
    }

    if (world.has<Camera2d>(entity))
        render_2d(world, camera, *transform, size);
    else
        render_3d(world, camera, *transform, size);

    if (samples > 1) {
        // Resolves the samples into the target. A multisampled blit needs equal rectangles, which
        // holds because both were made at the target's size; depth is not carried over.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, msaa_.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.fbo);
        glBlitFramebuffer(0, 0, GLint(size.x), GLint(size.y), 0, 0, GLint(size.x), GLint(size.y), GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
    }
}

void GlRenderer::render_3d(World& world, const Camera& camera, const GlobalTransform& transform, glm::uvec2 size) {
    const glm::mat4 view = glm::inverse(transform.rigid());
    const glm::mat4 view_proj = camera.computed.projection * view;
    const Frustum frustum(view_proj);
    const glm::vec3 eye = transform.translation();
    // Pixels per world unit at distance 1 along the view axis.
    const float focal = camera.computed.projection[1][1] * float(size.y) * 0.5f;

    bool shadows = has_light_ && light_.shadows_enabled;
    // Before the main drawing state is set, because the shadow pass changes framebuffer, viewport,
    // program and culling. The first two are put back here, the rest is set again below.
    if (shadows) {
        GLint previous = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
        render_shadow_map(world, view, camera, to_light_);
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
        glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
    }

    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<Batch> opaque;
    std::vector<std::pair<float, std::uint32_t>> blended;
    // Parallel to drawables_, so the sort can look a copy up by index; culled entries stay 0 and
    // are not used.
    std::vector<float> distances(drawables_.size(), 0.0f);
    for (std::uint32_t i = 0; i < drawables_.size(); ++i) {
        const Drawable& d = drawables_[i];
        if (!frustum.visible(d.sphere)) continue;
        // The floor avoids a division by zero when the eye sits at the centre of a copy.
        const float distance = std::max(glm::length(d.sphere.center - eye), 1e-3f);
        distances[i] = distance;
        // Projected radius: at a 90 degree vertical field of view and 1000 pixels of height focal
        // is 500, so a radius of 1 at distance 50 covers 10 pixels.
        const float pixels = d.sphere.radius * focal / distance;
        // Meshes with a single level are drawn however small they get.
        if (pixels < CULL_RADIUS_PIXELS && d.mesh->levels.size() > 1) continue;
        // With a radius of 40 pixels and an icosphere of 5 subdivisions, the levels 5, 3, 2, 1, 0
        // have edges of 7.3, 11, 14.7, 22 and 44 pixels. The walk stops at the third, since the
        // next would exceed 16.
        std::size_t level = 0;
        while (level + 1 < d.mesh->levels.size() && pixels * d.mesh->levels[level + 1].angular_edge <= LOD_EDGE_PIXELS)
            ++level;
        const GpuLevel* gl = &d.mesh->levels[level];
        if (d.material->alpha_mode == AlphaMode::Blend) {
            blended.push_back({distance, i});
            continue;
        }
        // Copies share a draw when both level and material agree, so one mesh at two distances may
        // end up in two batches.
        const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(gl) * 1000003u) ^ d.material_id;
        auto [it, fresh] = index.try_emplace(key, opaque.size());
        if (fresh) opaque.push_back({gl, d.material, d.material_id, {}});
        opaque[it->second].drawables.push_back(i);
        ++stats_.instances;
    }
    // Near to far, so that the depth test rejects hidden fragments before they are shaded: copies
    // within a batch, and batches by their nearest copy. Then the batches that show only back
    // faces (shells around other meshes) and the chunked meshes (terrain), which lie behind
    // everything else.
    auto rank = [](const Batch& b) { return !b.level->chunks.empty() ? 2 : b.material->cull_mode == Face::Front ? 1 : 0; };
    for (Batch& b : opaque) {
        std::sort(b.drawables.begin(), b.drawables.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return distances[x] < distances[y]; });
        // A batch is created together with its first copy, so front exists; after the sort it is
        // the nearest.
        b.nearest = distances[b.drawables.front()];
    }
    // Stable, so batches at equal distance keep their order of appearance from frame to frame.
    std::stable_sort(opaque.begin(), opaque.end(), [&](const Batch& a, const Batch& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a.nearest < b.nearest;
    });

    glUseProgram(mesh_program_.id);
    Program& p = mesh_program_;
    glUniformMatrix4fv(p.at("u_view_proj"), 1, GL_FALSE, glm::value_ptr(view_proj));
    glUniform3f(p.at("u_camera_position"), eye.x, eye.y, eye.z);
    // Without a light the direct term is zero and the scene shows ambient and emissive light
    // alone.
    const glm::vec3 light = has_light_ ? glm::vec3(light_.color.to_linear()) * light_.illuminance * EXPOSURE : glm::vec3(0);
    glUniform3f(p.at("u_to_light"), to_light_.x, to_light_.y, to_light_.z);
    glUniform3f(p.at("u_light"), light.x, light.y, light.z);
    glUniform3f(p.at("u_ambient"), ambient_.x, ambient_.y, ambient_.z);
    glUniform1i(p.at("u_shadows"), shadows ? 1 : 0);
    // The shadow map has unit 1 to itself; unit 0 is for sprite and copy images.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, shadows ? shadow_.texture : 0);
    glUniform1i(p.at("u_shadow_map"), 1);
    if (shadows) {
        // Maps NDC from -1..1 to the 0..1 range of texture coordinates and depth: -1 becomes 0, 0
        // becomes 0.5.
        const glm::mat4 bias = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f)) * glm::scale(glm::mat4(1.0f), glm::vec3(0.5f));
        glUniformMatrix4fv(p.at("u_shadow_matrix"), 1, GL_FALSE, glm::value_ptr(bias * shadow_.view_proj));
        glUniform1f(p.at("u_depth_bias"), light_.shadow_depth_bias);
        // The setting is in texels, so it is turned into world units and grows with the box.
        glUniform1f(p.at("u_normal_bias"), light_.shadow_normal_bias * shadow_.texel);
    }
    // Seen by meshes without a colour array. This value belongs to the context, not to a vertex
    // array, so once per pass is enough.
    glVertexAttrib4f(LOC_COLOR, 1.0f, 1.0f, 1.0f, 1.0f);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    draw_batches(opaque, false, &frustum, stats_.draw_calls, stats_.triangles);

    if (!blended.empty()) {
        // Farthest first, each copy on its own so the order holds across meshes and materials.
        std::sort(blended.begin(), blended.end(), [](auto& a, auto& b) { return a.first > b.first; });
        std::vector<Batch> ordered;
        for (auto& [distance, i] : blended) {
            const Drawable& d = drawables_[i];
            // Always the finest level, one batch per copy; the level chosen above does not apply
            // to blended copies.
            ordered.push_back({&d.mesh->levels[0], d.material, d.material_id, {i}});
        }
        glEnable(GL_BLEND);
        // Alpha uses its own factors so that coverage adds up: 0.5 over 0.5 gives 0.5 + 0.5 × 0.5
        // = 0.75.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        // Depth is tested but not written: opaque surfaces hide blended ones, while blended ones
        // do not cut each other out. It is switched back on below because later clears need it.
        glDepthMask(GL_FALSE);
        draw_batches(ordered, false, &frustum, stats_.draw_calls, stats_.triangles);
        stats_.instances += std::uint32_t(blended.size());
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
    }
    // draw_batches leaves culling as its last material wanted it.
    glDisable(GL_CULL_FACE);
}

// Draws sprites back to front by world z, with no depth test and no culling against the view; one
// draw call per sprite.
void GlRenderer::render_2d(World& world, const Camera& camera, const GlobalTransform& transform, glm::uvec2) {
    auto* sprites = world.find_storage<Sprite>();
    auto* globals = world.find_storage<GlobalTransform>();
    if (!sprites || !globals) return;
    auto* visibility = world.find_storage<InheritedVisibility>();
    const Assets<Image>* images = world.resource<Assets<Image>>();
    struct Item {
        float z;
        Entity e;
    };
    std::vector<Item> items;
    for (Entity e : sprites->entities()) {
        const GlobalTransform* g = globals->get(e.index);
        if (!g) continue;
        if (visibility) {
            const InheritedVisibility* v = visibility->get(e.index);
            if (v && !v->visible) continue;
        }
        items.push_back({g->translation().z, e});
    }
    // Stable, so sprites at equal z keep their storage order and do not flicker.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.z < b.z; });
    const glm::mat4 view_proj = camera.computed.projection * glm::inverse(transform.rigid());

    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(sprite_program_.id);
    glUniform1i(sprite_program_.at("u_image"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(quad_vao_);
    for (const Item& item : items) {
        const Sprite& s = *sprites->get(item.e.index);
        GpuImage* image = s.image ? image_for(s.image, images) : &white_;
        if (!image) continue;  // not loaded yet
        const glm::vec2 size = s.custom_size ? *s.custom_size : glm::vec2(image->width, image->height);
        const glm::mat4 mvp = view_proj * globals->get(item.e.index)->matrix *
                              glm::scale(glm::mat4(1.0f), glm::vec3(size, 1.0f));
        glUniformMatrix4fv(sprite_program_.at("u_mvp"), 1, GL_FALSE, glm::value_ptr(mvp));
        // Offset and extent per axis: a flipped axis starts at 1 and runs back by 1, so 0.25
        // samples 0.75.
        glUniform4f(sprite_program_.at("u_uv_rect"), s.flip_x ? 1.0f : 0.0f, s.flip_y ? 1.0f : 0.0f,
                    s.flip_x ? -1.0f : 1.0f, s.flip_y ? -1.0f : 1.0f);
        const glm::vec4 c = s.color.to_linear();
        glUniform4f(sprite_program_.at("u_color"), c.r, c.g, c.b, c.a);
        glBindTexture(GL_TEXTURE_2D, image->texture);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        ++stats_.draw_calls;
        stats_.triangles += 2;
    }
    glBindVertexArray(0);
    glDisable(GL_BLEND);
}

// Paints node backgrounds over the window's texture. size is in physical pixels, and scale turns
// the nodes' layout units into them.
void GlRenderer::render_ui(World& world, glm::uvec2 size, float scale) {
    auto* computed = world.find_storage<ComputedNode>();
    auto* backgrounds = world.find_storage<BackgroundColor>();
    if (!computed || !backgrounds) return;
    std::vector<std::pair<std::uint32_t, Entity>> order;
    for (Entity e : backgrounds->entities()) {
        const ComputedNode* c = computed->get(e.index);
        // Fully transparent backgrounds are skipped, since they would cost a draw and change
        // nothing.
        if (c && c->visible && backgrounds->get(e.index)->color.a > 0.0f) order.push_back({c->stack_index, e});
    }
    if (order.empty()) return;
    // The stack index alone decides what covers what, as there is no depth test here.
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });

    glBindFramebuffer(GL_FRAMEBUFFER, window_.fbo);
    glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
    glEnable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(ui_program_.id);
    Program& p = ui_program_;
    glUniform2f(p.at("u_screen"), float(size.x), float(size.y));
    glBindVertexArray(quad_vao_);
    for (auto& [rank, e] : order) {
        const ComputedNode& c = *computed->get(e.index);
        // At scale 2 a node at (10, 20) of size (100, 40) has half size (100, 40) and centre (120,
        // 80) in physical pixels.
        const glm::vec2 half = c.size * 0.5f * scale;
        const glm::vec2 centre = (c.position + c.size * 0.5f) * scale;
        const BorderRadius* r = world.get<BorderRadius>(e);
        // A corner cannot be rounder than half the shorter side. In the example above the limit is
        // 40, so a radius of 30, which scales to 60, is cut to 40.
        const float limit = std::min(half.x, half.y);
        auto clamp_radius = [&](float v) { return std::clamp(v * scale, 0.0f, limit); };
        const UiRotation* rotation = world.get<UiRotation>(e);
        const glm::vec4 color = backgrounds->get(e.index)->color.to_linear();
        glUniform2f(p.at("u_center"), centre.x, centre.y);
        glUniform2f(p.at("u_half"), half.x, half.y);
        glUniform1f(p.at("u_rotation"), rotation ? rotation->radians : 0.0f);
        glUniform4f(p.at("u_radii"), r ? clamp_radius(r->top_left) : 0.0f, r ? clamp_radius(r->top_right) : 0.0f,
                    r ? clamp_radius(r->bottom_right) : 0.0f, r ? clamp_radius(r->bottom_left) : 0.0f);
        glUniform4f(p.at("u_color"), color.r, color.g, color.b, color.a);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        ++stats_.draw_calls;
        stats_.triangles += 2;
    }
    glBindVertexArray(0);
    glDisable(GL_BLEND);
}

// Runs one frame: assets, drawables, light, cameras, then UI and the copy to the window. The
// finished statistics replace the ones in the world at the end.
void GlRenderer::frame(World& world) {
    stats_ = {};
    sync_assets(world);
    extract(world);

    // The first directional light lights the scene.
    has_light_ = false;
    if (auto* lights = world.find_storage<DirectionalLight>()) {
        for (Entity e : lights->entities()) {
            const GlobalTransform* g = world.get<GlobalTransform>(e);
            // A light without a transform has no direction, so the search goes on to the next one;
            // a hidden light is passed over as well.
            if (!g) continue;
            const InheritedVisibility* v = world.get<InheritedVisibility>(e);
            if (v && !v->visible) continue;
            light_ = *lights->get(e.index);
            // forward is where the light shines, so the direction toward it is the opposite.
            to_light_ = -g->forward();
            has_light_ = true;
            break;
        }
    }
    const AmbientLight* ambient = world.resource<AmbientLight>();
    const AmbientLight a = ambient ? *ambient : AmbientLight{};
    ambient_ = glm::vec3(a.color.to_linear()) * a.brightness * EXPOSURE;

    // The window's surface: everything drawn for the window goes here first, then is copied.
    const RenderTargetSize* window_size = world.resource<RenderTargetSize>();
    const glm::uvec2 wsize = window_size ? glm::uvec2(window_size->physical_width, window_size->physical_height)
                                         : glm::uvec2(0);
    // A resize replaces the texture and loses its picture. While a side is zero, as in a minimised
    // window, the old one is kept.
    if (wsize.x > 0 && wsize.y > 0 && (window_.width != wsize.x || window_.height != wsize.y)) {
        destroy_image(window_);
        create_texture(window_, wsize.x, wsize.y, nullptr);
    }

    std::vector<std::pair<int, Entity>> cameras;
    if (auto* storage = world.find_storage<Camera>())
        for (Entity e : storage->entities()) {
            const Camera& c = *storage->get(e.index);
            // has_target and the projection come from update_camera_targets, which runs earlier in
            // the pass.
            if (c.is_active && c.computed.has_target) cameras.push_back({c.order, e});
        }
    // Lower order first, so a later camera draws over an earlier one; equal orders keep their
    // storage order.
    std::stable_sort(cameras.begin(), cameras.end(), [](auto& a, auto& b) { return a.first < b.first; });
    const Assets<Image>* images = world.resource<Assets<Image>>();
    bool window_drawn = false;
    for (auto& [order, e] : cameras) {
        Camera& camera = *world.get<Camera>(e);
        GpuImage* target = nullptr;
        if (camera.target.is_window()) {
            // Skips a camera whose computed size does not match the surface, because its
            // projection was made for another shape.
            if (!window_.texture || window_.width != camera.computed.physical_size.x ||
                window_.height != camera.computed.physical_size.y)
                continue;
            target = &window_;
            window_drawn = true;
        } else {
            target = image_for(camera.target.image, images);
        }
        if (target) render_camera(world, e, camera, *target);
    }

    // A width above zero also proves window_size is not null, which the scale factor below depends
    // on.
    if (window_.texture && wsize.x > 0) {
        ensure_framebuffer(window_);
        // Without a window camera the texture still holds the last frame, so it is cleared before
        // the UI goes on top.
        if (!window_drawn) {
            const ClearColor* cc = world.resource<ClearColor>();
            const glm::vec4 c = (cc ? cc->color : ClearColor{}.color).to_linear();
            glBindFramebuffer(GL_FRAMEBUFFER, window_.fbo);
            glEnable(GL_FRAMEBUFFER_SRGB);
            glClearColor(c.r, c.g, c.b, c.a);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        render_ui(world, wsize, window_size->scale_factor > 0.0f ? window_size->scale_factor : 1.0f);
        // The surface holds sRGB bytes; copy them unchanged (no conversion with sRGB writes off).
        glDisable(GL_FRAMEBUFFER_SRGB);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, window_.fbo);
        // Framebuffer 0 is the window itself.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, GLint(wsize.x), GLint(wsize.y), 0, 0, GLint(wsize.x), GLint(wsize.y),
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }

    // Leave the state the GUI layer expects after us.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, GLsizei(wsize.x), GLsizei(wsize.y));
    glDisable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
    glUseProgram(0);
    glBindVertexArray(0);
    glActiveTexture(GL_TEXTURE0);

    // Added after the cameras are done, so the totals include the shadow pass while its own counts
    // stay available.
    stats_.draw_calls += stats_.shadow_draw_calls;
    stats_.triangles += stats_.shadow_triangles;
    world.insert_resource(stats_);
}

namespace {

// The renderer lives in the world but owns GL objects of the context current at Render; it keeps
// the window layer's context alive until its objects are deleted.
struct RendererState {
    // Members are destroyed in reverse order, so the renderer goes first, while this still holds
    // the context. Swapping the two would break that.
    std::shared_ptr<void> context;
    std::unique_ptr<GlRenderer> renderer;
};

// Finds the renderer, or builds it on first use when create is set. Null without a current
// context, and also when create is false and nothing has been drawn yet, so callers must check.
GlRenderer* renderer_of(World& world, bool create) {
    if (!SDL_GL_GetCurrentContext()) return nullptr;
    RendererState* state = world.resource<RendererState>();
    if (!state) {
        if (!create) return nullptr;
        state = &world.insert_resource(RendererState{});
    }
    if (!state->renderer && create) {
        // Held before the renderer is made, so its GL objects do not outlast the context they
        // belong to.
        if (const GlContext* context = world.resource<GlContext>()) state->context = context->keep_alive;
        state->renderer = std::make_unique<GlRenderer>();
    }
    return state->renderer.get();
}

}  // namespace

// Without a current context the frame is skipped and the statistics in the world stay as they
// were.
void render_frame(World& world) {
    if (GlRenderer* r = renderer_of(world, true)) r->frame(world);
}

// Returns RGBA bytes, top row first, or nothing if no renderer exists or the image has no GPU
// copy. It never creates a renderer.
std::optional<std::vector<std::uint8_t>> read_image_pixels(World& world, const Handle<Image>& image) {
    GlRenderer* r = renderer_of(world, false);
    return r ? r->read_image(image) : std::nullopt;
}

// Reads the texture the window is copied from, so it has the cameras and the UI but nothing drawn
// straight to the window afterwards. Empty until a frame has run with a window size above zero.
std::optional<std::vector<std::uint8_t>> read_window_pixels(World& world) {
    GlRenderer* r = renderer_of(world, false);
    return r ? r->read_window() : std::nullopt;
}

}  // namespace engine
