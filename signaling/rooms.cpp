// The rooms: who joins one, what it is told of the others, and what it may relay to whom. Each room
// is a star around the holder of its host role, which stays with its host's peer id while the host
// is away; the file that keeps the roles across restarts is host_role_file.cpp.
#include "server.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "session.hpp"

namespace signaling {

using json = nlohmann::json;

namespace {

// The message kinds a client may address to another peer; anything else is dropped. A host says
// "declined" of an offer that it does not take; it counts with offers and answers.
bool is_relayed_type(std::string_view type) {
    return type == "offer" || type == "answer" || type == "declined" || type == "candidate";
}

}  // namespace

Server::Admission Server::join(const std::shared_ptr<Session>& session) {
    if (stopped_) return Admission::RoomFull;
    // The welcome names the holder of the room's host role. A player then learns that its host is
    // here, as it would on the host's arrival: it offers the host a connection when it has none.
    const auto welcome = [&](const std::optional<std::string>& host) {
        session->send(std::make_shared<const std::string>(json{{"type", "welcome"},
                                                               {"id", session->id()},
                                                               {"secret", session->secret()},
                                                               {"host", host ? json(*host) : json(nullptr)}}
                                                              .dump()));
        if (!host || *host == session->id() || !is_in_room(session->room(), *host)) return;
        session->send(std::make_shared<const std::string>(json{{"type", "peer_joined"}, {"id", *host}}.dump()));
    };
    auto room_it = rooms_.find(session->room());
    const bool in_place = room_it != rooms_.end() && room_it->second.contains(session->id());
    if (!in_place && room_it != rooms_.end() && room_it->second.size() >= limits_.max_peers_per_room) {
        log_line("peer refused: room " + session->room() + " is full");
        return Admission::RoomFull;
    }
    if (!in_place && room_it != rooms_.end() && limits_.max_room_players_per_address > 0 && !session->claims_host()) {
        const auto host = host_of(session->room());
        const auto players = std::count_if(room_it->second.begin(), room_it->second.end(), [&](const auto& entry) {
            return entry.second->group() == session->group() && (!host || entry.first != *host);
        });
        if (std::size_t(players) >= limits_.max_room_players_per_address) {
            log_line("peer refused: room " + session->room() + " holds " + std::to_string(players) +
                     " players from " + session->address().to_string());
            return Admission::AddressFull;
        }
    }
    if (session->claims_host() && !claim_host(session->room(), session->id())) return Admission::HostTaken;
    if (in_place) {
        // The same peer on a new connection (the old one broke, and the server may not have
        // noticed yet): it takes its own place, and the room hears nothing.
        if (auto present = room_it->second.find(session->id()); present != room_it->second.end()) {
            std::shared_ptr<Session> old = std::move(present->second);
            present->second = session;
            old->abort();
            log_line("peer " + session->id() + " resumed in room " + session->room());
            welcome(host_of(session->room()));
            return Admission::Joined;
        }
    }
    const std::string id = session->id();
    Room& room = rooms_[session->room()];
    // Snapshot first: sending may drop a slow peer, which changes the room.
    std::vector<std::shared_ptr<Session>> others;
    for (auto& [other_id, other] : room) others.push_back(other);
    room.emplace(id, session);
    log_line("peer " + id + " joined room " + session->room() + " (" + std::to_string(room.size()) + " peers)");

    // Only now: a role just claimed is held for a host that is in the room.
    const auto host = host_of(session->room());
    welcome(host);
    // A room is a star: its host meets every player, a player meets the host alone. The player of
    // each pair makes the offer, to the host it hears of, and the host answers.
    auto joined = std::make_shared<const std::string>(json{{"type", "peer_joined"}, {"id", id}}.dump());
    if (session->claims_host()) {
        // The host's arrival is told before the arrival itself, so that a player knows whom to
        // believe before any connection to the host exists.
        auto named = std::make_shared<const std::string>(json{{"type", "host"}, {"id", id}}.dump());
        for (auto& other : others) other->send(named);
        for (auto& other : others) other->send(joined);
    } else if (host) {
        for (auto& other : others)
            if (other->id() == *host) other->send(joined);
    }
    return Admission::Joined;
}

void Server::leave(Session& session) {
    // A stopping server has no rooms left to tell.
    if (stopped_ || !session.joined()) return;
    auto room_it = rooms_.find(session.room());
    if (room_it == rooms_.end()) return;
    Room& room = room_it->second;
    auto it = room.find(session.id());
    if (it == room.end() || it->second.get() != &session) return;
    // Keep the session alive until this call returns: the room's entry may be its last owner.
    std::shared_ptr<Session> keep = std::move(it->second);
    room.erase(it);
    log_line("peer " + session.id() + " left room " + session.room() + " (" + std::to_string(room.size()) + " peers)");
    const auto role = host_roles_.find(session.room());
    const bool host_left = role != host_roles_.end() && role->second.peer == session.id();
    // The role waits for its host to come back, which it does with the secret of its id.
    if (host_left) role->second.held_until = Clock::now() + limits_.host_role_hold;
    if (room.empty()) {
        rooms_.erase(room_it);
        return;
    }
    auto left = std::make_shared<const std::string>(json{{"type", "peer_left"}, {"id", session.id()}}.dump());
    // As for arrivals: the host's departure is told to every player, a player's to the host alone.
    // Sending may drop a slow peer, which changes the room: notify a snapshot of it.
    std::vector<std::shared_ptr<Session>> others;
    for (auto& [id, other] : room)
        if (host_left || (role != host_roles_.end() && id == role->second.peer)) others.push_back(other);
    for (auto& other : others) other->send(left);
}

void Server::relay(Session& from, std::string_view text) {
    json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return;
    auto type = message.find("type");
    auto to = message.find("to");
    if (type == message.end() || !type->is_string() || !is_relayed_type(type->get_ref<const std::string&>())) return;
    if (to == message.end() || !to->is_string()) return;
    const std::string target = to->get<std::string>();
    if (target == from.id()) return;
    // Between a player and its host only: what one player addresses to another goes nowhere.
    const auto host = host_of(from.room());
    if (!host || (from.id() != *host && target != *host)) return;
    auto room_it = rooms_.find(from.room());
    if (room_it == rooms_.end()) return;
    auto peer = room_it->second.find(target);
    if (peer == room_it->second.end()) return;
    if (!from.may_relay(target, type->get_ref<const std::string&>() != "candidate", text.size())) return;
    // The receiver learns the sender from the server alone: whatever "from" the client wrote is replaced.
    message.erase("to");
    message["from"] = from.id();
    peer->second->send(std::make_shared<const std::string>(message.dump()), /*relayed=*/true);
}


bool Server::is_in_room(const std::string& room, const std::string& id) const {
    auto it = rooms_.find(room);
    return it != rooms_.end() && it->second.contains(id);
}

std::optional<std::string> Server::host_of(const std::string& room) {
    auto it = host_roles_.find(room);
    if (it == host_roles_.end()) return std::nullopt;
    if (is_in_room(room, it->second.peer) || Clock::now() < it->second.held_until) return it->second.peer;
    log_line("host role of room " + room + " given up: its host " + it->second.peer + " did not come back");
    host_roles_.erase(it);
    host_roles_changed();
    return std::nullopt;
}

bool Server::claim_host(const std::string& room, const std::string& id) {
    if (stopped_) return false;
    if (auto holder = host_of(room)) {
        if (*holder != id) {
            log_line("host claim refused: room " + room + " already has a host");
            return false;
        }
    } else {
        if (!room_for_host_role()) {
            log_line("host claim refused: " + std::to_string(host_roles_.size()) + " host roles held");
            return false;
        }
        host_roles_[room] = HostRole{id, {}};
        log_line("peer " + id + " holds the host role of room " + room);
        host_roles_changed();
    }
    return true;
}

bool Server::room_for_host_role() {
    if (host_roles_.size() < limits_.max_host_roles) return true;
    const auto now = Clock::now();
    auto oldest = host_roles_.end();
    for (auto it = host_roles_.begin(); it != host_roles_.end(); ++it) {
        if (is_in_room(it->first, it->second.peer)) continue;
        if (oldest == host_roles_.end() || it->second.held_until < oldest->second.held_until) oldest = it;
    }
    if (oldest == host_roles_.end()) return false;
    if (oldest->second.held_until > now) {
        log_line("host role of room " + oldest->first + " given up early: too many host roles held");
    }
    host_roles_.erase(oldest);
    host_roles_changed();
    return true;
}

}  // namespace signaling
