#pragma once

#include "engine/render/color.hpp"

namespace engine {

// Light from infinitely far away along the entity's -z (its GlobalTransform's forward). Only the
// first directional light found lights the scene.
//
// Units are physical: a camera exposes at EV100 9.7, so an illuminance of 2000 lux lights a white
// surface facing the light to about 0.64 before tone mapping.
struct DirectionalLight {
    Color color = Color::white();
    float illuminance = 10000.0f;  // lux
    bool shadows_enabled = false;
    // World units the shadow lookup moves toward the light, against acne on surfaces facing it.
    float shadow_depth_bias = 0.02f;
    // Shadow-map texels the lookup moves along the surface normal, against acne at grazing angles.
    float shadow_normal_bias = 1.8f;
};

// Light that reaches every surface from everywhere: colour × brightness (cd/m²). 800 lights a
// white surface to about 0.8 before tone mapping.
struct AmbientLight {
    Color color = Color::white();
    float brightness = 80.0f;
};

// An entity with this does not appear in shadow maps, though it still receives shadows.
struct NotShadowCaster {};

}  // namespace engine
