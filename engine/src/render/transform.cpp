/*
 * Builds local and world matrices and carries world matrices and visibility down the entity
 * hierarchy. Each local Transform becomes a matrix in compute_matrix, is multiplied onto its
 * parent's and lands in GlobalTransform, from which rigid() derives a scale-free frame. Both
 * propagation systems walk depth first with an explicit stack, parents before children, and stamp
 * a result as changed only when they rewrite it. The transform pass also keeps the last run's tick
 * and parents between runs, to skip entities that need no work.
 */
#include "engine/render/transform.hpp"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/quaternion.hpp>

#include "engine/render/ui.hpp"

namespace engine {

Transform Transform::looking_at(glm::vec3 target, glm::vec3 up) const {
    glm::vec3 dir = target - translation;
    // A target within about 1e-6 units gives no direction to normalize, so the transform is
    // returned as it is.
    if (glm::dot(dir, dir) < 1e-12f) return *this;
    // Forward is local -Z, so the third axis points away from the target. From the origin towards
    // (0, 0, -5) with up (0, 1, 0), back is (0, 0, 1) and right is (1, 0, 0): the identity
    // rotation.
    glm::vec3 back = -glm::normalize(dir);
    glm::vec3 right = glm::cross(up, back);
    if (glm::dot(right, right) < 1e-12f) {
        // Looking straight along up: any horizontal right will do.
        right = glm::cross(glm::abs(back.x) < 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 0, 1), back);
    }
    right = glm::normalize(right);
    // The given up need not be perpendicular to the view direction; this one is, and it has unit
    // length because back and right do.
    glm::vec3 real_up = glm::cross(back, right);
    Transform out = *this;
    out.rotation = glm::normalize(glm::quat_cast(glm::mat3(right, real_up, back)));
    return out;
}

// Equals translation * rotation * scale: scaling the rotation's columns makes scale act first,
// along the local axes.
glm::mat4 Transform::compute_matrix() const {
    glm::mat3 r = glm::mat3_cast(rotation);
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(r[0] * scale.x, 0.0f);
    m[1] = glm::vec4(r[1] * scale.y, 0.0f);
    m[2] = glm::vec4(r[2] * scale.z, 0.0f);
    m[3] = glm::vec4(translation, 1.0f);
    return m;
}

// Keeps position and orientation but strips scale and shear: x keeps its direction, y is made
// perpendicular to it, and z comes from their cross product. The first two columns must be nonzero
// and not parallel, or normalize divides by zero.
glm::mat4 GlobalTransform::rigid() const {
    glm::mat4 m(1.0f);
    glm::vec3 x = glm::vec3(matrix[0]), y = glm::vec3(matrix[1]);
    x = glm::normalize(x);
    y = glm::normalize(y - x * glm::dot(x, y));
    glm::vec3 z = glm::cross(x, y);
    // A mirrored transform keeps its handedness in the view it gives.
    if (glm::dot(z, glm::vec3(matrix[2])) < 0.0f) z = -z;
    m[0] = glm::vec4(x, 0.0f);
    m[1] = glm::vec4(y, 0.0f);
    m[2] = glm::vec4(z, 0.0f);
    m[3] = matrix[3];
    return m;
}

void propagate_transforms(World& world, Local<TransformPropagation> state) {
    // Read before it is overwritten: a Transform whose change tick is above this value was touched
    // since the previous run.
    const Tick last = state->previous_run;
    const Tick now = world.change_tick();
    state->previous_run = now;
    auto* transforms = world.find_storage<Transform>();
    if (!transforms) return;
    auto& globals = world.storage<GlobalTransform>();
    auto* parents = world.find_storage<Parent>();
    auto* children = world.find_storage<Children>();
    auto& parent_cache = state->parent_at_last_run;

    struct Item {
        Entity entity;
        Entity parent;
        bool parent_dirty;
        glm::mat4 parent_matrix;
    };
    std::vector<Item> stack;
    for (Entity e : transforms->entities()) {
        const Parent* p = parents ? parents->get(e.index) : nullptr;
        if (p && transforms->contains(p->entity.index)) continue;  // reached from its parent
        stack.push_back({e, Entity::null(), false, glm::mat4(1.0f)});
        while (!stack.empty()) {
            // Copied out, since the pushes below can reallocate the stack.
            Item item = stack.back();
            stack.pop_back();
            const Transform* t = transforms->get(item.entity.index);
            if (!t) continue;  // a non-spatial entity ends the spatial subtree
            const std::uint32_t i = item.entity.index;
            // The cache is indexed by entity index and grows on demand. Null stands for no spatial
            // parent, which is also what roots carry.
            if (parent_cache.size() <= i) parent_cache.resize(std::size_t(i) + 1, Entity::null());
            // The parent comparison catches an entity moved under another parent when neither its
            // own Transform nor the new parent's matrix has changed.
            const bool dirty = item.parent_dirty || transforms->changed_tick(i) > last || !globals.contains(i) ||
                               parent_cache[i] != item.parent;
            parent_cache[i] = item.parent;
            glm::mat4 m;
            if (dirty) {
                // A parent moved to (1, 0, 0) puts a child with local position (2, 0, 0) at (3, 0,
                // 0), even though the child's own Transform is untouched.
                m = item.parent_matrix * t->compute_matrix();
                if (GlobalTransform* g = globals.get(i)) {
                    g->matrix = m;
                    globals.mark_changed(i, now);
                } else {
                    globals.insert(item.entity, GlobalTransform{m}, now);
                }
            } else {
                // Still needed for the children, one of which may be dirty. The pointer cannot be
                // null, because a missing GlobalTransform makes the entity dirty.
                m = globals.get(i)->matrix;
            }
            if (const Children* kids = children ? children->get(i) : nullptr)
                for (Entity c : kids->entities) stack.push_back({c, item.entity, dirty, m});
        }
    }
}

void propagate_visibility(World& world) {
    const Tick now = world.change_tick();
    auto* parents = world.find_storage<Parent>();
    auto* children = world.find_storage<Children>();
    auto* visibilities = world.find_storage<Visibility>();
    auto* transforms = world.find_storage<Transform>();
    auto* nodes = world.find_storage<Node>();
    auto& inherited = world.storage<InheritedVisibility>();

    std::vector<std::pair<Entity, bool>> stack;
    for (Entity root : world.alive_entities()) {
        // Here any Parent excludes an entity as a root, so it is reached only through its parent's
        // Children list.
        if (parents && parents->contains(root.index)) continue;
        stack.push_back({root, true});
        while (!stack.empty()) {
            auto [e, parent_visible] = stack.back();
            stack.pop_back();
            const std::uint32_t i = e.index;
            const Visibility* v = visibilities ? visibilities->get(i) : nullptr;
            const Visibility mode = v ? *v : Visibility::Inherited;
            // Visible overrides a hidden parent. Under a Hidden root, an Inherited child is
            // hidden, yet a Visible grandchild shows again.
            const bool visible = mode == Visibility::Visible || (mode == Visibility::Inherited && parent_visible);
            // Other entities get no component but still hand their state on to their children.
            const bool tracked = v || (transforms && transforms->contains(i)) || (nodes && nodes->contains(i));
            if (tracked) {
                if (InheritedVisibility* iv = inherited.get(i)) {
                    // Writing only on a difference keeps the change tick meaningful.
                    if (iv->visible != visible) {
                        iv->visible = visible;
                        inherited.mark_changed(i, now);
                    }
                } else {
                    inherited.insert(e, InheritedVisibility{visible}, now);
                }
            }
            if (const Children* kids = children ? children->get(i) : nullptr)
                for (Entity c : kids->entities) stack.push_back({c, visible});
        }
    }
}

void TransformPlugin::build(App& app) const {
    app.add_systems(PostUpdate, chain(named(propagate_transforms, "propagate transforms"),
                                      named(propagate_visibility, "propagate visibility")));
}

}  // namespace engine
