// GLSL sources of the renderer's programs (OpenGL 3.3 core).
#pragma once

namespace engine::gl_shaders {

// The mesh programs are compiled in variants (MESH_VARIANT_HEADER's defines, the same for both
// stages): the software rasteriser runs both sides of every branch for every fragment, and under
// multisampling shades every covered fragment, hidden or not, so what a draw does not need is left
// out of its program rather than skipped at run time.
//   UNLIT: the base colour as given.
//   MATTE: roughness 1 and no specular lobe to shape.
//   SHADOWS: the lookup into the shadow map.
//   VERTEX_LIT: the light is worked out at the vertices, once in full light and once in shadow,
//   and each fragment only looks up its shadow and mixes the two: for matte surfaces, whose light
//   has no highlight to lose and changes too slowly across a triangle (the detail levels keep
//   triangles small on screen) to tell the difference.
//   RING: an unlit outline shell around a sphere drawn as the band that shows of it, a ring facing
//   the eye (see MESH_VS).
inline constexpr const char* MESH_VARIANT_HEADER = R"(#version 330 core
#define UNLIT {}
#define MATTE {}
#define SHADOWS {}
#define VERTEX_LIT {}
#define RING {}
)";

// Lambert diffuse, GGX specular with the correlated Smith visibility term and Schlick Fresnel,
// one directional light, ambient light through Karis's environment BRDF fit, then the neutral
// tone-mapping curve of the Khronos PBR group, which keeps base colours as they are up to 0.76 and
// compresses highlights toward white. With u_encode_srgb the result leaves sRGB-encoded (the
// framebuffer's own encoding is off); without, linear. Shared by both stages.
inline constexpr const char* MESH_LIGHTING = R"(
uniform vec4 u_base_color;
uniform vec3 u_emissive;
uniform float u_roughness;
uniform float u_metallic;
uniform float u_reflectance;
uniform vec3 u_camera_position;
uniform vec3 u_to_light;
uniform vec3 u_light;
uniform vec3 u_ambient;
uniform int u_encode_srgb;

const float PI = 3.14159265;

vec3 neutral_tone_map(vec3 color) {
    const float start = 0.8 - 0.04;
    const float desaturation = 0.15;
    float x = min(color.r, min(color.g, color.b));
    float offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
    color -= offset;
    float peak = max(color.r, max(color.g, color.b));
    if (peak < start) return color;
    const float d = 1.0 - start;
    float new_peak = 1.0 - d * d / (peak + d - start);
    color *= new_peak / peak;
    float g = 1.0 - 1.0 / (desaturation * (peak - new_peak) + 1.0);
    return mix(color, vec3(new_peak), g);
}

// The sRGB curve through square roots, which the software rasteriser computes in one instruction
// where pow costs a logarithm and an exponential: within 0.4 of a byte of the exact curve.
vec3 encode_srgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    vec3 s1 = sqrt(c);
    vec3 s2 = sqrt(s1);
    vec3 curve = 0.585122381 * s1 + 0.783140355 * s2 - 0.368262736 * sqrt(s2);
    return mix(curve, c * 12.92, lessThanEqual(c, vec3(0.0031308)));
}

// The colour that leaves the program for a surface of colour `base` facing `n`, seen along `v`
// (toward the eye), with `visibility` of the light reaching it.
vec3 shade(vec3 base, vec3 n, vec3 v, float visibility) {
    float n_dot_v = max(dot(n, v), 1e-4);
    vec3 f0 = mix(vec3(0.16 * u_reflectance * u_reflectance), base, u_metallic);
    vec3 diffuse_color = base * (1.0 - u_metallic);
#if !MATTE
    float roughness = clamp(u_roughness, 0.089, 1.0);
    float a = roughness * roughness;
#endif

    vec3 color = vec3(0.0);
    float n_dot_l = dot(n, u_to_light);
    if (n_dot_l > 0.0) {
        float l_dot_h, dv;  // the half vector's angle to the light; D·V
#if MATTE
        // Roughness 1: D = 1/π and V = 1/(2 (n·l + n·v)), whatever the half vector.
        l_dot_h = sqrt(max(0.5 + 0.5 * dot(u_to_light, v), 0.0));
        dv = 0.5 / (PI * (n_dot_l + n_dot_v));
#else
        vec3 h = normalize(u_to_light + v);
        float n_dot_h = max(dot(n, h), 0.0);
        l_dot_h = max(dot(u_to_light, h), 0.0);
        float a2 = a * a;
        float f = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
        dv = a2 / (PI * f * f) * 0.5 / (n_dot_l * (n_dot_v * (1.0 - a) + a) + n_dot_v * (n_dot_l * (1.0 - a) + a));
#endif
        float m = 1.0 - l_dot_h;
        float m2 = m * m;
        vec3 F = f0 + (1.0 - f0) * (m2 * m2 * m);
        vec3 diffuse = diffuse_color / PI;
        color += (diffuse + dv * F) * u_light * (n_dot_l * visibility);
    }
    // Karis's fit; at roughness 1 it does not depend on n·v.
#if MATTE
    vec2 ab = vec2(0.4524, -0.0024);
#else
    const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
    const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
    vec4 r = roughness * c0 + c1;
    float a004 = min(r.x * r.x, exp2(-9.28 * n_dot_v)) * r.x + r.y;
    vec2 ab = vec2(-1.04, 1.04) * a004 + r.zw;
#endif
    color += (diffuse_color + f0 * ab.x + ab.y) * u_ambient;
    color += u_emissive;
    vec3 mapped = neutral_tone_map(max(color, vec3(0.0)));
    return u_encode_srgb == 1 ? encode_srgb(mapped) : mapped;
}
)";

// Instance attributes (locations 4-9): the rows of the model matrix's top three rows, then the
// columns of the normal matrix. Vertex colour (location 3) is a constant white where a mesh has
// none.
inline constexpr const char* MESH_VS = R"(
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 3) in vec4 a_color;
layout(location = 4) in vec4 i_row0;
layout(location = 5) in vec4 i_row1;
layout(location = 6) in vec4 i_row2;
layout(location = 7) in vec3 i_n0;
layout(location = 8) in vec3 i_n1;
layout(location = 9) in vec3 i_n2;
uniform mat4 u_view_proj;
uniform float u_focal;
#if VERTEX_LIT
uniform mat4 u_shadow_matrix;
uniform float u_depth_bias;
uniform float u_normal_bias;
out vec3 v_lit;
out vec3 v_shadowed;
out vec3 v_shadow_coord;
out float v_alpha;
#else
out vec3 v_world;
out vec3 v_normal;
out vec4 v_color;
#endif
#if RING
// A ring around the sphere with centre i_row0.xyz and radius i_row0.w, in the plane through the
// centre square to the line of sight: the sight lines that graze a sphere of radius r at distance
// d meet that plane on a circle of radius r·d/√(d² − r²), so the outer edge (a_position.z = 1)
// traces the sphere's outline exactly. The inner edge lies on the outline of the part the piece
// covers (i_row1.x of the radius), drawn in by two pixels and by the facets of a coarse piece, so
// that the piece hides it; the ring lies behind the piece's near side. The eye inside the sphere
// sees no ring.
vec3 ring_point(out vec3 normal) {
    vec3 centre = i_row0.xyz;
    vec3 sight = centre - u_camera_position;
    float d = length(sight);
    vec3 f = sight / max(d, 1e-6);
    vec3 u = normalize(cross(f, abs(f.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0)));
    vec3 v = cross(u, f);
    float outer = i_row0.w;
    float inner = outer * i_row1.x;
    float pixels = inner * u_focal / max(d, 1e-6);  // the inner outline's radius on screen
    // A coarse piece's facets lie inside its outline by up to about 40 / pixels, and by at most a
    // fifth of its radius (its coarsest level, the icosahedron).
    inner = max(inner - (2.0 + min(48.0 / max(pixels, 1.0), 0.25 * pixels)) * d / u_focal, 0.0);
    float r = a_position.z > 0.5 ? outer : inner;
    float radius = d > outer ? r * d / sqrt(d * d - r * r) : 0.0;
    normal = -f;
    return centre + (u * a_position.x + v * a_position.y) * radius;
}
#endif

void main() {
#if RING
    vec3 normal;
    vec3 w = ring_point(normal);
#else
    vec4 p = vec4(a_position, 1.0);
    vec3 w = vec3(dot(i_row0, p), dot(i_row1, p), dot(i_row2, p));
    vec3 normal = mat3(i_n0, i_n1, i_n2) * a_normal;
#endif
    gl_Position = u_view_proj * vec4(w, 1.0);
#if VERTEX_LIT
    vec4 base = u_base_color * a_color;
    vec3 n = normalize(normal);
    vec3 v = normalize(u_camera_position - w);
    v_lit = shade(base.rgb, n, v, 1.0);
    v_shadowed = shade(base.rgb, n, v, 0.0);
    v_alpha = base.a;
    // The light's projection is orthographic: the lookup point is affine in the position, so its
    // interpolation across the triangle is exact.
    v_shadow_coord = (u_shadow_matrix * vec4(w + n * u_normal_bias + u_to_light * u_depth_bias, 1.0)).xyz;
#else
    v_world = w;
    v_normal = normal;
    v_color = a_color;
#endif
}
)";

// Shading per fragment, with a hardware-filtered lookup into the shadow map.
inline constexpr const char* MESH_FS = R"(
uniform sampler2DShadow u_shadow_map;
uniform mat4 u_shadow_matrix;
uniform float u_depth_bias;
uniform float u_normal_bias;
#if VERTEX_LIT
in vec3 v_lit;
in vec3 v_shadowed;
in vec3 v_shadow_coord;
in float v_alpha;
#else
in vec3 v_world;
in vec3 v_normal;
in vec4 v_color;
#endif
out vec4 frag_color;

// How much of the light reaches the shadow-map point `s`: 1 outside the map.
float light_visibility(vec3 s) {
    float visibility = 1.0;
#if SHADOWS
    if (all(greaterThan(s, vec3(0.0))) && all(lessThan(s, vec3(1.0)))) visibility = texture(u_shadow_map, s);
#endif
    return visibility;
}

void main() {
#if VERTEX_LIT
    frag_color = vec4(mix(v_shadowed, v_lit, light_visibility(v_shadow_coord)), v_alpha);
#else
    vec4 base = u_base_color * v_color;
#if UNLIT
    vec3 result = clamp(base.rgb + u_emissive, 0.0, 1.0);
    if (u_encode_srgb == 1) result = encode_srgb(result);
#else
    vec3 n = normalize(v_normal);
    if (!gl_FrontFacing) n = -n;
    vec3 v = normalize(u_camera_position - v_world);
    float visibility = 1.0;
#if SHADOWS
    if (dot(n, u_to_light) > 0.0)
        visibility = light_visibility((u_shadow_matrix * vec4(v_world + n * u_normal_bias + u_to_light * u_depth_bias, 1.0)).xyz);
#endif
    vec3 result = shade(base.rgb, n, v, visibility);
#endif
    frag_color = vec4(result, base.a);
#endif
}
)";

inline constexpr const char* DEPTH_VS = R"(#version 330 core
layout(location = 0) in vec3 a_position;
layout(location = 4) in vec4 i_row0;
layout(location = 5) in vec4 i_row1;
layout(location = 6) in vec4 i_row2;
uniform mat4 u_view_proj;
void main() {
    vec4 p = vec4(a_position, 1.0);
    gl_Position = u_view_proj * vec4(dot(i_row0, p), dot(i_row1, p), dot(i_row2, p), 1.0);
}
)";

inline constexpr const char* DEPTH_FS = R"(#version 330 core
void main() {}
)";

// A unit quad from (-0.5, -0.5) to (0.5, 0.5) placed by u_mvp; uvs with v up.
inline constexpr const char* SPRITE_VS = R"(#version 330 core
layout(location = 0) in vec2 a_corner;
uniform mat4 u_mvp;
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
    vec2 t = a_corner + 0.5;
    v_uv = u_uv_rect.xy + t * u_uv_rect.zw;
    gl_Position = u_mvp * vec4(a_corner, 0.0, 1.0);
}
)";

inline constexpr const char* SPRITE_FS = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D u_image;
uniform vec4 u_color;
out vec4 frag_color;
void main() {
    frag_color = texture(u_image, v_uv) * u_color;
}
)";

// A box in physical pixels (top-left origin), rounded by a signed distance to its corners.
inline constexpr const char* UI_VS = R"(#version 330 core
layout(location = 0) in vec2 a_corner;
uniform vec2 u_screen;
uniform vec2 u_center;
uniform vec2 u_half;
uniform float u_rotation;
out vec2 v_local;
void main() {
    vec2 local = a_corner * 2.0 * (u_half + 1.0);
    v_local = local;
    float c = cos(u_rotation), s = sin(u_rotation);
    vec2 p = u_center + vec2(c * local.x - s * local.y, s * local.x + c * local.y);
    gl_Position = vec4(p.x / u_screen.x * 2.0 - 1.0, 1.0 - p.y / u_screen.y * 2.0, 0.0, 1.0);
}
)";

inline constexpr const char* UI_FS = R"(#version 330 core
in vec2 v_local;
uniform vec2 u_half;
uniform vec4 u_radii;
uniform vec4 u_color;
out vec4 frag_color;
void main() {
    // Radii in the order top-left, top-right, bottom-right, bottom-left; y grows downward.
    float r = v_local.x < 0.0 ? (v_local.y < 0.0 ? u_radii.x : u_radii.w)
                              : (v_local.y < 0.0 ? u_radii.y : u_radii.z);
    vec2 q = abs(v_local) - u_half + r;
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
    float coverage = clamp(0.5 - d, 0.0, 1.0);
    frag_color = vec4(u_color.rgb, u_color.a * coverage);
}
)";

// Copies a texture over the whole viewport.
inline constexpr const char* COPY_VS = R"(#version 330 core
out vec2 v_uv;
void main() {
    vec2 p = vec2((gl_VertexID == 1) ? 3.0 : -1.0, (gl_VertexID == 2) ? 3.0 : -1.0);
    v_uv = p * 0.5 + 0.5;
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

inline constexpr const char* COPY_FS = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D u_image;
out vec4 frag_color;
void main() {
    frag_color = texture(u_image, v_uv);
}
)";

}  // namespace engine::gl_shaders
