// Ray casts against meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "engine/ecs.hpp"
#include "engine/render/render.hpp"

using namespace engine;

namespace {

// An app with one cube and one material that the boxes share. The plugin is added before the asset
// stores are used, as the constructor dereferences them at once.
struct Boxes {
    App app;
    Handle<Mesh> cube;
    Handle<StandardMaterial> material;
    Boxes() {
        app.add_plugins(RenderPlugin{});
        cube = app.world().resource<Assets<Mesh>>()->add(Mesh::cuboid(1, 1, 1));
        material = app.world().resource<Assets<StandardMaterial>>()->add(StandardMaterial{});
    }
    // A unit cube placed by its local Transform, so tests run a pass before casting at it, to have
    // its GlobalTransform worked out.
    Entity box(Transform t) {
        Entity e = app.world().spawn();
        app.world().insert(e, t);
        app.world().insert(e, Mesh3d{cube});
        app.world().insert(e, MeshMaterial3d{material});
        return e;
    }
    // Boxes 4 apart over 40 × 40 far below the others: enough entities for rays to be sent
    // through the grid of cells rather than past every entity, and none of them in the way.
    void crowd() {
        // i % 10 gives the column and i / 10 the row, each from -20 to 16. The tops are at y =
        // -49.5, while the rays of below() end at 10 - 20 = -10.
        for (int i = 0; i < 100; ++i) box(Transform::from_xyz(-20.0f + 4.0f * float(i % 10), -50.0f, -20.0f + 4.0f * float(i / 10)));
    }
    // What a ray straight down through (x, z) from 10 above the ground meets within 20.
    std::vector<Entity> below(float x, float z) {
        RayCastSettings settings;
        settings.max_distance = 20.0f;
        std::vector<Entity> out;
        // Keeps the order of the hits. Comparing the whole list with Found{e} therefore fails on
        // an extra entity as well as on a missing one.
        for (const RayHit& hit : ray_cast_meshes(app.world(), Ray3d{{x, 10.0f, z}, {0, -1, 0}}, settings))
            out.push_back(hit.entity);
        return out;
    }
};

using Found = std::vector<Entity>;

}  // namespace

TEST(MeshRayCasting, HitsComeNearestFirstInWorldUnits) {
    Boxes s;
    Entity far = s.box(Transform::from_xyz(0, 0, -10));
    Entity near = s.box(Transform::from_xyz(0, 0, -4).with_scale(glm::vec3(2.0f)));
    // Lies between the other two on the ray, so it would be the second hit if its visibility were
    // ignored.
    Entity hidden = s.box(Transform::from_xyz(0, 0, -7));
    s.app.world().insert(hidden, Visibility::Hidden);
    s.box(Transform::from_xyz(5, 0, -6));  // beside the ray
    s.app.update();

    const Ray3d ray{{0, 0, 0}, {0, 0, -1}};
    auto hits = ray_cast_meshes(s.app.world(), ray);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].entity, near);
    EXPECT_NEAR(hits[0].distance, 3.0f, 1e-4f) << "the scaled box's face is 1 in front of its centre";
    EXPECT_NEAR(hits[0].normal.z, 1.0f, 1e-4f);
    EXPECT_EQ(hits[1].entity, far);
    // The unscaled box's front face is half a unit before its centre: 10 - 0.5 = 9.5.
    EXPECT_NEAR(hits[1].distance, 9.5f, 1e-4f);

    RayCastSettings all;
    all.visible_only = false;
    EXPECT_EQ(ray_cast_meshes(s.app.world(), ray, all).size(), 3u);

    RayCastSettings first;
    // Stops at one entity, which must be the nearest and not merely the first one looked at: far
    // was spawned before near.
    first.early_exit = true;
    auto nearest = ray_cast_meshes(s.app.world(), ray, first);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].entity, near);

    RayCastSettings filtered;
    // A rejected entity doesn't block the ray, so far is reached through near. The hidden box
    // stays out because visible_only keeps its default.
    filtered.filter = [&](Entity e) { return e != near; };
    auto others = ray_cast_meshes(s.app.world(), ray, filtered);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].entity, far);
}

TEST(MeshRayCasting, BackFacesAndRotatedMeshesCount) {
    Boxes s;
    // An eighth of a turn about y puts a vertical edge of the box on the ray. Two faces meet
    // there, yet the entity must be reported once.
    Entity tilted = s.box(Transform::from_xyz(0, 0, -5).with_rotation(glm::angleAxis(0.7853982f, glm::vec3(0, 1, 0))));
    s.app.update();
    // From inside the box the far wall is hit from behind.
    auto inside = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, -5}, {0, 0, -1}});
    ASSERT_EQ(inside.size(), 1u);
    // Half the diagonal of a unit square, about 0.707: the way from the centre to that edge.
    EXPECT_NEAR(inside[0].distance, std::sqrt(0.5f), 1e-4f);
    // From outside, the box's corner points at the origin: sqrt(0.5) in front of its centre.
    auto outside = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, -1}});
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside[0].entity, tilted);
    EXPECT_NEAR(outside[0].distance, 5.0f - std::sqrt(0.5f), 1e-4f);
    EXPECT_TRUE(ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, 1}}).empty()) << "behind the origin";
}

TEST(MeshRayCasting, StretchedMeshesAreHitAtTheirEndsAndFarHitsCanBeCut) {
    Boxes s;
    // 20 long and 0.2 thick: its far end lies well outside a sphere of its unscaled size.
    Entity beam = s.box(Transform::from_xyz(11, 0, -5).with_scale(glm::vec3(20.0f, 0.2f, 0.2f)));
    Entity far = s.box(Transform::from_xyz(0, 0, -10));
    s.app.update();

    auto at_end = ray_cast_meshes(s.app.world(), Ray3d{{20.9f, 0, 0}, {0, 0, -1}});
    ASSERT_EQ(at_end.size(), 1u);
    EXPECT_EQ(at_end[0].entity, beam);
    // The beam is 0.2 thick, so its face is at z = -5 + 0.1 = -4.9.
    EXPECT_NEAR(at_end[0].distance, 4.9f, 1e-4f);
    EXPECT_TRUE(ray_cast_meshes(s.app.world(), Ray3d{{21.1f, 0, 0}, {0, 0, -1}}).empty()) << "just past its end";

    // The face of far is at distance 9.5. A limit of 9 cuts it off, while a limit of exactly 9.5
    // still counts it.
    const struct {
        float max_distance;
        std::size_t hits;
    } cases[] = {{9.0f, 0u}, {9.5f, 1u}, {100.0f, 1u}};
    for (const auto& c : cases) {
        RayCastSettings settings;
        settings.max_distance = c.max_distance;
        auto hits = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, -1}}, settings);
        EXPECT_EQ(hits.size(), c.hits) << "max distance " << c.max_distance;
        if (!hits.empty()) {
            EXPECT_EQ(hits[0].entity, far);
        }
    }
}

TEST(MeshRayCasting, BigMeshesGiveTheSameHitsAsEveryTriangleAndFollowTheirChanges) {
    Boxes s;
    // 1 620 triangles: enough to be searched through a tree.
    Handle<Mesh> ball = s.app.world().resource<Assets<Mesh>>()->add(Mesh::ico_sphere(1.0f, 8));
    Entity e = s.app.world().spawn();
    s.app.world().insert(e, Transform::from_xyz(0, 0, -5).with_scale(glm::vec3(2.0f, 1.0f, 1.5f)));
    s.app.world().insert(e, Mesh3d{ball});
    s.app.world().insert(e, MeshMaterial3d{s.material});
    s.app.update();

    // The reference answer: moves the ray into the mesh's space and tests it against the mesh
    // directly. The direction is left unnormalized after the inverse, so the returned parameter
    // still measures world distance. Mesh and matrix are fetched per call and thus follow later
    // changes.
    auto brute_force = [&](const Ray3d& ray) -> std::optional<float> {
        const Mesh* mesh = s.app.world().resource<Assets<Mesh>>()->get(ball);
        const glm::mat4 inverse = glm::inverse(s.app.world().get<GlobalTransform>(e)->matrix);
        return ray_mesh_intersection(*mesh, glm::vec3(inverse * glm::vec4(ray.origin, 1.0f)),
                                     glm::mat3(inverse) * ray.direction);
    };
    // Compares the cast with brute_force over 400 rays. The two bounds on the hit count make sure
    // that the fan contains both hits and misses; without them, agreement on nothing but misses
    // would pass.
    auto check_fan = [&](const char* when, int at_least) {
        int hit = 0;
        for (int i = 0; i < 400; ++i) {
            // A fan of rays from beside the ball through a grid around it, some missing it.
            const glm::vec3 origin(0.3f, 0.2f, 1.0f);
            // A 20 × 20 grid in the plane of the ball's centre, x from -3 to 3 and y from -2 to 2,
            // around a ball that reaches 2 and 1 there.
            const glm::vec3 aim(-3.0f + 6.0f * float(i % 20) / 19.0f, -2.0f + 4.0f * float(i / 20) / 19.0f, -5.0f);
            const Ray3d ray{origin, glm::normalize(aim - origin)};
            const auto expected = brute_force(ray);
            const auto hits = ray_cast_meshes(s.app.world(), ray);
            // ASSERT leaves this lambda, not the test. It also guards hits[0] below, since a hit
            // is then known to exist.
            ASSERT_EQ(hits.empty(), !expected.has_value()) << when << " ray " << i;
            if (expected) {
                ++hit;
                EXPECT_NEAR(hits[0].distance, *expected, 1e-4f) << when << " ray " << i;
            }
        }
        EXPECT_GE(hit, at_least) << when;
        EXPECT_LT(hit, 400) << when;
    };
    check_fan("as built", 100);

    // Shrunk in place: the same buffers, so only the change tells the cached tree to go.
    for (glm::vec3& p : s.app.world().resource<Assets<Mesh>>()->get_mut(ball)->positions) p *= 0.5f;
    s.app.update();
    // At half the size the ball covers about a quarter of the area it did, so far fewer rays of
    // the same fan reach it.
    check_fan("after shrinking", 15);
    const auto through_centre = ray_cast_meshes(s.app.world(), Ray3d{{0, 0, 0}, {0, 0, -1}});
    ASSERT_EQ(through_centre.size(), 1u);
    // The ball reaches 1.5 along z and half of that is 0.75, giving 4.25. The tolerance is wide
    // because flat triangles lie slightly inside the round surface.
    EXPECT_NEAR(through_centre[0].distance, 5.0f - 0.75f, 2e-2f) << "the near face of the shrunk ball";

    // Grown back while no ray was cast for several passes: the change event is long gone.
    for (glm::vec3& p : s.app.world().resource<Assets<Mesh>>()->get_mut(ball)->positions) p *= 2.0f;
    for (int i = 0; i < 4; ++i) s.app.update();
    check_fan("after growing back unseen", 100);
}

TEST(MeshRayCasting, WorksAsASystemParameter) {
    Boxes s;
    Entity target = s.box(Transform::from_xyz(0, 2, 0));
    // Hides the list type of the same name within this test. A resource carries the result out, as
    // the system's lambda captures nothing.
    struct Found {
        Entity entity{};
    };
    s.app.init_resource<Found>();
    s.app.add_systems(Update, [](MeshRayCast cast, ResMut<Found> found) {
        auto hits = cast.cast_ray(Ray3d{{0, 10, 0}, {0, -1, 0}});
        if (!hits.empty()) found->entity = hits.front().entity;
    });
    // In this first pass the system runs in Update, before the box has been given its place, so
    // the result is read after a second pass.
    s.app.update();  // transforms propagate in PostUpdate
    s.app.update();
    EXPECT_EQ(s.app.world().resource<Found>()->entity, target);
}

// Runs one box through a chain of moves, each starting where the last one ended. After each it
// must be found at its new place and be gone from the old one, which catches an entry left behind
// in a cell.
TEST(MeshRayCasting, EntitiesAreFoundWhereTheyAreNowAfterEveryWayOfMoving) {
    Boxes s;
    s.crowd();
    Entity e = s.box(Transform::from_xyz(0, 0, 0));
    s.app.update();
    ASSERT_EQ(s.below(0, 0), Found{e});

    // The second move shifts x by 0.8, which is more than half a box: at 12.8 it begins at x =
    // 12.3, so a ray at the old 12 passes it by.
    const struct {
        const char* how;
        glm::vec3 to;
        bool pass;  // through its Transform and a pass, or its GlobalTransform written between two casts
    } moves[] = {
        {"moved by its transform", {12, 0, 5}, true},
        {"a little, within its cells", {12.8f, 0, 5.0f}, true},
        {"GlobalTransform written between two casts", {-15, 0, 7}, false},
        {"far off the grid", {500, 0, -300}, true},
        {"back onto the grid", {3, 0, -9}, true},
    };
    glm::vec3 was(0.0f);
    for (const auto& m : moves) {
        SCOPED_TRACE(m.how);
        if (m.pass) {
            s.app.world().insert(e, Transform::from_translation(m.to));
            s.app.update();
        } else {
            // No pass follows, so the cast itself has to notice the change. The Transform keeps
            // its old value until the next move replaces it.
            s.app.world().insert(e, GlobalTransform{Transform::from_translation(m.to).compute_matrix()});
        }
        EXPECT_EQ(s.below(m.to.x, m.to.z), Found{e});
        EXPECT_EQ(s.below(was.x, was.z), Found{}) << "at its old place";
        was = m.to;
    }
}

// Follows entities through being despawned, losing and regaining a mesh, and being made between
// casts. Several of the casts come with no pass since the change, so what the last pass knew is
// not enough to answer them.
TEST(MeshRayCasting, SpawnedEntitiesAreHitAndDespawnedOnesAreNot) {
    Boxes s;
    s.crowd();
    Entity first = s.box(Transform::from_xyz(5, 0, 5));
    s.app.update();
    ASSERT_EQ(s.below(5, 5), Found{first});

    // Gone before any pass: the cast must not wait for one.
    s.app.world().despawn(first);
    EXPECT_EQ(s.below(5, 5), Found{});
    // Likely in the slot the first left, with a new generation, somewhere else.
    Entity second = s.box(Transform::from_xyz(-7, 0, 3));
    s.app.update();
    EXPECT_EQ(s.below(-7, 3), Found{second});
    // The place of the despawned box must stay empty even if its slot is in use again.
    EXPECT_EQ(s.below(5, 5), Found{});

    // Its mesh taken away: still an entity, no longer a mesh.
    s.app.world().remove<Mesh3d>(second);
    EXPECT_EQ(s.below(-7, 3), Found{});
    // The entity hasn't moved, so it has to be found again at once at the same place, again
    // without a pass.
    s.app.world().insert(second, Mesh3d{s.cube});
    EXPECT_EQ(s.below(-7, 3), Found{second});

    // Made at once with a GlobalTransform of its own, between two casts of one pass.
    Entity third = s.app.world().spawn();
    s.app.world().insert(third, GlobalTransform{Transform::from_xyz(8, 0, -8).compute_matrix()});
    // It has no Transform and no material; a GlobalTransform and a mesh are enough to be hit.
    s.app.world().insert(third, Mesh3d{s.cube});
    EXPECT_EQ(s.below(8, -8), Found{third});
}

TEST(MeshRayCasting, MeshesReplacedChangedOrArrivingLateAreCastAgainstAsTheyAreNow) {
    // Each case starts from a 1-wide box at the origin and makes it 6 wide along x.
    const struct {
        const char* how;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing. All they need comes in as arguments.
        void (*change)(Boxes&, Entity, Handle<Mesh>&);
    } cases[] = {
        {"another mesh in its Mesh3d",
         [](Boxes& s, Entity e, Handle<Mesh>&) {
             s.app.world().insert(e, Mesh3d{s.app.world().resource<Assets<Mesh>>()->add(Mesh::cuboid(6, 1, 1))});
         }},
        {"another asset behind the same handle",
         [](Boxes& s, Entity, Handle<Mesh>& mesh) { s.app.world().resource<Assets<Mesh>>()->insert(mesh, Mesh::cuboid(6, 1, 1)); }},
        {"the asset stretched in place",
         [](Boxes& s, Entity, Handle<Mesh>& mesh) {
             for (glm::vec3& p : s.app.world().resource<Assets<Mesh>>()->get_mut(mesh)->positions) p.x *= 6.0f;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Boxes s;
        s.crowd();
        Handle<Mesh> mesh = s.app.world().resource<Assets<Mesh>>()->add(Mesh::cuboid(1, 1, 1));
        Entity e = s.box(Transform::from_xyz(0, 0, 0));
        // Replaces the shared cube with a mesh of its own. Changing the shared one would stretch
        // the whole crowd as well.
        s.app.world().insert(e, Mesh3d{mesh});
        s.app.update();
        // Also makes sure the narrow box has been cast against once before the change, so that
        // anything remembered about its old size is there to go stale.
        EXPECT_EQ(s.below(2.5f, 0), Found{});
        c.change(s, e, mesh);
        s.app.update();
        // Six wide means from -3 to 3: rays at 2.5 and -2.5 hit and one at 3.5 misses, while the
        // original box ended at 0.5.
        EXPECT_EQ(s.below(2.5f, 0), Found{e});
        EXPECT_EQ(s.below(-2.5f, 0), Found{e});
        EXPECT_EQ(s.below(3.5f, 0), Found{});
    }

    // A mesh still loading when its entity is first passed over.
    Boxes s;
    s.crowd();
    // A handle with no mesh behind it yet. The entity can't be hit while that lasts, and must be
    // picked up once the mesh arrives, though the entity itself never changes.
    Handle<Mesh> late = s.app.world().resource<Assets<Mesh>>()->reserve_handle();
    Entity e = s.box(Transform::from_xyz(4, 0, 4));
    s.app.world().insert(e, Mesh3d{late});
    s.app.update();
    EXPECT_EQ(s.below(4, 4), Found{});
    s.app.world().resource<Assets<Mesh>>()->insert(late, Mesh::cuboid(1, 1, 1));
    s.app.update();
    EXPECT_EQ(s.below(4, 4), Found{e});
}

// The child's own Transform stays at (2, 0, 0) throughout; what moves it is its parent's Transform
// and then a change of parent.
TEST(MeshRayCasting, ChildrenMoveWithTheirParents) {
    Boxes s;
    s.crowd();
    Entity parent = s.app.world().spawn();
    s.app.world().insert(parent, Transform::from_xyz(0, 0, 0));
    Entity other = s.app.world().spawn();
    s.app.world().insert(other, Transform::from_xyz(-10, 0, -10));
    Entity child = s.box(Transform::from_xyz(2, 0, 0));
    s.app.world().add_child(parent, child);
    s.app.update();
    ASSERT_EQ(s.below(2, 0), Found{child});

    s.app.world().insert(parent, Transform::from_xyz(10, 0, 0).with_rotation(glm::angleAxis(1.5707964f, glm::vec3(0, 1, 0))));
    s.app.update();
    // A quarter turn about y takes (2, 0, 0) to (0, 0, -2), and the parent at x = 10 brings it to
    // (10, 0, -2).
    EXPECT_EQ(s.below(10, -2), Found{child}) << "turned a quarter about its parent";
    EXPECT_EQ(s.below(2, 0), Found{});

    s.app.world().add_child(other, child);
    s.app.update();
    // The local offset is kept under the new parent and not the place in the world: -10 + 2 = -8
    // in x and -10 in z.
    EXPECT_EQ(s.below(-8, -10), Found{child}) << "under another parent";
    EXPECT_EQ(s.below(10, -2), Found{});
}

TEST(MeshRayCasting, TheGridFindsWhatEveryEntityWouldOverAChangingRandomScene) {
    // Two worlds built and changed alike: one casts through the grid, the other, without the
    // cache, looks at every entity. Their answers must be the same to the bit.
    Boxes grid, every;
    every.app.world().remove_resource<MeshRayCache>();
    Boxes* both[] = {&grid, &every};
    // A fixed seed makes a failure repeatable. Random values are drawn once and then applied to
    // both worlds; drawing inside a per-world loop would make the worlds differ.
    std::mt19937 random(2024);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    std::vector<Handle<Mesh>> shapes[2];
    for (Boxes* b : both) {
        auto& meshes = *b->app.world().resource<Assets<Mesh>>();
        // The comparison serves as an index: 0 for grid, 1 for every. Each world has its own asset
        // stores and so its own handles.
        auto& kinds = shapes[b == &every];
        kinds.push_back(b->cube);
        kinds.push_back(meshes.add(Mesh::ico_sphere(1.0f, 2)));  // big enough for a tree of its own
        kinds.push_back(meshes.add(Mesh::cuboid(6.0f, 0.3f, 0.3f)));
        kinds.push_back(meshes.add(Mesh::cuboid(80.0f, 0.2f, 80.0f)));  // a ground, too big for the cells
    }
    auto random_transform = [&](float spread) {
        const glm::vec3 axis = glm::normalize(glm::vec3(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)) + glm::vec3(0, 0.01f, 0));
        return Transform::from_xyz(uniform(-spread, spread), uniform(-1.0f, 4.0f), uniform(-spread, spread))
            .with_rotation(glm::angleAxis(uniform(0.0f, 6.28f), axis))
            .with_scale(glm::vec3(uniform(0.3f, 1.5f), uniform(0.3f, 1.5f), uniform(0.3f, 1.5f)));
    };
    std::vector<Entity> alive;
    // Spawns the same thing in both worlds and checks that both gave it the same Entity. The rest
    // relies on that: one id addresses both worlds, and hits are compared by entity.
    auto spawn = [&](Transform t, std::size_t kind) {
        Entity made[2];
        for (Boxes* b : both) {
            Entity e = b->box(t);
            b->app.world().insert(e, Mesh3d{shapes[b == &every][kind]});
            made[b == &every] = e;
        }
        EXPECT_EQ(made[0], made[1]);
        alive.push_back(made[0]);
        return made[0];
    };
    auto each = [&](auto&& f) {
        for (Boxes* b : both) f(b->app.world(), shapes[b == &every]);
    };
    // The ground goes first, so alive.front() is the ground for the whole test. The picks of
    // parents and of entities to despawn start at index 1 to leave it out.
    spawn(Transform::from_xyz(0, -1.0f, 0), 3);
    for (int i = 0; i < 300; ++i) {
        const Entity e = spawn(random_transform(30.0f), pick(3));
        if (i % 3 == 0 && alive.size() > 2) {
            // Picks from index 1 to the last but one, leaving out the ground and the new entity
            // itself. Parents are thus older than their children and no cycle can form. The size
            // check above keeps pick from being called with 0.
            const Entity parent = alive[1 + pick(alive.size() - 2)];
            each([&](World& w, auto&) { w.add_child(parent, e); });
        }
        if (i % 10 == 0) each([&](World& w, auto&) { w.insert(e, Visibility::Hidden); });
    }
    // Pebbles: many small things make the cells small beside the others, which then reach across
    // several cells.
    for (int i = 0; i < 600; ++i) spawn(random_transform(30.0f).with_scale(glm::vec3(uniform(0.05f, 0.2f))), 0);
    for (int i = 0; i < 8; ++i) spawn(random_transform(30.0f).with_scale(glm::vec3(1.0f)), 0);
    for (Entity e : std::vector<Entity>(alive.end() - 8, alive.end())) {
        const Transform far = Transform::from_xyz(uniform(200, 300), 0, uniform(-300, -200));
        each([&](World& w, auto&) { w.insert(e, far); });
    }

    int hits = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Applies the changes made at the end of the previous round, or the initial setup, before
        // any ray is cast.
        for (Boxes* b : both) b->app.update();
        for (int r = 0; r < 300; ++r) {
            Ray3d ray;
            // Even rays start within the scene, odd ones are drawn from a much larger region, from
            // which a ray may have to enter the grid first.
            const bool inside = r % 2 == 0;
            ray.origin = inside ? glm::vec3(uniform(-35, 35), uniform(-2, 8), uniform(-35, 35))
                                : glm::vec3(uniform(-150, 150), uniform(-20, 40), uniform(-150, 150));
            const glm::vec3 straight[] = {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}, {0, 1, 0}};
            // Directions parallel to an axis have two components that are zero, a special case for
            // stepping from cell to cell. This test comes before the others, so it wins for every
            // seventh ray.
            if (r % 7 == 0) {
                ray.direction = straight[pick(4)];
            } else if (r % 3 == 2) {
                // At or just beside an entity: hits near the edges of what it covers.
                const GlobalTransform* at = every.app.world().get<GlobalTransform>(alive[pick(alive.size())]);
                // The lookup may give null, in which case the world's origin is aimed at instead.
                const glm::vec3 target = (at ? at->translation() : glm::vec3(0.0f)) +
                                         glm::vec3(uniform(-1.5f, 1.5f), uniform(-1.5f, 1.5f), uniform(-1.5f, 1.5f));
                ray.direction = glm::normalize(target - ray.origin);
            } else if (inside || r % 3 == 0) {
                // For multiples of 5 the vertical part is zeroed, which gives level rays that are
                // not parallel to an axis.
                ray.direction = glm::normalize(glm::vec3(uniform(-1, 1), uniform(-1, 1) * (r % 5 == 0 ? 0.0f : 1.0f), uniform(-1, 1)));
            } else {
                // From outside, mostly toward the scene.
                ray.direction = glm::normalize(glm::vec3(uniform(-20, 20), uniform(-2, 4), uniform(-20, 20)) - ray.origin);
            }
            // The settings depend on different remainders of r, so they turn up in varying
            // combinations with each other and with the kinds of ray.
            RayCastSettings settings;
            const float reach[] = {std::numeric_limits<float>::infinity(), 3.0f, 15.0f, 60.0f, uniform(0.0f, 200.0f)};
            settings.max_distance = reach[pick(5)];
            settings.early_exit = r % 4 == 1;
            settings.visible_only = r % 6 != 2;
            // Works the same in both worlds because the entities have equal ids.
            if (r % 8 == 3) settings.filter = [](Entity e) { return e.index % 2 == 0; };
            const auto expected = ray_cast_meshes(every.app.world(), ray, settings);
            const auto got = ray_cast_meshes(grid.app.world(), ray, settings);
            // Stops here on a difference in length, as the loop below indexes both lists by the
            // size of one.
            ASSERT_EQ(got.size(), expected.size()) << "ray " << r;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].entity, expected[i].entity) << "ray " << r << " hit " << i;
                // Exact equality instead of a tolerance: the grid may narrow down what is tested,
                // but not alter how a hit is computed.
                EXPECT_EQ(got[i].distance, expected[i].distance) << "ray " << r << " hit " << i;
                EXPECT_EQ(got[i].normal, expected[i].normal) << "ray " << r << " hit " << i;
            }
            // Counts hits on anything but the ground. The ground is so large that hits on it alone
            // would say little about the cells.
            for (const RayHit& hit : got) hits += hit.entity != alive.front();
        }

        // Rays no one should cast, answered as without the grid.
        const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
        // A zero direction, NaN and infinite parts, distance limits that are NaN, negative or
        // zero, and values near 1e30, where converting a position to a cell number could go out of
        // range.
        const struct {
            Ray3d ray;
            float max_distance;
        } odd[] = {
            {{{0, 10, 0}, {0, 0, 0}}, inf},   {{{0, 10, 0}, {nan, -1, 0}}, inf}, {{{inf, 1, 0}, {-1, 0, 0}}, inf},
            {{{0, 1, 40}, {0, 0, -1}}, nan},  {{{0, 1, 40}, {0, 0, -1}}, -1},    {{{0, 0.5f, 0}, {0, -1, 0}}, 0},
            {{{0, 1, 40}, {0, 0, -1}}, 1e30f}, {{{-1e30f, 1, 0}, {1, 0, 0}}, inf},
        };
        for (const auto& o : odd) {
            RayCastSettings settings;
            settings.max_distance = o.max_distance;
            const auto expected = ray_cast_meshes(every.app.world(), o.ray, settings);
            const auto got = ray_cast_meshes(grid.app.world(), o.ray, settings);
            ASSERT_EQ(got.size(), expected.size()) << "odd ray " << (&o - odd);
            // Entities alone are compared here, since a NaN never equals itself and would fail
            // even when both answers agree.
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].entity, expected[i].entity);
        }

        // Change the scene for the next round, alike in both worlds.
        for (int i = 0; i < 40; ++i) {
            const Entity e = alive[pick(alive.size())];
            // In one round a few go far off the grid.
            const Transform t = round == 2 && i < 12 ? Transform::from_xyz(uniform(150, 400), 0, uniform(150, 400))
                                                     : random_transform(30.0f);
            // The transform is drawn outside the lambda, so both worlds get the same one. An
            // entity may still be listed in alive without being in the world, hence the contains
            // check.
            each([&](World& w, auto&) { if (w.contains(e)) w.insert(e, t); });
        }
        for (int i = 0; i < 5; ++i) {
            // Spares the ground at index 0. Erasing keeps the order of the rest, so the front of
            // the list remains the ground.
            const std::size_t at = 1 + pick(alive.size() - 1);
            const Entity e = alive[at];
            each([&](World& w, auto&) { w.despawn(e); });
            alive.erase(alive.begin() + std::ptrdiff_t(at));
        }
        for (int i = 0; i < 8; ++i) spawn(random_transform(35.0f), pick(3));
        for (int i = 0; i < 5; ++i) {
            const Entity e = alive[pick(alive.size())];
            const std::size_t kind = pick(3);
            // The kind is chosen once, and each world then looks up its own handle for it.
            each([&](World& w, auto& kinds) { if (w.contains(e)) w.insert(e, Mesh3d{kinds[kind]}); });
        }
        for (int i = 0; i < 5; ++i) {
            const Entity e = alive[pick(alive.size())];
            const Visibility v = pick(2) ? Visibility::Hidden : Visibility::Inherited;
            each([&](World& w, auto&) { if (w.contains(e)) w.insert(e, v); });
        }
        if (round == 1)
            each([&](World& w, auto& kinds) {
                // Happens once, after round 1, and grows the sphere in place for all entities that
                // use it. Whatever was worked out from its old size must be renewed for rounds 2
                // to 4.
                for (glm::vec3& p : w.resource<Assets<Mesh>>()->get_mut(kinds[1])->positions) p *= 1.5f;
            });
    }
    EXPECT_GT(hits, 200) << "enough rays meet something besides the ground for the comparison to mean anything";
}
