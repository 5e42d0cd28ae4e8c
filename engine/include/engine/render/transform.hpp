#pragma once

#include <cstdint>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "engine/app.hpp"

namespace engine {

// An entity's place relative to its parent (or to the world when it has none). y is up, and an
// unrotated entity looks along -z.
struct Transform {
    glm::vec3 translation{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
    glm::vec3 scale{1.0f};

    static Transform from_xyz(float x, float y, float z) { return from_translation({x, y, z}); }
    static Transform from_translation(glm::vec3 t) { return Transform{t, {1.0f, 0.0f, 0.0f, 0.0f}, glm::vec3(1.0f)}; }
    static Transform from_rotation(glm::quat r) { return Transform{glm::vec3(0.0f), r, glm::vec3(1.0f)}; }
    static Transform from_scale(glm::vec3 s) { return Transform{glm::vec3(0.0f), {1.0f, 0.0f, 0.0f, 0.0f}, s}; }

    Transform with_rotation(glm::quat r) const { return Transform{translation, r, scale}; }
    Transform with_scale(glm::vec3 s) const { return Transform{translation, rotation, s}; }
    // Turned so that -z points at target, with +y as close to up as the direction allows.
    Transform looking_at(glm::vec3 target, glm::vec3 up) const;

    glm::mat4 compute_matrix() const;
    glm::vec3 forward() const { return rotation * glm::vec3(0.0f, 0.0f, -1.0f); }

    friend bool operator==(const Transform&, const Transform&) = default;
};

// The entity's transform in world space, written by transform propagation from the transforms of
// the entity and its ancestors. Read it, never write it.
struct GlobalTransform {
    glm::mat4 matrix{1.0f};

    glm::vec3 translation() const { return glm::vec3(matrix[3]); }
    glm::vec3 transform_point(glm::vec3 p) const { return glm::vec3(matrix * glm::vec4(p, 1.0f)); }
    glm::vec3 forward() const { return glm::normalize(-glm::vec3(matrix[2])); }
    glm::vec3 right() const { return glm::normalize(glm::vec3(matrix[0])); }
    glm::vec3 up() const { return glm::normalize(glm::vec3(matrix[1])); }
    // Rotation and translation without scale: the frame a camera or light looks from.
    glm::mat4 rigid() const;

    friend bool operator==(const GlobalTransform&, const GlobalTransform&) = default;
};

// Whether an entity is drawn: hidden hides it and its descendants, visible shows it whatever its
// parent says, inherited follows the parent (a root with inherited is visible).
enum class Visibility : std::uint8_t { Inherited, Visible, Hidden };

// The outcome of Visibility down the hierarchy, computed each frame. Entities without Visibility
// count as inherited.
struct InheritedVisibility {
    bool visible = true;
};

// Keeps GlobalTransform and InheritedVisibility up to date in PostUpdate. Only entities whose
// transform, parent or an ancestor changed since the previous pass are recomputed, so a large
// static scene costs one walk of the hierarchy and no matrix work.
struct TransformPropagation {
    Tick previous_run = 0;
    std::vector<Entity> parent_at_last_run;  // by entity index: reparenting makes a subtree dirty
};
void propagate_transforms(World& world, Local<TransformPropagation> state);
void propagate_visibility(World& world);

struct TransformPlugin {
    void build(App& app) const;
};

}  // namespace engine
