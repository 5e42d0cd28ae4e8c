// Transform and visibility propagation through the hierarchy.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

using namespace engine;

namespace {

// Checks that local transforms and visibility reach descendants through the parent links, and that
// only moved subtrees are recomputed. Each test builds a fresh App, spawns a small hierarchy, runs
// update and reads the computed global components, which are only current after that update. A
// system in the Last schedule records in a shared resource how many global transforms changed in
// the frame.
struct Counter {
    int changed = 0;
};

void count_changed_globals(Query<Entity, Changed<GlobalTransform>> changed, ResMut<Counter> counter) {
    // Assigned, not added up, so the value covers one update only; a running total would still
    // read 4 after the idle second frame.
    counter->changed = int(changed.count());
}

void add_transforms(App& app) {
    app.add_plugins(TransformPlugin{});
    app.init_resource<Counter>();
    // Runs in Last so that the count is taken after propagation has written this frame's globals.
    app.add_systems(Last, count_changed_globals);
}

glm::vec3 global_position(World& w, Entity e) { return w.get<GlobalTransform>(e)->translation(); }

}  // namespace

TEST(TransformPropagation, ChildrenFollowTheirParentsAndStillSubtreesAreLeftAlone) {
    App app;
    add_transforms(app);
    World& w = app.world();
    Entity root = w.spawn(), child = w.spawn(), grandchild = w.spawn(), still = w.spawn();
    w.insert(root, Transform::from_xyz(1, 0, 0).with_scale(glm::vec3(2.0f)));
    w.insert(child, Transform::from_xyz(0, 1, 0).with_rotation(glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0))));
    w.insert(grandchild, Transform::from_xyz(0, 0, -1));
    w.insert(still, Transform::from_xyz(5, 5, 5));
    w.add_child(root, child);
    w.add_child(child, grandchild);
    app.update();
    // All four entities are new, so each global transform counts as changed, the parentless one
    // included.
    EXPECT_EQ(w.resource<Counter>()->changed, 4);
    // The child's quarter turn about y sends its -z to -x; the root's scale doubles it.
    const glm::vec3 g = global_position(w, grandchild);
    // From the inside out: (0, 0, -1) turns to (-1, 0, 0), the child's offset makes it (-1, 1, 0),
    // the root's scale (-2, 2, 0) and the root's translation (-1, 2, 0).
    EXPECT_NEAR(g.x, -1.0f, 1e-5f);
    EXPECT_NEAR(g.y, 2.0f, 1e-5f);
    EXPECT_NEAR(g.z, 0.0f, 1e-5f);

    app.update();
    EXPECT_EQ(w.resource<Counter>()->changed, 0) << "nothing moved";

    w.get_mut<Transform>(root)->translation.x = 3.0f;
    app.update();
    EXPECT_EQ(w.resource<Counter>()->changed, 3) << "the root's subtree, not the still entity";
    // Only the root's x went from 1 to 3, so the grandchild's -2 from the scaled offset now lands
    // at 1.
    EXPECT_NEAR(global_position(w, grandchild).x, 1.0f, 1e-5f);
}

TEST(TransformPropagation, ReparentingMovesTheSubtree) {
    App app;
    add_transforms(app);
    World& w = app.world();
    Entity a = w.spawn(), b = w.spawn(), child = w.spawn();
    w.insert(a, Transform::from_xyz(10, 0, 0));
    w.insert(b, Transform::from_xyz(-10, 0, 0));
    w.insert(child, Transform::from_xyz(0, 1, 0));
    w.add_child(a, child);
    app.update();
    EXPECT_NEAR(global_position(w, child).x, 10.0f, 1e-5f);
    // Attaches to b without detaching from a first: the new parent must replace the old one. The
    // local transform stays as it was, so the global x follows the parent from 10 to -10.
    w.add_child(b, child);
    app.update();
    EXPECT_NEAR(global_position(w, child).x, -10.0f, 1e-5f);
    // Without a parent the global transform equals the local one, whose x is 0.
    w.remove_parent(child);
    app.update();
    EXPECT_NEAR(global_position(w, child).x, 0.0f, 1e-5f);
}

TEST(VisibilityPropagation, HiddenHidesDescendantsAndVisibleOverrides) {
    struct Case {
        const char* name;
        Visibility parent, child;
        bool parent_visible, child_visible;
    };
    // Columns: the parent's and child's own settings, then whether each ends up visible. An
    // explicit Visible wins even under a hidden parent.
    const Case cases[] = {
        {"inherited under inherited", Visibility::Inherited, Visibility::Inherited, true, true},
        {"inherited under hidden", Visibility::Hidden, Visibility::Inherited, false, false},
        {"visible under hidden", Visibility::Hidden, Visibility::Visible, false, true},
        {"hidden under visible", Visibility::Visible, Visibility::Hidden, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        add_transforms(app);
        World& w = app.world();
        Entity parent = w.spawn(), child = w.spawn(), grandchild = w.spawn();
        w.insert(parent, Transform{});
        w.insert(parent, c.parent);
        w.insert(child, Transform{});
        w.insert(child, c.child);
        w.insert(grandchild, Transform{});  // no Visibility: inherits
        w.add_child(parent, child);
        w.add_child(child, grandchild);
        app.update();
        EXPECT_EQ(w.get<InheritedVisibility>(parent)->visible, c.parent_visible);
        EXPECT_EQ(w.get<InheritedVisibility>(child)->visible, c.child_visible);
        // The grandchild must match its direct parent, not the top of the tree: in "visible under
        // hidden" it shows although the topmost entity does not.
        EXPECT_EQ(w.get<InheritedVisibility>(grandchild)->visible, c.child_visible);
    }
}

TEST(TransformLookingAt, ForwardPointsAtTheTarget) {
    const Transform t = Transform::from_xyz(0, 5, 9).looking_at({0, 0.5f, 0}, {0, 1, 0});
    const glm::vec3 f = t.forward();
    // Target minus eye: (0, 0.5 - 5, 0 - 9).
    const glm::vec3 expected = glm::normalize(glm::vec3(0, -4.5f, -9));
    EXPECT_NEAR(f.x, expected.x, 1e-5f);
    EXPECT_NEAR(f.y, expected.y, 1e-5f);
    EXPECT_NEAR(f.z, expected.z, 1e-5f);
    // Forward alone would not notice a roll about the view axis; the local x axis staying level
    // does.
    EXPECT_NEAR((t.rotation * glm::vec3(1, 0, 0)).y, 0.0f, 1e-5f) << "no roll";
}
