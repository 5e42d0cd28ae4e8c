// The host of one room: its state, its start-up and the seven systems that run the room on every
// pass of the headless loop.
//
// The systems talk to peers only through the `HostSocket` resource, which holds the abstract
// `PeerSocket`, so tests put a scripted socket there. Time comes from the engine's `Time` (whole
// nanoseconds) and randomness from the `HostRandom` resource, so a test drives the room pass by
// pass and gets the same bytes every run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/ecs.hpp"
#include "engine/net/peer_socket.hpp"
#include "engine/plugins.hpp"
#include "net/messages.hpp"
#include "net/room.hpp"
#include "world/world_layout.hpp"

namespace net {

using PlayerId = std::uint64_t;
using engine::net::PeerId;

// Log target of every host line.
inline constexpr std::string_view SERVER_LOG_TARGET = "pellwick::net::server";

// The two public STUN servers the host gives its socket for address discovery: the one place
// they are set. (The environment variable PELLWICK_STUN_SERVERS, a comma-separated list, replaces
// them when set, also with an empty list; tests that run a real host on loopback use that.)
inline constexpr std::array<std::string_view, 2> HOST_STUN_SERVERS = {
    "stun://stun.l.google.com:19302",
    "stun://stun1.l.google.com:19302",
};
// The host tries to reach its signalling server for as long as it runs (0: no limit on the tries),
// first after half a second and then twice as long each time up to five seconds, so that its room
// takes newcomers again within seconds of the server's return; its players stay connected
// meanwhile. And the keep-alive period.
inline constexpr int HOST_SIGNALING_ATTEMPTS = 0;
inline constexpr std::chrono::milliseconds HOST_SIGNALING_RETRY_DELAY{500};
inline constexpr std::chrono::milliseconds HOST_SIGNALING_MAX_RETRY_DELAY{5'000};
inline constexpr std::chrono::milliseconds HOST_KEEP_ALIVE{10'000};
// The headless loop sleeps until a packet or a deadline of the room; with neither it still passes
// this often, so nothing can sleep for good.
inline constexpr engine::Duration HOST_LONGEST_SLEEP = std::chrono::seconds(1);
// Passes begin at least this far apart: what arrives meanwhile waits for the next, so that a pass
// (the better part of a millisecond of work) is not run again for each packet of every player,
// each of which sends one a frame. Nobody sees the difference: snapshots leave every 50 ms.
inline constexpr engine::Duration HOST_SHORTEST_PASS = std::chrono::milliseconds(5);

// Peers the host keeps a connection with before their Hello, those still being set up included:
// past it, a newcomer takes the place of the one that has stalled longest once that one has made no
// progress for a while, and waits its turn until then, so that peers which only connect can neither
// make the host build connections without end nor keep a real newcomer out. More than the players
// the signalling server lets one address have in a room (8), so that one machine never holds them
// all.
inline constexpr std::size_t HOST_MAX_PENDING_PEERS = 12;
// What one player may send: a client sends its position once a frame (at most a few hundred a
// second, at the display's refresh rate) and now and then a line of chat or a hat, a few hundred
// bytes. A peer far above that for more than a moment is disconnected, so that one flooding player
// costs the host hardly more than a real one.
inline constexpr engine::net::ReceiveLimit HOST_RECEIVE_LIMIT{
    .messages_per_second = 1'000,
    .message_burst = 3'000,
    .bytes_per_second = 128 * 1024,
    .byte_burst = 512 * 1024,
};
// A peer that connected must say Hello within this long, or its connection is closed: a client
// says it as soon as the host has announced itself.
inline constexpr engine::Duration HELLO_DEADLINE = std::chrono::seconds(10);
// A player from whom nothing has arrived for this long has gone, however it went (its process
// killed, its network lost while the signalling server was away): a client sends its position on
// every pass, ten times a second at the least.
inline constexpr engine::Duration PLAYER_SILENCE_LIMIT = std::chrono::seconds(10);

// Channels of the peer socket.
inline constexpr std::size_t RELIABLE_CHANNEL = 0;
inline constexpr std::size_t UNRELIABLE_CHANNEL = 1;

// Timings of the room. Every countdown is kept in whole nanoseconds: a pass of a microsecond
// still moves it on.
inline constexpr engine::Duration SNAPSHOT_PERIOD = std::chrono::milliseconds(50);
inline constexpr engine::Duration FLOWER_RESPAWN_DELAY = std::chrono::seconds(300);
inline constexpr engine::Duration VOTE_TIME = std::chrono::seconds(30);
inline constexpr std::uint8_t VOTE_SECONDS = 30;
inline constexpr engine::Duration HIDING_TIME = std::chrono::seconds(20);
inline constexpr engine::Duration SEEKING_TIME = std::chrono::seconds(180);
inline constexpr std::uint32_t HIDING_SECONDS = 20;
inline constexpr std::uint32_t SEEKING_SECONDS = 180;
// A position is held to this box around the meadow (in x, y and z) before it is stored or relayed:
// a finite but huge one would reach every client's snapshot. Its walls lie half an hour's walk or
// flight beyond the meadow's edge, so no player who moves ever meets them.
inline constexpr float POSITION_LIMIT = 200.0f * MEADOW_HALF_SIZE;
// Hide and seek: a seeker within 2 units of the hider, in the horizontal plane, finds it.
inline constexpr float CATCH_DISTANCE_SQUARED = 4.0f;
// Scavenger hunt: 10 + (0 to 5) flowers, at most 100 tries per flower, x and z in [-45, 45), on
// ground above 0.3.
inline constexpr std::uint64_t HUNT_MIN_FLOWERS = 10;
inline constexpr std::uint64_t HUNT_EXTRA_FLOWERS = 5;
inline constexpr std::uint64_t HUNT_TRIES_PER_FLOWER = 100;
inline constexpr float HUNT_MIN_HEIGHT = 0.3f;

// How often one player may make the host send something to everyone: one message per `period` on
// average, up to `burst` at once after a quiet spell. What comes faster is dropped, so that no
// player can flood the others; a person never comes near these.
struct RelayRate {
    engine::Duration period;
    std::int64_t burst = 1;
};
// Chat lines: about five a second, ten at once.
inline constexpr RelayRate CHAT_RELAY_RATE{std::chrono::milliseconds(200), 10};
// Hat changes: about five a second.
inline constexpr RelayRate HAT_RELAY_RATE{std::chrono::milliseconds(200), 5};
// Minigame proposals that open a vote: one in ten seconds.
inline constexpr RelayRate PROPOSAL_RATE{std::chrono::seconds(10), 1};
// Fish scatters caused by one player's pond entries: at most two a second.
inline constexpr RelayRate FISH_SCATTER_RATE{std::chrono::milliseconds(500), 1};
// Flower picks: about five a second, ten at once. A click reaches any flower, so without it one
// player could empty the meadow for everyone in an instant.
inline constexpr RelayRate FLOWER_PICK_RATE{std::chrono::milliseconds(200), 10};

// What one player may still send at a rate: the earliest time at which its allowance would be
// whole again (a virtual-scheduling token bucket, in whole nanoseconds of the engine's time).
struct RelayAllowance {
    engine::Duration full_at{0};

    // Takes one message's worth at `now`; false (and nothing taken) when the player is over the rate.
    bool take(const RelayRate& rate, engine::Duration now);
};

struct PlayerAllowances {
    RelayAllowance chat;
    RelayAllowance hat;
    RelayAllowance proposal;
    RelayAllowance fish_scatter;
    RelayAllowance flower_pick;
};

// One admitted player.
struct PlayerRecord {
    std::string name;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float yaw = 0.0f;
    std::optional<WireHat> hat;
    std::uint8_t avatar = 0;
    PlayerAllowances allowances;
};

struct HideSeekState {
    PlayerId hider = 0;
    engine::Duration remaining{0};  // left in the current phase
    SeekPhase phase = SeekPhase::Hiding;
};

// The open vote on a minigame.
struct PendingGame {
    std::set<PlayerId> yes_votes;
    std::set<PlayerId> no_votes;
    PlayerId proposer = 0;
    engine::Duration remaining = VOTE_TIME;
    MinigameKind game = MinigameKind::HideAndSeek;
    // Who votes: the players present at the proposal and still present. A player who joins later
    // never saw the proposal and neither counts nor votes; one who leaves stops counting.
    std::set<PlayerId> voters;
};

// A picked flower waiting to grow back; `picked_at` is the engine's elapsed time at the pick.
struct RespawnEntry {
    std::uint32_t flower_id = 0;
    engine::Duration picked_at{0};
};

// The host's whole room state. Ordered containers where the order shows outside
// (players, broadcasts, the flower state), so that a run is reproducible.
struct ServerState {
    std::vector<FlowerRecord> flowers;
    std::deque<RespawnEntry> respawn_queue;  // in pick order
    std::vector<server_message::HuntPoint> hunt_positions;
    std::optional<HideSeekState> hide_seek;
    std::optional<PendingGame> pending_game;
    std::map<PlayerId, PlayerRecord> players;
    // Peers connected but not yet players, with when each connected (the engine's elapsed time):
    // its Hello is due by then plus HELLO_DEADLINE.
    std::unordered_map<PeerId, engine::Duration> pending_peers;
    std::unordered_map<PeerId, PlayerId> peer_to_player;
    std::map<PlayerId, PeerId> player_to_peer;
    std::set<std::uint32_t> picked_flowers;
    std::map<PlayerId, std::uint32_t> hunt_scores;
    std::set<std::uint64_t> hunt_remaining;
    std::unordered_map<PlayerId, std::optional<std::uint8_t>> fish_pond;
    PlayerId next_player_id = 0;
    std::uint64_t room_picked = 0;
    std::uint64_t flower_goal = 100;
    bool goal_reached = false;
    // Peers that connected before the signalling server gave the host its id: they get their
    // `HostAnnounce` as soon as the id is known.
    std::vector<PeerId> unannounced_peers;
    // When something last arrived from each player's peer.
    std::unordered_map<PeerId, engine::Duration> last_heard;

    // The start values: the shared flower list, the goal, everything else empty.
    static ServerState starting(std::uint64_t flower_goal);
};

// Paces the snapshots: repeats every `period`, carrying the time beyond a full period over.
struct SnapshotTimer {
    engine::Duration period = SNAPSHOT_PERIOD;
    engine::Duration elapsed{0};

    // Advances by one pass; true when at least one period completed during it.
    bool tick(engine::Duration step);
};

// The host's peer socket resource. The seven host systems run only while it exists.
struct HostSocket {
    std::unique_ptr<engine::net::PeerSocket> socket;
    bool closed_reported = false;
    // For the lines about the signalling connection: the room URL, and its last reported trouble.
    std::string room_url;
    std::optional<engine::net::SignalingState> signaling_trouble;
};

// How `start_host_socket` opens the socket: the WebRTC socket of the engine unless replaced
// (tests put a scripted socket in its place).
struct HostSocketOpener {
    std::function<std::unique_ptr<engine::net::PeerSocket>(engine::net::PeerSocketSettings)> open;
    static HostSocketOpener webrtc();
};

// The host's randomness: hunt sizes and positions, the hider. A generator of 64-bit words; the
// draws below are exact functions of the words, so a test can script them.
struct HostRandom {
    std::function<std::uint64_t()> next_u64;

    static HostRandom from_entropy();
    static HostRandom seeded(std::uint64_t seed);

    // Uniform in [0, n) for n > 0 (0 for n == 0). A word is used as it is, modulo n, unless it
    // falls into the short top range that would bias the result; then another is drawn.
    std::uint64_t below(std::uint64_t n);
    // Uniform in [-45, 45) on a grid of 2^-17: -45 + below(90 * 2^17) / 2^17, exact in a float.
    float hunt_coordinate();
};

// The host's socket settings for a room URL: channel 0 reliable and ordered, channel 1 unordered
// without retransmission, `HOST_STUN_SERVERS`, no relay, tries without end, a keep-alive every
// 10 s, and the claim of the room's host role on the signalling server.
engine::net::PeerSocketSettings host_socket_settings(std::string room_url);
// The same with the environment's overrides: PELLWICK_STUN_SERVERS and PELLWICK_ICE_ADDRESSES,
// each a comma-separated list when set.
engine::net::PeerSocketSettings host_socket_settings_from_environment(std::string room_url);

// The host of one room, on the socket opened at room_url.
struct ServerPlugin {
    std::string room_url;
    std::string room_name;
    std::string room_id;
    std::uint64_t flower_goal = 100;
    // The secret of the host's peer id on the signalling server, kept across its restarts; empty:
    // the server hands out a fresh one.
    std::string identity_secret;
    void build(engine::App& app) const;
};

// Startup: prints the room's three lines, then opens the socket and inserts `HostSocket` through
// the deferred commands.
// With a waker, the socket wakes the sleeping loop whenever it has news.
void start_host_socket(const std::string& room_id, const std::string& room_name, const std::string& room_url,
                       const std::string& identity_secret, engine::Commands& commands, const HostSocketOpener& opener,
                       std::shared_ptr<engine::PassWaker> waker = nullptr);

// ---- The seven host systems, chained in this order ----

void server_connection_events(engine::ResMut<HostSocket> socket, engine::ResMut<ServerState> state,
                              engine::ResMut<RoomInfo> room, engine::ResMut<HostRandom> random,
                              engine::Res<engine::Time> time);
void server_receive_messages(engine::ResMut<HostSocket> socket, engine::ResMut<ServerState> state,
                             engine::ResMut<RoomInfo> room, engine::ResMut<HostRandom> random,
                             engine::Res<engine::Time> time);
void server_broadcast_snapshot(engine::ResMut<SnapshotTimer> timer, engine::Res<engine::Time> time,
                               engine::ResMut<HostSocket> socket, engine::Res<ServerState> state);
void server_check_respawns(engine::Res<engine::Time> time, engine::ResMut<HostSocket> socket,
                           engine::ResMut<ServerState> state);
void server_check_fish_scatter(engine::ResMut<HostSocket> socket, engine::ResMut<ServerState> state,
                               engine::Res<engine::Time> time);
void server_tick_pending_game(engine::Res<engine::Time> time, engine::ResMut<HostSocket> socket,
                              engine::ResMut<ServerState> state);
void server_tick_hide_seek(engine::Res<engine::Time> time, engine::ResMut<HostSocket> socket,
                           engine::ResMut<ServerState> state);

// After the chain: tells a sleeping loop when the room's next timed event is due.
void server_schedule_wake(engine::Res<ServerState> state, engine::Res<SnapshotTimer> timer,
                          engine::Res<engine::Time> time, engine::Option<engine::Res<engine::PassWake>> wake);

// ---- Operations the systems share ----

// How long after `now` (the engine's elapsed time) the room's next timed event is due: the next
// snapshot while anyone is in the room, the first respawn, the end of the vote or of the
// hide-and-seek phase. Nothing: no timed event; the room waits for its peers.
std::optional<engine::Duration> next_host_deadline(const ServerState& state, const SnapshotTimer& timer,
                                                   engine::Duration now);
// The line the host writes on standard error for a change of its signalling connection, if any;
// `trouble` is the last trouble reported, and is updated.
std::optional<std::string> signaling_line(const std::string& room_url, const engine::net::SignalingChange& change,
                                          std::optional<engine::net::SignalingState>& trouble);

// Closes the connection of every pending peer whose Hello is overdue and of every player that
// has been silent for too long at engine time `now`; a player that goes is a departure like any.
void drop_unresponsive_peers(engine::net::PeerSocket& socket, ServerState& state, RoomInfo& room, HostRandom& random,
                             engine::Duration now);

// Every message handled the way `server_receive_messages` handles one packet from `from` on
// `channel` at engine time `now`.
void handle_client_packet(engine::net::PeerSocket& socket, ServerState& state, RoomInfo& room, HostRandom& random,
                          engine::Duration now, const PeerId& from, std::size_t channel,
                          std::span<const std::uint8_t> bytes);

// Places the hunt's flowers and sends `HuntStarted` to every player.
void start_scavenger_hunt(engine::net::PeerSocket& socket, ServerState& state, HostRandom& random);
// Draws the hider and sends `HideSeekStarted` to every player.
void start_hide_and_seek(engine::net::PeerSocket& socket, ServerState& state, HostRandom& random);
// One row of the hunt's results: the player's stored name, or "Player {id}" once it has left.
server_message::HuntResultRow hunt_result_row(const std::pair<const PlayerId, std::uint32_t>& score,
                                              const std::map<PlayerId, PlayerRecord>& players);
// The first pond (in table order) that holds the point below its water level for the fish test:
// within the pond's outer radius of its centre and below the ground at the centre plus 0.5.
std::optional<std::uint8_t> fish_pond_at(float x, float y, float z);
// The hat in its debug form for the join log line: None, or Some((kind, colour)).
std::string hat_debug(const std::optional<WireHat>& hat);

}  // namespace net
