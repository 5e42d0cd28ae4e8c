#include "play/inventory.hpp"

#include <glm/geometric.hpp>

#include "shell/app_state.hpp"
#include "play/chat.hpp"
#include "engine/input.hpp"
#include "engine/render/transform.hpp"
#include "world/ingame.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "shell/input_gates.hpp"
#include "shell/theme.hpp"
#include "shell/sound.hpp"

using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;

namespace {

constexpr std::size_t RELIABLE = 0;

// An unanswered request is forgotten once this many whole seconds have passed (so after 2.0 s).
constexpr long PENDING_PICKUP_MAX_WHOLE_SECONDS = 1;

bool input_gated(const Res<ChatInputActive>& chat, const Option<Res<SettingsState>>& settings,
                 const Option<Res<PauseMenuOpen>>& pause) {
    return chat->active || (settings && settings->open) || (pause && pause->open);
}

// Without a connection the pickup still waits its time, so a player cannot queue up picks.
void request_pick(std::uint32_t flower_id, const Option<Res<net::HostPeerId>>& host,
                  const Option<ResMut<net::ClientSocket>>& socket, ResMut<PendingPickup>& pending) {
    if (socket && host) {
        const net::client_message::PickFlower pick{flower_id};
        socket->socket->send(host->id, RELIABLE, net::encode_client_message(pick));
    }
    pending->pickup = PendingPickupRequest{flower_id, std::chrono::steady_clock::now()};
}

void pickup_flower(Res<engine::ButtonInput<engine::KeyCode>> keys, Res<ChatInputActive> chat,
                   Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                   Query<const Transform&, engine::With<LocalPlayer>> local,
                   Query<const Transform&, const FlowerPickup&> flowers, Option<Res<net::HostPeerId>> host,
                   Option<ResMut<net::ClientSocket>> socket, ResMut<PendingPickup> pending) {
    if (input_gated(chat, settings, pause)) return;
    if (!keys->just_pressed(engine::KeyCode::KeyE)) return;
    if (pending.get().pickup) return;
    const Transform* player = local.single();
    if (!player) return;
    std::optional<std::uint32_t> chosen;
    float best = 0.0f;
    for (auto [transform, pickup] : flowers) {
        const float d = glm::distance(transform.translation, player->translation);
        if (d > PICKUP_REACH) continue;
        if (!chosen || d < best) {
            chosen = pickup.flower_id;
            best = d;
        }
    }
    if (!chosen) return;
    request_pick(*chosen, host, socket, pending);
}

void flower_click_pickup(Res<engine::ButtonInput<engine::MouseButton>> mouse, Res<ChatInputActive> chat,
                         Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                         Res<HoveredFlower> hovered, Query<const FlowerPickup&> pickups,
                         Option<Res<net::HostPeerId>> host, Option<ResMut<net::ClientSocket>> socket,
                         ResMut<PendingPickup> pending, engine::EventWriter<UiSound> sounds) {
    if (input_gated(chat, settings, pause)) return;
    if (!mouse->just_pressed(engine::MouseButton::Left)) return;
    if (pending.get().pickup) return;
    if (!hovered->entity) return;
    const FlowerPickup* pickup = pickups.get(*hovered->entity);
    if (!pickup) return;
    request_pick(pickup->flower_id, host, socket, pending);
    sounds.send(UiSound::Pickup);
}

void clear_stale_pending_pickup(ResMut<PendingPickup> pending) {
    const auto& pickup = pending.get().pickup;
    if (!pickup) return;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - pickup->sent_at);
    if (age.count() > PENDING_PICKUP_MAX_WHOLE_SECONDS) pending->pickup.reset();
}

}  // namespace

void InventoryPlugin::build(engine::App& app) const {
    app.init_resource<Inventory>().init_resource<PendingPickup>().init_resource<HoveredFlower>();
    app.add_systems(engine::Update, engine::named(pickup_flower, "pickup_flower")
                                        .run_if(engine::in_state(AppState::InGame)),
                    engine::named(flower_click_pickup, "flower_click_pickup").run_if(engine::in_state(AppState::InGame)),
                    engine::named(clear_stale_pending_pickup, "clear_stale_pending_pickup")
                        .run_if(engine::in_state(AppState::InGame)));
}
