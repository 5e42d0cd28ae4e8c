// A room lives on its peer connections, end to end on 127.0.0.1: the signalling server and a real
// host in processes of their own, the game's own clients in this process, and what the test puts
// between a peer and the server (a relay it cuts or stalls) or in the room (a player it kills or
// stops, a player of another WebRTC stack, a player or websockets that flood). A broken or flooded
// link to the server throws nobody out; the peer connection alone says whether a peer is there,
// and a side that ends it says so over it.
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "engine/net/peer_socket.hpp"
#include "net/client.hpp"
#include "net/messages.hpp"
#include "net/server.hpp"
#include "operated_room.hpp"
#include "raw_player.hpp"
#include "room_client.hpp"
#include "scripted_player.hpp"
#include "tcp_relay.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::net::LEFT_PEER_SILENCE;
using test_support::ChildProcess;
using test_support::Client;
using test_support::connect_until_in;
using test_support::hex_of;
using test_support::Host;
using test_support::meet;
using test_support::ms_between;
using test_support::OperatedRoom;
using test_support::PATIENCE;
using test_support::RawPlayer;
using test_support::poll_until;
using test_support::run_until;
using test_support::ScriptedPlayer;
using test_support::TcpRelay;
namespace cm = net::client_message;

namespace {

std::uint16_t port_of(const OperatedRoom& room) { return static_cast<std::uint16_t>(std::stoi(room.port)); }

std::string peer_of(Client& client) {
    const auto id = client.res<net::ClientSocket>()->socket->id();
    return id ? id->to_string() : std::string();
}

std::string host_of(Client& client) {
    const auto* host = client.res<net::HostPeerId>();
    return host ? host->id.to_string() : std::string();
}

// Whether the client is still in its room as it was: no error, and the other player in sight.
bool still_in(Client& client, std::uint64_t other) {
    return client.state() == AppState::InGame && !client.res<net::ConnectionError>()->message &&
           client.avatar(other).has_value();
}

// Two players in the room, each in sight of the other, with any error of a slow first try cleared.
std::optional<std::pair<std::uint64_t, std::uint64_t>> two_players_in(Client& ana, Client& bo) {
    if (!connect_until_in(ana, PATIENCE) || !connect_until_in(bo, PATIENCE, {&ana})) return std::nullopt;
    auto ids = meet(ana, bo);
    ana.res<net::ConnectionError>()->message.reset();
    bo.res<net::ConnectionError>()->message.reset();
    return ids;
}

// Each says a line and the other hears it.
void expect_chat_both_ways(Client& ana, Client& bo, const std::string& line) {
    ana.send_chat("Ana: " + line);
    bo.send_chat("Bo: " + line);
    EXPECT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return bo.heard("Ana", "Ana: " + line); })) << "Ana's line was lost";
    EXPECT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return ana.heard("Bo", "Bo: " + line); })) << "Bo's line was lost";
}

// How often the server has had the peer join its room: its first arrival, and each return.
std::size_t times_in_room(test_support::Signaling& signaling, const std::string& peer) {
    return signaling.count("peer " + peer + " joined room") + signaling.count("peer " + peer + " resumed in room");
}

// A newcomer gets in, and is given a place at once: no newcomer ever waited for one. A loaded
// machine may make even a first try slow, so it tries again as a player would (see
// connect_until_in); the host's log says whether it was let in at once. `meanwhile` keeps the
// room's other players going.
void expect_newcomer_gets_in(OperatedRoom& room, const std::function<void()>& meanwhile) {
    Client cy(room.url, "Cy", 3);
    const auto asked = Clock::now();
    cy.request(AppState::Connecting);
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        meanwhile();
        cy.frame();
        if (cy.state() == AppState::ConnectScreen) cy.request(AppState::Connecting);
        return cy.state() == AppState::InGame;
    })) << "a newcomer never got in";
    std::printf("a newcomer in the room after %.0f ms\n", ms_between(asked, Clock::now()));
    EXPECT_FALSE(room.host->said("peers not yet admitted")) << "a newcomer had to wait for a place";
}

}  // namespace

TEST(RoomLink, PlayersStayWhileTheHostsWebsocketBreaks) {
    OperatedRoom room("host-cut-room", /*start_host=*/false);
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    TcpRelay relay(port_of(room));
    room.host = std::make_unique<Host>(relay.url(), room.name);
    const std::string host_url = relay.url() + "/" + room.name;

    Client ana(room.url, "Ana", 1);
    Client bo(room.url, "Bo", 2);
    const auto ids = two_players_in(ana, bo);
    ASSERT_TRUE(ids) << "the players never met";
    const std::string host_peer = host_of(ana);
    const std::string host_left = "peer " + host_peer + " left room";
    const auto both_stay = [&] { return still_in(ana, ids->second) && still_in(bo, ids->first); };

    // The link breaks and the host is back on it at once; meanwhile the server has told every
    // player that the host left.
    relay.cut();
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return room.signaling->said(host_left); }))
        << "the server never noticed the host's link break";
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return room.host->said("Back on the signalling server at " + host_url); }))
        << "the host did not come back";
    EXPECT_TRUE(both_stay());

    // It breaks again, and this time the host cannot get back for longer than a silent peer is
    // given: new connections through the relay hang until it resumes.
    relay.stall();
    relay.cut();
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return room.signaling->count(host_left) == 2; }))
        << "the server never noticed the host's link break again";
    EXPECT_FALSE(run_until(LEFT_PEER_SILENCE + 1500ms, {&ana, &bo}, [&] { return !both_stay(); }))
        << "a player left the room while the host was away from the server";
    relay.resume();
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo},
                          [&] { return room.host->count("Back on the signalling server at " + host_url) == 2; }))
        << "the host did not come back the second time";

    EXPECT_TRUE(both_stay()) << "Ana: " << ana.res<net::ConnectionError>()->message.value_or("in")
                             << ", Bo: " << bo.res<net::ConnectionError>()->message.value_or("in");
    EXPECT_TRUE(meet(ana, bo)) << "they lost sight of each other";
    expect_chat_both_ways(ana, bo, "still here after the host's link broke");
    EXPECT_EQ(room.host->count("Lost the signalling server at " + host_url), 2u);
    EXPECT_EQ(room.host->count("Back on the signalling server at " + host_url), 2u);
    EXPECT_EQ(host_of(ana), host_peer);
}

TEST(RoomLink, AHostKeepsAPlayerWhoseWebsocketBreaks) {
    OperatedRoom room("player-cut-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    TcpRelay relay(port_of(room));
    Client ana(room.url, "Ana", 1);
    Client bo(relay.url() + "/" + room.name, "Bo", 2);
    const auto ids = two_players_in(ana, bo);
    ASSERT_TRUE(ids) << "the players never met";
    const std::string bo_peer = peer_of(bo);
    ASSERT_EQ(times_in_room(*room.signaling, bo_peer), 1u);

    // Bo's link breaks, and Bo cannot get back to the server until the relay resumes: the server
    // tells the host that Bo left, and well past a silent peer's time the host still has Bo.
    relay.stall();
    relay.cut();
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return room.signaling->said("peer " + bo_peer + " left room"); }))
        << "the server never noticed Bo's link break";
    const std::string bo_gone = "Player 'Bo' (id=" + std::to_string(ids->second) + ") disconnected";
    EXPECT_FALSE(run_until(LEFT_PEER_SILENCE + 1500ms, {&ana, &bo},
                           [&] { return !still_in(ana, ids->second) || !still_in(bo, ids->first) || room.host->said(bo_gone); }))
        << "Bo left the room with its websocket";
    relay.resume();
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return times_in_room(*room.signaling, bo_peer) == 2; }))
        << "Bo's socket never got back to the server";

    expect_chat_both_ways(ana, bo, "still here after Bo's link broke");
    EXPECT_TRUE(still_in(ana, ids->second));
    EXPECT_TRUE(still_in(bo, ids->first));
    EXPECT_FALSE(room.host->said(bo_gone));
}

// The longest of these tests: the server's own rule for a silent connection takes 30 s.
TEST(RoomLink, AHostKeepsAPlayerWhoseWebsocketStallsUntilTheServerDropsIt) {
    OperatedRoom room("player-stall-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    TcpRelay relay(port_of(room));
    Client ana(room.url, "Ana", 1);
    Client bo(relay.url() + "/" + room.name, "Bo", 2);
    const auto ids = two_players_in(ana, bo);
    ASSERT_TRUE(ids) << "the players never met";
    const std::string bo_peer = peer_of(bo);
    const std::string bo_gone = "Player 'Bo' (id=" + std::to_string(ids->second) + ") disconnected";

    // Nothing passes on Bo's link from now on, nor on any new one, until the relay resumes. The
    // server hears nothing from Bo for its 30 s and drops it; Bo stays in the room all the while,
    // and for a while after.
    relay.stall();
    const auto stalled = Clock::now();
    bool stayed = true;
    const auto watch = [&] {
        stayed = stayed && still_in(ana, ids->second) && still_in(bo, ids->first) && !room.host->said(bo_gone);
        return !stayed;
    };
    ASSERT_TRUE(run_until(std::chrono::seconds(30) + PATIENCE, {&ana, &bo}, [&] {
        return watch() || room.signaling->said("peer " + bo_peer + " left room");
    })) << "the server never dropped Bo's silent websocket";
    ASSERT_TRUE(stayed) << "Bo left the room while its websocket stalled";
    std::printf("the server dropped a stalled websocket after %.0f ms\n", ms_between(stalled, Clock::now()));
    EXPECT_FALSE(run_until(LEFT_PEER_SILENCE + 1500ms, {&ana, &bo}, watch)) << "Bo left the room once the server dropped it";

    relay.resume();
    ASSERT_TRUE(run_until(PATIENCE, {&ana, &bo}, [&] { return times_in_room(*room.signaling, bo_peer) == 2; }))
        << "Bo's socket never got back to the server";
    expect_chat_both_ways(ana, bo, "still here after Bo's link stalled");
    EXPECT_FALSE(room.host->said(bo_gone));
}

TEST(RoomLink, APlayerKilledWhileTheServerIsUpLeavesByItsConnection) {
    OperatedRoom room("crash-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    Client ana(room.url, "Ana", 1);
    ASSERT_TRUE(connect_until_in(ana, PATIENCE)) << "Ana never got in";
    // Bo in a process of its own, sending its position as a client does, until it is killed.
    ChildProcess bo({PELLWICK_PEER_PROBE_EXE, room.url, hex_of(net::encode_client_message(cm::Hello{"Bo", 0, std::nullopt})),
                     hex_of(net::encode_client_message(cm::Position{1.0f, 0.5f, 1.0f, 0.0f}))});
    std::string bo_peer;
    std::uint64_t bo_id = 0;
    ASSERT_TRUE(run_until(PATIENCE, {&ana}, [&] {
        while (auto line = bo.read_line(0ms))
            if (line->rfind("id ", 0) == 0) bo_peer = line->substr(3);
        for (const auto& [id, name] : ana.res<net::RemotePlayers>()->names)
            if (name == "Bo") bo_id = id;
        return !bo_peer.empty() && ana.avatar(bo_id).has_value();
    })) << "Bo never joined";

    // The server notices the dead process's websocket at once and tells the host, whose
    // connection to Bo then hears nothing more.
    bo.kill(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_TRUE(run_until(PATIENCE, {&ana}, [&] { return !ana.avatar(bo_id); })) << "Bo stayed as a ghost";
    std::printf("a player killed while the signalling server was up left the room after %.0f ms\n",
                ms_between(killed, Clock::now()));
    EXPECT_TRUE(room.host->said("peer " + bo_peer + " has left: nothing from it for"))
        << "the departure did not come from the peer connection's silence after the server's word";
    EXPECT_FALSE(room.host->said("Player id=" + std::to_string(bo_id) + " sent nothing for"))
        << "gone only by the host's 10 s rule";
    EXPECT_TRUE(room.host->said("Player 'Bo' (id=" + std::to_string(bo_id) + ") disconnected"));
    EXPECT_EQ(ana.state(), AppState::InGame);
}

TEST(RoomLink, APlayerTheHostDroppedWhileItWasStoppedHearsItAsSoonAsItRunsAgain) {
    OperatedRoom room("stopped-player-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    TcpRelay relay(port_of(room));
    // Ana chats all the while, so the host always has something on its way to Bo that Bo has not
    // acknowledged: what holds back a data channel's own close.
    ScriptedPlayer ana(room.url, "Ana");
    auto next_line = Clock::now();
    const auto ana_chats = [&] {
        ana.pump();
        if (ana.host && Clock::now() >= next_line) {
            ana.socket->send(*ana.host, 0, net::encode_client_message(cm::Chat{"anyone there?"}));
            next_line += 300ms;
        }
    };
    // Bo in a process of its own, sending its position as a client does, its link to the server
    // through the relay. Unlike the game's client, it has no rule of its own for a silent host.
    ChildProcess bo({PELLWICK_PEER_PROBE_EXE, relay.url() + "/" + room.name,
                     hex_of(net::encode_client_message(cm::Hello{"Bo", 0, std::nullopt})),
                     hex_of(net::encode_client_message(cm::Position{1.0f, 0.5f, 1.0f, 0.0f}))});
    std::string host_peer;
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        ana_chats();
        while (auto line = bo.read_line(0ms))
            if (line->rfind("connected ", 0) == 0) host_peer = line->substr(10);
        return !host_peer.empty() && ana.joined.contains("Bo");
    })) << "Bo never joined";

    // Bo's process stops for 3 s, and its link to the server breaks meanwhile: the server tells
    // the host that Bo left, and the host, hearing nothing more from Bo, drops it. Bo stays
    // stopped until the host is surely done with the connection (its teardown takes well under a
    // second), so that nothing Bo says on waking can reach the host's side of it.
    const auto stopped = Clock::now();
    bo.kill(SIGSTOP);
    relay.stall();
    relay.cut();
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        ana_chats();
        return room.host->said("has left: nothing from it for");
    })) << "the host never dropped Bo";
    const auto wake_at = std::max(stopped + 3s, Clock::now() + 1s);
    poll_until(PATIENCE, [&] {
        ana_chats();
        return Clock::now() >= wake_at;
    });

    // Bo runs again: its connection tells it at once that the host has closed it, well before the
    // game's client would give up on a silent host.
    bo.kill(SIGCONT);
    const auto resumed = Clock::now();
    bool told = false;
    poll_until(net::HOST_SILENCE_LIMIT, [&] {
        ana_chats();
        while (auto line = bo.read_line(0ms)) told = told || *line == "disconnected " + host_peer;
        return told;
    });
    std::printf("a player the host dropped while it was stopped heard it %.0f ms after it ran again\n",
                ms_between(resumed, Clock::now()));
    EXPECT_TRUE(told) << "Bo never heard that the host closed its connection";
}

TEST(RoomLink, APlayerThatOffersAgainBeforeItsConnectionOpensGetsInOnItsNewestOffer) {
    OperatedRoom room("second-offer-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return room.signaling->said("holds the host role of room " + room.name); }))
        << "the host never took its room";

    // Whether the host has answered the first offer before the second arrives is a race: three
    // players, one after another.
    for (int i = 1; i <= 3; ++i) {
        RawPlayer player(room.port, room.name, "Dee" + std::to_string(i));
        ASSERT_TRUE(player.ready()) << "player " << i << " never got into the room";
        // A player of another WebRTC stack offers the host a connection and at once a second one,
        // from a new connection, as a player does that gave up on a set-up; it names neither, so
        // that only their session ids tell the answers apart.
        player.offer(std::nullopt);
        player.offer(std::nullopt);
        player.keep_only_newest();
        EXPECT_TRUE(poll_until(PATIENCE, [&] { return player.step(); })) << "player " << i << " never got in";
        std::printf("a player that offered twice in a row: in after %.0f ms, %zu answers\n", player.ms_to_get_in(),
                    player.answers().size());
    }
    EXPECT_FALSE(room.host->said("no connection within"));
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A websocket in the room that addresses ICE candidates of 60 kB to the host as fast as its
// connection takes them, reading only to learn that the server closed it.
struct Flooder {
    explicit Flooder(asio::io_context& io) : io(io) {}

    // Joins from `from` (another machine to the server); the host's id from the welcome. The
    // io_context must have no other work yet.
    std::optional<std::string> join(const std::string& from, const std::string& port, const std::string& room) {
        beast::error_code ec;
        ws = test_support::open_websocket_from(io, from, port, room, ec);
        if (!ec) ws->read(buffer, ec);
        if (ec) return std::nullopt;
        const auto welcome = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        buffer.consume(buffer.size());
        if (!welcome.is_object() || !welcome.value("host", nlohmann::json()).is_string()) return std::nullopt;
        return welcome["host"].get<std::string>();
    }

    void flood(const std::string& host) {
        message = nlohmann::json{{"type", "candidate"}, {"to", host}, {"candidate", std::string(60'000, 'a')}, {"mline", 0}}.dump();
        read();
        write();
    }

    void read() {
        ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                closed = true;
                close_code = ws->reason().code;
                return;
            }
            buffer.consume(buffer.size());
            read();
        });
    }
    void write() {
        ws->async_write(asio::buffer(message), [this](beast::error_code ec, std::size_t) {
            if (ec || closed) return;
            ++sent;
            write();
        });
    }

    asio::io_context& io;
    std::unique_ptr<test_support::Websocket> ws;
    beast::flat_buffer buffer;
    std::string message;
    bool closed = false;
    std::uint16_t close_code = 0;  // of the close frame that came; 0 for none (a reset)
    std::size_t sent = 0;
};

}  // namespace

TEST(RoomLink, PeersFloodingTheHostThroughTheServerLoseOnlyTheirOwnConnection) {
    OperatedRoom room("relay-flood-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    Client ana(room.url, "Ana", 1);
    Client bo(room.url, "Bo", 2);
    const auto ids = two_players_in(ana, bo);
    ASSERT_TRUE(ids) << "the players never met";
    const std::string host_peer = host_of(ana);

    // As many websockets in the room as one other machine may have there.
    constexpr int FLOODERS = 8;
    asio::io_context io;
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < FLOODERS; ++i) {
        flooders.push_back(std::make_unique<Flooder>(io));
        const auto host = flooders.back()->join("127.0.0.2", room.port, room.name);
        ASSERT_EQ(host, std::optional<std::string>(host_peer)) << "flooder #" << i << " did not get in";
    }

    // They flood together, each until the server closes its connection, while the players play on.
    const auto cpu_before = room.host->process.cpu_time();
    const auto start = Clock::now();
    for (auto& flooder : flooders) flooder->flood(host_peer);
    std::atomic<bool> flood_over = false;
    std::thread flood([&] {
        io.restart();  // the joins ran it out of work
        io.run_for(PATIENCE);
        flood_over = true;
    });
    run_until(PATIENCE + PATIENCE, {&ana, &bo}, [&] { return flood_over.load(); });
    flood.join();
    const double flood_ms = ms_between(start, Clock::now());
    const auto host_cpu = room.host->process.cpu_time() - cpu_before;
    std::size_t sent = 0;
    for (const auto& flooder : flooders) sent += flooder->sent;
    std::printf("%d flooders sent %zu candidates of 60 kB in %.0f ms; the host used %lld ms of processor time\n", FLOODERS,
                sent, flood_ms, static_cast<long long>(host_cpu.count()));
    // Cut off: told why when the close frame could go before the connection ended, else reset.
    for (int i = 0; i < FLOODERS; ++i) {
        EXPECT_TRUE(flooders[i]->closed) << "flooder #" << i << " was never closed";
        EXPECT_TRUE(flooders[i]->close_code == static_cast<std::uint16_t>(websocket::close_code::policy_error) ||
                    flooders[i]->close_code == 0)
            << "flooder #" << i << ": " << flooders[i]->close_code;
    }
    EXPECT_EQ(room.signaling->count("closed: it sent more than"), std::size_t(FLOODERS));

    // Nobody else lost anything: the host kept the server and its role, the players the room.
    expect_chat_both_ways(ana, bo, "still here after the flood");
    EXPECT_TRUE(still_in(ana, ids->second));
    EXPECT_TRUE(still_in(bo, ids->first));
    EXPECT_FALSE(room.host->said("Lost the signalling server"));
    EXPECT_FALSE(room.signaling->said("peer " + host_peer + " left room"));
    expect_newcomer_gets_in(room, [&] {
        ana.frame();
        bo.frame();
    });
    EXPECT_EQ(host_of(ana), host_peer);
}

TEST(RoomLink, APlayerFloodingTheHostOverItsConnectionIsDisconnected) {
    OperatedRoom room("channel-flood-room");
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    ScriptedPlayer watcher(room.url, "Watcher");
    ScriptedPlayer flooder(room.url, "Flooder");
    ASSERT_TRUE(poll_until(PATIENCE, [&] {
        watcher.pump();
        flooder.pump();
        return watcher.id && flooder.id && watcher.joined.contains("Flooder");
    })) << "the players never met";
    const std::string flooder_peer = flooder.socket->id()->to_string();

    // Hat changes as fast as the flooder's socket takes them, far above what any client sends.
    const auto hat = net::encode_client_message(cm::HatChange{net::WireHat{1, 2}});
    const std::string cut_off = "connection to peer " + flooder_peer + " ended: it sent more than";
    const auto start = Clock::now();
    std::size_t sent = 0;
    const bool disconnected = poll_until(PATIENCE, [&] {
        for (int i = 0; i < 500; ++i)
            if (flooder.socket->send(*flooder.host, 0, hat) == engine::net::SendResult::Sent) ++sent;
        flooder.pump();
        watcher.pump();
        return room.host->said(cut_off);
    });
    const double flood_ms = ms_between(start, Clock::now());
    std::printf("the flooder sent %zu hat changes in the %.0f ms until the host disconnected it\n", sent, flood_ms);
    ASSERT_TRUE(disconnected) << "the host never disconnected the flooding player";

    // The others hear it leave; the watcher stays and its snapshots go on.
    const std::uint64_t flooder_id = *flooder.id;
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        watcher.pump();
        return watcher.left.contains(flooder_id);
    })) << "the watcher never heard the flooder leave";
    EXPECT_TRUE(room.host->said("Player 'Flooder' (id=" + std::to_string(flooder_id) + ") disconnected"));
    const std::size_t snapshots_before = watcher.snapshots.size();
    EXPECT_TRUE(poll_until(PATIENCE, [&] {
        watcher.pump();
        return watcher.snapshots.size() >= snapshots_before + 20;
    })) << "the watcher's snapshots stopped";
    EXPECT_FALSE(room.host->said("Player 'Watcher' (id=" + std::to_string(*watcher.id) + ") disconnected"));
    expect_newcomer_gets_in(room, [&] { watcher.pump(); });
}
