// The ambient life of a room on the client, stepped without a display: bees, fish with their
// scatter, falling leaves and the goal confetti, and what a new visit to a room starts from.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <glm/geometric.hpp>

#include "headless_client.hpp"
#include "play/hud.hpp"
#include "world/bees.hpp"
#include "world/celebration.hpp"
#include "world/fish.hpp"
#include "world/ingame.hpp"
#include "world/leaves.hpp"

using engine::App;
using engine::Entity;

namespace {

// A client's room: the world, the ambient plugins in the client's order and the flower-goal HUD
// that resets the celebrate flag.
class Room : public HeadlessClient {
public:
    Room() : HeadlessClient(QualityPreset::Medium, AppWindowMode::Windowed, {1280, 720}) {
        // Put in place before start, so the queue is already there when the fish plugin is
        // started.
        app.init_resource<FishScatterQueue>();  // the networking client's, absent here
        start(InGamePlugin{}, CelebrationPlugin{}, FishPlugin{}, BeePlugin{}, LeavesPlugin{}, HudPlugin{});
    }

    // The clock the motion is computed from. Read after frames(), it gives the time of the last
    // frame run, which is the time the positions on screen belong to.
    float now() { return res<engine::Time>().elapsed_seconds(); }
    template <class C>
    C& get(Entity e) {
        // Dereferences without a check, so the entity must carry the component. Where its absence
        // is a possible result, the tests ask the world directly and compare with nullptr.
        return *app.world().get<C>(e);
    }
    engine::Transform& transform(Entity e) { return get<engine::Transform>(e); }
    std::vector<Entity> fish_of(std::uint8_t pond) {
        std::vector<Entity> out;
        for (Entity e : with<Fish>())
            if (get<Fish>(e).pond == pond) out.push_back(e);
        return out;
    }
    // Looks at the fish's own Visibility component only, not at whether anything is drawn.
    bool hidden(Entity fish) { return get<engine::Visibility>(fish) == engine::Visibility::Hidden; }
};

// Counts assets rather than entities: a result of size 1 means that all the given entities refer
// to one mesh.
std::set<std::uint64_t> distinct_meshes(Room& room, const std::vector<Entity>& entities) {
    std::set<std::uint64_t> ids;
    for (Entity e : entities) ids.insert(room.get<engine::Mesh3d>(e).mesh.id());
    return ids;
}

// Where the fish's path puts it at time t.
glm::vec3 on_path(const Fish& f, float t) {
    // The angle comes from absolute time, not from steps added up frame by frame. That is why a
    // fish that was hidden for a while reappears further along instead of where it vanished.
    const float theta = f.speed * t + f.phase;
    return {f.radius_x * std::cos(theta) + f.center_x, f.water_level - 0.08f, f.radius_z * std::sin(theta) + f.center_z};
}

// Checks each component on its own; a tolerance of 0 demands equal values.
void expect_near(glm::vec3 actual, glm::vec3 expected, float tolerance = 1e-4f) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

}  // namespace

// ---------------------------------------------------------------- entering a room

TEST(AmbientLife, EnteringSpawnsEachFeatureOnSharedAssetsWithoutShadows) {
    Room room;
    room.go(AppState::InGame);
    room.frames(1);
    const auto bees = room.with<Bee>();
    const auto fish = room.with<Fish>();
    const auto leaves = room.with<FallingLeaf>();
    ASSERT_EQ(bees.size(), 12u);
    ASSERT_EQ(fish.size(), 17u);
    ASSERT_EQ(leaves.size(), 100u);
    EXPECT_TRUE(room.with<ConfettiParticle>().empty());

    // One body and one band mesh for all bees, one mesh for all fish and one for all leaves: the
    // renderer batches each into a draw or a few.
    std::vector<Entity> bands;
    for (Entity bee : bees) {
        const auto* children = room.app.world().get<engine::Children>(bee);
        ASSERT_NE(children, nullptr);
        // An ASSERT, since children 0 and 1 are read by index below.
        ASSERT_EQ(children->entities.size(), 2u);
        for (Entity band : children->entities) {
            bands.push_back(band);
            EXPECT_TRUE(room.app.world().has<engine::NotShadowCaster>(band));
        }
        // The bands lie 0.021 to either side of the body's centre along its local z. Their order
        // matters here: the first child is the one at negative z.
        expect_near(room.transform(children->entities[0]).translation, {0.0f, 0.0f, -0.021f}, 0.0f);
        expect_near(room.transform(children->entities[1]).translation, {0.0f, 0.0f, 0.021f}, 0.0f);
    }
    EXPECT_EQ(distinct_meshes(room, bees).size(), 1u);
    EXPECT_EQ(distinct_meshes(room, bands).size(), 1u);
    EXPECT_EQ(distinct_meshes(room, fish).size(), 1u);
    EXPECT_EQ(distinct_meshes(room, leaves).size(), 1u);
    std::set<std::uint64_t> leaf_materials;
    for (Entity leaf : leaves)
        leaf_materials.insert(room.get<engine::MeshMaterial3d>(leaf).material.id());
    // An upper bound and not an exact count, because which colours occur depends on the leaves'
    // hashed colour numbers, which run from 0 to 2.
    EXPECT_LE(leaf_materials.size(), 3u) << "only the first three leaf colours occur";
    for (const auto* group : {&bees, &fish, &leaves})
        for (Entity e : *group) {
            EXPECT_TRUE(room.app.world().has<engine::NotShadowCaster>(e));
            // The scope ties the entity to the room: leaving InGame despawns it, which the test of
            // repeated visits relies on.
            EXPECT_EQ(room.get<engine::StateScoped<AppState>>(e).value, AppState::InGame);
        }
    // One leaf is enough to look up here. An empty cull_mode means that neither face is culled.
    const auto* material = room.res<engine::Assets<engine::StandardMaterial>>().get(
        room.get<engine::MeshMaterial3d>(leaves[0]).material);
    ASSERT_NE(material, nullptr);
    EXPECT_FALSE(material->cull_mode.has_value()) << "a turning leaf shows both faces";
}

// ---------------------------------------------------------------- bees and fish in motion

TEST(AmbientLife, BeesCircleTheirFlowersBobbingAndFacingTheirFlight) {
    Room room;
    room.go(AppState::InGame);
    // 13 frames of 0.125 s put the clock 1.625 s further on, so the angles and the bob have moved
    // well away from their starting values.
    room.frames(13);
    const float t = room.now();
    for (Entity e : room.with<Bee>()) {
        const Bee& bee = room.get<Bee>(e);
        const engine::Transform& transform = room.transform(e);
        const float theta = bee.speed * t + bee.base_angle;
        const glm::vec3 p = transform.translation;
        EXPECT_NEAR(p.x, bee.center_x + 0.55f * std::cos(theta), 1e-4f);
        EXPECT_NEAR(p.z, bee.center_z + 0.55f * std::sin(theta), 1e-4f);
        // The bob is what is left after taking off the ground under the bee's present position and
        // the 0.35 it hovers at, so the bee has to follow the terrain as it circles.
        const float bob = p.y - (terrain_height(p.x, p.z) + 0.35f);
        // The bob has its own rate of 2.2 radians a second, independent of the bee's speed round
        // the circle.
        EXPECT_NEAR(bob, 0.08f * std::sin(bee.bob_phase + 2.2f * t), 1e-4f);
        EXPECT_LE(std::abs(bob), 0.0801f);
        // The body's +x along the flight, its +z toward the flower.
        expect_near(transform.rotation * glm::vec3(1.0f, 0.0f, 0.0f), {-std::sin(theta), 0.0f, std::cos(theta)});
        // Built from the actual position rather than from the angle, which checks that position
        // and rotation agree. Dividing by the small radius of 0.55 magnifies rounding errors, so
        // the tolerance is wider.
        const glm::vec3 inward = glm::normalize(glm::vec3(bee.center_x - p.x, 0.0f, bee.center_z - p.z));
        expect_near(transform.rotation * glm::vec3(0.0f, 0.0f, 1.0f), inward, 1e-3f);
    }
}

// The direction of travel is the derivative of the ellipse with respect to the angle. The speed
// would be a common factor of both components and drops out when normalized; this holds because
// fish speeds are positive.
TEST(AmbientLife, FishSwimTheirEllipsesLyingAlongTheirPath) {
    Room room;
    room.go(AppState::InGame);
    room.frames(9);
    const float t = room.now();
    for (Entity e : room.with<Fish>()) {
        const Fish& f = room.get<Fish>(e);
        const engine::Transform& transform = room.transform(e);
        expect_near(transform.translation, on_path(f, t));
        const float theta = f.speed * t + f.phase;
        const glm::vec3 travel =
            glm::normalize(glm::vec3(-f.radius_x * std::sin(theta), 0.0f, f.radius_z * std::cos(theta)));
        // The capsule's axis (its local y) lies flat, along the direction of travel.
        expect_near(transform.rotation * glm::vec3(0.0f, 1.0f, 0.0f), travel, 1e-4f);
    }
}

// ---------------------------------------------------------------- the fish scatter

TEST(AmbientLife, ScatterHidesOnlyTheNamedPondsForFiveSeconds) {
    struct Case {
        const char* name;
        // Pond numbers as they arrive in the queue; the same pond may occur twice, and a number
        // without a pond must change nothing.
        std::vector<std::uint8_t> queued;
        std::set<std::uint8_t> hidden;
    };
    const Case cases[] = {
        {"pond 2", {2}, {2}},
        {"pond 2 twice in one frame", {2, 2}, {2}},
        {"ponds 0 and 3", {0, 3}, {0, 3}},
        {"a pond no fish swims in", {9}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh room for each case, so no timer or hidden fish is left from the case before.
        Room room;
        room.go(AppState::InGame);
        room.frames(1);
        // Positions are copied before the scatter, because a hidden fish must keep exactly the
        // place it had in the frame before it vanished.
        std::map<Entity, glm::vec3> before;
        for (Entity e : room.with<Fish>()) before[e] = room.transform(e).translation;

        room.res<FishScatterQueue>().ponds = c.queued;
        room.frames(1);
        EXPECT_TRUE(room.res<FishScatterQueue>().ponds.empty()) << "drained in the frame it is read";
        const float t = room.now();
        for (Entity e : room.with<Fish>()) {
            const Fish& f = room.get<Fish>(e);
            if (c.hidden.contains(f.pond)) {
                EXPECT_TRUE(room.hidden(e));
                ASSERT_TRUE(f.scatter_timer.has_value());
                // 5 s from the frame of the scatter, one frame of it already gone.
                EXPECT_FLOAT_EQ(*f.scatter_timer, 5.0f - DT);
                EXPECT_EQ(room.transform(e).translation, before[e]) << "a hidden fish is not moved";
            } else {
                EXPECT_FALSE(room.hidden(e));
                EXPECT_FALSE(f.scatter_timer.has_value());
                expect_near(room.transform(e).translation, on_path(f, t));
            }
        }
        // Nothing was hidden, so there is no return to wait for.
        if (c.hidden.empty()) continue;

        // Hidden through 4.875 s; the timer reaches exactly 0 in the 40th frame and the fish shows.
        room.frames(38);
        for (std::uint8_t pond : c.hidden)
            for (Entity e : room.fish_of(pond)) EXPECT_TRUE(room.hidden(e));
        room.frames(1);
        for (Entity e : room.with<Fish>()) {
            EXPECT_FALSE(room.hidden(e));
            // The timer is removed, not left at zero: an empty one is what marks a fish as
            // swimming.
            EXPECT_FALSE(room.get<Fish>(e).scatter_timer.has_value());
        }
        // Back on its path where the clock stands now: the path did not pause.
        room.frames(1);
        const float later = room.now();
        for (Entity e : room.with<Fish>()) expect_near(room.transform(e).translation, on_path(room.get<Fish>(e), later));
    }
}

// A second scatter replaces the remaining time; it neither adds to it nor is ignored while the
// fish is hidden.
TEST(AmbientLife, ScatterOfHiddenFishRestartsTheirFiveSeconds) {
    Room room;
    room.go(AppState::InGame);
    room.res<FishScatterQueue>().ponds = {1};
    // 32 × 0.125 s = 4 s of the 5 have gone.
    room.frames(32);  // 1 s left
    ASSERT_FLOAT_EQ(*room.get<Fish>(room.fish_of(1)[0]).scatter_timer, 1.0f);
    room.res<FishScatterQueue>().ponds = {1};
    room.frames(1);
    for (Entity e : room.fish_of(1)) EXPECT_FLOAT_EQ(*room.get<Fish>(e).scatter_timer, 5.0f - DT);
    // Another 2.5 s, well past the 1 s the first scatter had left. The second, 21 frames old by
    // now, still has 2.375 s to run.
    room.frames(20);
    for (Entity e : room.fish_of(1)) EXPECT_TRUE(room.hidden(e)) << "the first scatter's end no longer counts";
}

// ---------------------------------------------------------------- leaves

TEST(AmbientLife, LeavesFallSwayInTheirColumnTurnAndRestartAtTheTop) {
    Room room;
    room.go(AppState::InGame);
    // Holds an entry only for leaves that have landed once. Before that, a leaf's turn cannot be
    // predicted from a frame count that starts at its restart.
    std::map<Entity, int> frames_since_top;  // unknown until the first restart
    std::map<Entity, int> restarts;
    // 80 frames at 0.45 units a second are 4.5 units of fall.
    for (int frame = 0; frame < 80; ++frame) {  // 10 s: every leaf reaches the ground at least once
        // Copies, not references: the frame that follows changes the transforms, and the fall is
        // measured against the old height.
        std::map<Entity, engine::Transform> before;
        for (Entity e : room.with<FallingLeaf>()) before[e] = room.transform(e);
        room.frames(1);
        const float t = room.now();
        for (Entity e : room.with<FallingLeaf>()) {
            const FallingLeaf& leaf = room.get<FallingLeaf>(e);
            const engine::Transform& now = room.transform(e);
            // Both sideways sways share this angle and differ only in their phases. Like the
            // fish's path it comes from absolute time, so a restart at the top does not reset the
            // sway.
            const float a = leaf.sway_rate * 1.1f * t;
            EXPECT_NEAR(now.translation.x, leaf.tree_x + leaf.offset_x + 0.28f * std::sin(leaf.sway_phase_x + a), 1e-4f);
            EXPECT_NEAR(now.translation.z, leaf.tree_z + leaf.offset_z + 0.28f * std::sin(a + leaf.sway_phase_z), 1e-4f);
            // The height, by contrast, is stepped from the frame before: 0.45 × 0.125 = 0.05625
            // lower.
            const float fallen = before[e].translation.y - 0.45f * DT;
            // The ground is taken at the swayed position of this frame, not at the trunk, so on
            // sloping ground the height at which a leaf lands varies. Touching the ground exactly
            // counts as landing.
            if (terrain_height(now.translation.x, now.translation.z) >= fallen) {
                // Reached the ground: back at the top, unturned, in the same frame.
                ASSERT_EQ(now.translation.y, leaf.top_y);
                // glm's constructor takes w first, so this is the identity rotation. The
                // comparison is exact because the rotation is reset and not turned back.
                ASSERT_EQ(now.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
                frames_since_top[e] = 0;
                ++restarts[e];
                continue;
            }
            ASSERT_NEAR(now.translation.y, fallen, 1e-5f);
            // No restart seen yet, so the number of turns so far is unknown; only the position was
            // checked.
            if (!frames_since_top.contains(e)) continue;
            // The restart frame itself counts as 0, so the first frame after it has turned the
            // leaf by one step.
            const int n = ++frames_since_top[e];
            // Turned about its own vertical axis by spin × the time since the restart.
            const float half = leaf.spin * DT * float(n) / 2.0f;
            const glm::quat expected(std::cos(half), 0.0f, std::sin(half), 0.0f);
            // A quaternion and its negative describe the same rotation, so the sign of the dot
            // product is dropped; 1 means equal orientation.
            EXPECT_NEAR(std::abs(glm::dot(now.rotation, expected)), 1.0f, 1e-4f);
        }
    }
    // The map has one entry for each leaf that landed, however often, so its size counts leaves
    // and not landings.
    EXPECT_EQ(restarts.size(), 100u);
}

// ---------------------------------------------------------------- confetti

TEST(Confetti, PiecesFollowTheirNumberAndTheWindowWidth) {
    struct Case {
        std::uint32_t i;
        float left, top;
        std::uint32_t color;
        float fall_speed, drift, phase;
    };
    const float turn = 6.2831855f;
    // Left is the piece's number times a fortieth of the width: 1280 / 40 = 32, so piece 39 starts
    // at 39 × 32 = 1248. Negative tops place a piece above the upper edge of the window.
    const Case cases[] = {
        {0, 0.0f, -13.0f, 0, 272.5f, -51.6f, 0.03f * turn},
        {1, 32.0f, -50.0f, 1, 205.0f, 12.0f, 0.44f * turn},
        {39, 1248.0f, -16.0f, 4, 390.0f, 28.8f, 0.02f * turn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.i);
        const ConfettiStart piece = confetti_piece(c.i, 1280.0f);
        EXPECT_FLOAT_EQ(piece.left, c.left);
        EXPECT_EQ(piece.top, c.top);
        EXPECT_EQ(piece.color_index, c.color);
        EXPECT_EQ(piece.particle.life, 3.0f);
        EXPECT_FLOAT_EQ(piece.particle.fall_speed, c.fall_speed);
        EXPECT_NEAR(piece.particle.drift, c.drift, 1e-4f);
        EXPECT_NEAR(piece.particle.phase, c.phase, 1e-6f);
    }
    // The ranges are checked for the whole burst, since the rows above cover only its ends and one
    // piece near the start.
    for (std::uint32_t i = 0; i < CONFETTI_PER_BURST; ++i) {
        const ConfettiStart piece = confetti_piece(i, 1280.0f);
        EXPECT_FLOAT_EQ(piece.left, 32.0f * float(i));
        EXPECT_LE(piece.top, 0.0f);
        EXPECT_GE(piece.top, -59.0f);
        EXPECT_GE(piece.particle.fall_speed, 200.0f);
        EXPECT_LE(piece.particle.fall_speed, 447.5f);
    }
    // The spacing follows the width: 1000 / 40 = 25.
    EXPECT_FLOAT_EQ(confetti_piece(1, 1000.0f).left, 25.0f);
}

TEST(Confetti, OneBurstPerCelebrateGoneAfterThreeSeconds) {
    Room room;
    room.go(AppState::InGame);
    room.frames(1);
    room.res<RoomFlowerGoal>().celebrate = true;
    room.frames(1);
    EXPECT_FALSE(room.res<RoomFlowerGoal>().celebrate) << "the burst consumes the flag";
    auto pieces = room.with<ConfettiParticle>();
    ASSERT_EQ(pieces.size(), 40u);
    // Copies of the nodes as they stand after the spawning frame; the next frame's movement is
    // measured against them.
    std::map<Entity, engine::Node> spawned;
    for (Entity e : pieces) {
        spawned[e] = room.get<engine::Node>(e);
        EXPECT_EQ(room.get<engine::GlobalZIndex>(e).value, 100);
        EXPECT_EQ(spawned[e].width, engine::Val::px(8.0f));
        EXPECT_EQ(spawned[e].position_type, engine::PositionType::Absolute);
    }
    // A further frame with the flag already consumed: it must add no pieces and move the existing
    // ones by one step.
    room.frames(1);
    EXPECT_EQ(room.with<ConfettiParticle>().size(), 40u) << "one flag, one burst";
    const float t = room.now();
    for (Entity e : pieces) {
        const ConfettiParticle& p = room.get<ConfettiParticle>(e);
        const engine::Node& node = room.get<engine::Node>(e);
        // Falling is linear: piece 0, at 272.5 pixels a second, drops 34.0625 pixels in a frame.
        EXPECT_FLOAT_EQ(node.top.value, spawned[e].top.value + p.fall_speed * DT);
        // The sideways speed swings with the clock, so the expected step uses the time of the
        // frame that made it; the phase keeps the pieces from swinging together.
        EXPECT_NEAR(node.left.value, spawned[e].left.value + std::sin(p.phase + t) * p.drift * DT, 1e-3f);
    }

    // A second flag while the first burst falls adds another 40.
    room.res<RoomFlowerGoal>().celebrate = true;
    room.frames(1);
    EXPECT_EQ(room.with<ConfettiParticle>().size(), 80u);

    // The first burst's life runs out after 3 s of frames; it is then gone, the second not yet.
    const float first_life = room.get<ConfettiParticle>(pieces[0]).life;
    // Stops one frame short of the end: a life of 2.75 s is 22 frames, 21 of them here and the
    // last one below. Rounding to nearest matters, because a quotient just under 22 would
    // otherwise be cut to 21.
    room.frames(int(std::lround(first_life / DT)) - 1);
    EXPECT_EQ(room.with<ConfettiParticle>().size(), 80u);
    room.frames(1);
    EXPECT_EQ(room.with<ConfettiParticle>().size(), 40u);
    room.frames(2);  // the second burst came two frames later
    EXPECT_TRUE(room.with<ConfettiParticle>().empty());
}

TEST(Confetti, SpansThePrimaryWindowOrTheDefaultWidth) {
    Room room;
    // The width is changed before the burst, because a piece's left edge is worked out when it is
    // spawned.
    room.app.world().get_mut<engine::Window>(room.window_entity)->resolution = engine::WindowResolution(1000.0f, 700.0f);
    room.go(AppState::InGame);
    room.res<RoomFlowerGoal>().celebrate = true;
    room.frames(1);
    float rightmost = 0.0f;
    for (Entity e : room.with<ConfettiParticle>()) rightmost = std::max(rightmost, room.get<engine::Node>(e).left.value);
    // Piece 39 starts at 39 × 25 = 975. The allowance is 60 pixels a second over one frame of
    // 0.125 s, which is 7.5 pixels.
    EXPECT_NEAR(rightmost, 975.0f, 60.0f * 0.125f) << "39/40 of the width, give or take a frame's drift";

    // Without a window the burst falls back to a width of 1280, where piece 39 starts at 1248.
    room.app.world().despawn(room.window_entity);
    room.res<RoomFlowerGoal>().celebrate = true;
    room.frames(1);
    rightmost = 0.0f;
    // The first burst is still falling and is included here, but its pieces end near 975, so the
    // maximum comes from the new burst.
    for (Entity e : room.with<ConfettiParticle>()) rightmost = std::max(rightmost, room.get<engine::Node>(e).left.value);
    EXPECT_NEAR(rightmost, 1248.0f, 60.0f * 0.125f);
}

// ---------------------------------------------------------------- a new visit

TEST(AmbientLife, LeavingAndEnteringAgainStartsClean) {
    Room room;
    room.go(AppState::InGame);
    room.frames(1);
    // Copies of the components, because the fish themselves are despawned when the room is left.
    std::vector<Fish> first_visit;
    for (Entity e : room.with<Fish>()) first_visit.push_back(room.get<Fish>(e));
    std::size_t meshes = 0;
    std::size_t materials = 0;

    // Several rounds, so that something left over from one visit has the chance to show up in the
    // next.
    for (int visit = 0; visit < 3; ++visit) {
        SCOPED_TRACE(visit);
        // Leave mid-scatter and mid-burst, with another burst due.
        room.res<FishScatterQueue>().ponds = {0};
        room.res<RoomFlowerGoal>().celebrate = true;
        room.frames(2);
        ASSERT_FALSE(room.with<ConfettiParticle>().empty());
        ASSERT_TRUE(room.hidden(room.fish_of(0)[0]));
        // Set with no frame in between, so the room is left with a burst still owed; that flag
        // must not survive into the next visit.
        room.res<RoomFlowerGoal>().celebrate = true;
        room.go(AppState::HomeScreen);
        room.frames(1);
        EXPECT_TRUE(room.with<Bee>().empty());
        EXPECT_TRUE(room.with<Fish>().empty());
        EXPECT_TRUE(room.with<FallingLeaf>().empty());
        EXPECT_TRUE(room.with<ConfettiParticle>().empty());
        EXPECT_FALSE(room.res<RoomFlowerGoal>().celebrate);

        room.go(AppState::InGame);
        // Long enough for a flag or a scatter carried over to have taken effect before the checks.
        room.frames(2);
        EXPECT_EQ(room.with<Bee>().size(), 12u);
        EXPECT_EQ(room.with<FallingLeaf>().size(), 100u);
        EXPECT_TRUE(room.with<ConfettiParticle>().empty()) << "no burst carried over";
        std::vector<Fish> again;
        for (Entity e : room.with<Fish>()) {
            EXPECT_FALSE(room.hidden(e));
            again.push_back(room.get<Fish>(e));
        }
        // An ASSERT, because the loop below indexes both lists with one counter.
        ASSERT_EQ(again.size(), first_visit.size());
        // Fish are matched by their place in the list, so this also expects them to be spawned in
        // the same order on each visit.
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_FALSE(again[i].scatter_timer.has_value());
            EXPECT_EQ(again[i].pond, first_visit[i].pond);
            EXPECT_EQ(again[i].speed, first_visit[i].speed);
            EXPECT_EQ(again[i].phase, first_visit[i].phase);
        }
        // The assets of a visit go with it: nothing piles up from room to room.
        if (visit > 0) {
            EXPECT_EQ(room.res<engine::Assets<engine::Mesh>>().size(), meshes);
            EXPECT_EQ(room.res<engine::Assets<engine::StandardMaterial>>().size(), materials);
        }
        meshes = room.res<engine::Assets<engine::Mesh>>().size();
        materials = room.res<engine::Assets<engine::StandardMaterial>>().size();
    }
}
