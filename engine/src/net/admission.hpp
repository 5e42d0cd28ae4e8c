#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <unordered_set>

#include "engine/net/peer_socket.hpp"

namespace engine::net::detail {

// How many connections a socket keeps with peers that the game has not admitted yet. Each costs a
// WebRTC stack of its own (threads, sockets, buffers), and a peer that never answers holds its
// connection until it times out, so peers that only connect would otherwise make the socket build
// connections without end. Past the limit, a peer introduced waits its turn unanswered; one that
// offers is not answered.
class Admission {
public:
    // Introduced peers waiting for a place; past it, the one waiting longest is forgotten.
    static constexpr std::size_t MAX_WAITING = 1024;

    // 0: no limit.
    explicit Admission(std::size_t limit) : limit_(limit) {}

    // Whether a connection to one more peer the game has not admitted may start now.
    bool has_room() const { return limit_ == 0 || unadmitted_.size() < limit_; }

    // A connection to the peer has started.
    void started(const PeerId& peer) { unadmitted_.insert(peer); }
    // The game admitted the peer: its connection no longer counts against the limit.
    void admitted(const PeerId& peer) { unadmitted_.erase(peer); }
    // The connection ended, or the peer left the room before it had one.
    void ended(const PeerId& peer) {
        unadmitted_.erase(peer);
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), peer), waiting_.end());
    }

    // The peer was introduced while there was no room: it waits, once.
    void wait(const PeerId& peer) {
        if (std::find(waiting_.begin(), waiting_.end(), peer) != waiting_.end()) return;
        if (waiting_.size() == MAX_WAITING) waiting_.pop_front();
        waiting_.push_back(peer);
    }
    // The peer whose turn it is, when there is room for it.
    std::optional<PeerId> next() {
        if (waiting_.empty() || !has_room()) return std::nullopt;
        const PeerId peer = waiting_.front();
        waiting_.pop_front();
        return peer;
    }

    std::size_t unadmitted() const { return unadmitted_.size(); }
    std::size_t waiting() const { return waiting_.size(); }

private:
    std::size_t limit_;
    std::unordered_set<PeerId> unadmitted_;
    std::deque<PeerId> waiting_;
};

}  // namespace engine::net::detail
