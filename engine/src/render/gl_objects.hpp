// The renderer's small GL building blocks: programs, bounding spheres and frusta, and the
// textures and framebuffers that images and cameras draw into.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/render/mesh.hpp"

namespace engine::gl {

struct Program {
    GLuint id = 0;
    std::unordered_map<std::string, GLint> locations;
    void build(const char* vs, const char* fs);
    GLint at(const char* name);
};

struct Sphere {
    glm::vec3 center;
    float radius;
};

inline Sphere sphere_of(const Aabb& box) { return {box.center(), glm::length(box.half_extents())}; }
// The sphere around a mesh's vertices, centred on their box: as tight as the box's own sphere or
// tighter (a sphere's vertices all lie at its radius, where the box's corners lie √3 times out).
Sphere bounding_sphere(const Mesh& mesh);

struct Frustum {
    std::array<glm::vec4, 6> planes;
    explicit Frustum(const glm::mat4& m);
    bool visible(const Sphere& s) const {
        for (const auto& p : planes)
            if (glm::dot(glm::vec3(p), s.center) + p.w < -s.radius) return false;
        return true;
    }
};

// An sRGB image on the GPU, with a framebuffer (and depth) once something renders into it.
struct GpuImage {
    GLuint texture = 0;
    GLuint fbo = 0;
    GLuint depth = 0;
    std::uint32_t width = 0, height = 0;
};

void create_texture(GpuImage& g, std::uint32_t w, std::uint32_t h, const std::uint8_t* rows_top_down);
void ensure_framebuffer(GpuImage& g);
void destroy_image(GpuImage& g);
// The texture's pixels, rows top to bottom.
std::vector<std::uint8_t> read_texture(const GpuImage& g);
// The pixels of the bound read framebuffer's lower-left w × h, rows top to bottom.
std::vector<std::uint8_t> read_framebuffer(std::uint32_t w, std::uint32_t h);

struct MultisampleTarget {
    GLuint fbo = 0, color = 0, depth = 0;
    std::uint32_t width = 0, height = 0;
    int samples = 0;
};

void destroy(MultisampleTarget& t);

}  // namespace engine::gl
