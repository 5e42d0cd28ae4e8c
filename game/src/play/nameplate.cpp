/*
 * Draws each visible player's name on a dark plate above the avatar. Every frame
 * nameplate_position projects a point over the avatar and drops it when it is off the screen or
 * hidden behind a mesh; nameplate_layout then sets the text and its frame around that point.
 * Nothing is kept between frames.
 */
#include "play/nameplate.hpp"

#include <cfloat>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

#include "engine/ecs.hpp"
#include "engine/gui.hpp"
#include "net/handover.hpp"
#include "play/chat.hpp"
#include "shell/app_state.hpp"

using engine::Entity;
using engine::Query;
using engine::Res;

namespace {

// Used for measuring and for drawing; if the two differed, the text would not fit its frame.
constexpr float NAME_TEXT_SIZE = 14.0f;
constexpr ImU32 PLATE_FILL = IM_COL32(0, 0, 0, 160);
constexpr ImU32 NAME_COLOR = IM_COL32(255, 255, 255, 255);
constexpr float PLATE_ROUNDING = 4.0f;
const ImVec2 PLATE_MARGIN{6.0f, 2.0f};  // left and right, top and bottom

// A plate that passed the visibility test, its position already scaled to the window but not yet
// moved by the main viewport's origin.
struct Nameplate {
    std::string name;
    Entity entity;
    glm::vec2 position;  // GUI points
};

void draw_nameplates(Res<engine::GuiContext> gui,
                     Query<const engine::Camera&, const engine::GlobalTransform&, engine::With<engine::Camera3d>> cameras,
                     Query<Entity, const engine::GlobalTransform&, const PlayerName&> players, engine::MeshRayCast ray_cast) {
    const auto camera = cameras.single();
    if (!camera) return;
    const auto& [cam, cam_transform] = *camera;
    const auto viewport = cam.logical_viewport_size();
    // The size is divided by below, so an empty view ends here.
    if (!viewport || viewport->x <= 0.0f || viewport->y <= 0.0f) return;

    ImGui::SetCurrentContext(gui->context());
    // In the fullscreen modes the view is drawn into an image of its own size and stretched over
    // the window: the plates stretch with it.
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // A display 1920 wide over a view 1280 wide gives 1.5, which moves a plate from x 100 to x
    // 150.
    const glm::vec2 scale(display.x / viewport->x, display.y / viewport->y);

    std::vector<Nameplate> plates;
    for (const auto& [entity, transform, name] : players) {
        const auto at = nameplate_position(cam, cam_transform, transform.translation(), ray_cast);
        if (at) plates.push_back({name.name, entity, *at * scale});
    }

    ImFont* font = gui->font(engine::FontStyle::Proportional, NAME_TEXT_SIZE);
    // Draw lists take absolute coordinates, so the viewport's own position is added to each plate.
    const ImVec2 origin = ImGui::GetMainViewport()->Pos;
    // Over the 3D view and every panel, and never in the way of a click.
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    for (const Nameplate& plate : plates) {
        const NameplateLayout layout =
            nameplate_layout(plate.name, font, ImVec2(origin.x + plate.position.x, origin.y + plate.position.y));
        draw->AddRectFilled(layout.frame_min, layout.frame_max, PLATE_FILL, PLATE_ROUNDING);
        draw->AddText(font, NAME_TEXT_SIZE, layout.text_at, NAME_COLOR, layout.text.c_str());
    }
}

}  // namespace

// Gives the place in the view's own points, unscaled, or nothing when no plate is to be drawn.
std::optional<glm::vec2> nameplate_position(const engine::Camera& camera, const engine::GlobalTransform& camera_transform,
                                            glm::vec3 origin, const engine::MeshRayCast& ray_cast) {
    const glm::vec3 point = origin + glm::vec3(0.0f, NAMEPLATE_HEIGHT, 0.0f);
    const auto projected = engine::world_to_viewport(camera, camera_transform, point);
    if (!projected) return std::nullopt;
    const auto size = camera.logical_viewport_size();
    if (!size) return std::nullopt;
    // A point on the edge still counts as on the screen.
    if (projected->x < 0.0f || projected->y < 0.0f || projected->x > size->x || projected->y > size->y)
        return std::nullopt;

    const glm::vec3 eye = camera_transform.translation();
    const glm::vec3 to_point = point - eye;
    const float distance = glm::length(to_point);
    // Guards the division that makes the ray's direction. Written as a negation, the first test
    // also catches NaN.
    if (!(distance > 0.0f) || !std::isfinite(distance)) return std::nullopt;
    engine::RayCastSettings settings;
    settings.early_exit = true;
    // Only what stands between the camera and the plate can hide it.
    settings.max_distance = distance;
    const auto hits = ray_cast.cast_ray(engine::Ray3d{eye, to_point / distance}, settings);
    // A hit has to be nearer than the plate by more than the margin, so a surface right at the
    // plate does not hide it.
    if (!hits.empty() && hits.front().distance < distance - NAMEPLATE_OCCLUSION_MARGIN) return std::nullopt;
    return projected;
}

// The anchor is the middle of the frame's bottom edge, so the plate stands on the projected point.
NameplateLayout nameplate_layout(std::string_view name, ImFont* font, ImVec2 anchor) {
    NameplateLayout layout;
    layout.text = plain_line(name);
    // No width limit and no wrapping: a long name makes a wide plate.
    layout.text_size = font->CalcTextSizeA(NAME_TEXT_SIZE, FLT_MAX, 0.0f, layout.text.c_str());
    // Text of 51 by 14 gives a frame of 63 by 18. Anchored at (100, 50) it runs from (68, 32) to
    // (131, 50), and the text starts at (74, 34).
    const ImVec2 frame(layout.text_size.x + 2.0f * PLATE_MARGIN.x, layout.text_size.y + 2.0f * PLATE_MARGIN.y);
    // Whole points keep the text crisp.
    layout.frame_min = ImVec2(std::floor(anchor.x - frame.x * 0.5f), std::floor(anchor.y - frame.y));
    // Measured from the rounded corner, so rounding shifts the frame without changing its size.
    layout.frame_max = ImVec2(layout.frame_min.x + frame.x, layout.frame_min.y + frame.y);
    layout.text_at = ImVec2(layout.frame_min.x + PLATE_MARGIN.x, layout.frame_min.y + PLATE_MARGIN.y);
    return layout;
}

void NameplatePlugin::build(engine::App& app) const {
    app.add_systems(engine::Update,
                    engine::named(draw_nameplates, "draw_nameplates").run_if(engine::in_state(AppState::InGame)));
}
