#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "engine/ecs.hpp"
#include "engine/net/peer_socket.hpp"
#include "engine/render/render.hpp"
#include "net/handover.hpp"
#include "net/messages.hpp"
#include "shell/app_state.hpp"
#include "shell/config.hpp"
#include "world/avatar.hpp"
#include "world/celebration.hpp"
#include "world/fish.hpp"
#include "world/flowers.hpp"
#include "world/hat_model.hpp"
#include "world/player.hpp"

namespace net {

// The room to connect to: "{signalling URL}/{room id}", set by the join-room screen.
struct ConnectTarget {
    std::optional<std::string> url;
};

// Why the last connection attempt ended, for the join-room screen; cleared when a new one starts.
struct ConnectionError {
    std::optional<std::string> message;
};

// Log target of every client connection line.
inline constexpr std::string_view CLIENT_LOG_TARGET = "pellwick::net::client";

// The client keeps trying to reach its signalling server for as long as its connection lasts (0:
// no limit on the tries), 1 s after a loss and then twice as long each time up to 5 s. In the
// room, the game goes through the peer connection to the host alone, so a signalling server that
// is away (restarted, or down for a while) leaves the players where they are; only the host's
// going ends a visit. While connecting, the connection's own time-out gives up.
inline constexpr int CLIENT_SIGNALING_ATTEMPTS = 0;
inline constexpr std::chrono::milliseconds CLIENT_SIGNALING_RETRY_DELAY{1'000};
inline constexpr std::chrono::milliseconds CLIENT_SIGNALING_MAX_RETRY_DELAY{5'000};

// The host's silence after the socket opens before the attempt is given up.
inline constexpr engine::Duration CONNECTION_TIMEOUT = std::chrono::seconds(5);
// In the room, the host sends a snapshot twenty times a second: a host that has sent nothing for
// this long is gone, though nobody said so (it died while the signalling server was away).
inline constexpr engine::Duration HOST_SILENCE_LIMIT = std::chrono::seconds(10);

// The client's peer socket. The client chain runs only while it exists; removing it closes the
// connection.
struct ClientSocket {
    std::unique_ptr<engine::net::PeerSocket> socket;
};

// How `setup_socket_client` opens the socket: the engine's WebRTC socket unless replaced (tests
// put a scripted socket in its place).
struct ClientSocketOpener {
    std::function<std::unique_ptr<engine::net::PeerSocket>(engine::net::PeerSocketSettings)> open;
    static ClientSocketOpener webrtc();
};

// The socket library's defaults on the room URL. PELLWICK_STUN_SERVERS (comma-separated, may be
// empty) and PELLWICK_ICE_ADDRESSES replace the STUN list and the offered addresses when set, so
// that tests stay on loopback.
engine::net::PeerSocketSettings client_socket_settings(std::string room_url);

// The host's peer id, once a peer has announced itself as the host from its own id, and the
// signalling server names that peer as the holder of the room's host role.
struct HostPeerId {
    engine::net::PeerId id;
};

// This client's player id in the room, from the host's YouAre.
struct LocalPlayerId {
    std::optional<std::uint64_t> id;
};

// Whether this socket's one Hello has gone out.
struct HelloSent {
    bool sent = false;
};

// How long nothing has arrived from the host while in the room, counted frame by frame once the
// frame's packets have been read (so a frame that came late does not count against the host).
struct HostSilence {
    engine::Duration silent{0};
};

// Counts the time spent connecting, in whole nanoseconds.
struct ConnectionTimer {
    engine::Duration duration = CONNECTION_TIMEOUT;
    engine::Duration elapsed{0};

    void tick(engine::Duration step) { elapsed += step; }
    bool finished() const { return elapsed >= duration; }
};

// The other players of the room: the root of each one's avatar, and the names the host gave.
struct RemotePlayers {
    std::map<std::uint64_t, engine::Entity> avatars;
    std::map<std::uint64_t, std::string> names;
};

// The pose the host last reported for a remote avatar, which the avatar glides toward.
struct RemotePlayerTarget {
    glm::vec3 position{0.0f};
    float yaw = 0.0f;  // radians about +y
};

struct RemoteHatChange {
    std::uint64_t player_id = 0;
    std::optional<WireHat> hat;  // the bytes as received
    bool operator==(const RemoteHatChange&) const = default;
};

// Hat changes of remote players, oldest first, applied once their avatars exist.
struct RemoteHatChangeQueue {
    std::vector<RemoteHatChange> changes;
};

// What the join-room screen says when the signalling server turned the connection away for good
// (the socket has stopped, and a new try is the player's to make); nothing for any other change.
std::optional<std::string_view> refusal_message(engine::net::SignalingState state);

// ---- systems ----

void setup_socket_client(engine::Commands commands, engine::Res<ConnectTarget> target,
                         engine::Res<ClientSocketOpener> opener);
void send_hello_when_connected(engine::ResMut<ClientSocket> socket, engine::Option<engine::Res<HostPeerId>> host,
                               engine::ResMut<HelloSent> hello_sent, engine::Res<AppConfig> config,
                               engine::Res<SessionName> session_name);
void check_connection_timeout(engine::Commands commands, engine::Res<engine::Time> time,
                              engine::ResMut<ConnectionTimer> timer, engine::ResMut<engine::NextState<AppState>> next,
                              engine::ResMut<ConnectionError> error);
void client_send_position(engine::ResMut<ClientSocket> socket, engine::Option<engine::Res<HostPeerId>> host,
                          engine::Query<const engine::Transform&, engine::With<LocalPlayer>> local);
// Ends the connection at once when the signalling server turns it away for good, saying why on
// the join-room screen (see refusal_message). Also ends it when the announced host leaves (its
// peer connection ends), has sent nothing for HOST_SILENCE_LIMIT, or the signalling server names
// another peer as the host: nothing the room does would reach this client any more.
void client_update_socket(engine::Commands commands, engine::ResMut<ClientSocket> socket,
                          engine::ResMut<ConnectionError> error, engine::ResMut<engine::NextState<AppState>> next,
                          engine::Option<engine::Res<HostPeerId>> host,
                          engine::Option<engine::Res<HostSilence>> host_silence);
void client_receive_messages(
    engine::ResMut<ClientSocket> socket, engine::Commands commands, engine::ResMut<engine::Assets<engine::Mesh>> meshes,
    engine::ResMut<engine::Assets<engine::StandardMaterial>> materials, engine::ResMut<RemotePlayers> remote_players,
    engine::ResMut<LocalPlayerId> local_player_id, engine::ResMut<ChatHistory> chat_history,
    engine::ResMut<engine::NextState<AppState>> next, engine::Res<engine::State<AppState>> state,
    engine::Query<engine::Entity, engine::With<RemotePlayerTarget>> with_target,
    engine::Option<engine::Res<FlowerAssets>> flower_assets, engine::Query<engine::Entity, const FlowerId&> flowers,
    engine::ResMut<PendingFlowerState> pending_flower_state, engine::ResMut<Inventory> inventory,
    engine::ResMut<PendingPickup> pending_pickup, engine::ResMut<RoomFlowerGoal> flower_goal,
    engine::ResMut<GameMessageQueue> game_queue, engine::ResMut<FishScatterQueue> fish_queue,
    engine::ResMut<RemoteHatChangeQueue> hat_queue, engine::Option<engine::Res<QuibbitModelAssets>> quibbit_assets,
    engine::ResMut<ScavengerHuntQueue> hunt_queue, engine::Option<engine::Res<HostPeerId>> host,
    engine::ResMut<HideSeekQueue> hide_seek_queue, engine::Res<engine::Time> time,
    engine::Option<engine::ResMut<HostSilence>> host_silence);
void interpolate_remote_players(engine::Res<engine::Time> time,
                                engine::Query<engine::Transform&, const RemotePlayerTarget&> avatars);
void apply_remote_hat_changes(engine::ResMut<RemoteHatChangeQueue> queue, engine::Commands commands,
                              engine::ResMut<engine::Assets<engine::Mesh>> meshes,
                              engine::ResMut<engine::Assets<engine::StandardMaterial>> materials,
                              engine::Res<RemotePlayers> remote_players,
                              engine::Query<const engine::Children&> children,
                              engine::Query<engine::Entity, engine::With<HatMarker>> hat_parts,
                              engine::Query<engine::Entity, engine::With<HatAnchor>> anchors);
// Leaving a room, however it is left (the pause menu, a lost connection): the connection goes,
// and nothing of this room waits to be shown in the next.
void cleanup_client(engine::Commands commands, engine::ResMut<RemotePlayers> remote_players,
                    engine::ResMut<LocalPlayerId> local_player_id, engine::ResMut<PendingFlowerState> pending_flower_state,
                    engine::ResMut<RemoteHatChangeQueue> hat_queue, engine::ResMut<GameMessageQueue> game_queue,
                    engine::ResMut<ScavengerHuntQueue> hunt_queue, engine::ResMut<FishScatterQueue> fish_queue);

// The heading of a rotation: its angle about +y, taken first in a Y, X, Z decomposition.
float yaw_of(const glm::quat& rotation);

struct ClientPlugin {
    void build(engine::App& app) const;
};

}  // namespace net
