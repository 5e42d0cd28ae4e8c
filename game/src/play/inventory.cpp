/*
 * Turns the E key and the left click into requests for a flower, and draws the window that lists
 * the picked items and offers the hats. Both ways of asking share PendingPickup, which holds one
 * request at a time and is emptied here when that request grows stale. A hat click writes
 * AppConfig first and then sends LocalHatChanged; apply_local_hat_change reads the configuration
 * back, rebuilds the avatar's hat and tells the host. All the systems run only in the InGame
 * state.
 */
#include "play/inventory.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "shell/app_state.hpp"
#include "play/chat.hpp"
#include "engine/gui.hpp"
#include "engine/input.hpp"
#include "engine/render/transform.hpp"
#include "world/avatar.hpp"
#include "world/hat_model.hpp"
#include "world/ingame.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "shell/config.hpp"
#include "shell/hats.hpp"
#include "shell/input_gates.hpp"
#include "shell/theme.hpp"
#include "shell/sound.hpp"

using engine::Entity;
using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;

namespace {

constexpr std::size_t RELIABLE = 0;

// The settings and the pause menu are optional resources, and a missing one counts as closed. The
// chat resource has to exist.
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
    // The time stamp starts the wait that clear_stale_pending_pickup measures. It comes from the
    // steady clock, so setting the system time neither shortens nor prolongs it.
    pending->pickup = PendingPickupRequest{flower_id, std::chrono::steady_clock::now()};
}

// Finds the flower by distance from the local avatar, not by the cursor. The checks run from cheap
// to costly: input gate, key, open request, avatar, golden flowers, and only then the search
// through every flower.
void pickup_flower(Res<engine::ButtonInput<engine::KeyCode>> keys, Res<ChatInputActive> chat,
                   Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                   Query<const Transform&, engine::With<LocalPlayer>> local,
                   Query<const Transform&, const FlowerPickup&> flowers, Option<Res<net::HostPeerId>> host,
                   Option<ResMut<net::ClientSocket>> socket, ResMut<PendingPickup> pending,
                   Query<const Transform&, engine::With<HuntFlowerMarker>> golden) {
    if (input_gated(chat, settings, pause)) return;
    if (!keys->just_pressed(engine::KeyCode::KeyE)) return;
    // One request at a time. Returning here also leaves the old time stamp alone, so hammering the
    // key cannot prolong the wait.
    if (pending.get().pickup) return;
    const Transform* player = local.single();
    if (!player) return;
    // A golden flower in reach is what the key asks for (play/scavenger_hud).
    for (const Transform& transform : golden)
        if (glm::distance(transform.translation, player->translation) <= PICKUP_REACH) return;
    // Of flowers 2.0 and 1.2 away the one at 1.2 is chosen; one at exactly 2.5 still counts, one
    // at 2.6 does not. With none in reach the result is empty and nothing becomes pending.
    const auto chosen =
        nearest_in_reach(player->translation, flowers, [](const FlowerPickup& pickup) { return pickup.flower_id; });
    if (chosen) request_pick(*chosen, host, socket, pending);
}

// Takes the flower from HoveredFlower and measures no distance itself; golden flowers nearby do
// not hold it back as they do the E key. It shares the pending request with that key, so a click
// is ignored while an E request waits.
void flower_click_pickup(Res<engine::ButtonInput<engine::MouseButton>> mouse, Res<ChatInputActive> chat,
                         Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                         Res<HoveredFlower> hovered, Query<const FlowerPickup&> pickups,
                         Option<Res<net::HostPeerId>> host, Option<ResMut<net::ClientSocket>> socket,
                         ResMut<PendingPickup> pending, engine::EventWriter<UiSound> sounds) {
    if (input_gated(chat, settings, pause)) return;
    if (!mouse->just_pressed(engine::MouseButton::Left)) return;
    if (pending.get().pickup) return;
    if (!hovered->entity) return;
    // The hovered entity need not carry a FlowerPickup; without one there is no id to ask for.
    const FlowerPickup* pickup = pickups.get(*hovered->entity);
    if (!pickup) return;
    request_pick(pickup->flower_id, host, socket, pending);
    // Sounds on asking, not on the host's answer, and so without a connection too.
    sounds.send(UiSound::Pickup);
}

// Frees both ways of asking when no answer has emptied the request. One sent at 10.0 s is dropped
// in the first run at 12.0 s or later.
void clear_stale_pending_pickup(ResMut<PendingPickup> pending) {
    const auto& pickup = pending.get().pickup;
    if (pickup && pickup_request_stale(pickup->sent_at)) pending->pickup.reset();
}

// ---- the inventory window ----

constexpr const char* WINDOW_TITLE = "Inventory";
// From the bottom-right corner of the window to the window's own bottom-right corner.
const ImVec2 WINDOW_CORNER_OFFSET{16.0f, 16.0f};
constexpr float HATS_HEADING_GAP = 4.0f;
// A lower bound only: swatch_size grows past it when the font or the padding needs more.
const ImVec2 SWATCH_MIN_SIZE{24.0f, 20.0f};
// ImGui shows what stands before "###" and builds the id from the rest, so a swatch keeps its
// identity when its mark comes or goes. The ids of kind and colour pushed in hat_row tell the
// swatches apart.
constexpr const char* SWATCH_MARKED = "  *  ###swatch";
constexpr const char* SWATCH_PLAIN = "     ###swatch";

// The gate keeps an "i" typed into the chat from toggling the window. It stops only the key: a
// window already open is still drawn while the chat or a menu is active.
void toggle_inventory(Res<engine::ButtonInput<engine::KeyCode>> keys, Res<ChatInputActive> chat,
                      Option<Res<SettingsState>> settings, Option<Res<PauseMenuOpen>> pause,
                      ResMut<InventoryOpen> open) {
    if (input_gated(chat, settings, pause)) return;
    if (keys->just_pressed(engine::KeyCode::KeyI)) open->open = !open.get().open;
}

// Both marks take the same room, so that marking a swatch never shifts the others.
ImVec2 swatch_size() {
    // Measures with the font in force, so it has to be called where the swatches are drawn. The
    // `true` leaves the "###" part out of the width. Text 20 wide with a padding of 4 gives 28;
    // text 10 wide gives 18, which is raised to 24.
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const float text_width = std::max(ImGui::CalcTextSize(SWATCH_MARKED, nullptr, true).x,
                                      ImGui::CalcTextSize(SWATCH_PLAIN, nullptr, true).x);
    return ImVec2(std::max(text_width + 2.0f * padding.x, SWATCH_MIN_SIZE.x),
                  std::max(ImGui::GetTextLineHeight() + 2.0f * padding.y, SWATCH_MIN_SIZE.y));
}

// Stores the choice, writes config.toml at once and asks for the avatar's hat to follow.
void choose_hat(ResMut<AppConfig>& config, std::optional<std::pair<HatKind, HatColor>> hat,
                const engine::EventWriter<LocalHatChanged>& hat_changed) {
    if (hat) {
        config->hat_kind = std::string(hat_kind_info(hat->first).id);
        config->hat_color = std::string(hat_color_info(hat->second).id);
    } else {
        // Kind and colour are set together and cleared together, so that no half of a choice stays
        // behind.
        config->hat_kind.reset();
        config->hat_color.reset();
    }
    save_config(config.get());
    // The event carries no hat. Its reader looks in the configuration, which therefore has to be
    // changed before this.
    hat_changed.send(LocalHatChanged{});
}

// The kind's name, then its five colours. The swatches of every row start at `swatches_x`, so
// that the colours line up in columns.
void hat_row(HatKind kind, const std::optional<std::pair<HatKind, HatColor>>& configured, float swatches_x,
             ResMut<AppConfig>& config, const engine::EventWriter<LocalHatChanged>& hat_changed) {
    const ImVec2 size = swatch_size();
    const float row_y = ImGui::GetCursorPosY();
    ImGui::PushID(int(kind));
    // Centres the name on the taller swatches: with a swatch of 20 and a line of 13 it moves down
    // by 3, the half point being dropped.
    ImGui::SetCursorPosY(row_y + std::floor((size.y - ImGui::GetTextLineHeight()) * 0.5f));
    ImGui::TextUnformatted(hat_kind_info(kind).name.data(),
                           hat_kind_info(kind).name.data() + hat_kind_info(kind).name.size());
    for (const HatColorInfo& color : HAT_COLORS) {
        // Pink opens the row at the shared column; an offset of 0 puts each other colour right
        // behind the item before it. The columns therefore rely on Pink standing first in
        // HAT_COLORS.
        ImGui::SameLine(color.color == HatColor::Pink ? swatches_x : 0.0f);
        // SameLine returns to the height of the previous item, which for the first swatch is the
        // lowered name.
        ImGui::SetCursorPosY(row_y);
        ImGui::PushID(int(color.color));
        // Kind and colour must both match, so the same colour in another row stays plain.
        const bool marked = configured && configured->first == kind && configured->second == color.color;
        const auto& rgb = color.srgb_bytes;
        if (menu_button(marked ? SWATCH_MARKED : SWATCH_PLAIN, size, IM_COL32(rgb[0], rgb[1], rgb[2], 255)))
            choose_hat(config, std::pair{kind, color.color}, hat_changed);
        // Asks about the last item drawn, so no other widget may come between the button and this.
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::TextUnformatted(color.name.data(), color.name.data() + color.name.size());
            ImGui::EndTooltip();
        }
        ImGui::PopID();
    }
    ImGui::PopID();
}

void inventory_panel_body(const Inventory& inventory, ImFont* heading, ResMut<AppConfig>& config,
                          const engine::EventWriter<LocalHatChanged>& hat_changed) {
    // Adds up the counts, not the kinds: entries of 2 and 3 show "Items: 5".
    std::uint64_t items = 0;
    for (const InventoryEntry& entry : inventory.entries) items += entry.count;
    ImGui::TextUnformatted(fmt::format("Items: {}", items).c_str());
    horizontal_separator();
    if (inventory.entries.empty()) ImGui::TextUnformatted("(empty)");
    for (const InventoryEntry& entry : inventory.entries)
        ImGui::TextUnformatted(fmt::format("{}: {}", flower_item_name(entry.kind), entry.count).c_str());
    horizontal_separator();

    ImGui::PushFont(heading);
    ImGui::TextUnformatted("Hats");
    ImGui::PopFont();
    vertical_space(HATS_HEADING_GAP);

    // A click changes the configuration; what this frame shows is the hat from before it.
    const auto configured = config_hat(config.get());
    ImGui::PushStyleColor(ImGuiCol_Text, BUTTON_TEXT);
    // Given its own text's width, since a Selectable of width 0 would stretch across the whole
    // window. It is highlighted when no hat is configured.
    const bool none = ImGui::Selectable("None", !configured, 0, ImVec2(ImGui::CalcTextSize("None").x, 0.0f));
    ImGui::PopStyleColor();
    // Choosing what is already chosen is not filtered out: it saves, rebuilds and announces again.
    if (none) choose_hat(config, std::nullopt, hat_changed);

    float label_width = 0.0f;
    for (const HatKindInfo& kind : HAT_KINDS)
        label_width = std::max(label_width, ImGui::CalcTextSize(kind.name.data(), kind.name.data() + kind.name.size()).x);
    // One column for all rows, set by the widest name: a cursor at 8, a name 60 wide and a spacing
    // of 8 give 76.
    const float swatches_x = ImGui::GetCursorPosX() + label_width + ImGui::GetStyle().ItemSpacing.x;
    for (const HatKindInfo& kind : HAT_KINDS) hat_row(kind.kind, configured, swatches_x, config, hat_changed);

    horizontal_separator();
    ImGui::TextUnformatted("Press [E] near a flower to pick it up");
    ImGui::TextUnformatted("Press [I] to close");
}

// Draws the window anew each frame while it is open. The configuration is mutable here because a
// hat click writes to it from within the drawing.
void inventory_ui(Res<InventoryOpen> open, Res<Inventory> inventory, Res<engine::GuiContext> gui,
                  ResMut<AppConfig> config, engine::EventWriter<LocalHatChanged> hat_changed) {
    if (!open->open) return;
    ImGui::SetCurrentContext(gui->context());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot (1, 1) makes this the place of the window's bottom-right corner: (1264, 704) in a
    // viewport of 1280 by 720 at the origin. Set every frame, it holds that corner still while the
    // contents change the size.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x - WINDOW_CORNER_OFFSET.x,
                                   viewport->Pos.y + viewport->Size.y - WINDOW_CORNER_OFFSET.y),
                            ImGuiCond_Always, ImVec2(1.0f, 1.0f));
    ImFont* heading = gui->font(engine::FontStyle::Proportional, engine::TEXT_HEADING);
    const bool shown = begin_room_panel(WINDOW_TITLE, heading);
    if (shown) {
        ImGui::PushFont(gui->font(engine::FontStyle::Proportional, engine::TEXT_BODY));
        inventory_panel_body(*inventory, heading, config, hat_changed);
        ImGui::PopFont();
    }
    // ImGui needs End even when the panel reports that its contents are not shown.
    ImGui::End();
}

// Takes the old hat off the local avatar, puts the configured one on, and tells the room. Any
// number of clicks since the last run make one rebuild and one message.
void apply_local_hat_change(engine::EventReader<LocalHatChanged> changes, engine::Commands commands,
                            ResMut<engine::Assets<engine::Mesh>> meshes,
                            ResMut<engine::Assets<engine::StandardMaterial>> materials, Res<AppConfig> config,
                            Query<Entity, engine::With<LocalPlayer>> local, Query<const engine::Children&> children,
                            Query<Entity, engine::With<HatMarker>> hat_parts,
                            Query<Entity, engine::With<HatAnchor>> anchors, Option<Res<net::HostPeerId>> host,
                            Option<ResMut<net::ClientSocket>> socket) {
    if (changes.empty()) return;
    // Done before the avatar is looked up: without one the waiting changes are dropped, and
    // nothing is rebuilt or sent.
    changes.clear();
    const auto player = local.single();
    if (!player) return;
    const Entity root = *player;

    // Walks the avatar's tree breadth first, because hat parts may hang at any depth below the
    // root. The root itself is never removed, and the walk does not go below a part that is.
    std::deque<Entity> frontier{root};
    while (!frontier.empty()) {
        const Entity e = frontier.front();
        frontier.pop_front();
        if (e != root && hat_parts.contains(e)) {
            commands.entity(e).despawn();
            continue;
        }
        if (const engine::Children* kids = children.get(e))
            frontier.insert(frontier.end(), kids->entities.begin(), kids->entities.end());
    }

    // With no hat configured the avatar stays bare. Without an anchor only the model is skipped;
    // the message below is still sent.
    if (const auto hat = config_hat(*config)) {
        if (const auto anchor = find_hat_anchor(root, children, anchors))
            commands.entity(*anchor).with_children([&](engine::ChildBuilder& builder) {
                spawn_hat(builder, *meshes, *materials, hat->first, hat->second);
            });
    }

    if (socket && host) {
        net::client_message::HatChange change;
        // When this yields nothing, the message goes out with `hat` left as it was built, so that
        // taking a hat off is announced as well.
        if (const auto hat = config_hat_for_net(*config)) change.hat = net::WireHat{hat->first, hat->second};
        socket->socket->send(host->id, RELIABLE, net::encode_client_message(change));
    }
}

}  // namespace

bool pickup_request_stale(std::chrono::steady_clock::time_point sent_at) {
    // Whole seconds: a request 1.9 s old still waits, one 2.0 s old does not.
    constexpr long MAX_WHOLE_SECONDS = 1;
    // duration_cast cuts off the fraction: 1999 ms count as 1 and are kept, 2000 ms count as 2 and
    // are stale.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent_at);
    return age.count() > MAX_WHOLE_SECONDS;
}

void InventoryPlugin::build(engine::App& app) const {
    app.init_resource<Inventory>()
        .init_resource<PendingPickup>()
        .init_resource<HoveredFlower>()
        .init_resource<InventoryOpen>();
    // The hat is rebuilt into the renderer's stores; an app assembled without the renderer still
    // gets a place to put it.
    app.init_resource<engine::Assets<engine::Mesh>>().init_resource<engine::Assets<engine::StandardMaterial>>();
    app.add_event<LocalHatChanged>();
    // The state condition covers the whole group. A request left pending on leaving InGame is not
    // cleared meanwhile, but its age goes on counting, so it can be dropped soon after the return.
    app.add_systems(engine::Update,
                    engine::group(engine::named(toggle_inventory, "toggle_inventory"),
                                  engine::named(pickup_flower, "pickup_flower"),
                                  engine::named(flower_click_pickup, "flower_click_pickup"),
                                  engine::named(clear_stale_pending_pickup, "clear_stale_pending_pickup"),
                                  engine::named(inventory_ui, "inventory_ui"),
                                  engine::named(apply_local_hat_change, "apply_local_hat_change"))
                        .run_if(engine::in_state(AppState::InGame)));
}
