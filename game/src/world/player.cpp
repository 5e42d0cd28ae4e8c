/*
 * Moves the local player and shows its hop charge. player_movement handles walking, noclip flight
 * and the hop's charge and launch, while player_gravity integrates the vertical speed and lands
 * the avatar; both find the ground through ground_height. HopCharge links movement to the meter:
 * charging makes hop_meter_ui spawn the bar and hop_meter_update fill it, and cancelled makes
 * hop_cancel_animation fade it out. Facing is kept apart in PlayerFacing until apply_player_yaw
 * writes it to the transform.
 */
#include "world/player.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "world/ingame.hpp"
#include "world/orbit_camera.hpp"
#include "world/world_layout.hpp"

using engine::Color;
using engine::Commands;
using engine::Entity;
using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;
using engine::With;

namespace {

constexpr float PI = 3.14159265f;

// The pointers refer to components owned by the query, so the list is rebuilt for each use and
// must not be kept across frames.
std::vector<const ClimbableTree*> tree_list(const Query<const ClimbableTree&>& trees) {
    std::vector<const ClimbableTree*> out;
    for (const ClimbableTree& tree : trees) out.push_back(&tree);
    return out;
}


constexpr float WALK_SPEED = 5.0f;
constexpr float NOCLIP_SPEED = 5.0f;
constexpr float GRAVITY = 20.0f;
// The band around the resting height that counts as standing. It lets a small downhill step, which
// leaves the avatar slightly above the slope, still count as grounded.
constexpr float GROUNDED_TOLERANCE = 0.05f;
constexpr float MAX_CHARGE_S = 1.5f;
constexpr float CANCEL_FADE_S = 0.5f;

// Strength 0 gives 3 up and 2 forward, strength 1 gives 10 up and 8 forward. Under GRAVITY that is
// a rise of roughly 0.2 and 2.5 units.
void start_hop(float strength, glm::vec3 direction, VerticalVelocity& vertical, HorizontalVelocity& horizontal) {
    vertical.value = 3.0f + 7.0f * strength;
    horizontal.value = direction * (2.0f + 6.0f * strength);
}

}  // namespace

// Starts from the terrain and lets platforms only raise the result, so overlapping platforms
// resolve to the highest one in reach. Each platform is a disc: x, y, z is its centre and w its
// radius, rim included.
float ground_height(glm::vec3 position, const std::vector<const ClimbableTree*>& trees, bool platforms_count,
                    float fallen_from) {
    float g = terrain_height(position.x, position.z) + PLAYER_RIDE_HEIGHT;
    if (!platforms_count) return g;
    for (const ClimbableTree* tree : trees) {
        for (const glm::vec4& p : tree->platforms) {
            const float dx = position.x - p.x;
            const float dz = position.z - p.z;
            if (dx * dx + dz * dz > p.w * p.w) continue;
            const float top = p.y + PLAYER_RIDE_HEIGHT;
            // The lower bound uses the height before the step, the upper bound the height after
            // it. For a top of 4.5, a fall from 5.2 to 3.3 in one step still counts, as 5.2 - 4.5
            // is above -1; judged by 3.3 alone, at -1.2, the platform would be missed.
            if (fallen_from - top > -1.0f && position.y - top < 0.5f && top > g) g = top;
        }
    }
    return g;
}


void player_movement(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<ChatInputActive>> chat,
                     Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause, Res<CameraOrbit> orbit,
                     Res<NoclipMode> noclip, Res<ClimbState> climb, Query<const ClimbableTree&> trees, Res<engine::Time> time,
                     Query<Transform&, VerticalVelocity&, HorizontalVelocity&, HopCharge&, With<LocalPlayer>> players,
                     ResMut<PlayerFacing> facing) {
    using engine::KeyCode;
    auto player = players.single();
    if (!player) return;
    auto& [transform, vertical, horizontal, hop] = *player;
    // Climbing blocks movement just as the input gates do.
    const bool gated = input_gated(chat, settings, pause) || climb->climbing;

    // A release that happened while the input was gated never reaches the hop below; without
    // this the charge (and its meter) would stay up until Space was pressed and released again.
    if (hop.charging && !keys->pressed(KeyCode::Space) && (gated || !keys->just_released(KeyCode::Space))) {
        hop.charging = false;
        hop.charge_time = 0.0f;
    }
    if (gated) return;

    const float dt = time->delta_seconds();
    const float psi = orbit->yaw;
    // Both vectors are flat, so the camera's pitch does not affect walking. At yaw 0 forward is
    // -z, away from a camera on the +z side, and right is +x.
    const glm::vec3 forward(-std::sin(psi), 0.0f, -std::cos(psi));
    const glm::vec3 right(std::cos(psi), 0.0f, -std::sin(psi));
    glm::vec3 d(0.0f);
    if (keys->pressed(KeyCode::KeyW)) d += forward;
    if (keys->pressed(KeyCode::KeyS)) d -= forward;
    if (keys->pressed(KeyCode::KeyA)) d -= right;
    if (keys->pressed(KeyCode::KeyD)) d += right;
    // atan2 gives the angle whose sine and cosine point along d, but a yaw faces the negative of
    // those, hence the half turn. Opposite keys cancel to zero and leave the facing as it was.
    if (d.x != 0.0f || d.z != 0.0f) facing->yaw = std::atan2(d.x, d.z) + PI;

    if (noclip->enabled) {
        d.y = (keys->pressed(KeyCode::Space) ? 1.0f : 0.0f) - (keys->pressed(KeyCode::ShiftLeft) ? 1.0f : 0.0f);
        // The zero check is needed because normalising a zero vector divides by zero. Normalising
        // keeps diagonal flight at the same speed as straight flight.
        if (d != glm::vec3(0.0f)) transform.translation += glm::normalize(d) * NOCLIP_SPEED * dt;
        // Clears all motion and hop state, so leaving noclip starts a plain fall with no old hop
        // resuming.
        vertical.value = 0.0f;
        horizontal.value = glm::vec3(0.0f);
        hop.pending_hop.reset();
        hop.charge_time = 0.0f;
        hop.charging = false;
        hop.cancelled = false;
        return;
    }

    const float g = ground_height(transform.translation, tree_list(trees), true);
    const bool grounded = std::abs(transform.translation.y - g) < GROUNDED_TOLERANCE;
    // In the air the keys steer only the facing; position follows the stored push. Charging on the
    // ground takes this branch too, with the push already zeroed, so the avatar stands still.
    if (!grounded || hop.charging) {
        transform.translation += horizontal.value * dt;
    } else {
        if (d != glm::vec3(0.0f)) transform.translation += glm::normalize(d) * WALK_SPEED * dt;
        // Must come before the hop launches below, which set this velocity anew; clearing it after
        // them would erase the forward push.
        horizontal.value = glm::vec3(0.0f);
    }
    if (hop.cancelled) {
        hop.cancel_fade += dt;
        if (hop.cancel_fade >= CANCEL_FADE_S) {
            hop.cancelled = false;
            hop.cancel_fade = 0.0f;
        }
    }
    // The queued hop keeps the strength and direction it had at release, even if the camera has
    // turned since. It is copied out first because reset destroys the stored value.
    if (grounded && hop.pending_hop) {
        const PendingHop queued = *hop.pending_hop;
        hop.pending_hop.reset();
        start_hop(queued.strength, queued.direction, vertical, horizontal);
    }

    // Needs a fresh press, so holding Space through a cancelled charge does not begin another. New
    // charges are also refused until the cancel fade has ended.
    if (keys->just_pressed(KeyCode::Space) && !hop.charging && !hop.cancelled) {
        hop.charging = true;
        hop.charge_time = 0.0f;
    }
    if (hop.charging && keys->pressed(KeyCode::Space)) {
        facing->yaw = psi;
        hop.charge_time += dt;
        // Holding longer than MAX_CHARGE_S forfeits the hop instead of capping it at full
        // strength.
        if (hop.charge_time > MAX_CHARGE_S) {
            hop.charging = false;
            hop.cancelled = true;
            hop.cancel_fade = 0.0f;
            hop.charge_time = 0.0f;
        }
    }
    // A release after 0.75 s gives strength 0.5, so 6.5 up and 5 forward. In the air the hop is
    // queued instead, replacing any hop queued earlier.
    if (hop.charging && keys->just_released(KeyCode::Space)) {
        const float strength = std::clamp(hop.charge_time / MAX_CHARGE_S, 0.0f, 1.0f);
        hop.charging = false;
        hop.charge_time = 0.0f;
        facing->yaw = std::atan2(-std::sin(psi), -std::cos(psi)) + PI;
        if (grounded)
            start_hop(strength, forward, vertical, horizontal);
        else
            hop.pending_hop = PendingHop{strength, forward};
    }
}

void player_gravity(Res<ClimbState> climb, Res<NoclipMode> noclip, Query<const ClimbableTree&> trees, Res<engine::Time> time,
                    Query<Transform&, VerticalVelocity&, HorizontalVelocity&, With<LocalPlayer>> players) {
    if (noclip->enabled || climb->climbing) return;
    auto player = players.single();
    if (!player) return;
    auto& [transform, vertical, horizontal] = *player;
    const float dt = time->delta_seconds();
    // Speed is updated before position, so a standing avatar is pushed slightly below the ground
    // each frame and set back by the check below, which keeps its fall speed from building up.
    vertical.value -= GRAVITY * dt;
    const float before = transform.translation.y;
    transform.translation.y += vertical.value * dt;
    // A rising avatar passes up through a platform; it lands on it on the way down, also when a
    // long frame carries it past the platform's band in one step.
    const float g = ground_height(transform.translation, tree_list(trees), vertical.value <= 0.0f, before);
    if (transform.translation.y < g) {
        transform.translation.y = g;
        vertical.value = 0.0f;
        // Landing ends the hop's forward push; without this the avatar could slide on while
        // charging.
        horizontal.value = glm::vec3(0.0f);
    }
}

void apply_player_yaw(Res<PlayerFacing> facing, Query<Transform&, With<LocalPlayer>> players) {
    if (Transform* transform = players.single())
        transform->rotation = glm::angleAxis(facing->yaw, glm::vec3(0.0f, 1.0f, 0.0f));
}

void toggle_noclip(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<ChatInputActive>> chat,
                   Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause, ResMut<NoclipMode> noclip) {
    if (input_gated(chat, settings, pause)) return;
    // Reacts to the press only, so holding the key toggles once.
    if (keys->just_pressed(engine::KeyCode::KeyV)) noclip->enabled = !noclip.get().enabled;
}

namespace {
constexpr Color METER_BACKGROUND = Color::srgba(0.0f, 0.0f, 0.0f, 0.5f);
constexpr float METER_BOTTOM_PERCENT = 20.0f;
}  // namespace

void hop_meter_ui(Commands commands, Query<const HopCharge&, With<LocalPlayer>> players,
                  Query<Entity, With<HopMeterRoot>> roots) {
    const HopCharge* hop = players.single();
    if (!hop) return;
    // The empty check keeps the bar single while the charge lasts. The fill is anchored at the
    // bottom with zero height, so it grows upward.
    if (roots.empty() && hop->charging) {
        engine::Node root;
        root.position_type = engine::PositionType::Absolute;
        root.left = engine::Val::percent(50.0f);
        root.bottom = engine::Val::percent(METER_BOTTOM_PERCENT);
        root.width = engine::Val::px(20.0f);
        root.height = engine::Val::px(120.0f);
        // Half the bar's width, pulling it left so that its middle and not its edge sits at 50
        // percent.
        root.margin.left = engine::Val::px(-10.0f);
        engine::Node fill;
        fill.position_type = engine::PositionType::Absolute;
        fill.left = engine::Val::px(0.0f);
        fill.bottom = engine::Val::px(0.0f);
        fill.width = engine::Val::percent(100.0f);
        fill.height = engine::Val::percent(0.0f);
        commands.spawn(root, engine::BackgroundColor{METER_BACKGROUND}, engine::UiRotation{}, HopMeterRoot{}, in_game())
            .with_children([&](engine::ChildBuilder& children) {
                children.spawn(fill, engine::BackgroundColor{Color::srgba(0.3f, 0.9f, 0.3f, 0.9f)}, HopMeterFill{});
            });
        return;
    }
    // A cancelled charge keeps its bar for the fade-out; it is removed here once cancelled is
    // cleared as well.
    if (!hop->charging && !hop->cancelled)
        if (auto root = roots.single()) commands.entity(*root).despawn();
}

void hop_meter_update(Query<const HopCharge&, With<LocalPlayer>> players,
                      Query<engine::Node&, engine::BackgroundColor&, With<HopMeterFill>> fills) {
    const HopCharge* hop = players.single();
    if (!hop || !hop->charging) return;
    auto fill = fills.single();
    if (!fill) return;
    auto& [node, background] = *fill;
    // Uses the same scale as the hop's strength, so the bar shows the hop a release would give.
    // The colour runs from green at 0 to orange at 1.
    const float s = std::clamp(hop->charge_time / MAX_CHARGE_S, 0.0f, 1.0f);
    node.height = engine::Val::percent(100.0f * s);
    background.color = Color::srgba(0.3f + 0.7f * s, 0.9f - 0.3f * s, 0.2f, 0.9f);
}

void hop_cancel_animation(Commands commands, Query<const HopCharge&, With<LocalPlayer>> players,
                          Query<engine::BackgroundColor&, With<HopMeterFill>> fills,
                          Query<Entity, engine::Node&, engine::BackgroundColor&, engine::UiRotation&, With<HopMeterRoot>> roots) {
    const HopCharge* hop = players.single();
    if (!hop || !hop->cancelled) return;
    // The factor 2 maps the 0.5 s of CANCEL_FADE_S onto 0 to 1, so the two must change together.
    // At 0.25 s p is 0.5: the bar has sunk from 20 to 5 percent and its background alpha has
    // halved to 0.25.
    const float p = std::clamp(2.0f * hop->cancel_fade, 0.0f, 1.0f);
    // The fill has a background colour of its own, so it is faded separately from the root.
    if (engine::BackgroundColor* fill = fills.single()) fill->color = Color::srgba(0.9f, 0.15f, 0.1f, 0.9f * (1.0f - p));
    auto root = roots.single();
    if (!root) return;
    auto& [entity, node, background, rotation] = *root;
    background.color = Color::srgba(0.0f, 0.0f, 0.0f, 0.5f * (1.0f - p));
    node.bottom = engine::Val::percent(METER_BOTTOM_PERCENT - 30.0f * p);
    // A counter-clockwise tilt on screen while it slides away.
    rotation.radians = -0.26f * p;
    if (p >= 1.0f) commands.entity(entity).despawn();
}

