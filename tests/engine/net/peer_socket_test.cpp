// The peer socket against the real signalling server, on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "engine/net/peer_socket.hpp"
#include "signaling_client.hpp"

using namespace engine::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

PeerSocketSettings local_settings(const std::string& url) {
    PeerSocketSettings settings;
    settings.room_url = url;
    settings.stun_servers.clear();
    settings.ice_addresses = {"127.0.0.1"};
    return settings;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Calls `step` every 2 ms until it returns true or the time is up.
bool poll_until(std::chrono::milliseconds timeout, const std::function<bool()>& step) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (step()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return step();
}

// A game-like view of one socket: everything it reported, kept for the assertions.
struct Observed {
    explicit Observed(std::unique_ptr<PeerSocket> s) : socket(std::move(s)) {}

    std::unique_ptr<PeerSocket> socket;
    std::vector<PeerChange> changes;
    std::map<std::size_t, std::vector<Packet>> packets;
    bool closed = false;

    void pump() {
        for (auto& c : socket->update_peers()) changes.push_back(c);
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (auto& p : socket->receive(channel)) packets[channel].push_back(std::move(p));
        }
        closed = closed || socket->closed();
    }
    std::set<PeerId> connected() const {
        auto peers = socket->connected_peers();
        return {peers.begin(), peers.end()};
    }
    bool saw(const PeerId& peer, PeerState state) const {
        return std::any_of(changes.begin(), changes.end(),
                           [&](const PeerChange& c) { return c.peer == peer && c.state == state; });
    }
    bool received(std::size_t channel, const PeerId& from, const std::string& text) const {
        auto it = packets.find(channel);
        if (it == packets.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Packet& p) { return p.from == from && text_of(p.bytes) == text; });
    }
};

// The signalling server in its own process, on a port the system picks.
struct SignalingProcess {
    test_support::ChildProcess process{{PELLWICK_SIGNALING_EXE, "--port", "0"}};
    std::string base_url;

    SignalingProcess() {
        if (auto address = process.wait_for("listening on ", 5s)) base_url = *address;
    }
};

}  // namespace

TEST(PeerSocket, ThreePeersConnectExchangeOnBothChannelsAndSeeAKilledPeerAndTheServerGo) {
    SignalingProcess server;
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    const std::string room = server.base_url + "/three-peers";

    Observed a{open_peer_socket(local_settings(room))};
    Observed b{open_peer_socket(local_settings(room))};
    test_support::ChildProcess c_process{{PELLWICK_PEER_PROBE_EXE, room}};

    // Every id assigned, and all distinct.
    std::optional<PeerId> c;
    std::set<PeerId> c_connected;
    auto pump_c = [&] {
        while (auto line = c_process.read_line(0ms)) {
            if (line->rfind("id ", 0) == 0) c = PeerId::parse(line->substr(3));
            if (line->rfind("connected ", 0) == 0) {
                if (auto id = PeerId::parse(line->substr(10))) c_connected.insert(*id);
            }
        }
    };
    ASSERT_TRUE(poll_until(10s, [&] {
        pump_c();
        return a.socket->id() && b.socket->id() && c;
    })) << "ids known: a " << a.socket->id().has_value() << ", b " << b.socket->id().has_value() << ", c "
        << c.has_value();
    const PeerId ida = *a.socket->id();
    const PeerId idb = *b.socket->id();
    const PeerId idc = *c;
    EXPECT_EQ((std::set<PeerId>{ida, idb, idc}).size(), 3u);

    // Every pair connected, seen from both ends.
    ASSERT_TRUE(poll_until(10s, [&] {
        a.pump();
        b.pump();
        pump_c();
        return a.connected() == std::set<PeerId>{idb, idc} && b.connected() == std::set<PeerId>{ida, idc} &&
               c_connected == std::set<PeerId>{ida, idb};
    })) << "A sees " << a.connected().size() << ", B sees " << b.connected().size() << ", C sees "
        << c_connected.size();

    // Both channels deliver both ways: A and B directly, C by echoing. Channel 1 may drop a
    // packet, so it is sent again until it arrives.
    for (std::size_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const std::string ab = "a to b on " + std::to_string(channel);
        const std::string ba = "b to a on " + std::to_string(channel);
        const std::string ac = "a to c on " + std::to_string(channel);
        const std::string bc = "b to c on " + std::to_string(channel);
        auto last_send = Clock::time_point{};
        EXPECT_TRUE(poll_until(5s, [&] {
            if (channel == 0 ? last_send == Clock::time_point{} : Clock::now() - last_send > 50ms) {
                a.socket->send(idb, channel, bytes_of(ab));
                b.socket->send(ida, channel, bytes_of(ba));
                a.socket->send(idc, channel, bytes_of(ac));
                b.socket->send(idc, channel, bytes_of(bc));
                last_send = Clock::now();
            }
            a.pump();
            b.pump();
            pump_c();
            return b.received(channel, ida, ab) && a.received(channel, idb, ba) &&
                   a.received(channel, idc, "echo:" + ac) && b.received(channel, idc, "echo:" + bc);
        }));
        // Nothing arrives on a channel it was not sent on.
        for (const auto& packet : a.packets[channel]) {
            EXPECT_EQ(text_of(packet.bytes).find(channel == 0 ? " on 1" : " on 0"), std::string::npos);
        }
    }

    // A peer killed outright is reported gone to the others within 2 seconds.
    c_process.kill(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(poll_until(2s, [&] {
        a.pump();
        b.pump();
        return a.saw(idc, PeerState::Disconnected) && b.saw(idc, PeerState::Disconnected);
    }));
    std::printf("killed peer reported gone after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
    EXPECT_EQ(a.connected(), std::set<PeerId>{idb});
    // Sending to a peer that is gone, or on a channel that does not exist, drops the packet.
    a.socket->send(idc, 0, bytes_of("too late"));
    a.socket->send(idb, 7, bytes_of("no such channel"));

    // The server going away closes both sockets, each reporting its remaining peer gone first.
    server.process.kill(SIGKILL);
    EXPECT_TRUE(poll_until(3s, [&] {
        a.pump();
        b.pump();
        return a.closed && b.closed;
    }));
    EXPECT_TRUE(a.saw(idb, PeerState::Disconnected));
    EXPECT_TRUE(b.saw(ida, PeerState::Disconnected));
    EXPECT_TRUE(a.connected().empty());
    EXPECT_TRUE(b.connected().empty());
}

TEST(PeerSocket, APeerThatClosesItsSocketIsReportedGoneAndClosingIsQuick) {
    SignalingProcess server;
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    const std::string room = server.base_url + "/leaving";
    Observed a{open_peer_socket(local_settings(room))};
    Observed b{open_peer_socket(local_settings(room))};
    std::optional<PeerId> idb;
    ASSERT_TRUE(poll_until(10s, [&] {
        a.pump();
        b.pump();
        idb = b.socket->id();
        return idb && a.connected() == std::set<PeerId>{*idb} && b.connected().size() == 1;
    }));

    const auto closing = Clock::now();
    b.socket.reset();
    EXPECT_LT(Clock::now() - closing, 2s);
    EXPECT_TRUE(poll_until(2s, [&] {
        a.pump();
        return a.saw(*idb, PeerState::Disconnected);
    }));
    EXPECT_TRUE(a.connected().empty());
    EXPECT_FALSE(a.closed);
}

TEST(PeerSocket, ReportsClosedWhenNothingListens) {
    // A bound socket that does not listen holds the port, so every connect is refused.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/nobody";

    const auto opened = Clock::now();
    auto socket = open_peer_socket(local_settings(url));
    EXPECT_TRUE(poll_until(5s, [&] { return socket->closed(); }));
    EXPECT_FALSE(socket->id());
    EXPECT_TRUE(socket->update_peers().empty());
    socket->send(PeerId{}, 0, bytes_of("nobody hears this"));
    const auto destroying = Clock::now();
    socket.reset();
    EXPECT_LT(Clock::now() - destroying, 1s);
    std::printf("closed after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(destroying - opened).count()));
    close(holder);
}

TEST(PeerSocket, GivesUpAfterThreeAttempts) {
    // A server that accepts and hangs up at once: each accept is one attempt of the socket.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            pollfd fd{listener, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0) continue;
            const int connection = accept(listener, nullptr, nullptr);
            if (connection >= 0) {
                ++accepted;
                close(connection);
            }
        }
    });

    auto socket = open_peer_socket(
        local_settings("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hangs-up"));
    EXPECT_TRUE(poll_until(5s, [&] { return socket->closed(); }));
    // Time for a fourth attempt, were there one.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(accepted.load(), 3);
    socket.reset();
    stop = true;
    acceptor.join();
    close(listener);
}

TEST(PeerId, ParsesTheHyphenatedFormAndWritesItBack) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", true},
        {"123e4567e89b42d3a456426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400", false},
        {"123e4567-e89b-42d3-a456-4266141740000", false},
        {"123e4567-e89b-42d3-a456_426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400g", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = PeerId::parse(c.text);
        ASSERT_EQ(id.has_value(), c.valid);
        if (!id) continue;
        std::string lower = c.text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(id->to_string(), lower);
    }
    EXPECT_EQ(PeerId::parse("00010203-0405-0607-0809-0a0b0c0d0e0f")->bytes,
              (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(RoomUrl, SplitsAPlainWebsocketUrl) {
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:3536/room-1", true, "127.0.0.1", 3536, "/room-1"},
        {"ws://example.test/room", true, "example.test", 80, "/room"},
        {"ws://[::1]:9000/r", true, "::1", 9000, "/r"},
        {"ws://127.0.0.1:3536", true, "127.0.0.1", 3536, "/"},
        {"wss://127.0.0.1:3536/room", false, "", 0, ""},
        {"http://127.0.0.1/room", false, "", 0, ""},
        {"ws://:3536/room", false, "", 0, ""},
        {"ws://127.0.0.1:/room", false, "", 0, ""},
        {"ws://127.0.0.1:70000/room", false, "", 0, ""},
        {"ws://127.0.0.1:0/room", false, "", 0, ""},
        {"ws://127.0.0.1:35x6/room", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = engine::net::detail::parse_room_url(c.url);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}
