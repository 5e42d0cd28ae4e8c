#pragma once

#include <cstdint>
#include <optional>

#include "engine/assets.hpp"
#include "engine/render/color.hpp"

namespace engine {

enum class AlphaMode : std::uint8_t {
    Opaque,
    // Blended over what is behind; drawn after every opaque mesh, farthest first, without writing
    // depth, and casting no shadow.
    Blend,
};

enum class Face : std::uint8_t { Front, Back };

// The lit physically based material. Shading: Lambert diffuse, GGX specular with the correlated
// Smith visibility term and Schlick's Fresnel, with f0 = 0.16·reflectance² for dielectrics and the
// base colour for metals.
struct StandardMaterial {
    Color base_color = Color::white();  // alpha is the opacity under AlphaMode::Blend
    float perceptual_roughness = 0.5f;
    float metallic = 0.0f;
    float reflectance = 0.5f;  // 0.5 gives f0 = 0.04, the usual dielectric
    // Light the surface gives off itself, linear, added after lighting without exposure: 1 is as
    // bright as white, and values above 1 glow past white before tone mapping.
    Color emissive = Color::linear_rgb(0.0f, 0.0f, 0.0f);
    AlphaMode alpha_mode = AlphaMode::Opaque;
    std::optional<Face> cull_mode = Face::Back;  // none: both sides drawn and lit
    // Drawn in its base colour plus emissive as given, with no light, shadow or tone mapping: a
    // flat colour, and the cheapest surface to draw.
    bool unlit = false;
};

struct MeshMaterial3d {
    Handle<StandardMaterial> material;
};

// On a sphere's outline shell: an unlit copy of the sphere grown around a piece and drawn with its
// front faces culled, so that only a band around the piece shows. Within `inner` (a fraction of
// the shell's radius) the piece always covers the shell, wherever it moves. The main pass then
// draws only the band, as a ring facing the eye, instead of the whole inside of the shell; shadow
// maps and ray casts still see the sphere.
struct SphereOutline {
    float inner = 0.0f;
};

}  // namespace engine
