// The order in which the game reads what the socket learnt: a peer's packets only while the game
// knows the peer as connected, however the arrivals fall between its calls.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery.hpp"

using namespace engine::net;
using detail::ChannelPacket;
using detail::Delivery;
using detail::SocketEvent;

namespace {

// Test peers are told apart by the last byte of the id alone, the byte run() prints as the peer's
// number.
PeerId peer(std::uint8_t n) {
    PeerId id;
    id.bytes[15] = n;
    return id;
}

SocketEvent connected(std::uint8_t n) { return PeerChange{peer(n), PeerState::Connected}; }
SocketEvent disconnected(std::uint8_t n) { return PeerChange{peer(n), PeerState::Disconnected}; }
// The payload is a single byte, so the front() that run() prints is the whole packet.
SocketEvent packet(std::uint8_t n, std::size_t channel, std::uint8_t byte) {
    return ChannelPacket{channel, Packet{peer(n), {byte}}};
}

// What the game reads, as text: "c1" peer 1 reported connected, "d1" disconnected, "1:7" a packet
// of peer 1 holding byte 7 (channel 0), "1:7/1" on channel 1.
struct Pass {
    std::vector<SocketEvent> before_update;   // arrive before update_peers()
    std::vector<SocketEvent> before_receive;  // arrive between update_peers() and receive()
};

// Plays the passes against one Delivery, so what waits in one pass can come out in the next. Reads
// go into one flat list with no mark between passes: the expectations fix the order of the reads.
std::vector<std::string> run(const std::vector<Pass>& passes) {
    Delivery delivery(2);
    std::vector<std::string> read;
    for (const Pass& pass : passes) {
        // Sort works on a copy; the pass itself is const.
        std::vector<SocketEvent> events = pass.before_update;
        delivery.sort(events);
        for (const PeerChange& c : delivery.update_peers())
            read.push_back((c.state == PeerState::Connected ? "c" : "d") + std::to_string(c.peer.bytes[15]));
        // These events come after this pass's update_peers(), so a peer change among them is
        // reported by the next pass at the earliest. This is why many cases end with an empty
        // pass: it brings out what had to wait.
        events = pass.before_receive;
        delivery.sort(events);
        // Channel 0 is emptied before channel 1. Packets that arrived as 1 on channel 1, then 2
        // and 3 on channel 0, are therefore read as "1:2", "1:3", "1:1/1".
        for (std::size_t channel = 0; channel < 2; ++channel)
            for (const Packet& p : delivery.receive(channel))
                read.push_back(std::to_string(p.from.bytes[15]) + ":" + std::to_string(p.bytes.front()) +
                               (channel == 1 ? "/1" : ""));
    }
    return read;
}

}  // namespace

TEST(Delivery, APeersPacketsAreReadOnlyWhileTheGameKnowsItConnected) {
    struct Case {
        const char* what;
        std::vector<Pass> passes;
        std::vector<std::string> read;
    };
    // In the last case peer 1 is known from the first pass, then leaves, returns and sends 9
    // between the calls of the second. Nothing is read there, because the packet belongs to the
    // new connection. The third pass reports "d1" and "c1", and only then gives "1:9".
    const Case cases[] = {
        {"connection and packet before the pass", {{{connected(1), packet(1, 0, 7)}, {}}}, {"c1", "1:7"}},
        {"the packet right behind the connection, between the two calls: it waits a pass",
         {{{}, {connected(1), packet(1, 0, 7)}}, {{}, {}}},
         {"c1", "1:7"}},
        {"both channels wait, and keep their order",
         {{{}, {connected(1), packet(1, 1, 1), packet(1, 0, 2), packet(1, 0, 3)}}, {{}, {}}},
         {"c1", "1:2", "1:3", "1:1/1"}},
        {"another peer's packets do not wait for it",
         {{{connected(2)}, {}}, {{}, {connected(1), packet(1, 0, 7), packet(2, 0, 8)}}, {{}, {}}},
         {"c2", "2:8", "c1", "1:7"}},
        {"a peer that came and went between the calls takes its packets with it",
         {{{}, {connected(1), packet(1, 0, 7), disconnected(1)}}, {{}, {}}},
         {"c1", "d1"}},
        {"packets before a departure are read before it is reported",
         {{{connected(1)}, {}}, {{}, {packet(1, 0, 7), disconnected(1)}}, {{}, {}}},
         {"c1", "1:7", "d1"}},
        {"a peer that left and came back: the new connection's packets wait for its report",
         {{{connected(1)}, {}}, {{}, {disconnected(1), connected(1), packet(1, 0, 9)}}, {{}, {}}},
         {"c1", "d1", "c1", "1:9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.passes), c.read);
    }
}
