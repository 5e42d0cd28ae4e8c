#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <glm/gtc/type_ptr.hpp>

#include "engine/window.hpp"
#include "renderer.hpp"
#include "shaders.hpp"

namespace engine::gl {

namespace {

// A frame is drawn again when something on it moved by more than this many pixels since the last
// frame drawn. Slower motion (an idle avatar's breathing is a fraction of a pixel per frame) is
// shown in steps of this size, finer than the edges' four samples tell apart.
constexpr float REDRAW_MOTION_PIXELS = 0.25f;

// A caster that moved within this many frames is drawn over the cached shadow map each frame;
// one that stood still longer joins the cached map (which is redrawn once for it).
constexpr std::uint64_t MOVING_HOLD_FRAMES = 30;
// Distinct material values kept at most; past it the table starts over (a material whose colour
// is animated would otherwise add a value every frame).
constexpr std::size_t MAX_MATERIAL_VALUES = 4096;

}  // namespace

MaterialValue MaterialValue::of(const StandardMaterial& m) {
    MaterialValue v;
    v.base = m.base_color.to_linear();
    v.emissive = glm::vec3(m.emissive.to_linear());
    v.roughness = m.perceptual_roughness;
    v.metallic = m.metallic;
    v.reflectance = m.reflectance;
    v.alpha_mode = m.alpha_mode;
    v.cull_mode = m.cull_mode;
    v.unlit = m.unlit;
    return v;
}

std::size_t MaterialValueHash::operator()(const MaterialValue& v) const {
    Fnv1a h;
    h.add(v.base);
    h.add(v.emissive);
    h.add(v.roughness);
    h.add(v.metallic);
    h.add(v.reflectance);
    h.add(v.alpha_mode);
    h.add(std::uint8_t(v.cull_mode ? int(*v.cull_mode) + 1 : 0));
    h.add(v.unlit);
    return h.h;
}

GlRenderer::GlRenderer() {
    depth_program_.build(gl_shaders::DEPTH_VS, gl_shaders::DEPTH_FS);
    sprite_program_.build(gl_shaders::SPRITE_VS, gl_shaders::SPRITE_FS);
    ui_program_.build(gl_shaders::UI_VS, gl_shaders::UI_FS);
    copy_program_.build(gl_shaders::COPY_VS, gl_shaders::COPY_FS);
    glGenBuffers(1, &instance_buffer_);
    glGenVertexArrays(1, &quad_vao_);
    glGenBuffers(1, &quad_vbo_);
    glBindVertexArray(quad_vao_);
    glBindBuffer(GL_ARRAY_BUFFER, quad_vbo_);
    const float quad[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glGenVertexArrays(1, &empty_vao_);
    glBindVertexArray(0);
    const std::uint8_t white[4] = {255, 255, 255, 255};
    create_texture(white_, 1, 1, white);
}

GlRenderer::~GlRenderer() {
    // Without the context the objects went with it.
    if (!SDL_GL_GetCurrentContext()) return;
    for (auto& [key, mesh] : meshes_) destroy(mesh);
    destroy(ring_);
    for (auto& [id, image] : images_) destroy_image(image);
    for (GpuImage* g : {&window_, &white_, &scratch_}) destroy_image(*g);
    if (msaa_.fbo) destroy(msaa_);
    for (GLuint fbo : {shadow_.fbo, shadow_.frame_fbo})
        if (fbo) glDeleteFramebuffers(1, &fbo);
    for (GLuint texture : {shadow_.texture, shadow_.frame_texture})
        if (texture) glDeleteTextures(1, &texture);
    glDeleteBuffers(1, &instance_buffer_);
    glDeleteBuffers(1, &quad_vbo_);
    glDeleteVertexArrays(1, &quad_vao_);
    glDeleteVertexArrays(1, &empty_vao_);
    for (Program* p : {&depth_program_, &sprite_program_, &ui_program_, &copy_program_}) glDeleteProgram(p->id);
    for (Program& p : mesh_programs_)
        if (p.id) glDeleteProgram(p.id);
}

std::optional<std::vector<std::uint8_t>> GlRenderer::read_image(const Handle<Image>& image) {
    auto it = images_.find(image.id());
    if (it == images_.end()) return std::nullopt;
    return read_texture(it->second);
}

std::optional<std::vector<std::uint8_t>> GlRenderer::read_window() {
    if (window_size_.x == 0 || window_size_.y == 0) return std::nullopt;
    if (!drew_into_window_) {
        if (!window_.texture) return std::nullopt;
        return read_texture(window_);
    }
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    auto pixels = read_framebuffer(window_size_.x, window_size_.y);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previous));
    return pixels;
}

// ---- assets ----

void GlRenderer::sync_assets(World& world) {
    if (auto* events = world.resource<Events<AssetEvent<Mesh>>>()) {
        events->read_from(mesh_cursor_, [&](const AssetEvent<Mesh>& e) {
            if (e.kind == AssetEvent<Mesh>::Kind::Added) return;
            assets_changed_ = true;
            mesh_refs_.erase(e.id);
            auto it = meshes_.find(fmt::format("asset {}", e.id));
            if (it != meshes_.end()) {
                destroy(it->second);
                meshes_.erase(it);
            }
            meshes_changed_ = true;
        });
    }
    if (auto* events = world.resource<Events<AssetEvent<StandardMaterial>>>()) {
        events->read_from(material_cursor_, [&](const AssetEvent<StandardMaterial>& e) {
            if (e.kind != AssetEvent<StandardMaterial>::Kind::Added) material_refs_.erase(e.id);
        });
    }
    if (auto* events = world.resource<Events<AssetEvent<Image>>>()) {
        events->read_from(image_cursor_, [&](const AssetEvent<Image>& e) {
            if (e.kind == AssetEvent<Image>::Kind::Added) return;
            assets_changed_ = true;
            auto it = images_.find(e.id);
            if (it != images_.end()) {
                destroy_image(it->second);
                images_.erase(it);
            }
        });
    }
}

std::uint32_t GlRenderer::material_for(const Handle<StandardMaterial>& handle, const StandardMaterial& material) {
    auto found = material_refs_.find(handle.id());
    if (found != material_refs_.end()) return found->second;
    const MaterialValue value = MaterialValue::of(material);
    auto [it, fresh] = material_index_.try_emplace(value, std::uint32_t(materials_.size()));
    if (fresh) materials_.push_back(value);
    material_refs_.emplace(handle.id(), it->second);
    return it->second;
}

GlRenderer::MeshRef GlRenderer::mesh_for(const Handle<Mesh>& handle, const Assets<Mesh>& store) {
    auto found = mesh_refs_.find(handle.id());
    if (found != mesh_refs_.end()) return found->second;
    const Mesh* mesh = store.get(handle);
    if (!mesh || mesh->indices.empty() || mesh->positions.empty()) return {};
    MeshRef ref;
    std::optional<CanonicalShape> canon = mesh->shape ? canonical(*mesh->shape) : std::nullopt;
    const std::string key = canon ? canon->key : fmt::format("asset {}", handle.id());
    auto [it, fresh] = meshes_.try_emplace(key);
    GpuMesh& gpu = it->second;
    if (fresh) {
        if (canon) {
            for (auto& [shape, edge] : level_shapes(canon->shape)) {
                Mesh level_mesh = Mesh::from_shape(shape);
                GpuLevel level;
                upload_level(level, level_mesh);
                level.angular_edge = edge;
                gpu.levels.push_back(level);
                if (gpu.levels.size() == 1) gpu.bounds = bounding_sphere(level_mesh);
            }
        } else {
            GpuLevel level;
            if (mesh->triangle_count() > CHUNK_MIN_TRIANGLES) {
                Mesh regrouped = chunked(*mesh, level.chunks);
                upload_level(level, regrouped);
            } else {
                upload_level(level, *mesh);
            }
            gpu.levels.push_back(std::move(level));
            gpu.bounds = bounding_sphere(*mesh);
        }
    }
    ref.mesh = &gpu;
    ref.scale = canon ? canon->scale : glm::vec3(1.0f);
    ref.sphere = mesh->shape && std::holds_alternative<IcoSphereShape>(*mesh->shape);
    ref.lengthwise = canon && std::holds_alternative<FrustumShape>(canon->shape);
    mesh_refs_.emplace(handle.id(), ref);
    return ref;
}

GpuImage* GlRenderer::image_for(const Handle<Image>& handle, const Assets<Image>* store) {
    auto it = images_.find(handle.id());
    if (it != images_.end()) return &it->second;
    const Image* image = store ? store->get(handle) : nullptr;
    if (!image || image->width == 0 || image->height == 0) return nullptr;
    GpuImage g;
    const bool complete = image->data.size() >= std::size_t(image->width) * image->height * 4;
    create_texture(g, image->width, image->height, complete ? image->data.data() : nullptr);
    return &images_.emplace(handle.id(), g).first->second;
}


// ---- extraction ----

void GlRenderer::extract(World& world) {
    drawables_.clear();
    ++frame_number_;
    if (materials_.size() >= MAX_MATERIAL_VALUES) {
        materials_.clear();
        material_index_.clear();
        material_refs_.clear();
    }
    const Tick previous = extracted_at_;
    extracted_at_ = world.change_tick();
    auto* meshes = world.find_storage<Mesh3d>();
    auto* materials = world.find_storage<MeshMaterial3d>();
    auto* globals = world.find_storage<GlobalTransform>();
    const Assets<Mesh>* mesh_store = world.resource<Assets<Mesh>>();
    const Assets<StandardMaterial>* material_store = world.resource<Assets<StandardMaterial>>();
    if (!meshes || !materials || !globals || !mesh_store || !material_store) return;
    auto* visibility = world.find_storage<InheritedVisibility>();
    auto* no_shadow = world.find_storage<NotShadowCaster>();
    auto* outlines = world.find_storage<SphereOutline>();
    drawables_.reserve(meshes->size());
    for (Entity e : meshes->entities()) {
        const GlobalTransform* g = globals->get(e.index);
        const MeshMaterial3d* mm = materials->get(e.index);
        if (!g || !mm) continue;
        if (visibility) {
            const InheritedVisibility* v = visibility->get(e.index);
            if (v && !v->visible) continue;
        }
        const StandardMaterial* material = material_store->get(mm->material);
        if (!material) continue;
        MeshRef ref = mesh_for(meshes->get(e.index)->mesh, *mesh_store);
        if (!ref.mesh) continue;
        Drawable d;
        d.mesh = ref.mesh;
        d.material = material_for(mm->material, *material);
        d.entity = e;
        d.caster = material->alpha_mode == AlphaMode::Opaque && !(no_shadow && no_shadow->contains(e.index));
        // A transform written since the last frame is a move, unless the entity is new: what
        // appears stands still until it moves again.
        if (moved_in_frame_.size() <= e.index) moved_in_frame_.resize(std::size_t(e.index) + 1, 0);
        std::uint64_t& moved = moved_in_frame_[e.index];
        if (globals->added_tick(e.index) > previous)
            moved = 0;
        else if (globals->changed_tick(e.index) > previous)
            moved = frame_number_;
        d.moving = moved != 0 && frame_number_ - moved < MOVING_HOLD_FRAMES;
        glm::mat4 m = g->matrix;
        m[0] *= ref.scale.x;
        m[1] *= ref.scale.y;
        m[2] *= ref.scale.z;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) d.instance[r * 4 + c] = m[c][r];
        const glm::vec3 c0(m[0]), c1(m[1]), c2(m[2]);
        glm::mat3 normal(glm::cross(c1, c2), glm::cross(c2, c0), glm::cross(c0, c1));
        if (glm::dot(c0, glm::cross(c1, c2)) < 0.0f) normal = -normal;
        std::memcpy(d.instance + 12, glm::value_ptr(normal), 9 * sizeof(float));
        const float max_scale = std::sqrt(std::max({glm::dot(c0, c0), glm::dot(c1, c1), glm::dot(c2, c2)}));
        d.sphere = {glm::vec3(m * glm::vec4(ref.mesh->bounds.center, 1.0f)), ref.mesh->bounds.radius * max_scale};
        // A builder's shape has radius 1 before scaling: a sphere's and a capsule's round in every
        // direction, a frustum's about its y axis only.
        d.detail_radius = ref.mesh->levels.size() > 1
                              ? std::sqrt(std::max({glm::dot(c0, c0), glm::dot(c2, c2),
                                                    ref.lengthwise ? 0.0f : glm::dot(c1, c1)}))
                              : d.sphere.radius;
        if (const SphereOutline* outline = outlines ? outlines->get(e.index) : nullptr;
            outline && material->unlit && ref.sphere)
            d.ring_inner = std::clamp(outline->inner, 0.0f, 1.0f);
        drawables_.push_back(d);
    }
}

// The first directional light lights the scene.
void GlRenderer::find_light(World& world) {
    has_light_ = false;
    if (auto* lights = world.find_storage<DirectionalLight>()) {
        for (Entity e : lights->entities()) {
            const GlobalTransform* g = world.get<GlobalTransform>(e);
            if (!g) continue;
            const InheritedVisibility* v = world.get<InheritedVisibility>(e);
            if (v && !v->visible) continue;
            light_ = *lights->get(e.index);
            to_light_ = -g->forward();
            has_light_ = true;
            break;
        }
    }
    const AmbientLight* ambient = world.resource<AmbientLight>();
    const AmbientLight a = ambient ? *ambient : AmbientLight{};
    ambient_ = glm::vec3(a.color.to_linear()) * a.brightness * EXPOSURE;
}

// Whether the window's back buffer can take the frame as it is drawn: sRGB encoding for blending
// on linear values, and a depth buffer as deep as the renderer's own. Asked once per context.
bool GlRenderer::draws_into_window() {
    if (!window_direct_) {
        GLint encoding = 0, depth = 0;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
                                              &encoding);
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE, &depth);
        while (glGetError() != GL_NO_ERROR) {
        }
        window_direct_ = encoding == GL_SRGB && depth >= 24;
    }
    return *window_direct_;
}

// ---- what the picture depends on ----

// Everything but the meshes that a frame's picture depends on: the cameras, the lights, the clear
// colour, the sprites and interface boxes, and the window's surface.
std::uint64_t GlRenderer::picture_signature(World& world) {
    Fnv1a s;
    s.add(window_size_);
    s.add(drew_into_window_);
    if (auto* cameras = world.find_storage<Camera>())
        for (Entity e : cameras->entities()) {
            const Camera& c = *cameras->get(e.index);
            s.add(e.bits());
            s.add(c.order);
            s.add(c.is_active);
            s.add(c.target.image.id());
            s.add(c.clear_color.kind);
            s.add(c.clear_color.color);
            s.add(c.computed.has_target);
            s.add(c.computed.physical_size);
            s.add(c.computed.projection);
            if (const GlobalTransform* g = world.get<GlobalTransform>(e)) s.add(g->matrix);
            if (const Msaa* m = world.get<Msaa>(e)) s.add(*m);
            s.add(world.has<Camera2d>(e));
        }
    s.add(has_light_);
    s.add(light_.color);
    s.add(light_.illuminance);
    s.add(light_.shadows_enabled);
    s.add(light_.shadow_depth_bias);
    s.add(light_.shadow_normal_bias);
    s.add(to_light_);
    s.add(ambient_);
    if (const ClearColor* cc = world.resource<ClearColor>()) s.add(cc->color);
    if (auto* sprites = world.find_storage<Sprite>())
        for (Entity e : sprites->entities()) {
            const Sprite& sprite = *sprites->get(e.index);
            s.add(e.bits());
            s.add(sprite.image.id());
            s.add(sprite.color);
            s.add(sprite.custom_size.value_or(glm::vec2(-1.0f)));
            s.add(sprite.flip_x);
            s.add(sprite.flip_y);
            if (const GlobalTransform* g = world.get<GlobalTransform>(e)) s.add(g->matrix);
            if (const InheritedVisibility* v = world.get<InheritedVisibility>(e)) s.add(v->visible);
        }
    if (auto* backgrounds = world.find_storage<BackgroundColor>())
        for (Entity e : backgrounds->entities()) {
            s.add(e.bits());
            s.add(backgrounds->get(e.index)->color);
            if (const ComputedNode* c = world.get<ComputedNode>(e)) {
                s.add(c->position);
                s.add(c->size);
                s.add(c->stack_index);
                s.add(c->visible);
            }
            if (const BorderRadius* r = world.get<BorderRadius>(e)) s.add(*r);
            if (const UiRotation* r = world.get<UiRotation>(e)) s.add(r->radians);
        }
    return s.h;
}

// Whether the meshes to draw differ from the last frame drawn: another set, mesh or material, or a
// copy that moved by more than REDRAW_MOTION_PIXELS as the first 3D camera sees it (twice as much
// counts for a shadow caster, whose shadow moves too).
bool GlRenderer::drawables_moved(World& world) {
    if (drawables_.size() != drawn_.size()) return true;
    const Camera* camera = nullptr;
    const GlobalTransform* eye_transform = nullptr;
    if (auto* cameras = world.find_storage<Camera>())
        for (Entity e : cameras->entities()) {
            const Camera& c = *cameras->get(e.index);
            if (!c.is_active || !c.computed.has_target || !world.has<Camera3d>(e)) continue;
            if (camera && camera->order <= c.order) continue;
            camera = &c;
            eye_transform = world.get<GlobalTransform>(e);
        }
    const float focal =
        camera ? camera->computed.projection[1][1] * float(camera->computed.physical_size.y) * 0.5f : 0.0f;
    const glm::vec3 eye = eye_transform ? eye_transform->translation() : glm::vec3(0.0f);
    for (std::size_t i = 0; i < drawables_.size(); ++i) {
        const Drawable& now = drawables_[i];
        const Drawable& then = drawn_[i];
        if (now.entity != then.entity || now.mesh != then.mesh || now.material != then.material ||
            now.caster != then.caster)
            return true;
        if (std::memcmp(now.instance, then.instance, 12 * sizeof(float)) == 0) continue;
        if (!camera || !eye_transform) return true;
        // No point of the mesh moved further than the translation's change plus the linear part's
        // change (its Frobenius norm bounds its stretch) times the mesh's extent.
        float translation = 0.0f, linear = 0.0f;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                const float d = now.instance[r * 4 + c] - then.instance[r * 4 + c];
                (c == 3 ? translation : linear) += d * d;
            }
        const float extent = glm::length(now.mesh->bounds.center) + now.mesh->bounds.radius;
        const float moved = std::sqrt(translation) + std::sqrt(linear) * extent;
        const float distance = std::max(glm::length(now.sphere.center - eye) - now.sphere.radius, 0.1f);
        if (moved * focal / distance * (now.caster ? 2.0f : 1.0f) > REDRAW_MOTION_PIXELS) return true;
    }
    return false;
}

// ---- the frame ----

void GlRenderer::frame(World& world) {
    stats_ = {};
    flushed_at_ = 0;
    sync_assets(world);
    extract(world);
    find_light(world);

    const RenderTargetSize* window_size = world.resource<RenderTargetSize>();
    const glm::uvec2 size = window_size ? glm::uvec2(window_size->physical_width, window_size->physical_height) : glm::uvec2(0);
    const GlContext* context = world.resource<GlContext>();
    const std::uint64_t presented = context ? context->presented : 0;
    if (size != window_size_) {
        window_size_ = size;
        resized_at_present_ = presented;
    }
    const bool has_window = window_size_.x > 0 && window_size_.y > 0;
    // The window's surface: its back buffer, or an image of its size copied there at the end
    // (until the back buffer has taken a new size, a swap after the window's resize).
    drew_into_window_ = has_window && draws_into_window() && !(context && presented == resized_at_present_);
    DrawTarget window{0, window_size_, 0};
    if (has_window && !drew_into_window_) {
        if (window_.width != window_size_.x || window_.height != window_size_.y) {
            destroy_image(window_);
            create_texture(window_, window_size_.x, window_size_.y, nullptr);
        }
        ensure_framebuffer(window_);
        window = {window_.fbo, window_size_, window_.texture};
    }

    // Nothing to draw when the picture would be the one already shown, or when the runner holds
    // the window's picture as it is.
    WindowFrame* window_frame = world.resource<WindowFrame>();
    const std::uint64_t signature = picture_signature(world);
    if (window_frame && (window_frame->hold || (window_frame->skip_unchanged && !window_frame->redraw &&
                                                !assets_changed_ && drawn_signature_ == signature &&
                                                !drawables_moved(world)))) {
        window_frame->unchanged = true;
        stats_.unchanged = true;
        world.insert_resource(stats_);
        return;
    }
    drawn_signature_ = signature;
    drawn_ = drawables_;
    assets_changed_ = false;
    if (window_frame) {
        window_frame->unchanged = false;
        window_frame->redraw = false;
    }

    std::vector<std::pair<int, Entity>> cameras;
    if (auto* storage = world.find_storage<Camera>())
        for (Entity e : storage->entities()) {
            const Camera& c = *storage->get(e.index);
            if (c.is_active && c.computed.has_target) cameras.push_back({c.order, e});
        }
    std::stable_sort(cameras.begin(), cameras.end(), [](auto& a, auto& b) { return a.first < b.first; });
    const Assets<Image>* images = world.resource<Assets<Image>>();
    bool window_drawn = false;
    for (auto& [order, e] : cameras) {
        Camera& camera = *world.get<Camera>(e);
        if (camera.target.is_window()) {
            if (!has_window || camera.computed.physical_size != window_size_) continue;
            // The first camera on the window covers it: whatever it leaves shows its clear.
            render_camera(world, e, camera, window);
            window_drawn = true;
        } else if (GpuImage* image = image_for(camera.target.image, images)) {
            ensure_framebuffer(*image);
            render_camera(world, e, camera, {image->fbo, {image->width, image->height}, image->texture});
        }
    }

    if (has_window) {
        if (!window_drawn) {
            // Bytes as given: the clear colour is encoded here, not by the framebuffer. Depth is
            // left alone: only the interface draws on top, without a depth test.
            const ClearColor* cc = world.resource<ClearColor>();
            const glm::vec4 c = (cc ? cc->color : ClearColor{}.color).to_srgba();
            glBindFramebuffer(GL_FRAMEBUFFER, window.fbo);
            glViewport(0, 0, GLsizei(window_size_.x), GLsizei(window_size_.y));
            glDisable(GL_FRAMEBUFFER_SRGB);
            glDisable(GL_SCISSOR_TEST);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glClearColor(c.r, c.g, c.b, c.a);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        render_ui(world, window, window_size->scale_factor > 0.0f ? window_size->scale_factor : 1.0f);
        if (window.fbo != 0) {
            // The surface holds sRGB bytes; copy them unchanged (no conversion with sRGB writes off).
            glDisable(GL_FRAMEBUFFER_SRGB);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, window.fbo);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            glBlitFramebuffer(0, 0, GLint(window_size_.x), GLint(window_size_.y), 0, 0, GLint(window_size_.x),
                              GLint(window_size_.y), GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
    }

    // Leave the state the GUI layer expects after us.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, GLsizei(window_size_.x), GLsizei(window_size_.y));
    glDisable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glUseProgram(0);
    glBindVertexArray(0);
    glActiveTexture(GL_TEXTURE0);

    stats_.draw_calls += stats_.shadow_draw_calls;
    stats_.triangles += stats_.shadow_triangles;
    world.insert_resource(stats_);
}

}  // namespace engine::gl

namespace engine {

namespace {

// The renderer lives in the world but owns GL objects of the context current at Render; it keeps
// the window layer's context alive until its objects are deleted.
struct RendererState {
    std::shared_ptr<void> context;
    std::unique_ptr<gl::GlRenderer> renderer;
};

gl::GlRenderer* renderer_of(World& world, bool create) {
    if (!SDL_GL_GetCurrentContext()) return nullptr;
    RendererState* state = world.resource<RendererState>();
    if (!state) {
        if (!create) return nullptr;
        state = &world.insert_resource(RendererState{});
    }
    if (!state->renderer && create) {
        if (const GlContext* context = world.resource<GlContext>()) state->context = context->keep_alive;
        state->renderer = std::make_unique<gl::GlRenderer>();
    }
    return state->renderer.get();
}

}  // namespace

void render_frame(World& world) {
    if (gl::GlRenderer* r = renderer_of(world, true)) r->frame(world);
}

std::optional<std::vector<std::uint8_t>> read_image_pixels(World& world, const Handle<Image>& image) {
    gl::GlRenderer* r = renderer_of(world, false);
    return r ? r->read_image(image) : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_window_pixels(World& world) {
    gl::GlRenderer* r = renderer_of(world, false);
    return r ? r->read_window() : std::nullopt;
}

}  // namespace engine
