// A scripted peer socket for driving the host without a network: the test queues peer changes
// and packets, and the socket records every packet the host sends (or only counts them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <vector>

#include "engine/net/peer_socket.hpp"

namespace test_support {

using engine::net::Packet;
using engine::net::PeerChange;
using engine::net::PeerId;
using engine::net::PeerSocket;
using engine::net::PeerSocketSettings;
using engine::net::PeerState;

struct SentPacket {
    PeerId to;
    std::size_t channel = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const SentPacket&, const SentPacket&) = default;
};

// Shared between the test and the socket, which the host owns.
struct FakeSocketState {
    std::optional<PeerId> id;
    // The holder of the room's host role, as the signalling server names it: the tests' host, whose
    // id is 0xEE in every byte, unless a test says otherwise.
    std::optional<PeerId> host = [] {
        PeerId id;
        id.bytes.fill(0xEE);
        return id;
    }();
    std::vector<PeerChange> changes;
    std::vector<Packet> inbox[2];
    std::set<PeerId> connected;
    bool closed = false;
    std::vector<engine::net::SignalingChange> signaling;
    // Whether each sent packet is kept; the counters run either way.
    bool record = true;
    std::vector<SentPacket> sent;
    std::uint64_t sent_packets = 0;
    std::uint64_t sent_bytes = 0;
    // The peers the host admitted, in order.
    std::vector<PeerId> admitted;
    // The peers the host asked to disconnect, in order.
    std::vector<PeerId> disconnected;
    // What the host asked for when it opened the socket.
    std::optional<PeerSocketSettings> settings;

    std::vector<SentPacket> take_sent() {
        std::vector<SentPacket> out = std::move(sent);
        sent.clear();
        return out;
    }
};

class FakePeerSocket final : public PeerSocket {
public:
    explicit FakePeerSocket(std::shared_ptr<FakeSocketState> state) : state_(std::move(state)) {}

    std::optional<PeerId> id() override { return state_->id; }

    std::vector<PeerChange> update_peers() override {
        std::vector<PeerChange> changes = std::move(state_->changes);
        state_->changes.clear();
        for (const auto& c : changes) {
            if (c.state == PeerState::Connected)
                state_->connected.insert(c.peer);
            else
                state_->connected.erase(c.peer);
        }
        return changes;
    }

    std::vector<PeerId> connected_peers() const override {
        return {state_->connected.begin(), state_->connected.end()};
    }

    std::vector<Packet> receive(std::size_t channel) override {
        if (channel >= 2) return {};
        std::vector<Packet> packets = std::move(state_->inbox[channel]);
        state_->inbox[channel].clear();
        return packets;
    }

    engine::net::SendResult send(const PeerId& to, std::size_t channel, std::span<const std::uint8_t> bytes) override {
        state_->sent_packets += 1;
        state_->sent_bytes += bytes.size();
        if (state_->record) state_->sent.push_back(SentPacket{to, channel, {bytes.begin(), bytes.end()}});
        return engine::net::SendResult::Sent;
    }

    std::vector<engine::net::SignalingChange> signaling_changes() override {
        std::vector<engine::net::SignalingChange> changes = std::move(state_->signaling);
        state_->signaling.clear();
        return changes;
    }

    void admit(const PeerId& peer) override { state_->admitted.push_back(peer); }

    void disconnect(const PeerId& peer) override {
        state_->disconnected.push_back(peer);
        if (state_->connected.contains(peer)) state_->changes.push_back(PeerChange{peer, PeerState::Disconnected});
    }

    bool closed() override { return state_->closed; }

    std::optional<PeerId> host() override { return state_->host; }

private:
    std::shared_ptr<FakeSocketState> state_;
};

}  // namespace test_support
