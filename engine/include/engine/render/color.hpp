#pragma once

#include <cstdint>

#include <glm/vec4.hpp>

namespace engine {

// sRGB transfer function of one component (alpha is never encoded).
float srgb_to_linear(float c);
float linear_to_srgb(float c);

// A colour with the space its components were given in. Materials, sprites and UI nodes keep the
// colour as given; the renderer converts to linear where it shades or blends.
struct Color {
    enum class Space : std::uint8_t { Srgb, Linear };
    Space space = Space::Srgb;
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    float a = 1.0f;

    static constexpr Color srgb(float r, float g, float b) { return {Space::Srgb, r, g, b, 1.0f}; }
    static constexpr Color srgba(float r, float g, float b, float a) { return {Space::Srgb, r, g, b, a}; }
    static constexpr Color linear_rgb(float r, float g, float b) { return {Space::Linear, r, g, b, 1.0f}; }
    static constexpr Color linear_rgba(float r, float g, float b, float a) { return {Space::Linear, r, g, b, a}; }
    static constexpr Color white() { return srgb(1.0f, 1.0f, 1.0f); }
    static constexpr Color black() { return srgb(0.0f, 0.0f, 0.0f); }

    // Linear red, green and blue with alpha unchanged.
    glm::vec4 to_linear() const;
    // sRGB-encoded red, green and blue with alpha unchanged.
    glm::vec4 to_srgba() const;

    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace engine
