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
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "loopback.hpp"
#include "raw_webrtc_peer.hpp"
#include "scripted_peers.hpp"
#include "engine/log.hpp"
#include "engine/net/peer_socket.hpp"
#include "admission.hpp"
#include "signaling_client.hpp"

using namespace engine::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::bytes_of;
using test_support::local_settings;
using test_support::Observed;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::ScriptedSignaling;
using test_support::SocketAndRawPeer;
using test_support::text_of;

namespace {

// A room is a star around its host: the server introduces every other peer to the host alone.
PeerSocketSettings as_host(PeerSocketSettings settings) {
    settings.claim_host = true;
    return settings;
}

// The signalling server in its own process, on a port the system picks unless one is given.
struct SignalingProcess {
    // Host roles in memory only: a state file shared by the runs of the suite would keep a room's
    // role for the host of an earlier run that used the same port.
    explicit SignalingProcess(const std::string& port = "0")
        : process({PELLWICK_SIGNALING_EXE, "--port", port, "--state-file", ""}) {
        if (auto address = process.wait_for("listening on ", PATIENCE)) base_url = *address;
    }
    std::string port() const { return base_url.substr(base_url.rfind(':') + 1); }

    test_support::ChildProcess process;
    std::string base_url;
};

// Two sockets in one room, connected to each other: `a` holds the room's host role.
struct ConnectedPair {
    explicit ConnectedPair(const std::string& room, PeerSocketSettings settings = {})
        : a(open_peer_socket(as_host(with_url(settings, room)))), b(open_peer_socket(with_url(settings, room))) {
        connected = poll_until(PATIENCE, [&] {
            a.pump();
            b.pump();
            return a.connected().size() == 1 && b.connected().size() == 1;
        });
        if (connected) {
            ida = *a.socket->id();
            idb = *b.socket->id();
        }
    }
    static PeerSocketSettings with_url(PeerSocketSettings settings, const std::string& room) {
        const auto local = local_settings(room);
        settings.room_url = local.room_url;
        settings.stun_servers = local.stun_servers;
        settings.ice_addresses = local.ice_addresses;
        return settings;
    }

    Observed a;
    Observed b;
    bool connected = false;
    PeerId ida;
    PeerId idb;
};

std::vector<SignalingChange> signaling_of(Observed& o, std::vector<SignalingChange>& seen) {
    for (auto& c : o.socket->signaling_changes()) seen.push_back(c);
    return seen;
}

}  // namespace

TEST(PeerSocket, AHostAndTwoPeersConnectExchangeOnBothChannelsAndSeeAKilledPeerAndTheServerGo) {
    SignalingProcess server;
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    const std::string room = server.base_url + "/three-peers";

    Observed a{open_peer_socket(as_host(local_settings(room)))};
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
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        pump_c();
        return a.socket->id() && b.socket->id() && c;
    })) << "ids known: a " << a.socket->id().has_value() << ", b " << b.socket->id().has_value() << ", c "
        << c.has_value();
    const PeerId ida = *a.socket->id();
    const PeerId idb = *b.socket->id();
    const PeerId idc = *c;
    EXPECT_EQ((std::set<PeerId>{ida, idb, idc}).size(), 3u);

    // The host connected to each of the others, seen from both ends; the two others, who never
    // heard of each other, not connected.
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        a.pump();
        b.pump();
        pump_c();
        return a.connected() == std::set<PeerId>{idb, idc} && b.connected() == std::set<PeerId>{ida} &&
               c_connected == std::set<PeerId>{ida};
    })) << "A sees " << a.connected().size() << ", B sees " << b.connected().size() << ", C sees "
        << c_connected.size();

    // Both channels deliver both ways: A and B directly, C by echoing. Channel 1 may drop a
    // packet, so it is sent again until it arrives.
    for (std::size_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const std::string ab = "a to b on " + std::to_string(channel);
        const std::string ba = "b to a on " + std::to_string(channel);
        const std::string ac = "a to c on " + std::to_string(channel);
        auto last_send = Clock::time_point{};
        EXPECT_TRUE(poll_until(PATIENCE, [&] {
            if (channel == 0 ? last_send == Clock::time_point{} : Clock::now() - last_send > 50ms) {
                a.socket->send(idb, channel, bytes_of(ab));
                b.socket->send(ida, channel, bytes_of(ba));
                a.socket->send(idc, channel, bytes_of(ac));
                last_send = Clock::now();
            }
            a.pump();
            b.pump();
            pump_c();
            return b.received(channel, ida, ab) && a.received(channel, idb, ba) && a.received(channel, idc, "echo:" + ac);
        }));
        // Nothing arrives on a channel it was not sent on.
        for (const auto& packet : a.packets[channel]) {
            EXPECT_EQ(text_of(packet.bytes).find(channel == 0 ? " on 1" : " on 0"), std::string::npos);
        }
    }

    // A peer killed outright is reported gone to the host.
    c_process.kill(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        a.pump();
        b.pump();
        return a.saw(idc, PeerState::Disconnected);
    }));
    std::printf("killed peer reported gone after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
    EXPECT_EQ(a.connected(), std::set<PeerId>{idb});
    // Sending to a peer that is gone, or on a channel that does not exist, drops the packet.
    a.socket->send(idc, 0, bytes_of("too late"));
    a.socket->send(idb, 7, bytes_of("no such channel"));

    // The server going away for good closes both sockets once their three tries to get it back
    // have failed (0.5, 1 and 2 s apart), each reporting its remaining peer gone first.
    server.process.kill(SIGKILL);
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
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
    Observed a{open_peer_socket(as_host(local_settings(room)))};
    Observed b{open_peer_socket(local_settings(room))};
    std::optional<PeerId> idb;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        a.pump();
        b.pump();
        idb = b.socket->id();
        return idb && a.connected() == std::set<PeerId>{*idb} && b.connected().size() == 1;
    }));

    const auto closing = Clock::now();
    b.socket.reset();
    EXPECT_LT(Clock::now() - closing, PATIENCE) << "closing waits for nothing that may never come";
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        a.pump();
        return a.saw(*idb, PeerState::Disconnected);
    }));
    EXPECT_TRUE(a.connected().empty());
    EXPECT_FALSE(a.closed);
}

TEST(PeerSocket, APeerThatClosesItsSocketIsReportedGoneThoughTheSignallingServerIsAway) {
    SignalingProcess server;
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    auto settings = PeerSocketSettings{};
    settings.signaling_attempts = 0;  // keep trying while the server is away
    ConnectedPair pair(server.base_url + "/leaving-alone", settings);
    ASSERT_TRUE(pair.connected);

    // Nobody can tell A that B left but B itself, over their own connection.
    server.process.kill(SIGKILL);
    std::vector<SignalingChange> seen;
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return !signaling_of(pair.a, seen).empty(); }));
    const auto closing = Clock::now();
    pair.b.socket.reset();
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        pair.a.pump();
        return pair.a.saw(pair.idb, PeerState::Disconnected);
    }));
    std::printf("a peer that closed its socket was reported gone after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count()));
    EXPECT_TRUE(pair.a.connected().empty());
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
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return socket->closed(); }));
    EXPECT_FALSE(socket->id());
    EXPECT_TRUE(socket->update_peers().empty());
    socket->send(PeerId{}, 0, bytes_of("nobody hears this"));
    const auto destroying = Clock::now();
    socket.reset();
    EXPECT_LT(Clock::now() - destroying, PATIENCE) << "closing waits for nothing that may never come";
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
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return socket->closed(); }));
    // Time for a fourth attempt, were there one.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(accepted.load(), 3);
    socket.reset();
    stop = true;
    acceptor.join();
    close(listener);
}

TEST(PeerSocket, RefusesWhatTheTransportCannotCarryAndTheChannelGoesOn) {
    SignalingProcess server;
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    ConnectedPair pair(server.base_url + "/sizes");
    ASSERT_TRUE(pair.connected);

    // Our peers take messages of up to 64 KiB less one byte. The transport used to close the whole
    // channel over a larger one, and to warn about an empty one.
    struct Case {
        const char* name;
        std::size_t size;
        SendResult result;
    };
    const Case cases[] = {
        {"empty", 0, SendResult::Empty},
        {"one byte over the largest", 64 * 1024, SendResult::TooLarge},
        {"far over", 1024 * 1024, SendResult::TooLarge},
        {"the largest", 64 * 1024 - 1, SendResult::Sent},
    };
    for (std::size_t channel = 0; channel < 2; ++channel) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on channel " + std::to_string(channel));
            testing::internal::CaptureStderr();
            EXPECT_EQ(pair.a.socket->send(pair.idb, channel, std::vector<std::uint8_t>(c.size, 'x')), c.result);
            const std::string warnings = testing::internal::GetCapturedStderr();
            EXPECT_EQ(warnings.find("CRITICAL"), std::string::npos) << warnings;
            EXPECT_EQ(warnings.find("WARN"), std::string::npos) << warnings;
        }
    }
    EXPECT_EQ(pair.a.socket->send(PeerId{}, 0, bytes_of("nobody")), SendResult::NotConnected);
    EXPECT_EQ(pair.a.socket->send(pair.idb, 2, bytes_of("no channel 2")), SendResult::NotConnected);

    // Both ends still connected, and the reliable channel still carries the largest message and
    // what follows it.
    EXPECT_EQ(pair.a.socket->send(pair.idb, 0, bytes_of("after")), SendResult::Sent);
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        pair.a.pump();
        pair.b.pump();
        return pair.b.received(0, pair.ida, "after");
    }));
    EXPECT_TRUE(std::any_of(pair.b.packets[0].begin(), pair.b.packets[0].end(),
                            [](const Packet& p) { return p.bytes.size() == 64 * 1024 - 1; }));
    EXPECT_FALSE(pair.a.saw(pair.idb, PeerState::Disconnected));
    EXPECT_FALSE(pair.b.saw(pair.ida, PeerState::Disconnected));
}

TEST(PeerSocket, AStoppedReceiverIsDroppedWithoutHoldingUpTheOthersOrTheMemory) {
    SignalingProcess server;
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    const std::string room = server.base_url + "/stopped";
    Observed host{open_peer_socket(as_host(local_settings(room)))};
    Observed third{open_peer_socket(local_settings(room))};
    test_support::ChildProcess stopped_process{{PELLWICK_PEER_PROBE_EXE, room}};
    std::optional<PeerId> stopped;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        host.pump();
        third.pump();
        while (auto line = stopped_process.read_line(0ms)) {
            if (line->rfind("id ", 0) == 0) stopped = PeerId::parse(line->substr(3));
        }
        return stopped && host.connected().size() == 2 && third.connected().size() == 1;
    }));
    const PeerId idt = *third.socket->id();

    // The stopped peer reads nothing while the host keeps sending it 60 kB on the reliable
    // channel (a flood of chat relays), and both get a snapshot every 50 ms.
    stopped_process.kill(SIGSTOP);
    const long rss_before = test_support::ChildProcess::resident_kib_of(getpid());
    const std::vector<std::uint8_t> line(60'000, 'c');
    std::optional<Clock::time_point> too_slow_at;
    std::size_t bytes_taken = 0;  // sent to the stopped peer before it was found too slow
    std::vector<Clock::time_point> snapshots_seen;
    long rss_peak = rss_before;
    const auto start = Clock::now();
    auto last_snapshot = start;
    std::uint32_t snapshot_number = 0;
    while (Clock::now() - start < 10s) {
        for (int i = 0; i < 4; ++i) {
            const SendResult r = host.socket->send(*stopped, 0, line);
            if (r == SendResult::Sent && !too_slow_at) bytes_taken += line.size();
            if (r == SendResult::PeerTooSlow && !too_slow_at) too_slow_at = Clock::now();
        }
        if (Clock::now() - last_snapshot >= 50ms) {
            // Both get snapshots; those for the stopped peer pile up only to the unreliable
            // channel's bound, the oldest dropped first.
            last_snapshot = Clock::now();
            const auto snapshot = bytes_of("snapshot " + std::to_string(++snapshot_number) + std::string(2'000, ' '));
            host.socket->send(idt, 1, snapshot);
            host.socket->send(*stopped, 1, snapshot);
        }
        host.pump();
        for (auto& p : third.socket->receive(1)) {
            if (text_of(p.bytes).rfind("snapshot ", 0) == 0) snapshots_seen.push_back(Clock::now());
        }
        third.pump();
        rss_peak = std::max(rss_peak, test_support::ChildProcess::resident_kib_of(getpid()));
        std::this_thread::sleep_for(5ms);
    }
    stopped_process.kill(SIGCONT);

    // Dropped once its backlog passed the bound, and reported gone like any departure.
    ASSERT_TRUE(too_slow_at.has_value()) << "the stopped peer was never found too slow";
    // 4 MiB of backlog, and what the transport itself holds (a few hundred kB), however loaded the
    // machine is.
    std::printf("found too slow after %zu bytes\n", bytes_taken);
    EXPECT_LT(bytes_taken, 8u * 1024 * 1024);
    EXPECT_TRUE(host.saw(*stopped, PeerState::Disconnected));
    EXPECT_FALSE(host.saw(idt, PeerState::Disconnected));
    // The third peer kept hearing its snapshots, in every two seconds of it (40 were sent; a
    // loaded machine may lose or delay some, a stuck socket would deliver none).
    for (auto from = start; from + 2s <= start + 10s; from += 2s) {
        const auto in_these_seconds = std::count_if(snapshots_seen.begin(), snapshots_seen.end(), [&](auto t) {
            return t >= from && t < from + 2s;
        });
        EXPECT_GE(in_these_seconds, 10) << "from second " << (from - start) / 1s;
    }
    // What waited for the stopped peer is bounded: 4 MiB of backlog and the transport's own
    // buffers, where 10 s of this flood are 480 MB.
    std::printf("resident memory: %ld KiB before the flood, at most %ld KiB during it\n", rss_before, rss_peak);
    EXPECT_LT(rss_peak - rss_before, 64 * 1024);

    // And closing the host is quick, the stuck connection included.
    const auto closing = Clock::now();
    host.socket.reset();
    EXPECT_LT(Clock::now() - closing, PATIENCE) << "closing waits for nothing that may never come";
}

TEST(PeerSocket, PeersStayConnectedWhileTheSignallingServerRestartsAndKeepTheirIds) {
    auto server = std::make_unique<SignalingProcess>();
    ASSERT_FALSE(server->base_url.empty()) << "the signalling server did not start";
    const std::string port = server->port();
    const std::string room = server->base_url + "/restart";
    ConnectedPair pair(room);
    ASSERT_TRUE(pair.connected);
    std::vector<SignalingChange> seen_a;
    std::vector<SignalingChange> seen_b;
    signaling_of(pair.a, seen_a);
    signaling_of(pair.b, seen_b);
    seen_a.clear();
    seen_b.clear();

    server.reset();
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        return !signaling_of(pair.a, seen_a).empty() && !signaling_of(pair.b, seen_b).empty();
    }));
    EXPECT_EQ(seen_a.front().state, SignalingState::Lost);
    server = std::make_unique<SignalingProcess>(port);
    ASSERT_FALSE(server->base_url.empty()) << "the signalling server did not start again";

    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        signaling_of(pair.a, seen_a);
        signaling_of(pair.b, seen_b);
        return seen_a.back().state == SignalingState::Connected && seen_b.back().state == SignalingState::Connected;
    }));
    // The same ids, the same connection, no departure seen on either side.
    EXPECT_EQ(pair.a.socket->id(), pair.ida);
    EXPECT_EQ(pair.b.socket->id(), pair.idb);
    EXPECT_FALSE(pair.a.closed || pair.b.closed);
    pair.a.socket->send(pair.idb, 0, bytes_of("still here"));
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        pair.a.pump();
        pair.b.pump();
        return pair.b.received(0, pair.ida, "still here");
    }));
    EXPECT_FALSE(pair.a.saw(pair.idb, PeerState::Disconnected));
    EXPECT_FALSE(pair.b.saw(pair.ida, PeerState::Disconnected));

    // A newcomer meets the host through the new server.
    Observed c{open_peer_socket(local_settings(room))};
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        pair.a.pump();
        pair.b.pump();
        c.pump();
        return c.connected() == std::set<PeerId>{pair.ida} && pair.a.connected().size() == 2;
    }));
}

TEST(PeerSocket, WithoutALimitItKeepsTryingUntilTheServerComes) {
    const std::string port = test_support::free_loopback_port();  // nothing listens there yet

    auto settings = local_settings("ws://127.0.0.1:" + port + "/late");
    settings.signaling_attempts = 0;
    Observed o{open_peer_socket(settings)};
    std::vector<SignalingChange> seen;
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return !signaling_of(o, seen).empty(); }));
    std::this_thread::sleep_for(2s);
    signaling_of(o, seen);
    ASSERT_EQ(seen.size(), 1u) << "one report, however many tries";
    EXPECT_EQ(seen.front().state, SignalingState::Unreachable);
    EXPECT_FALSE(o.socket->closed());

    SignalingProcess server(port);
    ASSERT_FALSE(server.base_url.empty()) << "the signalling server did not start";
    EXPECT_TRUE(poll_until(PATIENCE, [&] { return o.socket->id().has_value(); }));
    signaling_of(o, seen);
    EXPECT_EQ(seen.back().state, SignalingState::Connected);
}

TEST(PeerSocket, AMessageReachesTheGameWholeOrThePeerThatSentItIsClosed) {
    // A peer that ignores the 64 KiB we advertise. The transport hands a larger message over in
    // pieces of about 64 KiB, each looking like a message of its own; a piece must never reach
    // the game.
    struct Case {
        const char* name;
        std::size_t channel;
        std::size_t size;
        bool whole;  // else: nothing of it or after it arrives, and the peer is closed
    };
    const Case cases[] = {
        {"60 KiB", 0, 60 * 1024, true},
        {"one byte short of 64 KiB, the largest", 0, 64 * 1024 - 1, true},
        {"64 KiB, a piece of a larger one for all the receiver can tell", 0, 64 * 1024, false},
        {"64 KiB and one byte", 0, 64 * 1024 + 1, false},
        {"66 000 bytes", 0, 66'000, false},
        {"66 032 bytes", 0, 66'032, false},
        {"100 000 bytes, two pieces", 0, 100'000, false},
        {"300 000 bytes, five pieces", 0, 300'000, false},
        {"the largest on the unreliable channel", 1, 64 * 1024 - 1, true},
        {"100 000 bytes on the unreliable channel", 1, 100'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketAndRawPeer pair;
        ASSERT_TRUE(pair.connect(PATIENCE)) << "no connection";
        const PeerId raw = pair.raw_peer();
        std::vector<std::uint8_t> message(c.size);
        for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i % 251);
        const auto before = bytes_of("before");
        const auto after = bytes_of("after");
        const auto arrived = [&](const std::vector<std::uint8_t>& bytes) {
            const auto& packets = pair.ours.packets[c.channel];
            return std::any_of(packets.begin(), packets.end(), [&](const Packet& p) { return p.bytes == bytes; });
        };

        // The unreliable channel may lose a message: it is sent again until the outcome shows.
        auto last_send = Clock::time_point{};
        const bool settled = poll_until(PATIENCE, [&] {
            if (c.channel == 0 ? last_send == Clock::time_point{} : Clock::now() - last_send > 200ms) {
                pair.raw->send(c.channel, before);
                pair.raw->send(c.channel, message);
                pair.raw->send(c.channel, after);
                last_send = Clock::now();
            }
            pair.ours.pump();
            return c.whole ? arrived(message) && arrived(after) : pair.ours.saw(raw, PeerState::Disconnected);
        });
        EXPECT_TRUE(settled);

        const auto& packets = pair.ours.packets[c.channel];
        for (const auto& p : packets) {
            EXPECT_TRUE(p.bytes == before || (c.whole && (p.bytes == message || p.bytes == after)))
                << "a packet of " << p.bytes.size() << " bytes";
        }
        if (c.channel == 0) {
            // In order, and what came before an oversized message still arrived.
            EXPECT_EQ(packets.size(), c.whole ? 3u : 1u);
            if (!packets.empty()) {
                EXPECT_EQ(packets[0].bytes, before);
            }
        }
        if (c.whole) {
            EXPECT_EQ(pair.ours.connected(), std::set<PeerId>{raw});
            EXPECT_FALSE(pair.ours.saw(raw, PeerState::Disconnected));
        } else {
            EXPECT_TRUE(pair.ours.connected().empty());
            // The other end learns it at once, over the connection itself.
            EXPECT_TRUE(poll_until(PATIENCE, [&] { return pair.raw->state(0) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }));
        }
    }
}

TEST(PeerSocket, APeerOfAnotherStackThatGoesAwayIsSaidToHaveClosedItsConnection) {
    // The socket's lines about its peers, as an operator reads them.
    test_support::CapturedLog log;
    SocketAndRawPeer pair;
    ASSERT_TRUE(pair.connect(PATIENCE)) << "no connection";
    const PeerId raw = pair.raw_peer();

    // The other side stops without closing its channels first, as another stack may: what we send
    // next finds nobody at its address.
    pair.raw->close_transport();
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        pair.ours.socket->send(raw, 0, bytes_of("anyone there?"));
        pair.ours.pump();
        return pair.ours.saw(raw, PeerState::Disconnected);
    }));
    const auto ended = log.holding({"connection to peer " + raw.to_string() + " ended"});
    ASSERT_FALSE(ended.empty());
    EXPECT_NE(ended.front().find("the peer closed its connection"), std::string::npos) << ended.front();
}

TEST(PeerSocket, AdvertisesItsLargestMessageAndHoldsToThePeersOwn) {
    // The peer takes no more than 1 000 bytes, and says so in its answer.
    SocketAndRawPeer pair(1'000);
    ASSERT_TRUE(pair.connect(PATIENCE)) << "no connection";

    // Our offer, and our answer to an offer, say how large a message we take on their data
    // channel's m-line, once.
    ScriptedSignaling answering_server;
    Observed answering{open_peer_socket(local_settings(answering_server.url("answering")))};
    ASSERT_TRUE(answering_server.accept(PATIENCE)) << "the socket never came";
    answering_server.say(
        {{"type", "welcome"}, {"id", pair.raw_id}, {"secret", std::string(64, 'b')}, {"host", pair.self_id}});
    answering_server.say({{"type", "offer"}, {"from", pair.self_id}, {"sdp", *pair.offer}});
    std::optional<std::string> answer;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        for (const auto& m : answering_server.heard(10ms))
            if (m.value("type", "") == "answer") answer = m.value("sdp", "");
        return answer.has_value();
    })) << "no answer";
    for (const std::string& sdp : {*pair.offer, *answer}) {
        const auto application = sdp.find("m=application");
        ASSERT_NE(application, std::string::npos) << sdp;
        const std::string section = sdp.substr(application, sdp.find("\r\nm=", application) - application);
        const std::string attribute = "a=max-message-size:";
        EXPECT_NE(section.find(attribute + "65535\r\n"), std::string::npos) << sdp;
        EXPECT_EQ(section.find(attribute), section.rfind(attribute)) << sdp;
    }

    // What we send is held to the peer's own, smaller, maximum.
    EXPECT_EQ(pair.ours.socket->send(pair.raw_peer(), 0, std::vector<std::uint8_t>(1'001, 'x')), SendResult::TooLarge);
    EXPECT_EQ(pair.ours.socket->send(pair.raw_peer(), 0, std::vector<std::uint8_t>(1'000, 'x')), SendResult::Sent);
}

TEST(PeerSocket, APlayersSocketConnectsToTheNamedHostAloneWhateverTheServerSays) {
    ScriptedSignaling server;
    auto settings = local_settings(server.url("room"));
    settings.host_only = true;
    Observed player{open_peer_socket(settings)};
    ASSERT_TRUE(server.accept(PATIENCE)) << "the socket never came";
    const std::string self = "11111111-1111-4111-8111-111111111111";
    const std::string host = "22222222-2222-4222-8222-222222222222";
    const std::string stranger = "33333333-3333-4333-8333-333333333333";
    server.say({{"type", "welcome"}, {"id", self}, {"secret", std::string(64, 'a')}, {"host", host}});

    // The host, introduced, gets an offer.
    server.say({{"type", "peer_joined"}, {"id", host}});
    std::optional<std::string> offer;
    const auto deadline = Clock::now() + PATIENCE;
    while (!offer && Clock::now() < deadline) {
        for (const auto& m : server.heard(200ms))
            if (m.value("type", "") == "offer" && m.value("to", "") == host) offer = m.value("sdp", "");
    }
    ASSERT_TRUE(offer.has_value()) << "no offer to the host";

    // Another peer introduced, offering, or named nothing: the socket answers none of it.
    server.say({{"type", "peer_joined"}, {"id", stranger}});
    server.say({{"type", "offer"}, {"from", stranger}, {"sdp", *offer}});
    server.say({{"type", "candidate"}, {"from", stranger}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"},
                {"mline", 0}});
    for (const auto& m : server.heard(2s)) EXPECT_NE(m.value("to", ""), stranger) << m.dump();
    player.pump();
    EXPECT_EQ(player.socket->host(), PeerId::parse(host));
}

namespace {

PeerId numbered_peer(std::size_t n) {
    PeerId id;
    id.bytes[14] = std::uint8_t(n >> 8);
    id.bytes[15] = std::uint8_t(n);
    return id;
}

using engine::net::detail::Admission;

Admission::Newcomer newcomer(std::size_t n, std::optional<std::string> offer = std::nullopt) {
    std::optional<Admission::Offer> made;
    if (offer) made = Admission::Offer{*offer, {}};
    return Admission::Newcomer{numbered_peer(n), std::move(made), {}, Admission::Clock::time_point{}};
}

}  // namespace

TEST(PeerAdmission, NewcomersPastTheLimitWaitTheirTurnInOrderAndThoseWhoLeaveLoseIt) {
    const auto t0 = Admission::Clock::time_point{} + 1h;
    Admission admission(2, 3s);
    admission.started(numbered_peer(1), t0);
    admission.started(numbered_peer(2), t0);
    EXPECT_FALSE(admission.has_room());
    admission.wait(newcomer(3, "first offer"));
    admission.wait(newcomer(4));
    admission.wait(newcomer(3, "second offer"));  // asks twice, waits once, with its last offer
    admission.add_candidate(numbered_peer(3), 0, "candidate:1");
    admission.add_candidate(numbered_peer(9), 0, "candidate:2");  // not waiting: nothing kept
    EXPECT_EQ(admission.waiting(), 2u);
    EXPECT_FALSE(admission.next()) << "no room yet";

    // Admitted by the game, a peer frees its place for the one waiting longest.
    admission.admitted(numbered_peer(1));
    const auto next = admission.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->peer, numbered_peer(3));
    EXPECT_EQ(next->offer.value_or(Admission::Offer{}).sdp, "second offer");
    EXPECT_EQ(next->candidates.size(), 1u);
    admission.started(numbered_peer(3), t0);
    EXPECT_FALSE(admission.next());
    // A peer that leaves the room before its turn loses it; a connection that ends frees its place.
    admission.ended(numbered_peer(4));
    admission.ended(numbered_peer(2));
    EXPECT_TRUE(admission.has_room());
    EXPECT_FALSE(admission.next()) << "nobody is waiting any more";
    EXPECT_EQ(admission.unadmitted(), 1u);

    // Without a limit there is always room; the waiting line and what each keeps are bounded.
    Admission unlimited(0, 3s);
    for (std::size_t i = 0; i < 100; ++i) unlimited.started(numbered_peer(i), t0);
    EXPECT_TRUE(unlimited.has_room());
    Admission full(1, 3s);
    full.started(numbered_peer(0), t0);
    for (std::size_t i = 1; i <= Admission::MAX_WAITING + 1; ++i) full.wait(newcomer(i, "offer"));
    EXPECT_EQ(full.waiting(), Admission::MAX_WAITING);
    EXPECT_EQ(full.waiting_for(numbered_peer(1)), nullptr) << "the one waiting longest was forgotten";
    for (int i = 0; i < 100; ++i) full.add_candidate(numbered_peer(2), 0, "candidate:" + std::to_string(i));
    EXPECT_EQ(full.waiting_for(numbered_peer(2))->candidates.size(), Admission::MAX_WAITING_CANDIDATES);
}

TEST(PeerAdmission, ThePlaceThatHasStalledLongestGoesOnceItHasStalledForTheGraceAndNoSooner) {
    const auto t0 = Admission::Clock::time_point{} + 1h;
    Admission admission(3, 3s);
    admission.started(numbered_peer(1), t0);
    admission.started(numbered_peer(2), t0 + 500ms);
    admission.started(numbered_peer(3), t0 + 1s);
    EXPECT_EQ(admission.next_stall(), t0 + 3s);

    struct Case {
        const char* name;
        std::chrono::milliseconds at;
        std::optional<std::size_t> stalled;
    };
    // After 3 s, peer 1 makes progress as of 2 s (its ICE connection, say) and peer 2 is admitted.
    const Case cases[] = {
        {"every connection younger than the grace", 2'900ms, std::nullopt},
        {"the first to stall for the grace", 3'000ms, 1},
        {"progress keeps a place, and an admitted peer has none", 3'500ms, std::nullopt},
        {"the next to stall for the grace", 4'000ms, 3},
    };
    bool progressed = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!progressed && c.at > 3s) {
            admission.progressed(numbered_peer(1), t0 + 2s);
            admission.admitted(numbered_peer(2));
            progressed = true;
        }
        const auto stalled = admission.stalled(t0 + c.at);
        EXPECT_EQ(stalled, c.stalled ? std::optional<PeerId>(numbered_peer(*c.stalled)) : std::nullopt);
    }
    admission.ended(numbered_peer(3));
    EXPECT_EQ(admission.next_stall(), t0 + 5s);
    EXPECT_EQ(admission.stalled(t0 + 5s), numbered_peer(1)) << "the one that progressed stalls in its turn";
    admission.ended(numbered_peer(1));
    EXPECT_FALSE(admission.next_stall()) << "no connection left to stall";
}

TEST(PeerAdmission, AConnectionBeingTornDownKeepsItsPlaceUntilItIsGoneOrForTwoSecondsAtMost) {
    const auto t0 = Admission::Clock::time_point{} + 1h;
    Admission admission(2, 3s);
    admission.started(numbered_peer(1), t0);
    admission.started(numbered_peer(2), t0);
    admission.admitted(numbered_peer(2));
    admission.started(numbered_peer(3), t0);
    ASSERT_FALSE(admission.has_room(t0));

    // An admitted peer's connection never held a place; an unadmitted one's holds it while its
    // stack is still alive.
    auto first = std::make_shared<std::atomic<bool>>(false);
    admission.ended(numbered_peer(2), first, t0);
    EXPECT_FALSE(admission.has_room(t0));
    admission.ended(numbered_peer(1), first, t0);
    EXPECT_FALSE(admission.has_room(t0 + 1s));
    EXPECT_EQ(admission.tearing_down(), 1u);
    first->store(true);
    EXPECT_TRUE(admission.has_room(t0 + 1s)) << "gone: its place is free";

    // One whose teardown is stuck gives its place up all the same.
    admission.started(numbered_peer(4), t0 + 1s);
    auto stuck = std::make_shared<std::atomic<bool>>(false);
    admission.ended(numbered_peer(4), stuck, t0 + 1s);
    EXPECT_FALSE(admission.has_room(t0 + 1s + Admission::TEARDOWN_HOLD - 1ms));
    EXPECT_TRUE(admission.has_room(t0 + 1s + Admission::TEARDOWN_HOLD));
}

TEST(PeerAdmission, APeerThatOffersAgainWaitsForTheTeardownOfItsLastConnectionAndNobodyWakesForNothing) {
    const auto t0 = Admission::Clock::time_point{} + 1h;
    Admission admission(3, 3s);
    admission.started(numbered_peer(1), t0);
    admission.started(numbered_peer(2), t0 + 1s);
    EXPECT_FALSE(admission.next_change()) << "nobody waits";

    // Peer 1 offers again: its connection is being torn down, and its new offer waits for that
    // place although another is free; a newcomer behind it takes the free one.
    auto torn_down = std::make_shared<std::atomic<bool>>(false);
    admission.ended(numbered_peer(1), torn_down, t0 + 2s);
    admission.wait(newcomer(1, "second offer"));
    admission.wait(newcomer(3, "offer"));
    ASSERT_TRUE(admission.has_room(t0 + 2s));
    auto next = admission.next(t0 + 2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->peer, numbered_peer(3));
    admission.started(numbered_peer(3), t0 + 2s);
    EXPECT_FALSE(admission.next(t0 + 2s)) << "peer 1 would hold two places";
    // Its own teardown will free a place for it: no connection need stall for its sake, and only
    // a teardown stuck past its hold is a moment to look again at.
    EXPECT_EQ(admission.next_change(), t0 + 2s + Admission::TEARDOWN_HOLD);
    torn_down->store(true);
    next = admission.next(t0 + 2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->peer, numbered_peer(1));
    EXPECT_EQ(next->offer.value_or(Admission::Offer{}).sdp, "second offer");

    // More wait than places being freed: the next connection to stall is the moment.
    admission.started(numbered_peer(1), t0 + 2s);
    admission.wait(newcomer(4));
    EXPECT_EQ(admission.next_change(), t0 + 4s) << "peer 2 stalls 3 s after its start";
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
