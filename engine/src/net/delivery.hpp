#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/net/peer_socket.hpp"
#include "inbox.hpp"

namespace engine::net::detail {

// The game's side of the inbox: sorts what arrived into what each call of the socket hands out.
//
// The game takes peer changes and packets in separate calls (update_peers, then receive for each
// channel), and each call takes whatever has arrived since the last one, so a peer's connection
// and its first packet may arrive between two calls of one pass. A packet from a peer whose latest
// change the game has not been handed yet therefore waits for that change: the game never reads a
// packet of a peer before it has been told that the peer connected, nor after it has been told
// that the peer left.
class Delivery {
public:
    explicit Delivery(std::size_t channels) : received_(channels) {}

    // Sorts events taken from the inbox, oldest first.
    void sort(std::vector<SocketEvent>& events) {
        for (auto& event : events) {
            if (auto* id = std::get_if<IdAssigned>(&event)) {
                id_ = id->id;
            } else if (auto* change = std::get_if<PeerChange>(&event)) {
                changes_.push_back(*change);
            } else if (auto* packet = std::get_if<ChannelPacket>(&event)) {
                if (packet->channel >= received_.size()) continue;
                if (change_pending(packet->packet.from)) {
                    held_.push_back(std::move(*packet));
                } else {
                    received_[packet->channel].push_back(std::move(packet->packet));
                }
            } else if (auto* signaling = std::get_if<SignalingChange>(&event)) {
                signaling_.push_back(std::move(*signaling));
            } else if (auto* role = std::get_if<HostRole>(&event)) {
                host_ = role->peer;
            } else {
                closed_ = true;
            }
        }
        events.clear();
    }

    std::vector<PeerChange> update_peers() {
        std::vector<PeerChange> changes;
        changes.swap(changes_);
        for (const auto& change : changes) {
            auto it = std::find(connected_.begin(), connected_.end(), change.peer);
            if (change.state == PeerState::Connected && it == connected_.end()) connected_.push_back(change.peer);
            if (change.state == PeerState::Disconnected && it != connected_.end()) connected_.erase(it);
        }
        // What waited for these changes: a peer that is still there has its packets read now, in
        // the order they came; one that has gone takes them with it.
        for (auto& packet : held_)
            if (std::find(connected_.begin(), connected_.end(), packet.packet.from) != connected_.end())
                received_[packet.channel].push_back(std::move(packet.packet));
        held_.clear();
        return changes;
    }

    const std::vector<PeerId>& connected_peers() const { return connected_; }

    std::vector<Packet> receive(std::size_t channel) {
        std::vector<Packet> packets;
        if (channel < received_.size()) packets.swap(received_[channel]);
        return packets;
    }

    std::vector<SignalingChange> signaling_changes() {
        std::vector<SignalingChange> changes;
        changes.swap(signaling_);
        return changes;
    }

    const std::optional<PeerId>& id() const { return id_; }
    const std::optional<PeerId>& host() const { return host_; }
    bool closed() const { return closed_; }

private:
    bool change_pending(const PeerId& peer) const {
        return std::any_of(changes_.begin(), changes_.end(), [&](const PeerChange& c) { return c.peer == peer; });
    }

    std::optional<PeerId> id_;
    std::optional<PeerId> host_;
    std::vector<PeerChange> changes_;
    std::vector<PeerId> connected_;
    std::vector<std::vector<Packet>> received_;
    // Packets of peers whose latest change the game has not been handed yet, in the order they came.
    std::vector<ChannelPacket> held_;
    std::vector<SignalingChange> signaling_;
    bool closed_ = false;
};

}  // namespace engine::net::detail
