// What one peer may send the server, and have relayed to each other peer: the bounds that keep a
// flooding peer from costing the server its time or another peer its connection. The session
// enforces them as it reads (session.hpp).
#pragma once

#include <algorithm>
#include <cstddef>

namespace signaling {

// What one peer may have relayed to one other, by kind: real set-up needs an offer or an answer of
// a few kilobytes per connection (and a connection started over now and then), and a handful of
// ICE candidates of well under a kilobyte each. Past a bound the message is dropped: the sender's
// loss, never the receiver's.
struct RelayBound {
    std::size_t max_bytes;  // the whole message as sent
    double per_second;
    double burst;
};
inline constexpr RelayBound DESCRIPTION_BOUND{16 * 1024, 0.2, 4};
inline constexpr RelayBound CANDIDATE_BOUND{1024, 10, 64};
// Nothing larger is relayed.
inline constexpr std::size_t MAX_RELAYED_BYTES = std::max(DESCRIPTION_BOUND.max_bytes, CANDIDATE_BOUND.max_bytes);

// Everything one connection sends, counted before the server reads into it: far above what a host
// sends while it sets up connections with a whole room at once. Past it the connection is closed
// (1008), so that no connection can keep the server busy reading what it will drop anyway.
inline constexpr double FRAMES_PER_SECOND = 100;
inline constexpr double FRAME_BURST = 1'000;
inline constexpr double BYTES_PER_SECOND = 64 * 1024;
inline constexpr double BYTE_BURST = 1024 * 1024;

}  // namespace signaling
