/*
 * Runs the host's side of a room: it admits peers as players, checks and applies what they send,
 * and tells the others what changed. In each pass the connection events come first, then the
 * received packets, which are decoded and handed to a Host handler, then the timed work:
 * snapshots, respawns, fish, votes and hide and seek. ServerState is the shared record they all
 * read and change. A peer is pending until its Hello, and a player from then until player_departed
 * removes it. The last step asks to be woken for the nearest deadline.
 */
#include "net/server.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "engine/utf8.hpp"

namespace net {

namespace {

using engine::net::PeerSocket;
namespace cm = client_message;
namespace sm = server_message;

// ---- sending ----

void send_to(PeerSocket& socket, const PeerId& peer, const ServerMessage& message,
             std::size_t channel = RELIABLE_CHANNEL) {
    const auto bytes = encode_server_message(message);
    socket.send(peer, channel, bytes);
}

// Encoded once; every player gets its own copy of the bytes. Pending peers get nothing.
void send_to_all(PeerSocket& socket, const ServerState& state, const ServerMessage& message,
                 std::size_t channel = RELIABLE_CHANNEL) {
    // Leaving here saves the encoding when there is nobody to send to.
    if (state.player_to_peer.empty()) return;
    const auto bytes = encode_server_message(message);
    // hello adds a peer to this map and player_departed takes it out, so that membership here
    // decides who hears the room.
    for (const auto& [player, peer] : state.player_to_peer) socket.send(peer, channel, bytes);
}

// What the room calls a player without a name of its own, or one who has left.
std::string stand_in_name(PlayerId id) { return fmt::format("Player {}", id); }

// A player's name as the room shows it. Line breaks and tabs become a space (one for each run), so
// that the words on either side stay apart; the other hidden controls go (they could drive a
// terminal, reverse a line, or hide the name wherever it is shown or logged), without a space in
// their place; then the name is cut to NAME_MAX_BYTES, so that they never push out what is kept. A
// name that then shows nothing becomes the stand-in, so that everyone sees the player arrive and
// leave. Equal names stay allowed.
std::string room_display_name(std::string_view sent, PlayerId id) {
    std::string name = engine::drop_hidden_controls(engine::join_lines(sent), NAME_MAX_BYTES);
    if (engine::is_blank(name)) return stand_in_name(id);
    return name;
}

// Every value other than HideAndSeek reads as ScavengerHunt; the decoder has already refused
// numbers outside the enumeration.
std::string_view game_variant_name(MinigameKind game) {
    return game == MinigameKind::HideAndSeek ? "HideAndSeek" : "ScavengerHunt";
}

// ---- votes and game starts ----

void close_vote_and_start(PeerSocket& socket, ServerState& state, HostRandom& random) {
    // A vote must be open here. The game is copied out because the reset below destroys the
    // proposal, and the choice of what to start comes after it.
    const MinigameKind game = state.pending_game->game;
    send_to_all(socket, state, sm::GameStarting{game});
    engine::log_info(SERVER_LOG_TARGET, "All players voted yes — game starting");
    // The vote is closed before the game begins; while it stayed set, propose would turn every new
    // proposal down.
    state.pending_game.reset();
    if (game == MinigameKind::ScavengerHunt)
        start_scavenger_hunt(socket, state, random);
    else
        start_hide_and_seek(socket, state, random);
}

// A player left while a vote is open: its votes and its place among the voters go. The vote then
// ends when too few voters remain, or starts the game when every remaining voter has said yes.
void vote_after_departure(PeerSocket& socket, ServerState& state, HostRandom& random, PlayerId gone) {
    if (!state.pending_game) return;
    // This reference points into the optional, so it must not be used once pending_game is reset,
    // either here or inside close_vote_and_start.
    PendingGame& vote = *state.pending_game;
    // Someone who joined after the proposal is not among the voters, and their leaving changes
    // nothing about the vote.
    if (!vote.voters.erase(gone)) return;
    vote.yes_votes.erase(gone);
    vote.no_votes.erase(gone);
    if (vote.voters.size() < 2) {
        send_to_all(socket, state, sm::GameCancelled{CancelReason::NotEnoughPlayers});
        engine::log_info(SERVER_LOG_TARGET, "Game proposal cancelled — not enough players left");
        state.pending_game.reset();
        return;
    }
    // With voters 1, 2 and 3 and a yes from 1 and 2, the departure of 3 leaves two votes for two
    // voters, and the game starts. No ballot against can be waiting here, since vote cancels the
    // proposal at the first one.
    if (vote.yes_votes.size() == vote.voters.size()) close_vote_and_start(socket, state, random);
}

// ---- departures ----

// A player has gone, however it went: it leaves every list of the room, the others hear of it,
// and a game or vote that needed it ends.
void player_departed(PeerSocket& socket, ServerState& state, RoomInfo& room, HostRandom& random, const PeerId& peer,
                     PlayerId gone) {
    std::string name;
    if (auto record = state.players.find(gone); record != state.players.end()) {
        // The name is moved out before the record goes, because the log lines and the
        // HideSeekEnded message below still need it.
        name = std::move(record->second.name);
        state.players.erase(record);
    }
    // `gone` is passed by value on purpose: server_connection_events reads it from the very
    // peer_to_player entry erased here, and a reference would dangle for the rest of the function.
    state.peer_to_player.erase(peer);
    state.player_to_peer.erase(gone);
    state.last_heard.erase(peer);
    state.fish_pond.erase(gone);
    room.player_count = static_cast<std::uint32_t>(state.players.size());
    engine::log_info(SERVER_LOG_TARGET, "Player '{}' (id={}) disconnected", name, gone);
    // Sent after the maps are cleaned, so that the message goes to the remaining players and not
    // to the one who left.
    send_to_all(socket, state, sm::PlayerLeft{gone});
    if (state.hide_seek && state.hide_seek->hider == gone) {
        engine::log_info(SERVER_LOG_TARGET, "Hide & Seek: hider '{}' disconnected, ending game", name);
        send_to_all(socket, state, sm::HideSeekEnded{std::nullopt, name});
        state.hide_seek.reset();
    }
    // This comes last because it may start a game at once: the departed player must already be out
    // of state.players, or it could be drawn as the hider, and a round it was hiding in must be
    // over before a new one is stored.
    vote_after_departure(socket, state, random, gone);
}

// ---- the handlers of server_receive_messages ----

struct Host {
    // The references make a Host valid only while its targets live; handle_client_packet builds
    // one for each packet it dispatches and drops it afterwards.
    PeerSocket& socket;
    ServerState& state;
    RoomInfo& room;
    HostRandom& random;
    // The engine's elapsed time for this pass, read once by server_receive_messages, so that all
    // packets of a pass are measured against the same moment.
    engine::Duration now;

    // The sender's player id when it is an admitted player with a record.
    std::optional<PlayerId> player_of(const PeerId& peer) const {
        auto it = state.peer_to_player.find(peer);
        // Both maps are checked, which is what lets callers use state.players.at on the result
        // without it throwing.
        if (it == state.peer_to_player.end() || !state.players.contains(it->second)) return std::nullopt;
        return it->second;
    }

    // Turns a pending peer into a player: it gets an id and a record, is told the state of the
    // room, and is then announced to the players already there.
    void hello(const PeerId& from, cm::Hello& hello) {
        // The erase is both test and transition: it succeeds once for a pending peer, so a second
        // Hello on the same connection finds nothing and is ignored.
        if (!state.pending_peers.erase(from)) return;
        // The silence clock has to be started here, since handle_client_packet only refreshes an
        // entry that exists and has already looked before this handler runs.
        state.last_heard[from] = now;
        socket.admit(from);
        // The list is taken before the newcomer enters player_to_peer; otherwise it would be sent
        // its own PlayerJoined.
        std::vector<PeerId> others;
        others.reserve(state.player_to_peer.size());
        for (const auto& [player, peer] : state.player_to_peer) others.push_back(peer);

        // Ids go up by one with each accepted Hello, so that walking state.players, which is
        // ordered by id, visits the players in the order they joined.
        const PlayerId id = state.next_player_id++;
        state.peer_to_player[from] = id;
        state.player_to_peer[id] = from;
        PlayerRecord& record = state.players[id];
        // Every message that names the player carries its name: a long one would make them all
        // too large to deliver, and the player invisible.
        record = PlayerRecord{room_display_name(hello.name, id), 0.0f, 0.0f, 0.0f, 0.0f, hello.hat, hello.avatar,
                              PlayerAllowances{}};

        // The newcomer learns its own id first, then which flowers are gone, then who is present.
        // All of this goes out on the reliable channel.
        send_to(socket, from, sm::YouAre{id});
        send_to(socket, from,
                sm::FlowerState{std::vector<std::uint32_t>(state.picked_flowers.begin(), state.picked_flowers.end())});
        for (const auto& [other_id, other] : state.players) {
            if (other_id == id) continue;
            send_to(socket, from, sm::PlayerJoined{other_id, other.name, other.avatar, other.hat});
        }
        if (!others.empty()) {
            // Built from the stored record and not from the Hello, so that the others get the name
            // as room_display_name left it.
            const auto joined = encode_server_message(sm::PlayerJoined{id, record.name, record.avatar, record.hat});
            for (const PeerId& peer : others) socket.send(peer, RELIABLE_CHANNEL, joined);
        }
        room.player_count = static_cast<std::uint32_t>(state.players.size());
        engine::log_info(SERVER_LOG_TARGET, "Player '{}' joined (id={}, avatar={}, hat={})", record.name, id,
                         record.avatar, hat_debug(record.hat));
    }

    void chat(const PeerId& from, cm::Chat& chat) {
        auto id = player_of(from);
        if (!id) return;
        PlayerRecord& sender = state.players.at(*id);
        // Line breaks become spaces and hidden controls go as they do in names, before the cut; a
        // line that then shows nothing would reach everyone as an empty one (the chat input never
        // sends one).
        chat.text = engine::drop_hidden_controls(engine::join_lines(chat.text), CHAT_TEXT_MAX_BYTES);
        if (engine::is_blank(chat.text)) return;
        // The allowance is charged only after the blank test, so a line that would not be shown
        // uses none of it.
        if (!sender.allowances.chat.take(CHAT_RELAY_RATE, now)) return;
        // The sender is among the recipients, and the name comes from its record, never from the
        // packet.
        send_to_all(socket, state, sm::Chat{*id, sender.name, std::move(chat.text)});
    }

    // Only stores the values. Nothing is sent from here: the next snapshot carries them, and the
    // catch and pond tests read them from the record.
    void position(const PeerId& from, const cm::Position& p) {
        auto it = state.peer_to_player.find(from);
        if (it == state.peer_to_player.end()) return;
        auto player = state.players.find(it->second);
        if (player == state.players.end()) return;
        // A position that is not a finite number would spread to every client's snapshot and
        // stop the catch and pond tests from ever holding: it is dropped, the last one kept.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.yaw)) return;
        PlayerRecord& record = player->second;
        // The clamp relies on the finite test above: a NaN compares false with both bounds and
        // would come out of std::clamp unchanged.
        record.x = std::clamp(p.x, -POSITION_LIMIT, POSITION_LIMIT);
        record.y = std::clamp(p.y, -POSITION_LIMIT, POSITION_LIMIT);
        record.z = std::clamp(p.z, -POSITION_LIMIT, POSITION_LIMIT);
        // The heading is kept as sent, finite but not brought into a single turn.
        record.yaw = p.yaw;
    }

    void hat_change(const PeerId& from, const cm::HatChange& change) {
        auto id = player_of(from);
        if (!id) return;
        PlayerRecord& player = state.players.at(*id);
        // Dropped whole, stored hat included, so that everyone keeps seeing the hat it was sent.
        if (!player.allowances.hat.take(HAT_RELAY_RATE, now)) return;
        player.hat = change.hat;
        // Filled at the first recipient and reused for the rest, so a player alone in the room
        // causes no encoding.
        std::optional<std::vector<std::uint8_t>> bytes;
        // Within this loop `player` is the id from the map and hides the record of the same name
        // above.
        for (const auto& [player, peer] : state.player_to_peer) {
            if (player == *id) continue;
            if (!bytes) bytes = encode_server_message(sm::HatChanged{*id, change.hat});
            socket.send(peer, RELIABLE_CHANNEL, *bytes);
        }
    }

    void pick_flower(const PeerId& from, const cm::PickFlower& pick) {
        // Only a player picks: a peer that has not said Hello has no inventory to credit.
        const auto id = player_of(from);
        if (!id) return;
        const std::uint32_t flower = pick.flower_id;
        // Flower ids are indexes, so with 100 flowers 0 to 99 are valid and 100 is refused. A
        // flower already picked is refused until server_check_respawns takes it out of
        // picked_flowers.
        if (flower >= state.flowers.size() || state.picked_flowers.contains(flower)) return;
        // Only a pick that would succeed counts: losing a race for a flower costs nothing.
        if (!state.players.at(*id).allowances.flower_pick.take(FLOWER_PICK_RATE, now)) return;
        state.picked_flowers.insert(flower);
        // Entries must be appended with the current time, because server_check_respawns looks only
        // at the front and relies on the queue being in order of picking.
        state.respawn_queue.push_back(RespawnEntry{flower, now});
        send_to_all(socket, state, sm::FlowerPicked{flower});
        // The delay is spelled out in this text and does not follow FLOWER_RESPAWN_DELAY, so a
        // change to one needs a change to the other.
        engine::log_info(SERVER_LOG_TARGET, "Flower {} picked — will respawn in 5 minutes", flower);
        // Counts picks and not distinct flowers: one that has respawned and is picked again adds
        // to the total again.
        state.room_picked += 1;
        engine::log_info(SERVER_LOG_TARGET, "Room flower progress: {}/{}", state.room_picked, state.flower_goal);
        send_to_all(socket, state, sm::RoomFlowerProgress{state.room_picked, state.flower_goal});
        // The flag makes this happen once: with a goal of 50 the fiftieth pick announces it, and
        // the fifty-first only sends progress.
        if (state.room_picked >= state.flower_goal && !state.goal_reached) {
            state.goal_reached = true;
            engine::log_info(SERVER_LOG_TARGET, "Room flower goal reached! ({} flowers picked)", state.room_picked);
            send_to_all(socket, state, sm::GoalReached{});
        }
    }

    // Opens a vote when none is running and at least two players are present; in other cases the
    // proposal is dropped without an answer.
    void propose(const PeerId& from, const cm::ProposeGame& proposal) {
        auto it = state.peer_to_player.find(from);
        if (it == state.peer_to_player.end()) return;
        if (state.pending_game) return;
        if (state.players.size() < 2) return;
        const PlayerId id = it->second;
        auto record = state.players.find(id);
        if (record == state.players.end()) return;
        // Only a proposal that would open a vote counts: one that is dropped anyway costs nothing.
        if (!record->second.allowances.proposal.take(PROPOSAL_RATE, now)) return;
        const std::string name = record->second.name;
        engine::log_info(SERVER_LOG_TARGET, "Player '{}' (id={}) proposed {}", name, id,
                         game_variant_name(proposal.game));
        PendingGame vote;
        vote.proposer = id;
        vote.remaining = VOTE_TIME;
        vote.game = proposal.game;
        // The voters are fixed at this moment, the proposer included. No yes is entered on its
        // behalf, so in a room of three the host waits for three ballots.
        for (const auto& [player, unused] : state.players) vote.voters.insert(player);
        state.pending_game = std::move(vote);
        send_to_all(socket, state, sm::GameProposed{name, proposal.game, VOTE_SECONDS});
    }

    // Takes one ballot and settles the vote as soon as the outcome is known, without waiting for
    // the remaining voters or the timer.
    void vote(const PeerId& from, const cm::Vote& ballot) {
        auto it = state.peer_to_player.find(from);
        if (it == state.peer_to_player.end()) return;
        if (!state.pending_game) return;
        PendingGame& vote = *state.pending_game;
        const PlayerId id = it->second;
        if (!vote.voters.contains(id)) return;  // joined after the proposal
        // The first ballot stands; a voter cannot change it or be counted twice.
        if (vote.yes_votes.contains(id) || vote.no_votes.contains(id)) return;
        (ballot.yes ? vote.yes_votes : vote.no_votes).insert(id);
        engine::log_info(SERVER_LOG_TARGET, "Player id={} voted {} (yes={}, no={}, total={})", id,
                         ballot.yes ? "yes" : "no", vote.yes_votes.size(), vote.no_votes.size(),
                         vote.voters.size());
        // A single no is enough: with three voters, one yes followed by one no cancels the
        // proposal before the third has answered.
        if (!vote.no_votes.empty()) {
            send_to_all(socket, state, sm::GameCancelled{CancelReason::Declined});
            engine::log_info(SERVER_LOG_TARGET, "Game proposal declined");
            state.pending_game.reset();
        } else if (vote.yes_votes.size() == vote.voters.size()) {
            close_vote_and_start(socket, state, random);
        }
    }

    void pick_hunt_flower(const PeerId& from, const cm::PickHuntFlower& pick) {
        auto it = state.peer_to_player.find(from);
        if (it == state.peer_to_player.end()) return;
        // One erase covers every refusal: an index that was never handed out, a flower someone
        // else got first, and a pick while no hunt runs, when the set is empty.
        if (!state.hunt_remaining.erase(pick.hunt_flower)) return;
        const PlayerId id = it->second;
        // The index operator creates a missing score at 0, so the first flower makes it 1, and a
        // player who picks none has no row in the results.
        state.hunt_scores[id] += 1;
        send_to_all(socket, state, sm::HuntFlowerPicked{pick.hunt_flower, id});
        auto record = state.players.find(id);
        engine::log_info(SERVER_LOG_TARGET, "Hunt flower {} picked by '{}' (id={}, remaining={})", pick.hunt_flower,
                         record == state.players.end() ? std::string() : record->second.name, id,
                         state.hunt_remaining.size());
        if (!state.hunt_remaining.empty()) return;

        std::vector<sm::HuntResultRow> rows;
        rows.reserve(state.hunt_scores.size());
        for (const auto& score : state.hunt_scores) rows.push_back(hunt_result_row(score, state.players));
        // Highest count first. The sort is stable, so that equal counts keep the order in which
        // hunt_scores lists them: 2, 5, 2 becomes 5, 2, 2 with the two 2s in their former order.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const sm::HuntResultRow& a, const sm::HuntResultRow& b) { return a.count > b.count; });
        send_to_all(socket, state, sm::HuntResults{std::move(rows)});
        engine::log_info(SERVER_LOG_TARGET, "Scavenger hunt ended — all flowers collected");
        // hunt_remaining is empty by now, so clearing these two leaves no trace of the finished
        // hunt.
        state.hunt_positions.clear();
        state.hunt_scores.clear();
    }
};

// Pond water levels for the fish test: the ground at each pond's centre plus 0.5.
const std::array<float, PONDS.size()>& fish_levels() {
    // Worked out on the first call and kept, so that the fish test, which runs for every player in
    // each pass, does not ask for the terrain height again.
    static const std::array<float, PONDS.size()> levels = [] {
        std::array<float, PONDS.size()> out{};
        for (std::size_t i = 0; i < PONDS.size(); ++i) out[i] = terrain_height(PONDS[i].x, PONDS[i].z) + 0.5f;
        return out;
    }();
    return levels;
}

// fputs adds no line break, so the text must bring its own, as the lines of start_host_socket do.
void print_line(const std::string& line) {
    // Each line leaves at once, so a pipe reading the host sees it while the host runs.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// ---- state, timer, randomness, settings ----

ServerState ServerState::starting(std::uint64_t flower_goal) {
    ServerState state;
    // Only indexes into this list travel in messages, so its order has to match the list each
    // client computes for itself.
    state.flowers = flower_spawn_points();
    state.flower_goal = flower_goal;
    return state;
}

// Limits a sender with a single time stamp. With a period of 1 s and a burst of 3, messages at 10
// s move full_at to 11, 12 and 13; a fourth finds it 3 s ahead, more than the 2 allowed, and is
// refused. At 11 s the lead is 2 s again and one more passes. A refusal leaves full_at as it was,
// so refused messages do not lengthen the wait.
bool RelayAllowance::take(const RelayRate& rate, engine::Duration now) {
    // Taking the later of the two means a long idle time earns no more than a full burst.
    const engine::Duration start = std::max(full_at, now);
    // Each message moves the allowance's refill one period on; a burst may run it ahead of now by
    // at most `burst` - 1 periods.
    if (start - now > rate.period * (rate.burst - 1)) return false;
    full_at = start + rate.period;
    return true;
}

bool SnapshotTimer::tick(engine::Duration step) {
    // A period of zero or less means a snapshot at every call, and leaving here also keeps the
    // remainder below from dividing by zero.
    if (period <= engine::Duration::zero()) return true;
    elapsed += step;
    if (elapsed < period) return false;
    // The part beyond the period is carried over, but missed periods are not made up. With a
    // period of 50 ms, 40 ms elapsed and a step of 75 ms give 115: one true, and 15 ms kept.
    elapsed %= period;
    return true;
}

HostSocketOpener HostSocketOpener::webrtc() {
    return HostSocketOpener{[](engine::net::PeerSocketSettings settings) {
        return engine::net::open_peer_socket(std::move(settings));
    }};
}

HostRandom HostRandom::seeded(std::uint64_t seed) {
    // The generator is held by a shared pointer, so that copies of the function draw from one
    // sequence and do not each repeat it from the start. Equal seeds give equal sequences.
    auto engine = std::make_shared<std::mt19937_64>(seed);
    return HostRandom{[engine] { return (*engine)(); }};
}

HostRandom HostRandom::from_entropy() {
    std::random_device device;
    // Two draws are joined to fill 64 bits, the first one in the upper half.
    const std::uint64_t seed = (std::uint64_t(device()) << 32) ^ device();
    return seeded(seed);
}

// Gives a number from 0 to n - 1 with every value equally likely, by drawing again whenever a word
// falls into the uneven remainder at the top of the range.
std::uint64_t HostRandom::below(std::uint64_t n) {
    // An empty range gives 0 without drawing a word, and the remainders below never divide by
    // zero.
    if (n == 0) return 0;
    // 2^64 mod n: the words at the very top of the range would make small results likelier.
    const std::uint64_t excess = (std::numeric_limits<std::uint64_t>::max() % n + 1) % n;
    // For n = 10, 2^64 leaves a remainder of 6, so the six highest words are redrawn and the rest
    // splits evenly into tens. For n = 8 the remainder is 0, the subtraction gives 0 as well, and
    // every word is accepted.
    const std::uint64_t limit = std::uint64_t(0) - excess;  // 2^64 - excess, or 0 (= no limit)
    // The remainder is always less than half of 2^64, so each draw is accepted more often than not
    // and long runs of redraws are unlikely.
    for (;;) {
        const std::uint64_t word = next_u64();
        if (excess == 0 || word < limit) return word % n;
    }
}

// Gives a coordinate from -45 up to but not including 45, in steps of 1/131072. There are 90 *
// 131072 = 11796480 steps: k = 0 gives -45 and k = 5898240 gives 0. After the shift the number
// stays below 2^24 in size, so it fits a float exactly, and dividing by a power of two adds no
// rounding.
float HostRandom::hunt_coordinate() {
    constexpr std::int64_t steps_per_unit = 1 << 17;
    const auto k = static_cast<std::int64_t>(below(std::uint64_t(90 * steps_per_unit)));
    return static_cast<float>(k - 45 * steps_per_unit) / static_cast<float>(steps_per_unit);
}

engine::net::PeerSocketSettings host_socket_settings(std::string room_url) {
    engine::net::PeerSocketSettings settings;
    settings.room_url = std::move(room_url);
    // The order matters: a channel's place in this list is the number used to send and receive on
    // it, so the reliable one must stay first to agree with RELIABLE_CHANNEL and
    // UNRELIABLE_CHANNEL.
    settings.channels = {engine::net::ChannelConfig::reliable(), engine::net::ChannelConfig::unreliable()};
    settings.stun_servers.assign(HOST_STUN_SERVERS.begin(), HOST_STUN_SERVERS.end());
    settings.signaling_attempts = HOST_SIGNALING_ATTEMPTS;
    settings.signaling_retry_delay = HOST_SIGNALING_RETRY_DELAY;
    settings.signaling_max_retry_delay = HOST_SIGNALING_MAX_RETRY_DELAY;
    settings.keep_alive_interval = HOST_KEEP_ALIVE;
    settings.ice_addresses.clear();
    // The signalling server then names this host to every player, who believe no other peer.
    settings.claim_host = true;
    settings.max_unadmitted_peers = HOST_MAX_PENDING_PEERS;
    settings.receive_limit = HOST_RECEIVE_LIMIT;
    return settings;
}

engine::net::PeerSocketSettings host_socket_settings_from_environment(std::string room_url) {
    auto settings = host_socket_settings(std::move(room_url));
    // Applied last, since it replaces the STUN servers and addresses that host_socket_settings has
    // just filled in.
    apply_socket_environment(settings);
    return settings;
}

// The text form of a hat for the log, with both bytes as numbers: kind 2 and colour 5 give
// "Some((2, 5))".
std::string hat_debug(const std::optional<WireHat>& hat) {
    if (!hat) return "None";
    return fmt::format("Some(({}, {}))", hat->kind, hat->color);
}

// Finds the pond whose water a point is in, or nothing when it stands outside them all or above
// the surface.
std::optional<std::uint8_t> fish_pond_at(float x, float y, float z) {
    const auto& levels = fish_levels();
    for (std::size_t i = 0; i < PONDS.size(); ++i) {
        const Pond& pond = PONDS[i];
        const float dx = x - pond.x;
        const float dz = z - pond.z;
        // Squared distances are compared to avoid a root: with rmax 4, an offset of 3 and 2 gives
        // 13, within 16. The point must also lie strictly below the water level. Should ponds
        // overlap, the first in the list wins.
        if (dx * dx + dz * dz <= pond.rmax * pond.rmax && levels[i] > y) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

server_message::HuntResultRow hunt_result_row(const std::pair<const PlayerId, std::uint32_t>& score,
                                              const std::map<PlayerId, PlayerRecord>& players) {
    auto it = players.find(score.first);
    // A player who left before the hunt ended still gets a row; id 7 would appear as "Player 7".
    return {it != players.end() ? it->second.name : stand_in_name(score.first), score.second};
}

// ---- start-up ----

void start_host_socket(const std::string& room_id, const std::string& room_name, const std::string& room_url,
                       const std::string& identity_secret, engine::Commands& commands, const HostSocketOpener& opener,
                       std::shared_ptr<engine::PassWaker> waker) {
    print_line(fmt::format("Room UUID:      {}\n", room_id));
    print_line(fmt::format("Display name:  {}\n", room_name));
    print_line(fmt::format("Signaling URL: {}\n", room_url));
    auto settings = host_socket_settings_from_environment(room_url);
    settings.identity_secret = identity_secret;
    // The callback holds its own share of the waker, which therefore lives as long as the socket
    // may call it. Without a waker no callback is set.
    if (waker) settings.on_event = [waker] { waker->wake(); };
    std::unique_ptr<PeerSocket> socket;
    try {
        socket = opener.open(std::move(settings));
    } catch (const std::exception& e) {
        engine::log_warn(SERVER_LOG_TARGET, "Could not open the peer socket: {}", e.what());
    }
    // With no socket the HostSocket resource is never inserted, and the Update systems, which run
    // only when it exists, stay idle.
    if (!socket) return;
    commands.insert_resource(HostSocket{std::move(socket), false, room_url, std::nullopt});
}

// Finds how long the host may sleep before something is due, as a span from `now`, or nothing when
// no timed work is waiting.
std::optional<engine::Duration> next_host_deadline(const ServerState& state, const SnapshotTimer& timer,
                                                   engine::Duration now) {
    std::optional<engine::Duration> next;
    auto consider = [&](engine::Duration after) {
        // A deadline already past counts as due at once: one set for 105 s gives 5 s at 100 s, and
        // 0 rather than -1 s at 106 s.
        after = std::max(after, engine::Duration::zero());
        if (!next || after < *next) next = after;
    };
    // With nobody in the room no snapshot goes out, whatever the timer says.
    if (!state.players.empty()) consider(timer.period - timer.elapsed);
    // Looking at the front is enough, as the queue is in order of picking and each flower waits
    // equally long.
    if (!state.respawn_queue.empty()) consider(state.respawn_queue.front().picked_at + FLOWER_RESPAWN_DELAY - now);
    if (state.pending_game) consider(state.pending_game->remaining);
    if (state.hide_seek) consider(state.hide_seek->remaining);
    for (const auto& [peer, since] : state.pending_peers) consider(since + HELLO_DEADLINE - now);
    for (const auto& [peer, heard] : state.last_heard) consider(heard + PLAYER_SILENCE_LIMIT - now);
    return next;
}

// Turns a change of the signalling connection into a line for the operator, or nothing when there
// is no news. `trouble` is read and updated: it remembers the last unresolved problem between
// calls, and the Connected line is worded by it.
std::optional<std::string> signaling_line(const std::string& room_url, const engine::net::SignalingChange& change,
                                          std::optional<engine::net::SignalingState>& trouble) {
    using engine::net::SignalingState;
    switch (change.state) {
        case SignalingState::Unreachable:
            trouble = change.state;
            return fmt::format("Cannot reach the signalling server at {}: {}; still trying", room_url, change.reason);
        case SignalingState::Lost:
            trouble = change.state;
            return fmt::format("Lost the signalling server at {}: {}; reconnecting (players in the room stay)",
                               room_url, change.reason);
        case SignalingState::HostRefused: {
            // The earlier state is copied before it is overwritten; compared afterwards, even the
            // first refusal would look like a repeat.
            const auto was = trouble;
            trouble = change.state;
            if (was == SignalingState::HostRefused) return std::nullopt;  // once for a run of refusals
            return fmt::format("The signalling server at {} turned this host away: {}; still trying", room_url,
                               change.reason);
        }
        case SignalingState::Connected: {
            const auto was = trouble;
            trouble.reset();
            // A first connection that met no problem is not reported. Unreachable and then
            // Connected gives two lines, while Connected alone gives none.
            if (!was) return std::nullopt;
            if (*was == SignalingState::Unreachable)
                return fmt::format("Reached the signalling server at {}", room_url);
            if (*was == SignalingState::HostRefused)
                return fmt::format("The signalling server at {} took this host: newcomers can join", room_url);
            return fmt::format("Back on the signalling server at {}: newcomers can join again", room_url);
        }
        case SignalingState::RoomFull:
        case SignalingState::AddressFull:
        case SignalingState::BadRoomId:
            // Never for a socket that claims the host role, which keeps trying whatever it is told.
            return fmt::format("The signalling server at {} turned this host away for good: {}", room_url,
                               change.reason);
    }
    return std::nullopt;
}

void ServerPlugin::build(engine::App& app) const {
    app.insert_resource(RoomInfo::starting(room_id, room_name));
    app.insert_resource(ServerState::starting(flower_goal));
    app.insert_resource(SnapshotTimer{});
    // Tests put their own generator and socket opener in place before adding the plugin.
    if (!app.world().has_resource<HostRandom>()) app.insert_resource(HostRandom::from_entropy());
    if (!app.world().has_resource<HostSocketOpener>()) app.insert_resource(HostSocketOpener::webrtc());

    // The lambda keeps its own copies of the strings, so that the start-up system does not depend
    // on the plugin object still being there when it runs.
    app.add_systems(engine::Startup,
                    engine::named(
                        [room_id = room_id, room_name = room_name, room_url = room_url,
                         identity_secret = identity_secret](engine::Commands commands,
                                                            engine::Res<HostSocketOpener> opener,
                                                            engine::Option<engine::Res<engine::PassWake>> wake) {
                            start_host_socket(room_id, room_name, room_url, identity_secret, commands, *opener,
                                              wake ? wake->waker : nullptr);
                        },
                        "start_host_socket"));
    // The order is part of the logic: connections come before packets, so that a Hello arriving in
    // the same pass finds its peer pending, and packets come before the timed systems, so that
    // those judge the newest positions and ballots.
    app.add_systems(engine::Update,
                    engine::chain(engine::named(server_connection_events, "server_connection_events"),
                                  engine::named(server_receive_messages, "server_receive_messages"),
                                  engine::named(server_broadcast_snapshot, "server_broadcast_snapshot"),
                                  engine::named(server_check_respawns, "server_check_respawns"),
                                  engine::named(server_check_fish_scatter, "server_check_fish_scatter"),
                                  engine::named(server_tick_pending_game, "server_tick_pending_game"),
                                  engine::named(server_tick_hide_seek, "server_tick_hide_seek"),
                                  engine::named(server_schedule_wake, "server_schedule_wake"))
                        .run_if(engine::resource_exists<HostSocket>()));
}

// ---- the host systems ----

void server_connection_events(engine::ResMut<HostSocket> socket_res, engine::ResMut<ServerState> state_res,
                              engine::ResMut<RoomInfo> room, engine::ResMut<HostRandom> random,
                              engine::Res<engine::Time> time) {
    PeerSocket& socket = *socket_res->socket;
    ServerState& state = *state_res;

    // The operator's view of the signalling connection: one line per change, trouble as a warning.
    for (const engine::net::SignalingChange& change : socket.signaling_changes()) {
        if (auto line = signaling_line(socket_res.get().room_url, change, socket_res->signaling_trouble)) {
            const auto level = change.state == engine::net::SignalingState::Connected ? engine::LogLevel::Info
                                                                                      : engine::LogLevel::Warn;
            engine::log_at(level, SERVER_LOG_TARGET, "{}", *line);
        }
    }

    // The socket may not have an id yet; peers that connect before it does are kept in
    // unannounced_peers and greeted in a later pass.
    const std::optional<PeerId> host_id = socket.id();

    // Peers greeted before the host knew its own id get their announce now.
    if (host_id && !state.unannounced_peers.empty()) {
        for (const PeerId& peer : state.unannounced_peers) send_to(socket, peer, sm::HostAnnounce{host_id->bytes});
        state.unannounced_peers.clear();
    }

    for (const engine::net::PeerChange& change : socket.update_peers()) {
        const PeerId& peer = change.peer;
        if (change.state == engine::net::PeerState::Connected) {
            if (state.peer_to_player.contains(peer)) continue;  // already a player: a repeated report
            engine::log_info(SERVER_LOG_TARGET, "Peer {} connected — sending HostAnnounce", peer.to_string());
            // Starts the Hello deadline that drop_unresponsive_peers checks, and is what allows
            // hello to accept this peer.
            state.pending_peers[peer] = time->elapsed();
            if (host_id)
                send_to(socket, peer, sm::HostAnnounce{host_id->bytes});
            else if (std::find(state.unannounced_peers.begin(), state.unannounced_peers.end(), peer) ==
                     state.unannounced_peers.end())
                state.unannounced_peers.push_back(peer);
            continue;
        }

        // From here on the peer is gone. It is taken off this list so that a later pass does not
        // announce the host to it.
        std::erase(state.unannounced_peers, peer);
        // A peer is either a player or pending, and each needs its own clean-up. One closed by
        // drop_unresponsive_peers is in neither map any more, so the report of its disconnection
        // does nothing here.
        if (auto it = state.peer_to_player.find(peer); it != state.peer_to_player.end()) {
            player_departed(socket, state, *room, *random, peer, it->second);
        } else if (state.pending_peers.erase(peer)) {
            engine::log_info(SERVER_LOG_TARGET, "Pending peer {} disconnected before Hello", peer.to_string());
        }
    }

    // The flag keeps a closed socket from being logged again in every pass.
    if (!socket_res.get().closed_reported && socket.closed()) {
        socket_res->closed_reported = true;
        engine::log_warn(SERVER_LOG_TARGET, "Peer socket closed: the signalling server is unreachable or was lost");
    }
}

void handle_client_packet(PeerSocket& socket, ServerState& state, RoomInfo& room, HostRandom& random,
                          engine::Duration now, const PeerId& from, std::size_t channel,
                          std::span<const std::uint8_t> bytes) {
    // Anything at all from a player shows that it is still there.
    if (auto heard = state.last_heard.find(from); heard != state.last_heard.end()) heard->second = now;
    // The time stamp above is refreshed before decoding, so even a packet that cannot be decoded
    // counts as a sign of life.
    std::optional<ClientMessage> message = decode_client_message(bytes);
    if (!message) return;
    Host host{socket, state, room, random, now};
    const bool is_position = std::holds_alternative<cm::Position>(*message);
    // Positions belong on the unreliable channel and all else on the reliable one: a Position on
    // the reliable channel compares true with false and is dropped, and so is a Chat on the
    // unreliable one, false with true.
    if (is_position != (channel == UNRELIABLE_CHANNEL)) return;  // on the wrong channel
    // The message is visited as non-const because chat rewrites its text and moves it out. A new
    // message type needs its own branch here: without one it compiles and is silently ignored.
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, cm::Hello>)
                host.hello(from, m);
            else if constexpr (std::is_same_v<M, cm::Chat>)
                host.chat(from, m);
            else if constexpr (std::is_same_v<M, cm::Position>)
                host.position(from, m);
            else if constexpr (std::is_same_v<M, cm::PickFlower>)
                host.pick_flower(from, m);
            else if constexpr (std::is_same_v<M, cm::ProposeGame>)
                host.propose(from, m);
            else if constexpr (std::is_same_v<M, cm::Vote>)
                host.vote(from, m);
            else if constexpr (std::is_same_v<M, cm::PickHuntFlower>)
                host.pick_hunt_flower(from, m);
            else if constexpr (std::is_same_v<M, cm::HatChange>)
                host.hat_change(from, m);
        },
        *message);
}

void server_receive_messages(engine::ResMut<HostSocket> socket_res, engine::ResMut<ServerState> state,
                             engine::ResMut<RoomInfo> room, engine::ResMut<HostRandom> random,
                             engine::Res<engine::Time> time) {
    PeerSocket& socket = *socket_res->socket;
    const engine::Duration now = time->elapsed();
    // The reliable channel is read first, so that a Hello makes its sender a player before
    // positions from the same pass are handled; the other way round they would be dropped.
    for (std::size_t channel : {RELIABLE_CHANNEL, UNRELIABLE_CHANNEL}) {
        for (const engine::net::Packet& packet : socket.receive(channel)) {
            // The try block sits inside the loop, so a failing packet costs only itself and the
            // ones after it are still read.
            try {
                handle_client_packet(socket, *state, *room, *random, now, packet.from, channel, packet.bytes);
            } catch (const std::exception& e) {
                // Nothing a peer sends may stop the host; the packet is given up.
                engine::log_warn(SERVER_LOG_TARGET, "Packet from {} dropped: {}", packet.from.to_string(), e.what());
            }
        }
    }
    // Judged once everything that arrived has been read, so that a pass that came late (a busy
    // machine) does not count against the players.
    drop_unresponsive_peers(socket, *state, *room, *random, now);
}

void drop_unresponsive_peers(PeerSocket& socket, ServerState& state, RoomInfo& room, HostRandom& random,
                             engine::Duration now) {
    // Collected first and handled afterwards, because erasing from pending_peers while walking it
    // would invalidate the loop's iterator.
    std::vector<PeerId> overdue;
    for (const auto& [peer, since] : state.pending_peers)
        if (now - since >= HELLO_DEADLINE) overdue.push_back(peer);
    for (const PeerId& peer : overdue) {
        engine::log_info(SERVER_LOG_TARGET, "Pending peer {} sent no Hello within {} s — closing its connection",
                         peer.to_string(), std::chrono::duration_cast<std::chrono::seconds>(HELLO_DEADLINE).count());
        // The peer is forgotten before its connection is closed, so that a later disconnect report
        // finds no entry and is not handled a second time.
        state.pending_peers.erase(peer);
        std::erase(state.unannounced_peers, peer);
        socket.disconnect(peer);
    }

    // Copies are needed here too: player_departed erases from both last_heard and peer_to_player.
    std::vector<std::pair<PeerId, PlayerId>> silent;
    for (const auto& [peer, heard] : state.last_heard) {
        if (now - heard < PLAYER_SILENCE_LIMIT) continue;
        if (auto it = state.peer_to_player.find(peer); it != state.peer_to_player.end())
            silent.emplace_back(peer, it->second);
    }
    // In player order, so that what the others hear does not depend on the hash map's order.
    std::sort(silent.begin(), silent.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [peer, player] : silent) {
        engine::log_info(SERVER_LOG_TARGET, "Player id={} sent nothing for {} s — closing its connection", player,
                         std::chrono::duration_cast<std::chrono::seconds>(PLAYER_SILENCE_LIMIT).count());
        player_departed(socket, state, room, random, peer, player);
        socket.disconnect(peer);
    }
}

void server_broadcast_snapshot(engine::ResMut<SnapshotTimer> timer, engine::Res<engine::Time> time,
                               engine::ResMut<HostSocket> socket, engine::Res<ServerState> state_res) {
    // The timer is advanced before the room is looked at, so it keeps its rhythm even while nobody
    // is there.
    if (!timer->tick(time->delta())) return;
    const ServerState& state = *state_res;
    if (state.players.empty()) return;
    sm::Snapshot snapshot;
    snapshot.players.reserve(state.players.size());
    // Each player gets the same list, its own entry included. Three players make 4 bytes of tag, 8
    // of count and 3 * 24 of entries, 84 in all.
    for (const auto& [id, p] : state.players) snapshot.players.push_back({id, p.x, p.y, p.z, p.yaw});
    // A lost snapshot needs no repeat, since the next one carries every position again.
    send_to_all(*socket->socket, state, snapshot, UNRELIABLE_CHANNEL);
}

void server_schedule_wake(engine::Res<ServerState> state, engine::Res<SnapshotTimer> timer,
                          engine::Res<engine::Time> time, engine::Option<engine::Res<engine::PassWake>> wake) {
    if (!wake) return;
    // Being last in the chain, this sees deadlines created in the same pass, such as that of a
    // vote just opened.
    if (auto after = next_host_deadline(*state, *timer, time->elapsed())) wake->waker->due_within(*after);
}

void server_check_respawns(engine::Res<engine::Time> time, engine::ResMut<HostSocket> socket,
                           engine::ResMut<ServerState> state_res) {
    ServerState& state = *state_res;
    const engine::Duration now = time->elapsed();
    // Pick times never decrease (the engine's time only moves forward), so the flowers due are
    // always at the front of the queue, in pick order.
    while (!state.respawn_queue.empty() && now - state.respawn_queue.front().picked_at >= FLOWER_RESPAWN_DELAY) {
        // Copied before pop_front destroys the entry it is read from.
        const std::uint32_t flower = state.respawn_queue.front().flower_id;
        state.respawn_queue.pop_front();
        // This is what makes the flower pickable again: pick_flower refuses any id still in the
        // set.
        state.picked_flowers.erase(flower);
        send_to_all(*socket->socket, state, sm::FlowerRespawned{flower});
        engine::log_info(SERVER_LOG_TARGET, "Flower {} respawned", flower);
    }
}

// Scatters the fish when a player enters a pond, not while it stays in one. Positions giving none,
// 2, 2, none, 2 scatter twice, and a step straight from pond 2 to pond 3 counts as an entry as
// well.
void server_check_fish_scatter(engine::ResMut<HostSocket> socket, engine::ResMut<ServerState> state_res,
                               engine::Res<engine::Time> time) {
    ServerState& state = *state_res;
    const engine::Duration now = time->elapsed();
    for (auto& [id, p] : state.players) {
        const std::optional<std::uint8_t> pond = fish_pond_at(p.x, p.y, p.z);
        // try_emplace leaves a known player's last pond alone and gives a new one an empty value,
        // so a player first seen inside a pond counts as entering it.
        auto [entry, added] = state.fish_pond.try_emplace(id);
        // An entry past the rate scatters nothing, then or later: the player is in the pond all the same.
        if (pond && (added || entry->second != pond) && p.allowances.fish_scatter.take(FISH_SCATTER_RATE, now))
            send_to_all(*socket->socket, state, sm::FishScatter{*pond});
        entry->second = pond;
    }
}

void server_tick_pending_game(engine::Res<engine::Time> time, engine::ResMut<HostSocket> socket,
                              engine::ResMut<ServerState> state_res) {
    ServerState& state = *state_res;
    if (!state.pending_game) return;
    state.pending_game->remaining -= time->delta();
    // Exactly zero counts as timed out. Ballots received in this pass were handled before, so a
    // last yes that arrives in time still starts the game.
    if (state.pending_game->remaining > engine::Duration::zero()) return;
    engine::log_info(SERVER_LOG_TARGET, "Game proposal timed out");
    send_to_all(*socket->socket, state, sm::GameCancelled{CancelReason::TimedOut});
    state.pending_game.reset();
}

// Moves a round from hiding to seeking and ends it by a catch or by time; the end by the hider's
// departure is in player_departed.
void server_tick_hide_seek(engine::Res<engine::Time> time, engine::ResMut<HostSocket> socket_res,
                           engine::ResMut<ServerState> state_res) {
    ServerState& state = *state_res;
    if (!state.hide_seek) return;
    PeerSocket& socket = *socket_res->socket;
    HideSeekState& game = *state.hide_seek;
    game.remaining -= time->delta();

    if (game.phase == SeekPhase::Hiding) {
        if (game.remaining > engine::Duration::zero()) return;
        game.phase = SeekPhase::Seeking;
        // Seeking always gets its full time: what the hiding phase overran by is not taken off.
        game.remaining = SEEKING_TIME;
        engine::log_info(SERVER_LOG_TARGET, "Hide & Seek: hiding phase over, seeking begins");
        send_to_all(socket, state, sm::HideSeekPhase{SeekPhase::Seeking, SEEKING_SECONDS});
        // No catch is tested in the pass that changes the phase, so a seeker standing next to the
        // hider finds it in the following pass at the earliest.
        return;
    }

    auto hider = state.players.find(game.hider);
    if (hider == state.players.end()) {  // cannot happen: a departing hider ends the game
        state.hide_seek.reset();
        return;
    }
    const PlayerRecord& h = hider->second;
    // Players are visited by rising id, so when several are close enough in the same pass the
    // lowest id is named as the finder.
    for (const auto& [id, seeker] : state.players) {
        if (id == game.hider) continue;
        const float dx = seeker.x - h.x;
        const float dz = seeker.z - h.z;
        // Only the distance over the ground counts, and height is ignored: the hider can be caught
        // from above or below.
        if (dx * dx + dz * dz <= CATCH_DISTANCE_SQUARED) {
            engine::log_info(SERVER_LOG_TARGET, "Hide & Seek: '{}' found hider '{}'", seeker.name, h.name);
            send_to_all(socket, state, sm::HideSeekEnded{seeker.name, h.name});
            state.hide_seek.reset();
            // Leaving at once is required, since `game` refers into the state that was just reset.
            return;
        }
    }
    // Time is checked after the catches, so a seeker who reaches the hider in the very last pass
    // still wins.
    if (game.remaining > engine::Duration::zero()) return;
    engine::log_info(SERVER_LOG_TARGET, "Hide & Seek: time ran out, hider '{}' wins", h.name);
    send_to_all(socket, state, sm::HideSeekEnded{std::nullopt, h.name});
    state.hide_seek.reset();
}

// ---- minigame starts ----

void start_scavenger_hunt(PeerSocket& socket, ServerState& state, HostRandom& random) {
    // below excludes its upper bound, hence the + 1: were the constants 10 and 5, below(6) would
    // give 0 to 5 and the hunt would have 10 to 15 flowers.
    const std::uint64_t wanted = HUNT_MIN_FLOWERS + random.below(HUNT_EXTRA_FLOWERS + 1);
    std::vector<sm::HuntPoint> points;
    points.reserve(wanted);
    // The number of tries is bounded, so that the loop ends even if most points are too low; the
    // hunt then has fewer flowers than wanted.
    for (std::uint64_t tries = 0; tries < HUNT_TRIES_PER_FLOWER * wanted && points.size() < wanted; ++tries) {
        const float x = random.hunt_coordinate();
        // The two draws are separate statements to fix their order; as arguments of one call they
        // could be drawn in either order, and a seeded run would not be repeatable everywhere.
        const float z = random.hunt_coordinate();
        const float y = terrain_height(x, z);
        if (y > HUNT_MIN_HEIGHT) points.push_back({x, y, z});
    }
    // Copied and not moved, because `points` is still needed for the loop below and is then moved
    // into the message.
    state.hunt_positions = points;
    state.hunt_remaining.clear();
    // These indexes are the places in the list sent with HuntStarted, and are what clients name in
    // PickHuntFlower.
    for (std::uint64_t i = 0; i < points.size(); ++i) state.hunt_remaining.insert(i);
    state.hunt_scores.clear();
    send_to_all(socket, state, sm::HuntStarted{std::move(points)});
    engine::log_info(SERVER_LOG_TARGET, "Scavenger hunt started with {} flowers", state.hunt_positions.size());
}

void start_hide_and_seek(PeerSocket& socket, ServerState& state, HostRandom& random) {
    // Needed before the draw: with no players below(0) returns 0, and begin() would be the end
    // iterator dereferenced below.
    if (state.players.empty()) return;
    auto hider = state.players.begin();
    // With four players the draw gives 0 to 3, and the iterator is moved that many places because
    // a map cannot be indexed by position.
    std::advance(hider, static_cast<std::ptrdiff_t>(random.below(state.players.size())));
    engine::log_info(SERVER_LOG_TARGET, "Hide & Seek: '{}' (id={}) is the hider", hider->second.name, hider->first);
    // The hider is stored by id and not by reference, so server_tick_hide_seek looks its record up
    // afresh in each pass.
    state.hide_seek = HideSeekState{hider->first, HIDING_TIME, SeekPhase::Hiding};
    send_to_all(socket, state, sm::HideSeekStarted{hider->first, SeekPhase::Hiding, HIDING_SECONDS});
}

}  // namespace net
