// Each camera's view: its target (multisampled when the camera asks for it), the clear, the 3D
// scene or the sprites, and the resolve into the target.
#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "engine/log.hpp"
#include "renderer.hpp"
#include "shaders.hpp"

namespace engine::gl {

namespace {

// A copy is drawn at the coarsest level of detail whose triangle edges span at most this many
// pixels: with smooth normals the outline is all that shows the facets, and each triangle costs
// vertex work on the application's own thread.
constexpr float LOD_EDGE_PIXELS = 16.0f;
// Copies whose bounding sphere projects to a radius below this many pixels are not drawn.
constexpr float CULL_RADIUS_PIXELS = 0.2f;
// The finest outline ring; coarser levels halve it down to 8.
constexpr std::uint32_t RING_SEGMENTS = 128;
// The software rasteriser's threads start on a scene only when it is flushed, and the
// application's thread prepares every triangle (shading its vertices, binning it into tiles)
// before that. Flushing after every so many triangles lets the threads draw the first part of the
// view while the rest is prepared.
constexpr std::uint64_t FLUSH_TRIANGLES = 10000;

}  // namespace

const GpuMesh& GlRenderer::ring() {
    if (!ring_.levels.empty()) return ring_;
    // Each segment joins the inner circle (z = 0) to the outer one (z = 1); the program sets
    // the radii.
    for (std::uint32_t segments = RING_SEGMENTS; segments >= 8; segments /= 2) {
        Mesh mesh;
        for (std::uint32_t i = 0; i < segments; ++i) {
            const float a = 6.2831853f * float(i) / float(segments);
            for (float z : {0.0f, 1.0f}) {
                mesh.positions.push_back({std::cos(a), std::sin(a), z});
                mesh.normals.push_back({0.0f, 0.0f, 1.0f});
            }
            const std::uint32_t k = 2 * i, next = 2 * ((i + 1) % segments);
            mesh.indices.insert(mesh.indices.end(), {k, k + 1, next + 1, k, next + 1, next});
        }
        GpuLevel level;
        upload_level(level, mesh);
        level.angular_edge = 6.2831853f / float(segments);
        ring_.levels.push_back(level);
    }
    ring_.bounds = {glm::vec3(0.0f), 1.0f};
    return ring_;
}

void GlRenderer::set_cull(const std::optional<Face>& face) {
    if (!face) {
        glDisable(GL_CULL_FACE);
        return;
    }
    glEnable(GL_CULL_FACE);
    glCullFace(*face == Face::Back ? GL_BACK : GL_FRONT);
}

void GlRenderer::bind_material(Program& p, std::uint32_t material) {
    const MaterialValue& m = materials_[material];
    glUniform4f(p.at("u_base_color"), m.base.r, m.base.g, m.base.b, m.base.a);
    glUniform3f(p.at("u_emissive"), m.emissive.r, m.emissive.g, m.emissive.b);
    glUniform1f(p.at("u_roughness"), m.roughness);
    glUniform1f(p.at("u_metallic"), m.metallic);
    glUniform1f(p.at("u_reflectance"), m.reflectance);
}

Program& GlRenderer::mesh_program(std::uint8_t shading) {
    Program& p = mesh_programs_[shading];
    if (!p.id) {
        auto on = [&](int bit) { return (shading & bit) ? 1 : 0; };
        const std::string header = fmt::format(gl_shaders::MESH_VARIANT_HEADER, on(SHADING_UNLIT), on(SHADING_MATTE),
                                               on(SHADING_SHADOWS), on(SHADING_VERTEX_LIT), on(SHADING_RING));
        const std::string vs = header + gl_shaders::MESH_LIGHTING + gl_shaders::MESH_VS;
        const std::string fs = header + gl_shaders::MESH_LIGHTING + gl_shaders::MESH_FS;
        p.build(vs.c_str(), fs.c_str());
        glUseProgram(p.id);
        glUniform1i(p.at("u_shadow_map"), 1);
    }
    return p;
}

Program& GlRenderer::use_mesh_program(std::uint8_t shading) {
    Program& p = mesh_program(shading);
    glUseProgram(p.id);
    if (program_view_[shading] == view_serial_) return p;
    program_view_[shading] = view_serial_;
    const ViewUniforms& u = view_;
    glUniformMatrix4fv(p.at("u_view_proj"), 1, GL_FALSE, glm::value_ptr(u.view_proj));
    glUniform3f(p.at("u_camera_position"), u.eye.x, u.eye.y, u.eye.z);
    glUniform3f(p.at("u_to_light"), u.to_light.x, u.to_light.y, u.to_light.z);
    glUniform3f(p.at("u_light"), u.light.x, u.light.y, u.light.z);
    glUniform3f(p.at("u_ambient"), u.ambient.x, u.ambient.y, u.ambient.z);
    glUniformMatrix4fv(p.at("u_shadow_matrix"), 1, GL_FALSE, glm::value_ptr(u.shadow_matrix));
    glUniform1f(p.at("u_depth_bias"), u.depth_bias);
    glUniform1f(p.at("u_normal_bias"), u.normal_bias);
    glUniform1f(p.at("u_focal"), u.focal);
    glUniform1i(p.at("u_encode_srgb"), u.encode_srgb ? 1 : 0);
    return p;
}

// Draws batches, each with its variant of the mesh program (the depth program, already in use,
// for depth only); uploads their instances first. Chunked meshes are culled chunk by chunk against
// the frustum.
void GlRenderer::draw_batches(const std::vector<Batch>& batches, bool depth_only, const Frustum* frustum,
                              std::uint32_t& draws, std::uint64_t& triangles) {
    instance_data_.clear();
    for (const Batch& b : batches)
        for (std::uint32_t i : b.drawables) {
            const Drawable& d = drawables_[i];
            if (b.shading & SHADING_RING) {
                // A ring is placed by its sphere: centre and radius, and the part the piece covers.
                const float ring[INSTANCE_FLOATS] = {d.sphere.center.x, d.sphere.center.y, d.sphere.center.z,
                                                     d.sphere.radius, d.ring_inner};
                instance_data_.insert(instance_data_.end(), ring, ring + INSTANCE_FLOATS);
            } else {
                instance_data_.insert(instance_data_.end(), d.instance, d.instance + INSTANCE_FLOATS);
            }
        }
    if (instance_data_.empty()) return;
    glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(instance_data_.size() * sizeof(float)), nullptr, GL_STREAM_DRAW);
    glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(instance_data_.size() * sizeof(float)), instance_data_.data());

    Program* p = &depth_program_;
    std::optional<std::uint8_t> program;
    std::optional<std::uint32_t> bound_material;
    std::size_t first = 0;
    const GLsizei stride = INSTANCE_FLOATS * sizeof(float);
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
        if (!depth_only && b.shading != program) {
            p = &use_mesh_program(b.shading);
            program = b.shading;
            bound_material.reset();
        }
        if (!depth_only && b.material != bound_material) {
            bind_material(*p, b.material);
            bound_material = b.material;
        }
        // A ring faces the eye whichever way its triangles turn.
        set_cull((b.shading & SHADING_RING) ? std::nullopt : materials_[b.material].cull_mode);
        glBindVertexArray(b.level->vao);
        if (b.level->chunks.empty()) {
            point_instances(first);
            glDrawElementsInstanced(GL_TRIANGLES, b.level->index_count, GL_UNSIGNED_INT, nullptr, GLsizei(count));
            ++draws;
            triangles += std::uint64_t(b.level->index_count / 3) * count;
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                const Drawable& d = drawables_[b.drawables[k]];
                point_instances(first + k);
                glm::mat4 m(1.0f);
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c) m[c][r] = d.instance[r * 4 + c];
                const float scale = d.sphere.radius / std::max(d.mesh->bounds.radius, 1e-20f);
                // Consecutive visible chunks are drawn as one range.
                std::size_t c = 0;
                const auto& chunks = b.level->chunks;
                auto visible = [&](const Chunk& ch) {
                    return !frustum ||
                           frustum->visible(Sphere{glm::vec3(m * glm::vec4(ch.bounds.center, 1.0f)), ch.bounds.radius * scale});
                };
                while (c < chunks.size()) {
                    if (!visible(chunks[c])) {
                        ++c;
                        continue;
                    }
                    std::size_t end = c + 1;
                    while (end < chunks.size() && visible(chunks[end])) ++end;
                    const GLsizei first_index = chunks[c].first_index;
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
        first += count;
        if (!depth_only && triangles - flushed_at_ >= FLUSH_TRIANGLES) {
            glFlush();
            flushed_at_ = triangles;
        }
    }
    glBindVertexArray(0);
}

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

void GlRenderer::render_camera(World& world, Entity entity, Camera& camera, const DrawTarget& target) {
    const GlobalTransform* transform = world.get<GlobalTransform>(entity);
    if (!transform) return;
    const Msaa* msaa = world.get<Msaa>(entity);
    const int samples = int(msaa ? *msaa : Msaa::Sample4);
    const glm::uvec2 size = target.size;

    // Clears write the bytes the shaders would: encoded here, with sRGB writes off.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glm::vec4 clear{0.0f};
    bool clears = true;
    switch (camera.clear_color.kind) {
        case ClearColorConfig::Kind::Default: {
            const ClearColor* cc = world.resource<ClearColor>();
            clear = (cc ? cc->color : ClearColor{}.color).to_srgba();
            break;
        }
        case ClearColorConfig::Kind::Custom: clear = camera.clear_color.color.to_srgba(); break;
        case ClearColorConfig::Kind::None: clears = false; break;
    }

    if (samples > 1) {
        MultisampleTarget& ms = multisample(size.x, size.y, samples);
        GLuint source = target.texture;
        if (!clears && !source) {
            // The window has no texture to draw from: take a copy of its pixels.
            if (scratch_.width != size.x || scratch_.height != size.y) {
                destroy_image(scratch_);
                create_texture(scratch_, size.x, size.y, nullptr);
            }
            glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
            glBindTexture(GL_TEXTURE_2D, scratch_.texture);
            glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, GLsizei(size.x), GLsizei(size.y));
            source = scratch_.texture;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, ms.fbo);
        glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
        if (clears) {
            glClearColor(clear.r, clear.g, clear.b, clear.a);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        } else {
            // Draw over what the target holds: bring it into the multisampled buffer first. The
            // texture decodes to linear, the framebuffer encodes again.
            glClear(GL_DEPTH_BUFFER_BIT);
            glEnable(GL_FRAMEBUFFER_SRGB);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_BLEND);
            glDisable(GL_CULL_FACE);
            glUseProgram(copy_program_.id);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, source);
            glUniform1i(copy_program_.at("u_image"), 0);
            glBindVertexArray(empty_vao_);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glDisable(GL_FRAMEBUFFER_SRGB);
            ++stats_.draw_calls;
        }
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
        glClearColor(clear.r, clear.g, clear.b, clear.a);
        glClear(clears ? GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT : GL_DEPTH_BUFFER_BIT);
    }
    const DrawTarget drawn = samples > 1 ? DrawTarget{msaa_.fbo, size, 0} : target;

    if (world.has<Camera2d>(entity))
        render_2d(world, camera, *transform);
    else
        render_3d(camera, *transform, size, drawn);

    if (samples > 1) {
        // The resolve averages the stored bytes: no decoding and encoding of every sample.
        glDisable(GL_FRAMEBUFFER_SRGB);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, msaa_.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.fbo);
        glBlitFramebuffer(0, 0, GLint(size.x), GLint(size.y), 0, 0, GLint(size.x), GLint(size.y), GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
    }
}

void GlRenderer::render_3d(const Camera& camera, const GlobalTransform& transform, glm::uvec2 size,
                           const DrawTarget& target) {
    const glm::mat4 view = glm::inverse(transform.rigid());
    const glm::mat4 view_proj = camera.computed.projection * view;
    const Frustum frustum(view_proj);
    const glm::vec3 eye = transform.translation();
    // Pixels per world unit at distance 1 along the view axis.
    const float focal = camera.computed.projection[1][1] * float(size.y) * 0.5f;

    const bool shadows = has_light_ && light_.shadows_enabled;
    if (shadows) {
        render_shadow_maps(view, camera);
        glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
        glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
    }

    // The view's uniforms, for whichever program variants its batches use.
    ViewUniforms& u = view_;
    ++view_serial_;
    u.view_proj = view_proj;
    u.eye = eye;
    u.to_light = to_light_;
    u.light = has_light_ ? glm::vec3(light_.color.to_linear()) * light_.illuminance * EXPOSURE : glm::vec3(0);
    u.ambient = ambient_;
    u.encode_srgb = true;
    if (shadows) {
        const glm::mat4 bias = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f)) * glm::scale(glm::mat4(1.0f), glm::vec3(0.5f));
        u.shadow_matrix = bias * shadow_.view_proj;
        u.depth_bias = light_.shadow_depth_bias;
        u.normal_bias = light_.shadow_normal_bias * shadow_.texel;
    }
    u.focal = focal;
    auto shading_of = [&](std::uint32_t material) {
        const MaterialValue& m = materials_[material];
        if (m.unlit) return std::uint8_t(SHADING_UNLIT);
        std::uint8_t shading = m.roughness >= 1.0f ? SHADING_MATTE : 0;
        // Matte, opaque surfaces seen from their front only are lit at their vertices.
        if ((shading & SHADING_MATTE) && m.alpha_mode != AlphaMode::Blend && m.cull_mode == Face::Back)
            shading |= SHADING_VERTEX_LIT;
        if (shadows) shading |= SHADING_SHADOWS;
        return shading;
    };

    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, shadows ? shadow_.lookup_texture : 0);
    glActiveTexture(GL_TEXTURE0);

    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<Batch> opaque;
    std::vector<std::pair<float, std::uint32_t>> blended;
    std::vector<float> distances(drawables_.size(), 0.0f);
    for (std::uint32_t i = 0; i < drawables_.size(); ++i) {
        const Drawable& d = drawables_[i];
        if (!frustum.visible(d.sphere)) continue;
        const float distance = std::max(glm::length(d.sphere.center - eye), 1e-3f);
        distances[i] = distance;
        const float pixels = d.sphere.radius * focal / distance;
        if (pixels < CULL_RADIUS_PIXELS && d.mesh->levels.size() > 1) continue;
        const GpuMesh& mesh = d.ring_inner >= 0.0f ? ring() : *d.mesh;
        // The detail follows the round section's size on screen where its nearest part can be.
        const float detail_pixels =
            d.detail_radius * focal / std::max(distance - (d.sphere.radius - d.detail_radius), 1e-3f);
        std::size_t level = 0;
        while (level + 1 < mesh.levels.size() && detail_pixels * mesh.levels[level + 1].angular_edge <= LOD_EDGE_PIXELS)
            ++level;
        const GpuLevel* gl = &mesh.levels[level];
        if (materials_[d.material].alpha_mode == AlphaMode::Blend) {
            blended.push_back({distance, i});
            continue;
        }
        const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(gl) * 1000003u) ^ d.material;
        auto [it, fresh] = index.try_emplace(key, opaque.size());
        if (fresh)
            opaque.push_back({gl, d.material, {}, 0.0f,
                              d.ring_inner >= 0.0f ? std::uint8_t(SHADING_UNLIT | SHADING_RING) : shading_of(d.material)});
        opaque[it->second].drawables.push_back(i);
        ++stats_.instances;
    }
    // Near to far, so that the depth test rejects hidden fragments before they are shaded (without
    // multisampling; with it, the software rasteriser shades every covered fragment): copies
    // within a batch, and batches by their nearest copy. Then the batches that show only back
    // faces (shells around other meshes) and the chunked meshes (terrain), which lie behind
    // everything else.
    auto rank = [&](const Batch& b) {
        return !b.level->chunks.empty() ? 2 : materials_[b.material].cull_mode == Face::Front ? 1 : 0;
    };
    for (Batch& b : opaque) {
        std::sort(b.drawables.begin(), b.drawables.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return distances[x] < distances[y]; });
        b.nearest = distances[b.drawables.front()];
    }
    std::stable_sort(opaque.begin(), opaque.end(), [&](const Batch& a, const Batch& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a.nearest < b.nearest;
    });

    glVertexAttrib4f(LOC_COLOR, 1.0f, 1.0f, 1.0f, 1.0f);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    glDisable(GL_FRAMEBUFFER_SRGB);
    draw_batches(opaque, false, &frustum, stats_.draw_calls, stats_.triangles);

    if (!blended.empty()) {
        // Farthest first, each copy on its own so the order holds across meshes and materials.
        // Blending mixes linear values: the framebuffer decodes and encodes around it.
        std::sort(blended.begin(), blended.end(), [](auto& a, auto& b) { return a.first > b.first; });
        std::vector<Batch> ordered;
        for (auto& [distance, i] : blended) {
            const Drawable& d = drawables_[i];
            ordered.push_back({&d.mesh->levels[0], d.material, {i}, 0.0f, shading_of(d.material)});
        }
        ++view_serial_;
        u.encode_srgb = false;
        glEnable(GL_FRAMEBUFFER_SRGB);
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glDepthMask(GL_FALSE);
        draw_batches(ordered, false, &frustum, stats_.draw_calls, stats_.triangles);
        stats_.instances += std::uint32_t(blended.size());
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    glDisable(GL_CULL_FACE);
}

}  // namespace engine::gl
