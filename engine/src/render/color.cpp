/*
 * Converts colours between sRGB and linear values per channel, leaving alpha alone and returning a
 * colour already in the requested space as stored.
 */
#include "engine/render/color.hpp"

#include <cmath>

namespace engine {

float srgb_to_linear(float c) {
    if (c <= 0.04045f) return c / 12.92f;
    return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c) {
    // Negative input stays on this straight part, so pow never gets a negative base.
    if (c <= 0.0031308f) return c * 12.92f;
    return 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

glm::vec4 Color::to_linear() const {
    if (space == Space::Linear) return {r, g, b, a};
    return {srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b), a};
}

glm::vec4 Color::to_srgba() const {
    if (space == Space::Srgb) return {r, g, b, a};
    return {linear_to_srgb(r), linear_to_srgb(g), linear_to_srgb(b), a};
}

}  // namespace engine
