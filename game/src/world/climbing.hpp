#pragma once

// Climbing the big trees: the platforms a tree offers, the climb in progress and the hovered tree.
#include <optional>
#include <vector>

#include <glm/vec4.hpp>

#include "engine/ecs.hpp"

// A big tree's platforms the avatar can stand on: (x, y, z, radius) each.
struct ClimbableTree {
    std::vector<glm::vec4> platforms;
};

struct ClimbState {
    std::optional<engine::Entity> tree;
    float progress = 0.0f;
    bool climbing = false;
};

struct HoveredTree {
    std::optional<engine::Entity> entity;
};
