#pragma once

// Name plates: each remote player's display name in a small dark label above its avatar, left out
// while the point is off the screen, behind the camera or hidden behind a mesh.
#include <optional>
#include <string>
#include <string_view>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <imgui.h>

#include "engine/render/render.hpp"

// The plate's point, this high above the avatar root's origin (world units).
inline constexpr float NAMEPLATE_HEIGHT = 1.2f;
// A mesh hit less than this short of the plate's point does not hide the plate: the avatar's own
// head and ears stand there.
inline constexpr float NAMEPLATE_OCCLUSION_MARGIN = 0.8f;

// Where the plate of an avatar whose root is at `origin` shows in the camera's viewport (logical
// points, top-left origin), or none: off the viewport, behind the camera, or behind a mesh.
std::optional<glm::vec2> nameplate_position(const engine::Camera& camera, const engine::GlobalTransform& camera_transform,
                                            glm::vec3 origin, const engine::MeshRayCast& ray_cast);

// A plate drawn with its frame's bottom centre at `anchor` (GUI points): the frame and where its
// one line of text starts. The name is shown as plain text, one line, however long.
struct NameplateLayout {
    std::string text;  // as the GUI draws it
    ImVec2 frame_min, frame_max;
    ImVec2 text_at;
    ImVec2 text_size;
};
NameplateLayout nameplate_layout(std::string_view name, ImFont* font, ImVec2 anchor);

namespace engine {
class App;
}

struct NameplatePlugin {
    void build(engine::App& app) const;
};
