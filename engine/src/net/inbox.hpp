#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "engine/net/peer_socket.hpp"

namespace engine::net::detail {

struct IdAssigned {
    PeerId id;
};
struct ChannelPacket {
    std::size_t channel;
    Packet packet;
};
struct SocketClosed {};

using SocketEvent = std::variant<IdAssigned, PeerChange, ChannelPacket, SignalingChange, SocketClosed>;

// The one locked queue through which everything the driver thread and the WebRTC stack's own
// threads learn reaches the game, in the order it happened.
class Inbox {
public:
    explicit Inbox(std::function<void()> on_event = {}) : on_event_(std::move(on_event)) {}

    void push(SocketEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        // Outside the lock: the game may be taking events at this very moment.
        if (on_event_) on_event_();
    }
    // Moves every queued event to the end of `out`.
    void take(std::vector<SocketEvent>& out) {
        std::lock_guard lock(mutex_);
        if (out.empty()) {
            out.swap(events_);
        } else {
            for (auto& e : events_) out.push_back(std::move(e));
            events_.clear();
        }
    }

private:
    const std::function<void()> on_event_;
    std::mutex mutex_;
    std::vector<SocketEvent> events_;
};

}  // namespace engine::net::detail
