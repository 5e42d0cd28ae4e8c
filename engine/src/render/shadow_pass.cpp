// The sun's shadow maps. Casters that stood still lately are drawn into a cached map, redrawn only
// when that set of casters or the box the map covers changes. When casters move (an avatar
// breathing or walking, a swaying branch), a second map of the same projection holds a copy of the
// cached one with them drawn over it: each frame only the rectangle they covered last is copied
// back from the cache and they are drawn again, so that a receiver needs one lookup whatever moves.
#include <algorithm>
#include <unordered_map>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "renderer.hpp"

namespace engine::gl {

namespace {

// The shadow map tolerates coarser shapes than the view: a copy is drawn at the coarsest level
// whose triangle edges span at most this many texels, and not at all below this radius.
constexpr float SHADOW_LOD_EDGE_TEXELS = 24.0f;
constexpr float SHADOW_CULL_RADIUS_TEXELS = 0.75f;
// Around the moving casters' rectangle, for the 2 × 2 filter of a lookup at its edge.
constexpr int MOVING_MARGIN_TEXELS = 2;

GLuint depth_texture() {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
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
    return texture;
}

GLuint depth_framebuffer(GLuint texture) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture, 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    return fbo;
}

}  // namespace

void GlRenderer::ensure_shadow_maps() {
    if (shadow_.fbo) return;
    shadow_.texture = depth_texture();
    shadow_.fbo = depth_framebuffer(shadow_.texture);
    shadow_.frame_texture = depth_texture();
    shadow_.frame_fbo = depth_framebuffer(shadow_.frame_texture);
}

void GlRenderer::render_shadow_maps(const glm::mat4& camera_view, const Camera& camera) {
    // The light looks along -to_light from the origin; only its orientation matters.
    const glm::vec3 dir = -to_light_;
    const glm::vec3 up = std::abs(dir.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::mat4 light_view = glm::lookAt(glm::vec3(0.0f), dir, up);

    // The part of the camera's view that receives shadows, in light space.
    const glm::mat4 inverse = glm::inverse(camera.computed.projection * camera_view);
    glm::vec3 lo(INFINITY), hi(-INFINITY);
    const float far_ndc = [&] {
        // Depth in NDC of SHADOW_DISTANCE in front of the camera.
        const glm::vec4 clip = camera.computed.projection * glm::vec4(0.0f, 0.0f, -SHADOW_DISTANCE, 1.0f);
        return std::clamp(clip.z / clip.w, -1.0f, 1.0f);
    }();
    for (float x : {-1.0f, 1.0f})
        for (float y : {-1.0f, 1.0f})
            for (float z : {-1.0f, far_ndc}) {
                glm::vec4 w = inverse * glm::vec4(x, y, z, 1.0f);
                glm::vec3 l = glm::vec3(light_view * glm::vec4(glm::vec3(w) / w.w, 1.0f));
                lo = glm::min(lo, l);
                hi = glm::max(hi, l);
            }
    // Casters between the light and the receivers must land in the map too: extend the depth
    // range toward the light (larger z in the light's view) over every caster that overlaps.
    // The cached map depends on which casters stand still, with which mesh and material.
    Fnv1a signature;
    bool any_moving = false;
    for (const Drawable& d : drawables_) {
        if (!d.caster) continue;
        if (d.moving) {
            any_moving = true;
        } else {
            signature.add(d.entity.bits());
            signature.add(reinterpret_cast<std::uintptr_t>(d.mesh));
            signature.add(d.material);
        }
        const glm::vec3 c = glm::vec3(light_view * glm::vec4(d.sphere.center, 1.0f));
        if (c.x + d.sphere.radius < lo.x || c.x - d.sphere.radius > hi.x || c.y + d.sphere.radius < lo.y ||
            c.y - d.sphere.radius > hi.y)
            continue;
        hi.z = std::max(hi.z, c.z + d.sphere.radius);
    }

    // Keep the last box while the view stays inside it and it is not much too large: the map
    // is then reused as long as the casters that stand still stay as they are.
    const glm::vec2 need = glm::vec2(hi - lo);
    bool keep = shadow_.valid && lo.x >= shadow_.box_min.x && lo.y >= shadow_.box_min.y && hi.x <= shadow_.box_max.x &&
                hi.y <= shadow_.box_max.y && lo.z >= shadow_.box_min.z && hi.z <= shadow_.box_max.z;
    if (keep) {
        const glm::vec2 have = glm::vec2(shadow_.box_max - shadow_.box_min);
        keep = have.x * have.y <= 2.0f * std::max(need.x * need.y, 1e-6f);
    }
    if (!keep) {
        const float side = std::max(need.x, need.y) * 1.15f;
        const float texel = side / float(SHADOW_MAP_SIZE);
        const glm::vec2 centre = glm::vec2(lo + hi) * 0.5f;
        glm::vec2 start = glm::floor((centre - side * 0.5f) / texel) * texel;
        shadow_.box_min = glm::vec3(start, lo.z - 1.0f);
        shadow_.box_max = glm::vec3(start + side, hi.z + 0.1f * (hi.z - lo.z) + 1.0f);
        shadow_.texel = texel;
        shadow_.valid = true;
    }
    const glm::mat4 ortho = glm::ortho(shadow_.box_min.x, shadow_.box_max.x, shadow_.box_min.y, shadow_.box_max.y,
                                       -shadow_.box_max.z, -shadow_.box_min.z);
    const glm::mat4 view_proj = ortho * light_view;
    ensure_shadow_maps();

    // Casters inside the box, at the detail their size in texels asks for, batched by mesh level
    // and the faces they cull. The texel rectangle they cover is gathered on the way.
    auto batch = [&](bool moving, glm::ivec4* rect) {
        std::unordered_map<std::uint64_t, std::size_t> index;
        std::vector<Batch> batches;
        for (std::uint32_t i = 0; i < drawables_.size(); ++i) {
            const Drawable& d = drawables_[i];
            if (!d.caster || d.moving != moving) continue;
            const glm::vec3 c = glm::vec3(light_view * glm::vec4(d.sphere.center, 1.0f));
            const float r = d.sphere.radius;
            if (c.x + r < shadow_.box_min.x || c.x - r > shadow_.box_max.x || c.y + r < shadow_.box_min.y ||
                c.y - r > shadow_.box_max.y || c.z + r < shadow_.box_min.z)
                continue;
            const float texels = r / shadow_.texel;
            if (texels < SHADOW_CULL_RADIUS_TEXELS) continue;
            const float detail_texels = d.detail_radius / shadow_.texel;
            std::size_t level = 0;
            while (level + 1 < d.mesh->levels.size() &&
                   detail_texels * d.mesh->levels[level + 1].angular_edge <= SHADOW_LOD_EDGE_TEXELS)
                ++level;
            const GpuLevel* gl = &d.mesh->levels[level];
            const std::optional<Face>& cull = materials_[d.material].cull_mode;
            const std::uint64_t key =
                (reinterpret_cast<std::uintptr_t>(gl) * 31u) ^ std::uint64_t(cull ? int(*cull) + 1 : 0);
            auto [it, fresh] = index.try_emplace(key, batches.size());
            if (fresh) batches.push_back({gl, d.material, {}});
            batches[it->second].drawables.push_back(i);
            if (rect) {
                const glm::vec2 from = (glm::vec2(c) - r - glm::vec2(shadow_.box_min)) / shadow_.texel;
                const glm::vec2 to = (glm::vec2(c) + r - glm::vec2(shadow_.box_min)) / shadow_.texel;
                *rect = glm::ivec4(glm::min(glm::ivec2(*rect), glm::ivec2(glm::floor(from))),
                                   glm::max(glm::ivec2(rect->z, rect->w), glm::ivec2(glm::ceil(to))));
            }
        }
        return batches;
    };
    auto draw = [&](GLuint fbo, const std::vector<Batch>& batches, bool clear) {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, SHADOW_MAP_SIZE, SHADOW_MAP_SIZE);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
        if (clear) glClear(GL_DEPTH_BUFFER_BIT);
        glUseProgram(depth_program_.id);
        glUniformMatrix4fv(depth_program_.at("u_view_proj"), 1, GL_FALSE, glm::value_ptr(view_proj));
        draw_batches(batches, true, nullptr, stats_.shadow_draw_calls, stats_.shadow_triangles);
    };

    if (view_proj == shadow_.view_proj && signature.h == shadow_.caster_signature && !meshes_changed_ &&
        shadow_.rendered) {
        stats_.shadow_map_reused = true;
    } else {
        shadow_.view_proj = view_proj;
        shadow_.caster_signature = signature.h;
        shadow_.rendered = true;
        meshes_changed_ = false;
        shadow_.frame_matches_cache = false;
        draw(shadow_.fbo, batch(false, nullptr), true);
    }

    shadow_.lookup_texture = shadow_.texture;
    if (!any_moving) return;
    glm::ivec4 rect(SHADOW_MAP_SIZE, SHADOW_MAP_SIZE, 0, 0);
    const std::vector<Batch> moving = batch(true, &rect);
    rect = glm::clamp(rect + glm::ivec4(-MOVING_MARGIN_TEXELS, -MOVING_MARGIN_TEXELS, MOVING_MARGIN_TEXELS,
                                        MOVING_MARGIN_TEXELS),
                      0, SHADOW_MAP_SIZE);
    if (moving.empty() || rect.x >= rect.z || rect.y >= rect.w) return;
    stats_.moving_shadow_casters = 0;
    for (const Batch& b : moving) stats_.moving_shadow_casters += std::uint32_t(b.drawables.size());

    // Bring the frame map back to the cached one: all of it after the cache was redrawn, else only
    // where moving casters were drawn last. Depths are copied as they are.
    auto copy_from_cache = [&](glm::ivec4 r) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, shadow_.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, shadow_.frame_fbo);
        glBlitFramebuffer(r.x, r.y, r.z, r.w, r.x, r.y, r.z, r.w, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    };
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    if (!shadow_.frame_matches_cache)
        copy_from_cache(glm::ivec4(0, 0, SHADOW_MAP_SIZE, SHADOW_MAP_SIZE));
    else if (shadow_.drawn_over)
        copy_from_cache(*shadow_.drawn_over);
    shadow_.frame_matches_cache = true;
    shadow_.drawn_over = rect;
    // The moving casters over the cached depths: the depth test keeps whichever is nearer the light.
    glEnable(GL_SCISSOR_TEST);
    glScissor(rect.x, rect.y, rect.z - rect.x, rect.w - rect.y);
    draw(shadow_.frame_fbo, moving, false);
    glDisable(GL_SCISSOR_TEST);
    shadow_.lookup_texture = shadow_.frame_texture;
}

}  // namespace engine::gl
