#include "play/scavenger_hud.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "engine/ecs.hpp"
#include "engine/input.hpp"
#include "engine/render/render.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "play/hud.hpp"
#include "play/inventory.hpp"
#include "shell/app_state.hpp"
#include "shell/input_gates.hpp"
#include "shell/sound.hpp"
#include "world/flowers.hpp"
#include "world/player.hpp"

using engine::Entity;
using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;
using engine::With;

namespace {

constexpr std::size_t RELIABLE = 0;

// The box stands just above the flower-goal box, in the same look.
constexpr float HUNT_HUD_BOTTOM = 40.0f;

void spawn_hunt_hud(engine::Commands commands) {
    spawn_corner_box<HuntHudRoot, HuntHudLabel>(commands, HUNT_HUD_BOTTOM, engine::Color::srgba(1.0f, 0.85f, 0.0f, 1.0f));
}

void drain_hunt_queue(ResMut<ScavengerHuntQueue> queue, ResMut<HuntState> hunt, engine::Commands commands,
                      ResMut<ChatHistory> history, Res<net::LocalPlayerId> local_player_id,
                      Option<Res<FlowerAssets>> flower_assets, ResMut<engine::Assets<engine::Mesh>> meshes,
                      ResMut<engine::Assets<engine::StandardMaterial>> materials,
                      Query<Entity, const HuntFlowerMarker&> golden, ResMut<PendingHuntPick> pending) {
    if (queue.get().messages.empty()) return;
    const std::vector<HuntMessage> messages = std::move(queue->messages);
    queue->messages.clear();
    // The golden flowers standing once this drain's commands are applied, by index. Spawns and
    // despawns are deferred, so the query keeps showing what stood before the drain: a pick must
    // find a flower planted earlier in the same drain, and never one of a hunt it has replaced.
    std::unordered_map<std::uint64_t, Entity> standing;
    for (const auto& [entity, marker] : golden) standing.emplace(marker.index, entity);
    const auto clear_golden = [&] {
        for (const auto& [index, entity] : standing) commands.entity(entity).despawn();
        standing.clear();
    };
    for (const HuntMessage& message : messages) {
        if (const auto* started = std::get_if<hunt_message::Started>(&message)) {
            hunt->active = true;
            hunt->own_picks = 0;
            // A new hunt replaces a running one: a flower of the old hunt left standing would carry
            // an index that now names another flower of the new one, and picking it would take that.
            clear_golden();
            // One set of materials per hunt, shared by all its flowers.
            const HuntFlowerLook look = make_hunt_flower_look(flower_assets ? &*flower_assets : nullptr, *meshes, *materials);
            for (std::size_t i = 0; i < started->positions.size(); ++i)
                standing.emplace(i, spawn_hunt_flower(commands, look, i, started->positions[i].x, started->positions[i].z));
            push_system_chat_line(*history, "Scavenger Hunt started! Find the golden flowers!");
            // The indices of the new hunt name other flowers than a request still waiting.
            pending->pick.reset();
        } else if (const auto* picked = std::get_if<hunt_message::Picked>(&message)) {
            if (const auto flower = standing.find(picked->hunt_flower); flower != standing.end()) {
                commands.entity(flower->second).despawn();
                standing.erase(flower);
            }
            if (local_player_id->id && *local_player_id->id == picked->picker_id) hunt->own_picks += 1;
            // Whoever took it, the flower asked for is gone: the next one may be asked for.
            if (pending.get().pick && pending.get().pick->hunt_flower == picked->hunt_flower) pending->pick.reset();
        } else if (const auto* ended = std::get_if<hunt_message::Ended>(&message)) {
            clear_golden();
            hunt->active = false;
            hunt->own_picks = 0;
            std::string rows;
            for (const auto& row : ended->results) {
                if (!rows.empty()) rows += ", ";
                rows += fmt::format("{} {}", row.name, row.count);
            }
            push_system_chat_line(*history, fmt::format("Scavenger Hunt results: {}", rows));
            pending->pick.reset();
        }
    }
}

void update_hunt_hud(Res<HuntState> hunt, Query<engine::Visibility&, With<HuntHudRoot>> roots,
                     Query<engine::Text&, With<HuntHudLabel>> labels) {
    if (!hunt.is_changed()) return;
    engine::Visibility* visibility = roots.single();
    engine::Text* label = labels.single();
    if (!visibility || !label) return;
    if (hunt->active) {
        *visibility = engine::Visibility::Visible;
        label->text = hunt_hud_text(hunt->own_picks);
    } else {
        *visibility = engine::Visibility::Hidden;
    }
}

void cleanup_hunt_state(ResMut<HuntState> hunt, ResMut<PendingHuntPick> pending) {
    hunt->own_picks = 0;
    hunt->active = false;
    pending->pick.reset();
}

// Without a connection the request still waits its time, so a player cannot queue up picks.
void request_hunt_pick(std::uint64_t index, const Option<Res<net::HostPeerId>>& host,
                       Option<ResMut<net::ClientSocket>>& socket, ResMut<PendingHuntPick>& pending) {
    if (socket && host)
        socket->socket->send(host->id, RELIABLE, net::encode_client_message(net::client_message::PickHuntFlower{index}));
    pending->pick = PendingHuntPickRequest{index, std::chrono::steady_clock::now()};
}

// E takes the nearest golden flower within reach; while one is in reach the ordinary pickup
// leaves the key alone (see play/inventory).
void pickup_hunt_flower(Res<engine::ButtonInput<engine::KeyCode>> keys, Option<Res<ChatInputActive>> chat,
                        Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                        Query<const Transform&, With<LocalPlayer>> local,
                        Query<const Transform&, const HuntFlowerMarker&> golden, Option<Res<net::HostPeerId>> host,
                        Option<ResMut<net::ClientSocket>> socket, ResMut<PendingHuntPick> pending) {
    if (input_gated(chat, settings, pause)) return;
    if (!keys->just_pressed(engine::KeyCode::KeyE)) return;
    if (pending.get().pick) return;
    const Transform* player = local.single();
    if (!player) return;
    const auto chosen =
        nearest_in_reach(player->translation, golden, [](const HuntFlowerMarker& marker) { return marker.index; });
    if (chosen) request_hunt_pick(*chosen, host, socket, pending);
}

void hunt_flower_click_pickup(Res<engine::ButtonInput<engine::MouseButton>> mouse, Option<Res<ChatInputActive>> chat,
                              Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                              Res<HoveredFlower> hovered, Query<const HuntFlowerMarker&> golden,
                              Option<Res<net::HostPeerId>> host, Option<ResMut<net::ClientSocket>> socket,
                              ResMut<PendingHuntPick> pending, engine::EventWriter<UiSound> sounds) {
    if (input_gated(chat, settings, pause)) return;
    if (!mouse->just_pressed(engine::MouseButton::Left)) return;
    if (pending.get().pick) return;
    if (!hovered->entity) return;
    const HuntFlowerMarker* marker = golden.get(*hovered->entity);
    if (!marker) return;
    request_hunt_pick(marker->index, host, socket, pending);
    sounds.send(UiSound::Pickup);
}

// As for ordinary flowers.
void clear_stale_hunt_pick(ResMut<PendingHuntPick> pending) {
    const auto& pick = pending.get().pick;
    if (pick && pickup_request_stale(pick->sent_at)) pending->pick.reset();
}

}  // namespace

std::string hunt_hud_text(std::uint32_t own_picks) {
    return fmt::format("Hunt: {} {}", own_picks, own_picks == 1 ? "flower" : "flowers");
}

void ScavengerHuntPlugin::build(engine::App& app) const {
    app.init_resource<ScavengerHuntQueue>().init_resource<HuntState>().init_resource<PendingHuntPick>();
    // Registered by their own plugins; an app assembled without them still has them.
    app.init_resource<ChatHistory>()
        .init_resource<net::LocalPlayerId>()
        .init_resource<HoveredFlower>()
        .init_resource<engine::Assets<engine::Mesh>>()
        .init_resource<engine::Assets<engine::StandardMaterial>>();
    app.add_event<UiSound>();
    app.add_systems(engine::OnEnter(AppState::InGame), engine::named(spawn_hunt_hud, "spawn_hunt_hud"));
    app.add_systems(engine::OnExit(AppState::InGame), engine::named(cleanup_hunt_state, "cleanup_hunt_state"));
    const auto in_room = engine::in_state(AppState::InGame);
    app.add_systems(engine::Update, engine::chain(engine::named(drain_hunt_queue, "drain_hunt_queue"),
                                                  engine::named(update_hunt_hud, "update_hunt_hud"))
                                        .run_if(in_room));
    app.add_systems(engine::Update, engine::group(engine::named(pickup_hunt_flower, "pickup_hunt_flower"),
                                                  engine::named(hunt_flower_click_pickup, "hunt_flower_click_pickup"),
                                                  engine::named(clear_stale_hunt_pick, "clear_stale_hunt_pick"))
                                        .run_if(in_room));
}
