/*
 * Keeps a player's connection to a room, from opening the peer socket to tearing it down. Entering
 * `Connecting` opens the socket and inserts the per-connection resources; while the socket exists,
 * an ordered chain of systems greets the host, watches the timeout, sends the local position,
 * reads peer and signalling changes and then receives messages. Received packets are believed only
 * from the identified host, and `Receiver` turns them into avatars, flowers, chat lines and queue
 * entries that other systems take up. World changes go through `Commands`, so code within one pass
 * cannot see its own spawns and removals in queries. Losing the connection leads back to
 * `ConnectScreen`, and leaving `InGame` empties the room's state.
 */
#include "net/client.hpp"
#include "net/room.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "world/hat_model.hpp"
#include "net/handover.hpp"
#include "world/world_layout.hpp"

namespace net {

namespace {

using engine::Commands;
using engine::Entity;
using engine::Option;
using engine::Query;
using engine::Res;
using engine::ResMut;
using engine::Transform;
using engine::net::PeerId;

// Positions in the `channels` list that `client_socket_settings` fills; the two have to be changed
// together, since sending and receiving name a channel only by this index.
constexpr std::size_t RELIABLE = 0;
constexpr std::size_t UNRELIABLE = 1;

// Remote avatars cover this share of the remaining way per second of frame time (a quarter per
// frame at 60 frames per second), and land on the target at 15 frames per second or fewer.
constexpr float REMOTE_FOLLOW_RATE = 15.0f;
// A remote avatar stands here until the first snapshot that names it.
constexpr glm::vec3 REMOTE_SPAWN_POINT{0.0f, 0.5f, 0.0f};

constexpr const char* GOAL_REACHED_LINE = "🌸 Everyone reached the goal! The meadow blooms!";

// For a rotation about the vertical axis alone this is the inverse of `yaw_of`, which is why a
// single angle on the wire is enough to turn a remote avatar.
glm::quat yaw_rotation(float yaw) { return glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f)); }

// Along the shorter arc; close rotations blend linearly and renormalise, where the arc's sine
// would divide by almost nothing.
glm::quat slerp_shorter(glm::quat from, glm::quat to, float t) {
    // A quaternion and its negation are the same rotation. A negative dot product means the two
    // lie on opposite halves, and flipping one end keeps the avatar from turning the long way
    // round.
    float dot = glm::dot(from, to);
    if (dot < 0.0f) {
        to = -to;
        dot = -dot;
    }
    // This branch also takes a dot product that rounding has pushed just above 1, for which `acos`
    // below would give NaN.
    if (dot > 1.0f - std::numeric_limits<float>::epsilon()) return glm::normalize(from * (1.0f - t) + to * t);
    const float angle = std::acos(dot);
    // `angle` is half the angle of the turn. For a quarter turn it is 45 degrees, and at t = 0.25
    // the weights are sin(33.75°)/sin(45°) ≈ 0.79 and sin(11.25°)/sin(45°) ≈ 0.28, which gives a
    // turn of 22.5 degrees.
    return (std::sin((1.0f - t) * angle) * from + std::sin(t * angle) * to) / std::sin(angle);
}

// The wire's bytes go through the hat enums and back, so the model gets bytes that stand for a
// result of those conversions, not the raw input. No hat stays no hat.
std::optional<std::pair<std::uint8_t, std::uint8_t>> shown_hat(const std::optional<WireHat>& hat) {
    if (!hat) return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(hat_kind_from_byte(hat->kind)),
                     static_cast<std::uint8_t>(hat_color_from_byte(hat->color))};
}

// Removes the connection's resources; the socket goes first, which closes the connection.
void queue_connection_teardown(Commands& commands) {
    // These removals have to cope with resources that are not there: on a timeout `HostPeerId` may
    // not have been inserted yet, and a loss in the game queues the teardown in
    // `client_update_socket` and again in `cleanup_client`.
    commands.remove_resource<ClientSocket>();
    commands.remove_resource<ConnectionTimer>();
    commands.remove_resource<HostPeerId>();
    commands.remove_resource<HelloSent>();
    commands.remove_resource<HostSilence>();
}

// The caller picks the channel: the greeting goes out once and must arrive, so it is sent
// reliably, while a lost position is made good by the next one.
void send_message(engine::net::PeerSocket& socket, const PeerId& to, std::size_t channel, const ClientMessage& message) {
    std::vector<std::uint8_t> bytes = encode_client_message(message);
    bytes.shrink_to_fit();
    socket.send(to, channel, bytes);
}

}  // namespace

ClientSocketOpener ClientSocketOpener::webrtc() {
    return ClientSocketOpener{[](engine::net::PeerSocketSettings settings) {
        return engine::net::open_peer_socket(std::move(settings));
    }};
}

engine::net::PeerSocketSettings client_socket_settings(std::string room_url) {
    engine::net::PeerSocketSettings settings;
    settings.room_url = std::move(room_url);
    // The order gives the channels their indices: reliable first for `RELIABLE` (0), unreliable
    // second for `UNRELIABLE` (1).
    settings.channels = {engine::net::ChannelConfig::reliable(), engine::net::ChannelConfig::unreliable()};
    settings.signaling_attempts = CLIENT_SIGNALING_ATTEMPTS;
    settings.signaling_retry_delay = CLIENT_SIGNALING_RETRY_DELAY;
    settings.signaling_max_retry_delay = CLIENT_SIGNALING_MAX_RETRY_DELAY;
    // A player talks to its host alone, so it connects to nobody else.
    settings.host_only = true;
    // Comes after the fields are filled, so that whatever it sets takes the place of the values
    // above.
    apply_socket_environment(settings);
    return settings;
}

// Reads the heading from where the rotation takes the +Z axis, so a pitch short of 90 degrees and
// any roll leave it unchanged. The result lies between -π and π. A quarter turn has w = y ≈ 0.707,
// which gives atan2(1, 0) = π/2.
float yaw_of(const glm::quat& q) {
    // Row 0 and row 2 of the third column of the rotation matrix of Ry·Rx·Rz.
    return std::atan2(2.0f * (q.x * q.z + q.w * q.y), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
}

// ---- connection ----

std::optional<std::string_view> refusal_message(engine::net::SignalingState state) {
    using engine::net::SignalingState;
    // A text makes `client_update_socket` give the connection up, while no text lets it log the
    // change and carry on. Without a `default`, compilers that check enum switches can point out a
    // state added later and not sorted into either group.
    switch (state) {
        case SignalingState::RoomFull:
            return "This room is full.";
        case SignalingState::AddressFull:
            return "Too many players from your network are in this room.";
        case SignalingState::BadRoomId:
            return "This room ID is not valid.";
        case SignalingState::Connected:
        case SignalingState::Unreachable:
        case SignalingState::Lost:
        case SignalingState::HostRefused:
            break;
    }
    return std::nullopt;
}

// Runs once on each entry to `Connecting`. An exception from the opener ends up as a log line with
// `socket` still null, and then no connection resource is inserted.
void setup_socket_client(Commands commands, Res<ConnectTarget> target, Res<ClientSocketOpener> opener) {
    if (!target->url) {
        engine::log_warn(CLIENT_LOG_TARGET, "No connect target set — cannot connect");
        return;
    }
    const std::string url = *target->url;
    std::unique_ptr<engine::net::PeerSocket> socket;
    try {
        socket = opener->open(client_socket_settings(url));
    } catch (const std::exception& e) {
        engine::log_warn(CLIENT_LOG_TARGET, "Could not open the peer socket: {}", e.what());
    }
    if (socket) {
        // These four go in together because the systems that run while `ClientSocket` exists take
        // the others as parameters. Fresh values matter: a timer or a sent flag from an earlier
        // connection would cut this one short or suppress its greeting. `HostPeerId` is not among
        // them, as it is known only after the host's announcement.
        commands.insert_resource(ClientSocket{std::move(socket)});
        commands.insert_resource(ConnectionTimer{});
        commands.insert_resource(HelloSent{false});
        commands.insert_resource(HostSilence{});
    }
    engine::log_info(CLIENT_LOG_TARGET, "Connecting to room: {}", url);
}

void send_hello_when_connected(ResMut<ClientSocket> socket, Option<Res<HostPeerId>> host, ResMut<HelloSent> hello_sent,
                               Res<AppConfig> config, Res<SessionName> session_name) {
    // The host is identified by the last system of the chain and this is the first, so the
    // greeting goes out in a later pass than the announcement. The flag then keeps it to one per
    // connection.
    if (!host || hello_sent.get().sent) return;
    client_message::Hello hello;
    // A name chosen for the session wins over the configured one; an empty session name counts as
    // none chosen.
    hello.name = session_name->name.empty() ? config->player_name : session_name->name;
    hello.avatar = config->avatar_index;
    if (auto hat = config_hat_for_net(*config)) hello.hat = WireHat{hat->first, hat->second};
    send_message(*socket->socket, host->id, RELIABLE, hello);
    hello_sent->sent = true;
}

// The timer covers the whole way from opening the socket to `YouAre`, including the wait for the
// host's announcement. It advances only in `Connecting`, so the switch to `InGame` on `YouAre` is
// what stops it.
void check_connection_timeout(Commands commands, Res<engine::Time> time, ResMut<ConnectionTimer> timer,
                              ResMut<engine::NextState<AppState>> next, ResMut<ConnectionError> error) {
    timer->tick(time->delta());
    if (!timer.get().finished()) return;
    engine::log_warn(CLIENT_LOG_TARGET, "Connection timed out — no YouAre received within 5 seconds");
    error->message = "Connection failed";
    queue_connection_teardown(commands);
    next->set(AppState::ConnectScreen);
}

// Collects every possible reason for ending the connection first and acts on one afterwards, in
// this order: refusal by the server, host gone, host silent, socket closed. With none of them it
// returns without touching the connection.
void client_update_socket(Commands commands, ResMut<ClientSocket> socket, ResMut<ConnectionError> error,
                          ResMut<engine::NextState<AppState>> next, Option<Res<HostPeerId>> host,
                          Option<Res<HostSilence>> host_silence) {
    engine::net::PeerSocket& s = *socket.get().socket;
    // First: a socket that has closed has already said why, and the changes read below hold it.
    const bool closed = s.closed();
    bool host_gone = false;
    for (const auto& change : s.update_peers()) {
        if (change.state == engine::net::PeerState::Connected) {
            engine::log_info(CLIENT_LOG_TARGET, "Connected to peer {} in room", change.peer.to_string());
        } else {
            // Another player's departure is only logged here; the avatar and the name go when the
            // host sends `PlayerLeft`.
            engine::log_info(CLIENT_LOG_TARGET, "Peer {} disconnected from room", change.peer.to_string());
            if (host && change.peer == host->id) host_gone = true;
        }
    }
    // The server naming no host says nothing (it may have restarted without its memory of the
    // role); naming another one means this host no longer holds the room.
    if (host) {
        if (const auto named = s.host(); named && *named != host->id) host_gone = true;
    }
    std::optional<std::string_view> refusal;
    // One pass can bring several changes. A refusal among them stands even if a harmless change
    // follows, and of several refusals the last one gives the text.
    for (const auto& change : s.signaling_changes()) {
        if (change.state == engine::net::SignalingState::Connected) {
            engine::log_info(CLIENT_LOG_TARGET, "Signalling server reached");
        } else if (auto words = refusal_message(change.state)) {
            engine::log_warn(CLIENT_LOG_TARGET, "Signalling server turned this client away ({})", change.reason);
            refusal = words;
        } else {
            engine::log_warn(CLIENT_LOG_TARGET, "Signalling server out of reach ({}) — trying again", change.reason);
        }
    }
    // Silence counts only against a known host. The counter is kept by `client_receive_messages`,
    // which runs later in the chain, so the value judged here is that of the previous pass.
    const bool host_silent = host && host_silence && host_silence->silent >= HOST_SILENCE_LIMIT;
    // The branch is empty but needed: without it a refusal on a socket that is still open would
    // reach the `!closed` return below and be dropped.
    if (refusal) {
        // Said above, in the player's own words below.
    } else if (host_gone) {
        engine::log_warn(CLIENT_LOG_TARGET, "The host {} left the room — resetting the connection", host->id.to_string());
    } else if (host_silent) {
        engine::log_warn(CLIENT_LOG_TARGET, "Nothing from the host {} for {} s — resetting the connection",
                         host->id.to_string(), std::chrono::duration_cast<std::chrono::seconds>(HOST_SILENCE_LIMIT).count());
    } else if (!closed) {
        return;
    } else {
        engine::log_warn(CLIENT_LOG_TARGET, "Socket channel closed unexpectedly — resetting the connection");
    }
    // Only a refusal has its own text for the player; the other three reasons differ in the log
    // alone.
    error->message = std::string(refusal.value_or("Connection lost. Please reconnect."));
    // The teardown is queued here too because `cleanup_client` runs only on leaving `InGame`, and
    // this system can also end a connection that is still in `Connecting`.
    queue_connection_teardown(commands);
    next->set(AppState::ConnectScreen);
}

void cleanup_client(Commands commands, ResMut<RemotePlayers> remote_players, ResMut<LocalPlayerId> local_player_id,
                    ResMut<PendingFlowerState> pending_flower_state, ResMut<RemoteHatChangeQueue> hat_queue,
                    ResMut<GameMessageQueue> game_queue, ResMut<ScavengerHuntQueue> hunt_queue,
                    ResMut<FishScatterQueue> fish_queue) {
    // Closes the socket when the player leaves the game by a way that did not pass through
    // `client_update_socket`.
    queue_connection_teardown(commands);
    // Only the map is emptied. The avatar entities carry `StateScoped` for `InGame` from their
    // spawn, which ties their removal to leaving that state.
    remote_players->avatars.clear();
    remote_players->names.clear();
    local_player_id->id.reset();
    pending_flower_state->ids.reset();
    // Player ids belong to one room: a change left over would dress whoever gets the id next door.
    hat_queue->changes.clear();
    // What the last frames of the room received would otherwise open the next visit with a vote,
    // a hunt or a fish scatter of a room that is gone.
    game_queue->messages.clear();
    hunt_queue->messages.clear();
    fish_queue->ponds.clear();
}

// ---- dispatch ----

namespace {

// Everything one pass of the receiver touches, so each message's handling reads on its own.
struct Receiver {
    // The reference members point at the parameters of `client_receive_messages`, so a `Receiver`
    // must not outlive that call. It is filled there by position: a member added, removed or moved
    // here needs the same change in that initialiser.
    Commands& commands;
    ResMut<engine::Assets<engine::Mesh>>& meshes;
    ResMut<engine::Assets<engine::StandardMaterial>>& materials;
    ResMut<RemotePlayers>& remote_players;
    ResMut<LocalPlayerId>& local_player_id;
    ResMut<ChatHistory>& chat_history;
    ResMut<engine::NextState<AppState>>& next;
    Res<engine::State<AppState>>& state;
    Query<Entity, engine::With<RemotePlayerTarget>>& with_target;
    Option<Res<FlowerAssets>>& flower_assets;
    Query<Entity, const FlowerId&>& flowers;
    ResMut<PendingFlowerState>& pending_flower_state;
    ResMut<Inventory>& inventory;
    ResMut<PendingPickup>& pending_pickup;
    ResMut<RoomFlowerGoal>& flower_goal;
    ResMut<GameMessageQueue>& game_queue;
    ResMut<FishScatterQueue>& fish_queue;
    ResMut<RemoteHatChangeQueue>& hat_queue;
    Option<Res<QuibbitModelAssets>>& quibbit_assets;
    ResMut<ScavengerHuntQueue>& hunt_queue;
    ResMut<HideSeekQueue>& hide_seek_queue;

    // Computed on the first message that needs it, at most once a pass.
    std::optional<std::vector<FlowerRecord>> flower_list;
    // Whether each flower that this pass's messages named stands after them, by id.
    std::map<std::uint32_t, bool> flowers_standing;

    // The host's flower ids are used as indices into this list, so both sides need the same
    // flowers in the same order. The returned reference stays good for the rest of the pass, since
    // the list is not built again.
    const std::vector<FlowerRecord>& shared_flowers() {
        if (!flower_list) flower_list = flower_spawn_points();
        return *flower_list;
    }

    // Searches the world as it was before this pass's commands; a flower spawned or despawned by
    // them does not show yet.
    std::optional<Entity> flower_entity(std::uint32_t id) const {
        for (const auto& [entity, flower_id] : flowers)
            if (flower_id.value == id) return entity;
        return std::nullopt;
    }

    void operator()(const server_message::HostAnnounce&) {}  // taken before dispatch

    // Only the first `YouAre` of a connection changes the state; one that comes while already in
    // the game just sets the id again.
    void operator()(const server_message::YouAre& m) {
        local_player_id->id = m.player_id;
        if (state->get() == AppState::Connecting) next->set(AppState::InGame);
    }

    void operator()(const server_message::PlayerJoined& m) {
        // The player's own join gets no avatar, but its name and chat line are still recorded
        // below. The comparison depends on `YouAre` having set the local id by then.
        if (local_player_id.get().id != m.player_id) {
            // A repeated announcement must not leave the earlier avatar standing with no entry.
            if (auto it = remote_players.get().avatars.find(m.player_id); it != remote_players.get().avatars.end())
                commands.entity(it->second).despawn();
            auto root = commands.spawn(Transform::from_translation(REMOTE_SPAWN_POINT), engine::Visibility::Inherited,
                                       PlayerName{m.name}, engine::StateScoped<AppState>{AppState::InGame});
            // Without the model assets the avatar is a bare root: it still has its name and
            // follows snapshots, but nothing is drawn under it by this handler.
            if (quibbit_assets) {
                const auto hat = shown_hat(m.hat);
                const auto tint = avatar_tint(m.avatar);
                root.with_children([&](engine::ChildBuilder& children) {
                    spawn_quibbit_model(children, quibbit_assets->scene, tint, hat, *meshes, *materials);
                });
            }
            // The id is known although the spawn itself is still queued, so later messages of the
            // same pass, such as a snapshot or a `PlayerLeft`, already find the avatar.
            remote_players->avatars[m.player_id] = root.id();
        }
        remote_players->names[m.player_id] = m.name;
        push_system_chat_line(*chat_history, fmt::format("{} joined", m.name));
    }

    void operator()(const server_message::PlayerLeft& m) {
        // Avatar and name are looked up separately because the local player has a name entry but
        // no avatar.
        if (auto it = remote_players.get().avatars.find(m.player_id); it != remote_players.get().avatars.end()) {
            commands.entity(it->second).despawn();
            remote_players->avatars.erase(m.player_id);
        }
        if (auto it = remote_players.get().names.find(m.player_id); it != remote_players.get().names.end()) {
            // Copied before the erase, which destroys the string that `it` refers to. With the
            // entry gone, a repeated `PlayerLeft` writes no second chat line.
            const std::string name = it->second;
            remote_players->names.erase(m.player_id);
            if (!name.empty()) push_system_chat_line(*chat_history, fmt::format("{} left", name));
        }
    }

    void operator()(const server_message::Chat& m) {
        chat_history->push(ChatLine{ChatLine::Player{m.sender_name, m.text, m.sender_id}});
    }

    void operator()(const server_message::Snapshot& m) {
        for (const auto& entry : m.players) {
            auto it = remote_players.get().avatars.find(entry.player_id);
            // Skips players whose `PlayerJoined` has not been handled, and the local player, whose
            // position is not taken from the host here.
            if (it == remote_players.get().avatars.end()) continue;
            const RemotePlayerTarget target{{entry.x, entry.y, entry.z}, entry.yaw};
            // An avatar that has a target only gets a new one and glides there. On its first
            // snapshot it is also put straight at the position, or it would slide in from
            // `REMOTE_SPAWN_POINT`. Two snapshots in one pass may both take the second branch,
            // since the query does not see the queued insert; the later pose then stands.
            if (with_target.contains(it->second)) {
                commands.entity(it->second).insert(target);
            } else {
                Transform pose = Transform::from_translation(target.position);
                pose.rotation = yaw_rotation(entry.yaw);
                commands.entity(it->second).insert(pose, target);
            }
        }
    }

    void operator()(const server_message::FlowerState& m) { pending_flower_state->ids = m.picked_ids; }

    void operator()(const server_message::FlowerPicked& m) {
        // Noted for every pick, whoever made it; the lines below concern only a pickup that this
        // client is waiting for.
        flowers_standing[m.flower_id] = false;
        const auto& pending = pending_pickup.get().pickup;
        if (!pending || pending->flower_id != m.flower_id) return;
        const auto& list = shared_flowers();
        // Clearing the pending pickup afterwards makes a repeated message add nothing more. An id
        // beyond the list adds no flower but still ends the wait.
        if (m.flower_id < list.size()) inventory->add(list[m.flower_id].kind);
        pending_pickup->pickup.reset();
    }

    void operator()(const server_message::FlowerRespawned& m) {
        if (!flower_assets) return;
        const auto& list = shared_flowers();
        // `settle_flowers` indexes the list by id without a check of its own for flowers marked as
        // standing, so an id outside the list must be stopped here. With 10 flowers, id 9 passes
        // and id 10 does not.
        if (m.flower_id >= list.size()) return;
        flowers_standing[m.flower_id] = true;
    }

    // Spawns and despawns take effect only when the pass's commands run, after every message of
    // the pass: the flowers are settled once, from the last word on each, so that a pick and a
    // respawn of one flower in one pass leave it as the host has it, in either order.
    void settle_flowers() {
        // Say flower 7 is in the world. A pick followed by a respawn leaves `true`, and as the
        // entity is still there nothing is done; a respawn followed by a pick leaves `false`, and
        // the entity is despawned. If it is not in the world, `true` plants it and `false` does
        // nothing.
        for (const auto& [id, standing] : flowers_standing) {
            const auto entity = flower_entity(id);
            if (!standing && entity) commands.entity(*entity).despawn();
            // A flower that stands already is not planted a second time on the same spot.
            if (standing && !entity && flower_assets) spawn_flower(commands, *flower_assets, shared_flowers()[id]);
        }
    }

    void operator()(const server_message::GameProposed& m) {
        game_queue->messages.push_back(game_message::Proposed{m.proposer_name, static_cast<std::uint8_t>(m.game), m.seconds});
    }
    void operator()(const server_message::GameCancelled& m) {
        game_queue->messages.push_back(game_message::Cancelled{static_cast<std::uint8_t>(m.reason)});
    }
    void operator()(const server_message::GameStarting& m) {
        game_queue->messages.push_back(game_message::Starting{static_cast<std::uint8_t>(m.game)});
    }

    // Both numbers come from the host and replace the old pair, so nothing is counted up here and
    // a repeated message changes nothing.
    void operator()(const server_message::RoomFlowerProgress& m) { flower_goal->progress = std::pair{m.picked, m.goal}; }

    void operator()(const server_message::GoalReached&) {
        push_system_chat_line(*chat_history, GOAL_REACHED_LINE);
        flower_goal->celebrate = true;
    }

    void operator()(const server_message::HuntStarted& m) {
        hunt_queue->messages.push_back(hunt_message::Started{m.positions});
    }
    void operator()(const server_message::HuntFlowerPicked& m) {
        hunt_queue->messages.push_back(hunt_message::Picked{m.hunt_flower, m.picker_id});
    }
    void operator()(const server_message::HuntResults& m) {
        hunt_queue->messages.push_back(hunt_message::Ended{m.results});
    }

    // The three kinds share one queue and are stored as received, which keeps start, phase and end
    // in the order in which they arrived.
    void operator()(const server_message::HideSeekStarted& m) { hide_seek_queue->messages.emplace_back(m); }
    void operator()(const server_message::HideSeekPhase& m) { hide_seek_queue->messages.emplace_back(m); }
    void operator()(const server_message::HideSeekEnded& m) { hide_seek_queue->messages.emplace_back(m); }

    void operator()(const server_message::FishScatter& m) {
        // The fish index their ponds by this number; there are only so many ponds.
        if (m.pond >= PONDS.size()) return;
        fish_queue->ponds.push_back(m.pond);
    }

    // Only queued, because changing a hat means searching the avatar's children, and those of an
    // avatar joined in this same pass are not in the world yet. `apply_remote_hat_changes` does
    // that work.
    void operator()(const server_message::HatChanged& m) { hat_queue->changes.push_back({m.player_id, m.hat}); }
};

}  // namespace

// Reads the reliable channel before the unreliable one, so that a player who joined in this pass
// already has an avatar entry when a snapshot naming them is handled. The flowers and the silence
// counter are settled after both, as they depend on everything the pass received.
void client_receive_messages(
    ResMut<ClientSocket> socket, Commands commands, ResMut<engine::Assets<engine::Mesh>> meshes,
    ResMut<engine::Assets<engine::StandardMaterial>> materials, ResMut<RemotePlayers> remote_players,
    ResMut<LocalPlayerId> local_player_id, ResMut<ChatHistory> chat_history, ResMut<engine::NextState<AppState>> next,
    Res<engine::State<AppState>> state, Query<Entity, engine::With<RemotePlayerTarget>> with_target,
    Option<Res<FlowerAssets>> flower_assets, Query<Entity, const FlowerId&> flowers,
    ResMut<PendingFlowerState> pending_flower_state, ResMut<Inventory> inventory, ResMut<PendingPickup> pending_pickup,
    ResMut<RoomFlowerGoal> flower_goal, ResMut<GameMessageQueue> game_queue, ResMut<FishScatterQueue> fish_queue,
    ResMut<RemoteHatChangeQueue> hat_queue, Option<Res<QuibbitModelAssets>> quibbit_assets,
    ResMut<ScavengerHuntQueue> hunt_queue, Option<Res<HostPeerId>> host, ResMut<HideSeekQueue> hide_seek_queue,
    Res<engine::Time> time, Option<ResMut<HostSilence>> host_silence) {
    Receiver receiver{commands,       meshes,         materials,      remote_players,       local_player_id,
                      chat_history,   next,           state,          with_target,          flower_assets,
                      flowers,        pending_flower_state, inventory, pending_pickup,      flower_goal,
                      game_queue,     fish_queue,     hat_queue,      quibbit_assets,       hunt_queue,
                      hide_seek_queue, std::nullopt,  {}};
    engine::net::PeerSocket& s = *socket.get().socket;

    // The host is the peer that the signalling server names as the holder of the room's host role
    // and that announces itself from its own id: any other peer of the room could claim to be the
    // host, and is believed in nothing.
    std::optional<PeerId> host_id;
    if (host) host_id = host->id;
    const std::optional<PeerId> role = s.host();

    bool heard_from_host = false;
    for (auto& packet : s.receive(RELIABLE)) {
        // Checked before decoding: a packet that cannot be decoded still shows that the host is
        // there.
        if (host_id && packet.from == *host_id) heard_from_host = true;
        auto message = decode_server_message(packet.bytes);
        if (!message) continue;
        if (const auto* announce = std::get_if<server_message::HostAnnounce>(&*message)) {
            const PeerId named{announce->host_peer_id};
            // Sender, announced id and the server's role holder must all be the same peer. While
            // the server names no holder, `role` is empty, equals no id, and no announcement is
            // accepted.
            if (packet.from != named || role != named) continue;
            // A known host is not replaced within a connection. When the role moves to another
            // peer, `client_update_socket` ends the connection instead.
            if (host_id && *host_id != named) continue;
            commands.insert_resource(HostPeerId{named});
            engine::log_info(CLIENT_LOG_TARGET, "Host identified: {}", named.to_string());
            // The `HostPeerId` resource is only queued for insertion; this local copy lets the
            // host's remaining packets of the same pass through.
            host_id = named;
            continue;
        }
        // Less strict than the test for an announcement: once host A is accepted, its messages
        // count while the server names A or nobody, and are dropped as soon as it names B.
        if (!host_id || packet.from != *host_id || (role && *role != *host_id)) continue;
        if (std::holds_alternative<server_message::Snapshot>(*message)) continue;  // only on channel 1
        // `receiver` is passed as an lvalue and not copied, so what one message records, such as
        // the standing flowers, is there for the next.
        std::visit(receiver, *message);
    }

    for (auto& packet : s.receive(UNRELIABLE)) {
        if (host_id && packet.from == *host_id) heard_from_host = true;
        auto message = decode_server_message(packet.bytes);
        if (!message || !host_id || packet.from != *host_id || (role && *role != *host_id)) continue;
        // Everything but snapshots is ignored on this channel, which may lose packets; the other
        // messages report single events that nothing here would ask for again.
        if (const auto* snapshot = std::get_if<server_message::Snapshot>(&*message)) receiver(*snapshot);
    }
    receiver.settle_flowers();
    // Three passes of 16 ms without a packet bring the counter to 48 ms, and one packet from the
    // host puts it back to zero. Outside `InGame` it stands still, as `check_connection_timeout`
    // watches over `Connecting`.
    if (host_silence && state->get() == AppState::InGame)
        host_silence->silent = heard_from_host ? engine::Duration::zero() : host_silence->silent + time->delta();
}

// ---- remote avatars ----

void client_send_position(ResMut<ClientSocket> socket, Option<Res<HostPeerId>> host,
                          Query<const Transform&, engine::With<LocalPlayer>> local) {
    // There is nobody to send to until the host has been identified, and the null check below
    // covers a pass without a local player's transform.
    if (!host) return;
    const Transform* player = local.single();
    if (!player) return;
    // Only the heading travels, not the full rotation; pitch and roll are lost, and receivers
    // rebuild an upright pose with `yaw_rotation`.
    const client_message::Position position{player->translation.x, player->translation.y, player->translation.z,
                                            yaw_of(player->rotation)};
    send_message(*socket.get().socket, host->id, UNRELIABLE, position);
}

void interpolate_remote_players(Res<engine::Time> time, Query<Transform&, const RemotePlayerTarget&> avatars) {
    // The cap keeps slow frames from overshooting: at 10 frames per second the product is 1.5,
    // which would carry the avatar half the distance past its target. At 60 it is 0.25, so a gap
    // of 4 shrinks to 3, then to 2.25.
    const float t = std::min(REMOTE_FOLLOW_RATE * time->delta_seconds(), 1.0f);
    for (auto [transform, target] : avatars) {
        transform.translation = target.position * t + transform.translation * (1.0f - t);
        transform.rotation = slerp_shorter(transform.rotation, yaw_rotation(target.yaw), t);
    }
}

void apply_remote_hat_changes(ResMut<RemoteHatChangeQueue> queue, Commands commands,
                              ResMut<engine::Assets<engine::Mesh>> meshes,
                              ResMut<engine::Assets<engine::StandardMaterial>> materials,
                              Res<RemotePlayers> remote_players, Query<const engine::Children&> children,
                              Query<Entity, engine::With<HatMarker>> hat_parts,
                              Query<Entity, engine::With<HatAnchor>> anchors) {
    if (queue.get().changes.empty()) return;
    // The queue is moved out so that the changes can be compared with each other below; the
    // `clear` is needed because a moved-from vector is not guaranteed to be empty.
    const std::vector<RemoteHatChange> changes = std::move(queue->changes);
    queue->changes.clear();

    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (remote_players->avatars.empty()) return;
        const RemoteHatChange& change = changes[i];
        auto avatar = remote_players->avatars.find(change.player_id);
        // A change for a player without an avatar is dropped rather than kept for later.
        if (avatar == remote_players->avatars.end()) continue;
        // The hat built for an earlier change is not in the world until this system's commands
        // are applied, so it could not be found and removed: only a player's last change counts.
        const bool superseded = std::any_of(changes.begin() + std::ptrdiff_t(i) + 1, changes.end(),
                                            [&](const RemoteHatChange& later) { return later.player_id == change.player_id; });
        if (superseded) continue;

        // Walks the avatar's whole subtree with an explicit stack, since hat parts may sit at any
        // depth. The walk does not go below a part it despawns, and the root is exempt from the
        // marker test so that the avatar itself stays.
        std::vector<Entity> pending{avatar->second};
        while (!pending.empty()) {
            const Entity e = pending.back();
            pending.pop_back();
            if (e != avatar->second && hat_parts.contains(e)) {
                commands.entity(e).despawn();
                continue;
            }
            if (const engine::Children* kids = children.get(e))
                pending.insert(pending.end(), kids->entities.begin(), kids->entities.end());
        }

        // No hat in the change means taking it off, which the walk above has already done; leaving
        // any earlier would keep the old hat on.
        if (!change.hat) continue;
        const auto anchor = find_hat_anchor(avatar->second, children, anchors);
        if (!anchor) continue;
        const HatKind kind = hat_kind_from_byte(change.hat->kind);
        const HatColor color = hat_color_from_byte(change.hat->color);
        commands.entity(*anchor).with_children(
            [&](engine::ChildBuilder& builder) { spawn_hat(builder, *meshes, *materials, kind, color); });
    }
}

// ---- plugin ----

void ClientPlugin::build(engine::App& app) const {
    // These last as long as the app, unlike `ClientSocket` and its companions, which exist only
    // during a connection. Systems that take them as plain parameters therefore work without a
    // connection too.
    app.init_resource<RemotePlayers>()
        .init_resource<LocalPlayerId>()
        .init_resource<ConnectionError>()
        .init_resource<ConnectTarget>()
        .init_resource<FishScatterQueue>()
        .init_resource<RemoteHatChangeQueue>();
    // What the receiver hands over belongs to the features, which register it before this plugin
    // is added; an app assembled without one of them still gets a place to write to.
    app.init_resource<ChatHistory>()
        .init_resource<RoomFlowerGoal>()
        .init_resource<Inventory>()
        .init_resource<PendingPickup>()
        .init_resource<GameMessageQueue>()
        .init_resource<ScavengerHuntQueue>()
        .init_resource<HideSeekQueue>()
        .init_resource<PendingFlowerState>()
        .init_resource<engine::Assets<engine::Mesh>>()
        .init_resource<engine::Assets<engine::StandardMaterial>>();
    // Tests put their own socket opener in place before adding the plugin.
    if (!app.world().has_resource<ClientSocketOpener>()) app.insert_resource(ClientSocketOpener::webrtc());

    app.add_systems(engine::OnEnter(AppState::Connecting), engine::named(setup_socket_client, "setup_socket_client"));
    // The condition on `ClientSocket` guards the whole chain because its systems take the socket
    // and its companions as required parameters. The last two have no state condition: they must
    // run in `Connecting`, to identify the host and receive `YouAre`, as well as in `InGame`.
    app.add_systems(
        engine::Update,
        engine::chain(engine::named(send_hello_when_connected, "send_hello_when_connected")
                          .run_if(engine::in_state(AppState::Connecting)),
                      engine::named(check_connection_timeout, "check_connection_timeout")
                          .run_if(engine::in_state(AppState::Connecting)),
                      engine::named(client_send_position, "client_send_position").run_if(engine::in_state(AppState::InGame)),
                      engine::named(client_update_socket, "client_update_socket"),
                      engine::named(client_receive_messages, "client_receive_messages"))
            .run_if(engine::resource_exists<ClientSocket>()));
    // Registered apart from the chain, with no order set between them and it, so a target or hat
    // change may be taken up in the same frame or the next.
    app.add_systems(engine::Update,
                    engine::named(interpolate_remote_players, "interpolate_remote_players")
                        .run_if(engine::in_state(AppState::InGame)),
                    engine::named(apply_remote_hat_changes, "apply_remote_hat_changes")
                        .run_if(engine::in_state(AppState::InGame)));
    // Tied to leaving `InGame` alone, so a connection that fails in `Connecting` has to queue its
    // own teardown.
    app.add_systems(engine::OnExit(AppState::InGame), engine::named(cleanup_client, "cleanup_client"));
}

}  // namespace net
