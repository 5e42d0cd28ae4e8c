// The renderer behind RenderPlugin. A frame (frame.cpp) gathers what is drawn, then runs the
// passes, one file each: the shadow maps (shadow_pass.cpp), each camera's 3D view with its
// multisampled target and resolve (main_pass.cpp), sprites (sprite_pass.cpp) and the interface
// boxes (ui_pass.cpp).
//
// Colours: every target holds sRGB bytes. Opaque surfaces and clears write bytes the shaders
// encode themselves, with GL_FRAMEBUFFER_SRGB off, so that the software rasteriser converts
// nothing per sample; blended draws turn it on, so that blending happens on linear values.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "engine/render/render.hpp"
#include "gl_objects.hpp"
#include "gpu_mesh.hpp"

namespace engine::gl {

// Camera exposure: EV100 9.7, about a bright overcast day, so a 2000-lux sun and an ambient
// brightness of 800 give surfaces near their base colour after tone mapping.
constexpr float EV100 = 9.7f;
inline const float EXPOSURE = 1.0f / (1.2f * std::exp2(EV100));

// Both shadow maps are this size; the cached one covers the view out to SHADOW_DISTANCE.
constexpr GLsizei SHADOW_MAP_SIZE = 2048;
constexpr float SHADOW_DISTANCE = 60.0f;

// FNV-1a over the bytes of values, for the signatures of what a picture or a shadow map depends
// on. A type with padding or an optional goes in field by field.
struct Fnv1a {
    std::uint64_t h = 1469598103934665603ull;
    template <class T>
    void add(const T& value) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        for (std::size_t i = 0; i < sizeof(T); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    }
    void add(const Color& c) {
        add(c.space);
        add(glm::vec4(c.r, c.g, c.b, c.a));
    }
};

// The values of a material that reach a draw. Materials with equal values draw together, whatever
// handle holds them (every avatar's tinted clone of one tint, say).
struct MaterialValue {
    glm::vec4 base{1.0f};  // linear, alpha last
    glm::vec3 emissive{0.0f};
    float roughness = 0.5f, metallic = 0.0f, reflectance = 0.5f;
    AlphaMode alpha_mode = AlphaMode::Opaque;
    std::optional<Face> cull_mode = Face::Back;
    bool unlit = false;
    static MaterialValue of(const StandardMaterial& m);
    friend bool operator==(const MaterialValue&, const MaterialValue&) = default;
};
struct MaterialValueHash {
    std::size_t operator()(const MaterialValue& v) const;
};

// A mesh copy to draw this frame.
struct Drawable {
    GpuMesh* mesh;
    std::uint32_t material;  // index into the renderer's material values
    float instance[INSTANCE_FLOATS];
    Sphere sphere;  // world space
    // The world radius of the round section that a level's angular edge is measured on: a
    // sphere's radius, a cylinder's or a capsule's, not half a trunk's length.
    float detail_radius;
    Entity entity;
    bool caster;
    bool moving;  // moved lately: drawn over the cached shadow map each frame rather than into it
    // An outline shell drawn as a ring in the main pass: the fraction of its radius the piece
    // covers; negative for every other copy.
    float ring_inner = -1.0f;
};

// What a mesh program computes (bits of its variant): see MESH_FS.
enum Shading : std::uint8_t {
    SHADING_UNLIT = 1,
    SHADING_MATTE = 2,
    SHADING_SHADOWS = 4,
    SHADING_VERTEX_LIT = 8,
    SHADING_RING = 16,
    SHADING_VARIANTS = 32,
};

struct Batch {
    const GpuLevel* level;
    std::uint32_t material;
    std::vector<std::uint32_t> drawables;
    float nearest = 0.0f;       // distance of its nearest copy
    std::uint8_t shading = 0;  // the mesh program's variant
};

// The uniforms every mesh program of a 3D view shares; loaded into a program when it is first used
// after they change.
struct ViewUniforms {
    glm::mat4 view_proj{1.0f};
    glm::vec3 eye{0.0f}, to_light{0.0f, 1.0f, 0.0f}, light{0.0f}, ambient{0.0f};
    glm::mat4 shadow_matrix{1.0f};
    float depth_bias = 0.0f, normal_bias = 0.0f;
    float focal = 1.0f;  // pixels per world unit at distance 1 along the view axis
    bool encode_srgb = true;
};

// What a camera draws into: an image's framebuffer or the window's back buffer (fbo 0).
struct DrawTarget {
    GLuint fbo = 0;
    glm::uvec2 size{0};
    GLuint texture = 0;  // the colour texture, none for the window
};

struct ShadowState {
    GLuint texture = 0, fbo = 0;  // casters that stood still lately, cached
    // The cached map with this frame's moving casters drawn over it.
    GLuint frame_texture = 0, frame_fbo = 0;
    // Light-space box both maps cover: x, y extents and the depth range (view-space z).
    glm::vec3 box_min{0.0f}, box_max{0.0f};
    bool valid = false;
    glm::mat4 view_proj{1.0f};
    std::uint64_t caster_signature = 0;
    bool rendered = false;
    float texel = 1.0f;
    // Whether the frame map equals the cached one outside `drawn_over`, the texel rectangle
    // (x0, y0, x1, y1) where moving casters were drawn last.
    bool frame_matches_cache = false;
    std::optional<glm::ivec4> drawn_over;
    // The map that this frame's lookups read: the cached one, or the frame map when anything moves.
    GLuint lookup_texture = 0;
};

class GlRenderer {
public:
    GlRenderer();
    ~GlRenderer();

    void frame(World& world);
    std::optional<std::vector<std::uint8_t>> read_image(const Handle<Image>& image);
    std::optional<std::vector<std::uint8_t>> read_window();

private:
    struct MeshRef {
        GpuMesh* mesh = nullptr;
        glm::vec3 scale{1.0f};
        bool sphere = false;  // built as an ico-sphere: its outline shell can be drawn as a ring
        bool lengthwise = false;  // a frustum: its y axis is its length, not part of its round section
    };

    // frame.cpp
    void sync_assets(World& world);
    MeshRef mesh_for(const Handle<Mesh>& handle, const Assets<Mesh>& store);
    GpuImage* image_for(const Handle<Image>& handle, const Assets<Image>* store);
    std::uint32_t material_for(const Handle<StandardMaterial>& handle, const StandardMaterial& material);
    void extract(World& world);
    void find_light(World& world);
    bool draws_into_window();
    std::uint64_t picture_signature(World& world);
    bool drawables_moved(World& world);
    // main_pass.cpp
    void render_camera(World& world, Entity entity, Camera& camera, const DrawTarget& target);
    void render_3d(const Camera& camera, const GlobalTransform& transform, glm::uvec2 size,
                   const DrawTarget& target);
    void draw_batches(const std::vector<Batch>& batches, bool depth_only, const Frustum* frustum,
                      std::uint32_t& draws, std::uint64_t& triangles);
    void bind_material(Program& program, std::uint32_t material);
    Program& mesh_program(std::uint8_t shading);
    // Makes the variant's program current with this view's uniforms.
    Program& use_mesh_program(std::uint8_t shading);
    MultisampleTarget& multisample(std::uint32_t w, std::uint32_t h, int samples);
    void set_cull(const std::optional<Face>& face);
    const GpuMesh& ring();
    // shadow_pass.cpp
    void render_shadow_maps(const glm::mat4& camera_view, const Camera& camera);
    void ensure_shadow_maps();
    // sprite_pass.cpp
    void render_2d(World& world, const Camera& camera, const GlobalTransform& transform);
    // ui_pass.cpp
    void render_ui(World& world, const DrawTarget& target, float scale);

    std::array<Program, SHADING_VARIANTS> mesh_programs_;  // built when first used
    // Which ViewUniforms each mesh program holds; the current one's serial.
    std::array<std::uint64_t, SHADING_VARIANTS> program_view_{};
    std::uint64_t view_serial_ = 0;
    ViewUniforms view_;
    Program depth_program_, sprite_program_, ui_program_, copy_program_;
    GLuint instance_buffer_ = 0, quad_vao_ = 0, quad_vbo_ = 0, empty_vao_ = 0;
    std::unordered_map<std::string, GpuMesh> meshes_;  // by asset id or canonical shape
    GpuMesh ring_;  // outline rings: unit circles at levels of detail, built when first drawn
    std::uint64_t flushed_at_ = 0;  // the view's triangle count at the last flush
    std::unordered_map<AssetId, MeshRef> mesh_refs_;
    std::unordered_map<AssetId, GpuImage> images_;
    // Material values by index, the index of each value, and of each material handle seen.
    std::vector<MaterialValue> materials_;
    std::unordered_map<MaterialValue, std::uint32_t, MaterialValueHash> material_index_;
    std::unordered_map<AssetId, std::uint32_t> material_refs_;
    GpuImage white_;
    // The window's surface when its back buffer cannot take the frame directly (no sRGB encoding
    // or too shallow a depth buffer): drawn here, then copied.
    GpuImage window_;
    std::optional<bool> window_direct_;  // whether the back buffer's format allows it
    bool drew_into_window_ = false;      // the latest frame went straight into the back buffer
    glm::uvec2 window_size_{0};
    std::uint64_t resized_at_present_ = 0;
    GpuImage scratch_;  // a copy of the window's pixels for a camera that draws over them
    MultisampleTarget msaa_;
    ShadowState shadow_;
    std::uint64_t mesh_cursor_ = 0, image_cursor_ = 0, material_cursor_ = 0;
    bool meshes_changed_ = false;
    bool assets_changed_ = true;  // since the last frame drawn

    // The last frame drawn: what it drew, and the signature of everything else its picture
    // depends on. A frame that would draw the same picture is not drawn.
    std::vector<Drawable> drawn_;
    std::optional<std::uint64_t> drawn_signature_;

    std::vector<Drawable> drawables_;
    std::vector<float> instance_data_;
    // By entity index: the frame in which its transform last changed.
    std::vector<std::uint64_t> moved_in_frame_;
    std::uint64_t frame_number_ = 0;
    Tick extracted_at_ = 0;
    RenderStats stats_;

    // The directional light of the frame.
    bool has_light_ = false;
    DirectionalLight light_{};
    glm::vec3 to_light_{0.0f, 1.0f, 0.0f};
    glm::vec3 ambient_{0.0f};
};

}  // namespace engine::gl
