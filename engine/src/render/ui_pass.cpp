// The interface boxes, drawn over everything in the window in their stacking order.
#include <algorithm>

#include "renderer.hpp"

namespace engine::gl {

// Draws one quad for each visible box whose background is not fully transparent. Positions come
// from ComputedNode in logical units, and scale turns them into target pixels.
void GlRenderer::render_ui(World& world, const DrawTarget& target, float scale) {
    const glm::uvec2 size = target.size;
    auto* computed = world.find_storage<ComputedNode>();
    auto* backgrounds = world.find_storage<BackgroundColor>();
    if (!computed || !backgrounds) return;
    std::vector<std::pair<std::uint32_t, Entity>> order;
    for (Entity e : backgrounds->entities()) {
        const ComputedNode* c = computed->get(e.index);
        // Boxes that would leave no mark are dropped here, which saves their draw calls.
        if (c && c->visible && backgrounds->get(e.index)->color.a > 0.0f) order.push_back({c->stack_index, e});
    }
    if (order.empty()) return;
    // Lower stack indices go first, so later boxes blend over them.
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });

    glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
    glViewport(0, 0, GLsizei(size.x), GLsizei(size.y));
    // Colours are sent as linear values; with this on, an sRGB framebuffer blends in linear space
    // and encodes on write.
    glEnable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(ui_program_.id);
    Program& p = ui_program_;
    glUniform2f(p.at("u_screen"), float(size.x), float(size.y));
    glBindVertexArray(quad_vao_);
    for (auto& [rank, e] : order) {
        const ComputedNode& c = *computed->get(e.index);
        // Position (10, 10) and size (100, 40) at scale 2 give a half size of (100, 40) and a
        // centre of (120, 60).
        const glm::vec2 half = c.size * 0.5f * scale;
        const glm::vec2 centre = (c.position + c.size * 0.5f) * scale;
        const BorderRadius* r = world.get<BorderRadius>(e);
        // A radius stops at half the shorter side, so neighbouring corners cannot overlap: 100 on
        // a 100x40 box at scale 1 becomes 20.
        const float limit = std::min(half.x, half.y);
        auto clamp_radius = [&](float v) { return std::clamp(v * scale, 0.0f, limit); };
        const UiRotation* rotation = world.get<UiRotation>(e);
        const glm::vec4 color = backgrounds->get(e.index)->color.to_linear();
        glUniform2f(p.at("u_center"), centre.x, centre.y);
        glUniform2f(p.at("u_half"), half.x, half.y);
        glUniform1f(p.at("u_rotation"), rotation ? rotation->radians : 0.0f);
        glUniform4f(p.at("u_radii"), r ? clamp_radius(r->top_left) : 0.0f, r ? clamp_radius(r->top_right) : 0.0f,
                    r ? clamp_radius(r->bottom_right) : 0.0f, r ? clamp_radius(r->bottom_left) : 0.0f);
        glUniform4f(p.at("u_color"), color.r, color.g, color.b, color.a);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        ++stats_.draw_calls;
        stats_.triangles += 2;
    }
    glBindVertexArray(0);
    // Blending and sRGB encoding are switched off again; depth testing and culling stay disabled
    // for whatever draws next.
    glDisable(GL_BLEND);
    glDisable(GL_FRAMEBUFFER_SRGB);
}

}  // namespace engine::gl
