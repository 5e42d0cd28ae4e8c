// A room that one machine squats, end to end on 127.0.0.0/8: the real signalling server and host,
// the game's own client as the newcomer from 127.0.0.1, and squatters from other loopback addresses
// (each another machine to the server) that renew themselves as fast as the server lets them. The
// room must stay open to every newcomer, the host must give it a place at once, and what the
// squatters cost the host must stay bounded however often they come back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "engine/net/peer_socket.hpp"
#include "net/server.hpp"
#include "operated_room.hpp"
#include "room_client.hpp"
#include "scripted_player.hpp"
#include "tcp_relay.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::net::PeerSocket;
using engine::net::PeerState;
using test_support::ChildProcess;
using test_support::Client;
using test_support::ms_between;
using test_support::OperatedRoom;
using test_support::PATIENCE;
using test_support::poll_until;
using test_support::read_until;
using test_support::run_until;
using test_support::Websocket;
namespace beast = boost::beast;

namespace {

// What one connection costs the host in threads, about: 9 to 10 for its WebRTC stack, and one more
// while it is torn down. The bound on the host's threads is counted in connections.
constexpr long THREADS_PER_CONNECTION = 11;
// The most connections the host may hold at once here: its places for peers not yet admitted, and
// the newcomer that is in the room.
constexpr long MOST_CONNECTIONS = long(net::HOST_MAX_PENDING_PEERS) + 1;

// The most threads the host ran at once while this lived, sampled on a thread of its own.
class ThreadPeak {
public:
    explicit ThreadPeak(pid_t pid)
        : thread_([this, pid](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const long now = ChildProcess::threads_of(pid);
                  for (long seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    long peak() const { return peak_.load(); }

private:
    std::atomic<long> peak_{0};
    std::jthread thread_;
};

// Waits until the host holds its room; returns its threads then, before anyone comes.
long idle_host_threads(OperatedRoom& room, const std::string& name) {
    if (!poll_until(PATIENCE, [&] { return room.signaling->said("holds the host role of room " + name); })) return -1;
    return room.host->process.threads();
}

// Peers from one machine that connect to the host and never say Hello: each an engine socket as a
// player's, whose signalling goes through a relay from `address`. One whose connection ends, or
// whose socket gives up, is replaced at once by a new socket (a new peer), on a thread of their
// own, for as long as they live.
class SilentPeers {
public:
    SilentPeers(const std::string& port, const std::string& address, const std::string& room, std::size_t count)
        : relay_(static_cast<std::uint16_t>(std::stoi(port)), address), url_(relay_.url() + "/" + room) {
        thread_ = std::jthread([this, count](std::stop_token stop) { run(stop, count); });
    }

    // Connected to the host now; sockets opened so far, the first ones included.
    std::size_t connected() const { return connected_.load(); }
    std::size_t opened() const { return opened_.load(); }

private:
    struct Squatter {
        std::unique_ptr<PeerSocket> socket;
        bool connected = false;
        bool ended = false;
    };

    Squatter open() {
        auto settings = test_support::loopback_settings(url_);
        settings.host_only = true;
        ++opened_;
        return {engine::net::open_peer_socket(settings)};
    }

    void run(const std::stop_token& stop, std::size_t count) {
        std::vector<Squatter> squatters;
        for (std::size_t i = 0; i < count; ++i) squatters.push_back(open());
        while (!stop.stop_requested()) {
            std::size_t connected = 0;
            for (Squatter& s : squatters) {
                for (const auto& change : s.socket->update_peers()) {
                    s.ended = s.ended || (s.connected && change.state == PeerState::Disconnected);
                    s.connected = change.state == PeerState::Connected;
                }
                // No game reads what the host sends them: it is only taken off the socket.
                for (std::size_t channel = 0; channel < 2; ++channel) s.socket->receive(channel);
                if (s.ended || s.socket->closed()) {
                    s.socket.reset();
                    s = open();
                }
                connected += s.connected ? 1 : 0;
            }
            connected_ = connected;
            std::this_thread::sleep_for(2ms);
        }
    }

    test_support::TcpRelay relay_;
    const std::string url_;
    std::atomic<std::size_t> connected_{0};
    std::atomic<std::size_t> opened_{0};
    std::jthread thread_;  // last: it stops before the relay goes
};

// A genuine offer as the engine's socket makes it: a player's socket waits in a room of its own,
// and offers to the bare websocket that arrives there as its host.
std::string genuine_offer(const std::string& port) {
    auto settings = test_support::loopback_settings("ws://127.0.0.1:" + port + "/offer-source");
    settings.host_only = true;
    auto player = engine::net::open_peer_socket(settings);
    if (!poll_until(PATIENCE, [&] { return player->id().has_value(); })) return {};
    boost::asio::io_context io;
    Websocket host(io);
    host.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& request) { request.set("Pellwick-Role", "host"); }));
    beast::error_code ec;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<std::uint16_t>(std::stoi(port)));
    beast::get_lowest_layer(host).connect(server, ec);
    if (!ec) host.handshake("127.0.0.1:" + port, "/offer-source", ec);
    if (ec) return {};
    const auto offer = read_until(io, host, "offer", PATIENCE);
    return offer ? offer->value("sdp", "") : std::string();
}

// Bare websockets from one machine in the room, as many as the server lets it have there, each of
// which sends the host `offer` and nothing else (no candidate, so the connection never comes up).
// On a thread of their own, they are renewed one after another for as long as they live: closed,
// and opened again with a new websocket (so a new peer id), as fast as the server lets that
// machine open connections.
class OfferingWebsockets {
public:
    OfferingWebsockets(std::string port, std::string address, std::string room, std::string offer, std::size_t count)
        : port_(std::move(port)), address_(std::move(address)), room_(std::move(room)), offer_(std::move(offer)) {
        thread_ = std::jthread([this, count](std::stop_token stop) { run(stop, count); });
    }

    // Offers sent so far, and those of the renewed websockets that the host answered; upgrades the
    // server turned away (429), and websockets it closed before their welcome (the address's
    // players of the room are all there).
    std::size_t offered() const { return offered_.load(); }
    std::size_t answered() const { return answered_.load(); }
    std::size_t refused() const { return refused_.load(); }
    std::size_t turned_away() const { return turned_away_.load(); }

private:
    void run(const std::stop_token& stop, std::size_t count) {
        boost::asio::io_context io;
        std::vector<std::unique_ptr<Websocket>> slots(count);
        for (std::size_t next = 0; !stop.stop_requested(); next = (next + 1) % count) {
            if (slots[next]) {
                // The host's answer came within moments of the offer, long before its renewal: it
                // shows that the host built a connection for the offer. Reading it tells the host
                // nothing (nothing goes back).
                if (read_until(io, *slots[next], "answer", 100ms)) ++answered_;
                beast::error_code ignored;
                beast::get_lowest_layer(*slots[next]).socket().close(ignored);
            }
            slots[next] = offer_anew(io, stop);
        }
    }

    // A new websocket in the room that has sent its offer, once the server lets one in.
    std::unique_ptr<Websocket> offer_anew(boost::asio::io_context& io, const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            beast::websocket::response_type response;
            beast::error_code ec;
            auto ws = test_support::open_websocket_from(io, address_, port_, room_, response, ec);
            if (ec) {
                if (response.result() == beast::http::status::too_many_requests) ++refused_;
                // The server's allowance for the address comes back over time; asking again at
                // once would only spin.
                std::this_thread::sleep_for(20ms);
                continue;
            }
            const auto welcome = read_until(io, *ws, "welcome", PATIENCE);
            if (!welcome) {
                ++turned_away_;
                continue;
            }
            const auto host = welcome->find("host");
            if (host == welcome->end() || !host->is_string()) continue;
            ws->write(boost::asio::buffer(nlohmann::json{{"type", "offer"}, {"to", *host}, {"sdp", offer_}}.dump()), ec);
            if (ec) continue;
            ++offered_;
            return ws;
        }
        return nullptr;
    }

    const std::string port_, address_, room_, offer_;
    std::atomic<std::size_t> offered_{0}, answered_{0}, refused_{0}, turned_away_{0};
    std::jthread thread_;
};

// A newcomer from 127.0.0.1, the game's own client: it connects once, as a player presses
// "Connect", and leaves once it is in or turned back to the join screen.
struct Arrival {
    bool in = false;
    double ms = 0;
    std::string id;     // its peer id
    std::string error;  // what the join screen says when it was turned back
};

Arrival arrive(const std::string& url, const std::string& name) {
    Client client(url, name, 1);
    Arrival arrival;
    const auto asked = Clock::now();
    client.request(AppState::Connecting);
    run_until(PATIENCE, {&client}, [&] {
        if (auto* socket = client.res<net::ClientSocket>(); socket && socket->socket)
            if (auto id = socket->socket->id()) arrival.id = id->to_string();
        return client.state() != AppState::Connecting;
    });
    arrival.ms = ms_between(asked, Clock::now());
    arrival.in = client.state() == AppState::InGame;
    arrival.error = client.res<net::ConnectionError>()->message.value_or("");
    return arrival;
}

// The newcomer got in on its first try, and the host gave it a place at once.
void expect_in_at_once(const Arrival& arrival, test_support::Host& host, const std::string& what) {
    std::printf("%s: a newcomer %s after %.0f ms\n", what.c_str(), arrival.in ? "in" : "turned back", arrival.ms);
    EXPECT_TRUE(arrival.in) << what << ": the newcomer was turned back (" << arrival.error << ")";
    EXPECT_FALSE(arrival.id.empty());
    EXPECT_FALSE(host.said("peer " + arrival.id + " waits")) << what << ": " << arrival.id;
}

}  // namespace

TEST(RoomSquatting, PeersThatConnectAndNeverSayHelloFromOneMachineLeaveTheRoomOpen) {
    OperatedRoom room("silent-peers-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    const long idle = idle_host_threads(room, "silent-peers-room");
    ASSERT_GT(idle, 0) << "the host never took its room";
    ThreadPeak threads(room.host->process.pid());

    SilentPeers squatters(room.port, "127.0.0.2", "silent-peers-room", 8);
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return squatters.connected() == 8; })) << "the squatters never connected";

    // One newcomer while the first eight hold their connections, one as the host closes them for
    // their missing Hello and the machine renews them, and one once the renewed eight are in.
    const std::vector<std::function<bool()>> moments{
        [] { return true; },
        [&] { return room.host->said("sent no Hello within"); },
        [&] { return squatters.opened() >= 16 && squatters.connected() == 8; },
    };
    for (std::size_t i = 0; i < moments.size(); ++i) {
        ASSERT_TRUE(poll_until(net::HELLO_DEADLINE + PATIENCE, moments[i])) << "moment " << i << " never came";
        expect_in_at_once(arrive(room.url, "Newcomer" + std::to_string(i)), *room.host,
                          "8 silent peers from one machine, newcomer " + std::to_string(i + 1));
    }

    std::printf("8 silent peers from one machine: %zu sockets opened; host threads %ld idle, at most %ld\n",
                squatters.opened(), idle, threads.peak());
    // The squatters and the newcomer share the places the host keeps for peers not yet admitted:
    // however often the squatters come back, it never runs more connections than those.
    EXPECT_LE(threads.peak() - idle, MOST_CONNECTIONS * THREADS_PER_CONNECTION);
}

TEST(RoomSquatting, OffersThatNeverLeadToAConnectionFromOneMachineLeaveTheRoomOpen) {
    OperatedRoom room("offer-squat-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    const std::string offer = genuine_offer(room.port);
    ASSERT_NE(offer.find("m=application"), std::string::npos) << "no offer: " << offer;
    ASSERT_EQ(offer.find("a=candidate"), std::string::npos) << "the offer must lead to no connection by itself";
    const long idle = idle_host_threads(room, "offer-squat-room");
    ASSERT_GT(idle, 0) << "the host never took its room";
    ThreadPeak threads(room.host->process.pid());

    // As many as the server lets one machine have in the room.
    OfferingWebsockets squatters(room.port, "127.0.0.2", "offer-squat-room", offer, 8);
    // Newcomers one after another: once each squatter has offered, then once each has been
    // renewed once and twice (the machine has spent its burst of connections and goes at the
    // server's rate).
    for (std::size_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(poll_until(2 * PATIENCE, [&] { return squatters.offered() >= 8 * round; }))
            << "the squatters stopped offering at " << squatters.offered();
        expect_in_at_once(arrive(room.url, "Newcomer" + std::to_string(round)), *room.host,
                          "offers from one machine, newcomer " + std::to_string(round));
    }

    std::printf("offers from one machine: %zu sent, %zu answered, %zu connections refused, %zu turned away; "
                "host threads %ld idle, at most %ld\n",
                squatters.offered(), squatters.answered(), squatters.refused(), squatters.turned_away(), idle,
                threads.peak());
    EXPECT_GT(squatters.answered(), 0u) << "the host built no connection for the squatters' offers";
    EXPECT_LE(threads.peak() - idle, MOST_CONNECTIONS * THREADS_PER_CONNECTION);
}

TEST(RoomSquatting, OneMachineCannotFillARoom) {
    OperatedRoom room("crowded-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    ASSERT_GT(idle_host_threads(room, "crowded-room"), 0) << "the host never took its room";

    // Websockets from one machine, one after another, each kept until the server has said what
    // becomes of it: a welcome, a close before any welcome, or a refused upgrade (past its
    // connection rate).
    boost::asio::io_context io;
    std::vector<std::unique_ptr<Websocket>> welcomed;
    std::size_t too_many_players = 0, refused = 0;
    for (int i = 0; i < 64; ++i) {
        beast::websocket::response_type response;
        beast::error_code ec;
        auto ws = test_support::open_websocket_from(io, "127.0.0.2", room.port, "crowded-room", response, ec);
        if (ec) {
            EXPECT_EQ(response.result(), beast::http::status::too_many_requests) << "#" << i << ": " << ec.message();
            ++refused;
            continue;
        }
        if (read_until(io, *ws, "welcome", PATIENCE)) {
            welcomed.push_back(std::move(ws));
            continue;
        }
        EXPECT_EQ(ws->reason().code, 1013) << "#" << i;
        const auto& reason = ws->reason().reason;
        EXPECT_EQ(std::string(reason.data(), reason.size()), "too many players from your address in this room") << "#" << i;
        ++too_many_players;
    }
    std::printf("64 websockets from one machine: %zu welcomed, %zu closed for too many players, %zu refused\n",
                welcomed.size(), too_many_players, refused);
    EXPECT_EQ(welcomed.size(), 8u);
    EXPECT_GT(too_many_players, 0u);
    EXPECT_TRUE(room.signaling->said("peer refused: room crowded-room holds 8 players from 127.0.0.2"));

    expect_in_at_once(arrive(room.url, "Newcomer"), *room.host, "a room one machine tried to fill");
}

TEST(RoomSquatting, PeersThatNeverSayHelloFromTwoMachinesGiveTheirPlacesToNewcomers) {
    OperatedRoom room("two-machines-room");
    ASSERT_FALSE(room.signaling->url.empty()) << "the signalling server did not start";
    const long idle = idle_host_threads(room, "two-machines-room");
    ASSERT_GT(idle, 0) << "the host never took its room";
    ThreadPeak threads(room.host->process.pid());

    SilentPeers first(room.port, "127.0.0.2", "two-machines-room", 8);
    SilentPeers second(room.port, "127.0.0.3", "two-machines-room", 8);
    // Together they want more places than the host keeps for peers it has not admitted.
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return first.connected() + second.connected() >= net::HOST_MAX_PENDING_PEERS; }))
        << "the squatters never took the host's places";

    // Each gets the place of a stalled peer once that has stalled for the host's grace (3 s), within
    // the client's 5 s on a machine that is not too busy; a player whose try runs out tries again.
    for (int i = 1; i <= 3; ++i) {
        Client client(room.url, "Newcomer" + std::to_string(i), 1);
        const auto asked = Clock::now();
        int tries = 1;
        client.request(AppState::Connecting);
        EXPECT_TRUE(run_until(PATIENCE, {&client}, [&] {
            if (client.state() == AppState::ConnectScreen) {
                ++tries;
                client.request(AppState::Connecting);
            }
            return client.state() == AppState::InGame;
        })) << "newcomer " << i << " was kept out";
        std::printf("16 silent peers from two machines, newcomer %d: in after %.0f ms (%d %s)\n", i,
                    ms_between(asked, Clock::now()), tries, tries == 1 ? "try" : "tries");
    }

    std::printf("16 silent peers from two machines: %zu sockets opened; host threads %ld idle, at most %ld\n",
                first.opened() + second.opened(), idle, threads.peak());
    EXPECT_TRUE(room.host->said("gives its place to a newcomer"));
    EXPECT_LE(threads.peak() - idle, MOST_CONNECTIONS * THREADS_PER_CONNECTION);
}

TEST(RoomSquatting, AHostWhoseNewcomersWaitSleepsUntilAPlaceCanChangeHands) {
    // At debug level the host says each time it wakes by itself to look for places for those
    // waiting: a stall coming due, a teardown ending.
    OperatedRoom room("waiting-room", /*start_host=*/false);
    ASSERT_FALSE(room.url.empty()) << "the signalling server did not start";
    room.host = std::make_unique<test_support::Host>(room.signaling->url, room.name,
                                                     std::vector<std::string>{"--log-level", "debug"});
    ASSERT_GT(idle_host_threads(room, room.name), 0) << "the host never took its room";

    // Two machines want more places than the host keeps, so that newcomers always wait: each of
    // theirs that gives its place up comes back at once as a new peer.
    SilentPeers first(room.port, "127.0.0.2", room.name, 8);
    SilentPeers second(room.port, "127.0.0.3", room.name, 8);
    ASSERT_TRUE(poll_until(PATIENCE, [&] { return first.connected() + second.connected() >= net::HOST_MAX_PENDING_PEERS; }))
        << "the squatters never took the host's places";

    const std::string wake = "newcomers waiting: ";
    const std::string handover = "gives its place to a newcomer";
    const std::size_t wakes_before = room.host->count(wake);
    const std::size_t handovers_before = room.host->count(handover);
    const auto start = Clock::now();
    constexpr std::size_t HANDOVERS = 48;
    ASSERT_TRUE(poll_until(2 * PATIENCE, [&] { return room.host->count(handover) >= handovers_before + HANDOVERS; }))
        << "places never changed hands";
    const double ms = ms_between(start, Clock::now());
    const std::size_t wakes = room.host->count(wake) - wakes_before;
    const std::size_t handovers = room.host->count(handover) - handovers_before;
    std::printf("16 silent peers from two machines: the host woke %zu times for its newcomers in %.0f ms, while %zu "
                "places changed hands\n",
                wakes, ms, handovers);
    // A place changes hands on a wake for the stall that came due and one for the end of its
    // teardown; a connection that made progress meanwhile moves a wait on once. Never a wake
    // that finds nothing new, however long the newcomers wait.
    EXPECT_LE(wakes, 4 * handovers);
}
