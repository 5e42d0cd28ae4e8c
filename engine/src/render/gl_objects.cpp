/*
 * Links shader programs, derives culling volumes, and creates, reads back and frees the GL objects
 * that images are drawn into. A GpuImage gets its size and texture from create_texture, may later
 * gain a framebuffer from ensure_framebuffer, and returns to its zero state in destroy_image.
 * Callers see rows top first while GL stores them bottom first, so upload and readback share one
 * flip. Everything but the sphere and frustum maths needs a current GL context and changes its
 * bindings.
 */
#include "gl_objects.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/log.hpp"

namespace engine::gl {

namespace {

// A shader that fails to compile is logged and its name still returned, so Program::build goes on
// to a link that fails and is logged as well.
GLuint compile(GLenum kind, const char* source) {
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

// GL's first row is the bottom one.
std::vector<std::uint8_t> flipped_rows(const std::uint8_t* rows, std::uint32_t w, std::uint32_t h) {
    // Widening to size_t before multiplying keeps large images from wrapping at 32 bits.
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    const std::size_t row = std::size_t(w) * 4;
    // With h = 3, source row 0 lands in row 2, row 1 stays and row 2 lands in row 0.
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(&out[std::size_t(h - 1 - y) * row], rows + std::size_t(y) * row, row);
    return out;
}

}  // namespace

Sphere bounding_sphere(const Mesh& mesh) {
    const glm::vec3 centre = mesh.compute_aabb().center();
    float farthest = 0.0f;
    // Compares squared distances, so one square root at the end is enough.
    for (const glm::vec3& p : mesh.positions) farthest = std::max(farthest, glm::dot(p - centre, p - centre));
    return {centre, std::sqrt(farthest)};
}

void Program::build(const char* vs, const char* fs) {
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
    // An attached shader is only marked for deletion here; GL frees it once the program itself
    // goes.
    glDeleteShader(v);
    glDeleteShader(f);
}

GLint Program::at(const char* name) {
    auto it = locations.find(name);
    if (it != locations.end()) return it->second;
    GLint loc = glGetUniformLocation(id, name);
    // A name the linked program lacks is cached as -1, which glUniform calls ignore, so shared
    // setup code can set uniforms that a variant has compiled out.
    locations.emplace(name, loc);
    return loc;
}

Frustum::Frustum(const glm::mat4& m) {
    // glm indexes by column first, so a row is gathered across the four columns.
    auto row = [&](int i) { return glm::vec4(m[0][i], m[1][i], m[2][i], m[3][i]); };
    // A point is inside when -w <= x, y, z <= w in clip space. The test x >= -w becomes dot(row 3
    // + row 0, point) >= 0, and the other five follow the same way.
    planes = {row(3) + row(0), row(3) - row(0), row(3) + row(1), row(3) - row(1), row(3) + row(2), row(3) - row(2)};
    // Dividing by the normal's length turns plane values into true distances, which visible()
    // compares with a sphere's radius.
    for (auto& p : planes) p /= glm::length(glm::vec3(p));
}

// Null rows allocate storage with undefined contents, for images that are rendered or copied into.
// The old texture name is overwritten, so an image already in use goes through destroy_image
// first.
void create_texture(GpuImage& g, std::uint32_t w, std::uint32_t h, const std::uint8_t* rows_top_down) {
    g.width = w;
    g.height = h;
    glGenTextures(1, &g.texture);
    glBindTexture(GL_TEXTURE_2D, g.texture);
    // Flipped on the way in (and on the way out) so that images that were uploaded and images
    // that were rendered into agree.
    std::vector<std::uint8_t> flipped;
    if (rows_top_down) flipped = flipped_rows(rows_top_down, w, h);
    // Alignment is context state: under a setting of 8, a 3-pixel row of 12 bytes would be read as
    // 16.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rows_top_down ? flipped.data() : nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
}

void ensure_framebuffer(GpuImage& g) {
    // A repeat call returns without binding anything, so callers must bind g.fbo themselves. The
    // first call needs the texture and size from create_texture.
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

void destroy_image(GpuImage& g) {
    if (g.fbo) glDeleteFramebuffers(1, &g.fbo);
    if (g.depth) glDeleteRenderbuffers(1, &g.depth);
    if (g.texture) glDeleteTextures(1, &g.texture);
    // Clearing the names makes a second call harmless and lets ensure_framebuffer build anew.
    g = {};
}

std::vector<std::uint8_t> read_texture(const GpuImage& g) {
    std::vector<std::uint8_t> bottom_up(std::size_t(g.width) * g.height * 4);
    glBindTexture(GL_TEXTURE_2D, g.texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    return flipped_rows(bottom_up.data(), g.width, g.height);
}

std::vector<std::uint8_t> read_framebuffer(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> bottom_up(std::size_t(w) * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL refuses this read from a multisampled framebuffer, so such a target has to be resolved
    // first.
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    return flipped_rows(bottom_up.data(), w, h);
}

void destroy(MultisampleTarget& t) {
    glDeleteFramebuffers(1, &t.fbo);
    glDeleteRenderbuffers(1, &t.color);
    glDeleteRenderbuffers(1, &t.depth);
    // A zero fbo tells GlRenderer::multisample that there is no target to reuse.
    t = {};
}

}  // namespace engine::gl
