#pragma once

#include <optional>

#include <glm/vec2.hpp>

#include "engine/assets.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"

namespace engine {

// An image drawn by every 2D camera as a rectangle centred on the entity's GlobalTransform,
// sorted by z (larger z in front). Its size is custom_size when set, else the image's pixel size.
struct Sprite {
    Handle<Image> image;
    Color color = Color::white();  // multiplies the image
    std::optional<glm::vec2> custom_size;
    bool flip_x = false;
    bool flip_y = false;
};

}  // namespace engine
