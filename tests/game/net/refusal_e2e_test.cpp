// End to end on 127.0.0.1: the signalling server and a real `pellwick --server` in processes of
// their own, bare websockets that take the places of a room, and a windowless client in this
// process on the engine's WebRTC socket, which reaches the server through a relay that makes it
// look like a machine of its own and counts its tries.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/ecs.hpp"
#include "net/client.hpp"
#include "operated_room.hpp"
#include "room_client.hpp"
#include "tcp_relay.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::ChildProcess;
using test_support::Client;
using test_support::ms_between;
using test_support::PATIENCE;
using test_support::run_until;
using test_support::TcpRelay;
using test_support::Websocket;

namespace {

// Connections one address may hold at once on this test's server: low enough that the test can
// take them all, high enough for the places of a room that one address may fill.
constexpr int CONNECTIONS_PER_ADDRESS = 12;
// Players of one room from one address, as the server takes them by default.
constexpr int ROOM_PLAYERS_PER_ADDRESS = 8;
// Peers of one room, the host included, as the server takes them.
constexpr int ROOM_PEERS = 64;

// The signalling server with a cap on the connections of one address that a test can reach, and
// the room's host in the room.
struct Room {
    explicit Room(const std::string& name) : env(name) {
        const auto base = signaling.wait_for("listening on ", PATIENCE);
        if (!base) return;
        port = base->substr(base->rfind(':') + 1);
        host.emplace(std::vector<std::string>{PELLWICK_EXE, "--server", "--room", name, "--signaling-url", *base});
        // In the room before anyone takes its places: a host that comes to a full room waits.
        ready = test_support::poll_until(PATIENCE, [&] {
            const auto line = signaling.read_line(PATIENCE);
            return line && line->find("holds the host role of room " + name) != std::string::npos;
        });
    }

    test_support::LoopbackRoomEnv env;
    ChildProcess signaling{{PELLWICK_SIGNALING_EXE, "--port", "0", "--state-file", "",
                            "--max-connections-per-address", std::to_string(CONNECTIONS_PER_ADDRESS)}};
    std::string port;
    std::optional<ChildProcess> host;
    bool ready = false;
};

// `count` bare websockets, `per_address` from each address of 127.0.1.0/24 in turn (127.0.1.1
// first), each a player that only sits in the room `room_id`, or with `own_rooms` in a room of its
// own. Empty when one was not let in.
std::vector<std::unique_ptr<Websocket>> take_places(boost::asio::io_context& io, const Room& room,
                                                    const std::string& room_id, int count, int per_address,
                                                    bool own_rooms) {
    std::vector<std::unique_ptr<Websocket>> sockets;
    for (int i = 0; i < count; ++i) {
        const std::string from = "127.0.1." + std::to_string(1 + i / per_address);
        const std::string in = own_rooms ? room_id + "-" + std::to_string(i) : room_id;
        boost::beast::error_code ec;
        sockets.push_back(test_support::open_websocket_from(io, from, room.port, in, ec));
        if (ec) return {};
    }
    return sockets;
}

}  // namespace

// A place the server will not give (the room is full, or holds as many players from the player's
// address as it takes, or the room id is one it cannot use) sends the player back to the join
// screen at once, saying why, and the client tries no more: the next try is the player's. A
// server that is only busy is tried again until the connection's own time runs out.
TEST(RefusalEndToEnd, APlaceTheServerWillNotGiveEndsTheAttemptAtOnceSayingWhy) {
    const std::string room_id = "refusal-e2e";
    struct Case {
        const char* name;
        int places_taken;    // bare websockets, in the room unless in rooms of their own
        int per_address;     // of them from each address, 127.0.1.1 first
        bool own_rooms;
        std::string player;  // the address from which the player comes
        std::string room;    // the room id in the player's URL
        std::string said;    // on the join screen
        bool tries_again;    // before the connection gives up
    };
    const Case cases[] = {
        {"the ninth player from one address", ROOM_PLAYERS_PER_ADDRESS, ROOM_PLAYERS_PER_ADDRESS, false,
         "127.0.1.1", room_id, "Too many players from your network are in this room.", false},
        {"a full room", ROOM_PEERS - 1, ROOM_PLAYERS_PER_ADDRESS, false, "127.0.2.1", room_id, "This room is full.",
         false},
        {"a room id too long for the server", 0, 1, false, "127.0.2.1", std::string(129, 'r'),
         "This room ID is not valid.", false},
        {"every connection of the address taken (429)", CONNECTIONS_PER_ADDRESS, CONNECTIONS_PER_ADDRESS, true,
         "127.0.1.1", room_id, "Connection failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Room room(room_id);
        ASSERT_TRUE(room.ready) << "the signalling server or the host did not start";
        boost::asio::io_context io;
        const auto places = take_places(io, room, room_id, c.places_taken, c.per_address, c.own_rooms);
        ASSERT_EQ(places.size(), std::size_t(c.places_taken)) << "the room's places were not taken";
        TcpRelay relay(static_cast<std::uint16_t>(std::stoi(room.port)), c.player);
        Client player(relay.url() + "/" + c.room, "Pat", 1);
        const auto asked = Clock::now();
        player.request(AppState::Connecting);
        ASSERT_TRUE(run_until(PATIENCE, {&player}, [&] { return player.state() == AppState::ConnectScreen; }))
            << "the player never came back to the join screen";
        std::printf("%s: back on the join screen after %.0f ms, %zu tries\n", c.name, ms_between(asked, Clock::now()),
                    relay.accepted());
        EXPECT_EQ(player.res<net::ConnectionError>()->message.value_or("(nothing)"), c.said);
        // The socket is gone with the attempt, so the tries counted are all there will be.
        EXPECT_FALSE(player.app.world().has_resource<net::ClientSocket>());
        if (c.tries_again) {
            EXPECT_GT(relay.accepted(), 1u) << "a busy server was not tried again";
        } else {
            EXPECT_EQ(relay.accepted(), 1u) << "the socket went on knocking";
        }
    }
}
