// A hidden SDL window with an OpenGL 3.3 core context for rendering tests, and helpers to read
// and compare what was drawn. Without a DISPLAY the fixture starts its own Xvfb.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec4.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

namespace render_test {

// Owns the context for the whole test program; created on first use.
bool ensure_gl_context();

// An RGBA picture read back from the GPU, rows top to bottom.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    glm::vec4 at(std::uint32_t x, std::uint32_t y) const;  // 0..255 per channel
    // Mean over the rectangle [x0, x1) × [y0, y1).
    glm::vec4 mean(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const;
    // Saved next to the test binary's working directory under render-screens/, for a look.
    void save(const std::string& name) const;
};

Picture window_picture(engine::World& world);
Picture image_picture(engine::World& world, const engine::Handle<engine::Image>& image);

// An app with the renderer and a window of the given physical size.
void add_renderer(engine::App& app, std::uint32_t width, std::uint32_t height);

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ensure_gl_context()) << "no OpenGL 3.3 core context"; }
};

inline float luminance(glm::vec4 c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

}  // namespace render_test
