// Sprites, drawn by 2D cameras back to front.
#include <algorithm>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "renderer.hpp"

namespace engine::gl {

// Gathers the visible sprites that have a GlobalTransform, sorts them by depth and issues one draw
// call per sprite. Nothing is drawn when either storage is missing.
void GlRenderer::render_2d(World& world, const Camera& camera, const GlobalTransform& transform) {
    auto* sprites = world.find_storage<Sprite>();
    auto* globals = world.find_storage<GlobalTransform>();
    if (!sprites || !globals) return;
    auto* visibility = world.find_storage<InheritedVisibility>();
    const Assets<Image>* images = world.resource<Assets<Image>>();
    struct Item {
        float z;
        Entity e;
    };
    std::vector<Item> items;
    for (Entity e : sprites->entities()) {
        const GlobalTransform* g = globals->get(e.index);
        if (!g) continue;
        if (visibility) {
            const InheritedVisibility* v = visibility->get(e.index);
            // An entity without InheritedVisibility counts as visible.
            if (v && !v->visible) continue;
        }
        items.push_back({g->translation().z, e});
    }
    // Lower world z is drawn first so that higher z blends over it. The sort is stable, so sprites
    // at equal z keep their storage order from frame to frame.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.z < b.z; });
    // rigid() drops the camera's scale, so scaling the camera entity does not zoom the view.
    const glm::mat4 view_proj = camera.computed.projection * glm::inverse(transform.rigid());

    // Sprites blend: on linear values, the framebuffer decoding and encoding around it.
    glEnable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // Alpha has its own factors so that coverage adds up: 0.5 drawn over 0.5 leaves 0.5 + 0.5 *
    // 0.5 = 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(sprite_program_.id);
    glUniform1i(sprite_program_.at("u_image"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(quad_vao_);
    for (const Item& item : items) {
        const Sprite& s = *sprites->get(item.e.index);
        GpuImage* image = s.image ? image_for(s.image, images) : &white_;
        if (!image) continue;  // not loaded yet
        const glm::vec2 size = s.custom_size ? *s.custom_size : glm::vec2(image->width, image->height);
        // The size scale sits rightmost, so it stretches the quad before the entity's own matrix
        // applies.
        const glm::mat4 mvp = view_proj * globals->get(item.e.index)->matrix *
                              glm::scale(glm::mat4(1.0f), glm::vec3(size, 1.0f));
        glUniformMatrix4fv(sprite_program_.at("u_mvp"), 1, GL_FALSE, glm::value_ptr(mvp));
        // An offset pair, then a factor pair: with flip_x, u becomes 1 - u, so 0.25 reads from
        // 0.75.
        glUniform4f(sprite_program_.at("u_uv_rect"), s.flip_x ? 1.0f : 0.0f, s.flip_y ? 1.0f : 0.0f,
                    s.flip_x ? -1.0f : 1.0f, s.flip_y ? -1.0f : 1.0f);
        const glm::vec4 c = s.color.to_linear();
        glUniform4f(sprite_program_.at("u_color"), c.r, c.g, c.b, c.a);
        glBindTexture(GL_TEXTURE_2D, image->texture);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        ++stats_.draw_calls;
        stats_.triangles += 2;
    }
    glBindVertexArray(0);
    glDisable(GL_BLEND);
    glDisable(GL_FRAMEBUFFER_SRGB);
}

}  // namespace engine::gl
