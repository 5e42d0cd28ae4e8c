// The signalling server in this process, spoken to by websocket clients on 127.0.0.1.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "../engine/wait.hpp"
#include "server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Long enough for a message on loopback, short enough to keep "nothing arrives" checks cheap.
constexpr auto QUIET = 150ms;
// How long a read waits for what must come.
constexpr auto PROMPT = std::chrono::milliseconds(test_support::PATIENCE);

class Server {
public:
    // With a file, the rooms' host roles are kept there across restarts (a relative path is taken
    // from this process's working folder now).
    explicit Server(signaling::Limits limits = {}, const std::filesystem::path& roles = {})
        : server_(io_, {asio::ip::make_address("127.0.0.1"), 0}, limits), port_(server_.local_endpoint().port()) {
        if (!roles.empty()) {
            const auto trouble = server_.keep_host_roles_in(roles);
            EXPECT_FALSE(trouble) << *trouble;
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        asio::post(io_, [this] { server_.stop(); });
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    signaling::Server server_;
    std::uint16_t port_;
    std::thread thread_;
};

// A websocket client whose reads wait a bounded time and leave nothing broken behind.
class Client {
public:
    Client() = default;
    // Connects from this local address (of 127.0.0.0/8); with a receive buffer, its kernel takes
    // that little of what the server sends while it does not read.
    explicit Client(std::string from, int receive_buffer = 0)
        : from_(std::move(from)), receive_buffer_(receive_buffer) {}

    // With a secret, the upgrade request asks to resume the id that goes with it; with
    // `claim_host`, it claims the room's host role.
    bool connect(std::uint16_t port, const std::string& target, const std::string& resume = {},
                 bool claim_host = false) {
        beast::error_code ec;
        if (!from_.empty()) {
            // Another loopback address is another machine to the server.
            auto& socket = beast::get_lowest_layer(ws_).socket();
            socket.open(tcp::v4(), ec);
            if (!ec && receive_buffer_ > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
            if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from_), 0), ec);
            if (ec) return false;
        }
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        ws_.set_option(websocket::stream_base::decorator([resume, claim_host](websocket::request_type& request) {
            if (!resume.empty()) request.set(signaling::RESUME_HEADER, resume);
            if (claim_host) request.set(signaling::ROLE_HEADER, signaling::HOST_ROLE);
        }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
        return !ec;
    }

    // Connects and reads the welcome; returns the assigned id and keeps the secret and the host.
    std::string join(std::uint16_t port, const std::string& room, const std::string& resume = {},
                     bool claim_host = false) {
        if (!connect(port, "/" + room, resume, claim_host)) return {};
        auto welcome = next();
        if (!welcome || (*welcome)["type"] != "welcome") return {};
        if (welcome->contains("secret") && (*welcome)["secret"].is_string()) secret = (*welcome)["secret"];
        host = welcome->value("host", json());
        id = (*welcome)["id"].get<std::string>();
        return id;
    }

    std::string id;
    std::string secret;
    json host;  // the welcome's holder of the host role: an id, or null

    // False when the connection has ended.
    bool send_text(const std::string& text, bool binary = false) {
        bool done = false;
        beast::error_code error;
        ws_.binary(binary);
        ws_.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) {
            done = true;
            error = ec;
        });
        while (!done) {
            io_.restart();
            io_.run_one();
        }
        return !error;
    }
    void send(const json& message) { send_text(message.dump()); }
    // Writes `bytes` as they are, past the websocket (between its frames); false when the
    // connection has ended.
    bool send_raw(const std::string& bytes) {
        beast::error_code ec;
        asio::write(beast::get_lowest_layer(ws_).socket(), asio::buffer(bytes), ec);
        return !ec;
    }

    // The next message as text, or nothing when none comes in time or the connection has ended.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = PROMPT) {
        if (closed_) return std::nullopt;
        if (!reading_) {
            reading_ = true;
            ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
                read_done_ = true;
                read_error_ = ec;
            });
        }
        io_.restart();
        io_.run_for(timeout);
        if (!read_done_) return std::nullopt;
        reading_ = read_done_ = false;
        if (read_error_) {
            closed_ = true;
            return std::nullopt;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return text;
    }
    std::optional<json> next(std::chrono::milliseconds timeout = PROMPT) {
        auto text = next_text(timeout);
        if (!text) return std::nullopt;
        return json::parse(*text);
    }

    // True once the server has ended the connection (waits for it up to `timeout`).
    bool closed_by_server(std::chrono::milliseconds timeout = PROMPT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) next_text(50ms);
        return closed_;
    }

    void drop() { beast::get_lowest_layer(ws_).close(); }
    // The code and the reason of the close frame the server sent, once closed; code 0 when none
    // arrived (the connection was reset, or ended without one).
    std::uint16_t close_code() const { return ws_.reason().code; }
    std::string close_reason() const { return std::string(ws_.reason().reason.data(), ws_.reason().reason.size()); }
    // Whether the connection ended with the close handshake (the server's close frame, this side's
    // answer, and then the end of the connection), neither side reset.
    bool closed_cleanly() const { return closed_ && read_error_ == websocket::error::closed; }

    // Connects claiming the host role; true when the server turns the claim away: it closes the
    // websocket before any welcome, with the code kept for that.
    bool claim_refused(std::uint16_t port, const std::string& room, const std::string& resume = {}) {
        if (!connect(port, "/" + room, resume, /*claim_host=*/true)) return false;
        const bool nothing = !next_text();
        return nothing && closed_ && ws_.reason().code == signaling::HOST_TAKEN_CLOSE_CODE;
    }

private:
    std::string from_;
    int receive_buffer_ = 0;
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool read_done_ = false;
    beast::error_code read_error_;
    bool closed_ = false;
};

bool looks_like_uuid(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (id[i] == '-')) return false;
        if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
}

json peer_event(const char* type, const std::string& id) { return json{{"type", type}, {"id", id}}; }

// Whether a newcomer gets into a room before the test's patience runs out, trying again while it
// is turned away.
bool joins_in_time(std::uint16_t port) {
    return test_support::poll_until(
        test_support::PATIENCE,
        [&] {
            Client newcomer;
            return !newcomer.join(port, "room").empty();
        },
        100ms);
}

// A file for the rooms' host roles, in a folder of the test's own that goes with it.
struct RolesFile {
    explicit RolesFile(const std::string& test)
        : path(std::filesystem::temp_directory_path() /
               ("pellwick-signaling-" + test + "-" + std::to_string(getpid())) / "roles.json") {
        std::filesystem::remove_all(path.parent_path());
    }
    ~RolesFile() { std::filesystem::remove_all(path.parent_path()); }
    const std::filesystem::path path;
};

// Makes this process's working folder `folder` while it lives, and then the one before again.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

// The bound on a raw socket's reads, should the server never answer nor hang up.
timeval read_bound() { return timeval{static_cast<time_t>(test_support::PATIENCE.count()), 0}; }

// What the server answers a websocket upgrade request for /room on a plain TCP connection, and
// whether it then closed the connection cleanly (not reset).
std::pair<std::string, bool> upgrade_answer(std::uint16_t port) {
    asio::io_context io;
    tcp::socket raw(io);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const timeval bound = read_bound();
    setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    asio::write(raw, asio::buffer(std::string("GET /room HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    std::string answer;
    beast::error_code ec;
    char chunk[512];
    while (!ec) answer.append(chunk, raw.read_some(asio::buffer(chunk), ec));
    return {answer, ec == asio::error::eof};
}

// Processor time of this process's threads other than the calling one is not separable here, so
// descriptor tests run the server as a process of its own with a lower descriptor limit.
std::chrono::milliseconds cpu_time_of(pid_t pid) { return test_support::ChildProcess::cpu_time_of(pid); }

}  // namespace

TEST(SignalingServer, JoinAssignsFreshIdsAndAnotherRoomIsAnotherWorld) {
    Server server;
    Client host, a, elsewhere;
    const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string ida = a.join(server.port(), "room");
    ASSERT_TRUE(looks_like_uuid(idh)) << idh;
    ASSERT_TRUE(looks_like_uuid(ida)) << ida;
    EXPECT_NE(ida, idh);
    EXPECT_EQ(host.next(), peer_event("peer_joined", ida));
    // A player hears of its host right after its welcome, as it would on the host's arrival.
    EXPECT_EQ(a.next(), peer_event("peer_joined", idh));

    // Another room is another world, and a newcomer hears of nobody.
    const std::string ide = elsewhere.join(server.port(), "other-room");
    EXPECT_TRUE(looks_like_uuid(ide));
    EXPECT_FALSE(host.next(QUIET));
    EXPECT_FALSE(a.next(QUIET));
    EXPECT_FALSE(elsewhere.next(QUIET));
}

// A room is a star around its host: the server introduces each player to the host alone and the
// host to each player (at the player's welcome or the host's arrival), tells the host's comings and
// goings to every player, and relays only between a player and its host.
TEST(SignalingServer, ARoomIsAStarAroundItsHost) {
    enum class Act { Join, Drop, Resume, Address };
    struct Heard {
        std::string who;    // the peer that hears it
        std::string type;   // peer_joined, peer_left, host, or a relayed offer
        std::string about;  // the peer it names (or, for an offer, its sender)
    };
    struct Step {
        Act act;
        std::string peer;           // "host" claims the host role; any other name is a player
        std::string to;             // Address: the peer the offer is for
        std::vector<Heard> heard;   // in order; nobody else hears anything
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the host first",
         {{Act::Join, "host", "", {}},
          {Act::Join, "ann", "", {{"host", "peer_joined", "ann"}, {"ann", "peer_joined", "host"}}},
          {Act::Join, "bob", "", {{"host", "peer_joined", "bob"}, {"bob", "peer_joined", "host"}}},
          {Act::Drop, "bob", "", {{"host", "peer_left", "bob"}}},
          {Act::Drop, "host", "", {{"ann", "peer_left", "host"}}}}},
        {"the players first",
         {{Act::Join, "ann", "", {}},
          {Act::Join, "bob", "", {}},
          {Act::Join, "host", "", {{"ann", "host", "host"}, {"ann", "peer_joined", "host"},
                                   {"bob", "host", "host"}, {"bob", "peer_joined", "host"}}}}},
        {"the host comes back",
         {{Act::Join, "host", "", {}},
          {Act::Join, "ann", "", {{"host", "peer_joined", "ann"}, {"ann", "peer_joined", "host"}}},
          {Act::Drop, "host", "", {{"ann", "peer_left", "host"}}},
          {Act::Join, "bob", "", {}},
          {Act::Resume, "host", "", {{"ann", "host", "host"}, {"ann", "peer_joined", "host"},
                                     {"bob", "host", "host"}, {"bob", "peer_joined", "host"}}},
          {Act::Address, "ann", "host", {{"host", "offer", "ann"}}}}},
        {"a player addressing another player",
         {{Act::Join, "host", "", {}},
          {Act::Join, "ann", "", {{"host", "peer_joined", "ann"}, {"ann", "peer_joined", "host"}}},
          {Act::Join, "bob", "", {{"host", "peer_joined", "bob"}, {"bob", "peer_joined", "host"}}},
          {Act::Address, "ann", "bob", {}},
          {Act::Address, "ann", "host", {{"host", "offer", "ann"}}},
          {Act::Address, "host", "bob", {{"bob", "offer", "host"}}}}},
        {"players without a host",
         {{Act::Join, "ann", "", {}}, {Act::Join, "bob", "", {}}, {Act::Address, "ann", "bob", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        std::map<std::string, std::unique_ptr<Client>> peers;
        std::map<std::string, std::string> ids, secrets;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.peer);
            switch (step.act) {
                case Act::Join:
                case Act::Resume:
                    peers[step.peer] = std::make_unique<Client>();
                    ids[step.peer] = peers[step.peer]->join(server.port(), "room",
                                                            step.act == Act::Resume ? secrets[step.peer] : "",
                                                            step.peer == "host");
                    ASSERT_TRUE(looks_like_uuid(ids[step.peer]));
                    secrets[step.peer] = peers[step.peer]->secret;
                    break;
                case Act::Drop:
                    peers[step.peer]->drop();
                    peers.erase(step.peer);
                    break;
                case Act::Address:
                    peers[step.peer]->send(json{{"type", "offer"}, {"to", ids[step.to]}, {"sdp", "v=0"}});
                    break;
            }
            for (const auto& heard : step.heard) {
                const json expected = heard.type == "offer"
                                          ? json{{"type", "offer"}, {"sdp", "v=0"}, {"from", ids[heard.about]}}
                                          : peer_event(heard.type.c_str(), ids[heard.about]);
                EXPECT_EQ(peers.at(heard.who)->next(), expected) << heard.who << " hears " << heard.type;
            }
        }
        for (auto& [name, peer] : peers) EXPECT_FALSE(peer->next(QUIET)) << name << " heard more";
    }
}

TEST(SignalingServer, TellsTheRoomWhenAPeerLeavesHoweverItGoes) {
    Server server;
    Client a, b, c, d;
    a.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idb = b.join(server.port(), "room");
    const std::string idc = c.join(server.port(), "room");
    ASSERT_TRUE(a.next() && a.next());  // the joins of b and c

    b.drop();  // the connection cut without a closing handshake
    EXPECT_EQ(a.next(), peer_event("peer_left", idb));

    c.send_text("not even json");  // a peer that misbehaves and then leaves is still announced
    c.drop();
    EXPECT_EQ(a.next(), peer_event("peer_left", idc));

    // A room that emptied can be joined afresh.
    a.drop();
    const std::string idd = d.join(server.port(), "room");
    EXPECT_TRUE(looks_like_uuid(idd));
    EXPECT_FALSE(d.next(QUIET));
}

TEST(SignalingServer, RelaysToTheNamedPeerStampingTheTrueSender) {
    Server server;
    Client a, b, c;
    const std::string ida = a.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idb = b.join(server.port(), "room");
    const std::string idc = c.join(server.port(), "room");
    ASSERT_TRUE(a.next() && a.next());
    ASSERT_TRUE(b.next() && c.next());  // each hears of its host

    const json sent[] = {
        {{"type", "offer"}, {"to", idb}, {"sdp", "v=0 offer"}},
        {{"type", "answer"}, {"to", idb}, {"sdp", "v=0 answer"}},
        {{"type", "declined"}, {"to", idb}, {"offer_id", "o-1"}, {"reason", "connection open"}, {"retry_after_ms", 4000}},
        {{"type", "candidate"}, {"to", idb}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"}, {"mline", 0}},
        // A client that claims to be someone else is corrected.
        {{"type", "offer"}, {"to", idb}, {"from", idc}, {"sdp", "forged"}},
    };
    for (const auto& message : sent) {
        SCOPED_TRACE(message.dump());
        a.send(message);
        json expected = message;
        expected.erase("to");
        expected["from"] = ida;
        EXPECT_EQ(b.next(), expected);
    }
    EXPECT_FALSE(c.next(QUIET));  // only the named peer hears it
}

TEST(SignalingServer, DropsWhatItCannotRelayWithoutDisturbingAnyone) {
    Server server;
    Client a, b, outsider;
    const std::string ida = a.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idb = b.join(server.port(), "room");
    const std::string ido = outsider.join(server.port(), "other-room");
    ASSERT_TRUE(a.next());
    ASSERT_EQ(b.next(), peer_event("peer_joined", ida));

    struct Case {
        const char* name;
        std::string text;
        bool binary = false;
    };
    const Case cases[] = {
        {"not json", "{\"type\": \"offer\", "},
        {"not an object", json::array({"offer", idb}).dump()},
        {"unknown type", json{{"type", "welcome"}, {"to", idb}, {"id", ida}}.dump()},
        {"no type", json{{"to", idb}, {"sdp", "x"}}.dump()},
        {"no target", json{{"type", "offer"}, {"sdp", "x"}}.dump()},
        {"target not a string", json{{"type", "offer"}, {"to", 7}, {"sdp", "x"}}.dump()},
        {"unknown target", json{{"type", "offer"}, {"to", "00000000-0000-4000-8000-000000000000"}, {"sdp", "x"}}.dump()},
        {"target in another room", json{{"type", "offer"}, {"to", ido}, {"sdp", "x"}}.dump()},
        {"target is the sender", json{{"type", "offer"}, {"to", ida}, {"sdp", "x"}}.dump()},
        {"binary frame", json{{"type", "offer"}, {"to", idb}, {"sdp", "x"}}.dump(), true},
        {"deeply nested", std::string(30000, '[') + std::string(30000, ']')},
    };
    const json good{{"type", "candidate"}, {"to", idb}, {"candidate", "after"}, {"mline", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.send_text(c.text, c.binary);
        a.send(good);
        // The next thing b hears is the good message: the bad one went nowhere.
        auto heard = b.next();
        ASSERT_TRUE(heard);
        EXPECT_EQ((*heard)["candidate"], "after");
    }
    EXPECT_FALSE(outsider.next(QUIET));
    EXPECT_FALSE(a.next(QUIET));  // the sender is neither answered nor thrown out
}

TEST(SignalingServer, ATextFrameThatIsNotUtf8ClosesItsSender) {
    Server server;
    Client host, player;
    host.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idp = player.join(server.port(), "room");
    ASSERT_EQ(host.next(), peer_event("peer_joined", idp));
    // The websocket standard has the server fail such a connection; the room hears it leave.
    player.send_text("{\"type\":\"offer\",\"sdp\":\"\xC3\x28\"}");
    EXPECT_TRUE(player.closed_by_server());
    EXPECT_EQ(player.close_code(), std::uint16_t(websocket::close_code::bad_payload));
    EXPECT_EQ(host.next(), peer_event("peer_left", idp));
}

TEST(SignalingServer, RefusesUpgradesWithoutAUsableRoom) {
    signaling::Limits limits;
    limits.max_room_id_bytes = 16;
    Server server(limits);
    struct Case {
        const char* name;
        std::string target;
        bool accepted;
    };
    const Case cases[] = {
        {"no room", "/", false},
        {"room id at the limit", "/" + std::string(16, 'r'), true},
        {"room id over the limit", "/" + std::string(17, 'r'), false},
        {"percent escape", "/room%20", true},  // escapes are plain characters of the id
        {"query ignored", "/room?x=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        EXPECT_EQ(client.connect(server.port(), c.target), c.accepted);
    }
}

TEST(SignalingServer, ClosesAConnectionThatSendsAnOversizedMessage) {
    signaling::Limits limits;
    limits.max_message_bytes = 4096;
    Server server(limits);
    Client a, b;
    const std::string ida = a.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idb = b.join(server.port(), "room");
    ASSERT_TRUE(a.next());
    ASSERT_TRUE(b.next());  // its host

    auto sized = [&](std::size_t total) {
        json message{{"type", "offer"}, {"to", idb}, {"sdp", ""}};
        const std::size_t overhead = message.dump().size();
        message["sdp"] = std::string(total - overhead, 's');
        return message.dump();
    };
    a.send_text(sized(4096));
    auto heard = b.next();
    ASSERT_TRUE(heard);
    EXPECT_EQ((*heard)["from"], ida);

    a.send_text(sized(4097));
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_EQ(b.next(), peer_event("peer_left", ida));
}

TEST(SignalingServer, TurnsNewcomersAwayFromAFullRoom) {
    signaling::Limits limits;
    limits.max_peers_per_room = 2;
    Server server(limits);
    Client a, b, c, d;
    a.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idb = b.join(server.port(), "room");
    ASSERT_TRUE(a.next());
    ASSERT_TRUE(b.next());  // its host

    EXPECT_TRUE(c.connect(server.port(), "/room"));
    EXPECT_FALSE(c.next());  // closed without a welcome
    EXPECT_FALSE(a.next(QUIET));
    EXPECT_FALSE(b.next(QUIET));

    // Other rooms are not affected, and a place that frees up can be taken.
    EXPECT_FALSE(d.join(server.port(), "other").empty());
    b.drop();
    ASSERT_EQ(a.next(), peer_event("peer_left", idb));
    Client e;
    EXPECT_FALSE(e.join(server.port(), "room").empty());
}

TEST(SignalingServer, WhatOthersAddressToAPeerThatDoesNotReadIsDroppedWithoutCostingItItsPlace) {
    signaling::Limits limits;
    limits.max_pending_bytes = 128 * 1024;
    limits.max_pending_relayed_bytes = 32 * 1024;
    limits.max_room_players_per_address = 0;
    Server server(limits);
    Client host("127.0.0.1", 4096);
    const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
    // Players that send the host all that the server relays from each: far more than the host's
    // socket and its queue hold together, while it does not read.
    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < 8; ++i) {
        players.push_back(std::make_unique<Client>());
        players.back()->join(server.port(), "room");
        ASSERT_EQ(players.back()->next(), peer_event("peer_joined", idh));
    }
    const std::string sdp(15'000, 's');
    for (auto& player : players) {
        for (int i = 0; i < 4; ++i) player->send(json{{"type", "offer"}, {"to", idh}, {"sdp", sdp}});
        for (int i = 0; i < 64; ++i)
            player->send(json{{"type", "candidate"}, {"to", idh}, {"candidate", std::string(900, 'c')}, {"mline", 0}});
    }
    // Nobody was thrown out for it: no player hears its host leave, and the host, reading again,
    // hears what came in time and then what a player sends next.
    EXPECT_FALSE(players.front()->next(QUIET));
    std::size_t heard = 0;
    while (auto message = host.next(QUIET)) heard += message->dump().size();
    EXPECT_GT(heard, 0u);
    EXPECT_LT(heard, 8u * (4 * 15'000 + 64 * 900)) << "the server queued all of it";
    Client late;
    late.join(server.port(), "room");
    EXPECT_EQ(host.next(), peer_event("peer_joined", late.id)) << "the host lost its connection";
    late.send(json{{"type", "candidate"}, {"to", idh}, {"candidate", "later"}, {"mline", 0}});
    const auto later = host.next();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ((*later)["candidate"], "later");
    for (auto& player : players) EXPECT_FALSE(player->next(1ms));
}

// Everything a receiver hears within QUIET of the last, as text.
std::vector<std::string> all_heard(Client& receiver) {
    std::vector<std::string> heard;
    while (auto text = receiver.next_text(QUIET)) heard.push_back(*text);
    return heard;
}

TEST(SignalingServer, RelaysSetUpMessagesWithinWhatARealNegotiationNeeds) {
    // A message of `size` bytes of one kind, from one peer to another.
    const auto sized = [](const std::string& type, const std::string& to, std::size_t size) {
        json message = type == "candidate" ? json{{"type", type}, {"to", to}, {"candidate", ""}, {"mline", 0}}
                                           : json{{"type", type}, {"to", to}, {"sdp", ""}};
        const std::size_t overhead = message.dump().size();
        message[type == "candidate" ? "candidate" : "sdp"] = std::string(size - overhead, 'x');
        return message.dump();
    };
    struct Case {
        const char* name;
        bool from_host;  // else from the player to the host
        std::string type;
        std::size_t size;
        int sent;
        int relayed;
    };
    const Case cases[] = {
        {"an offer of 16 KiB", false, "offer", 16 * 1024, 1, 1},
        {"an offer a byte larger", false, "offer", 16 * 1024 + 1, 1, 0},
        {"an answer of 16 KiB", true, "answer", 16 * 1024, 1, 1},
        {"an answer a byte larger", true, "answer", 16 * 1024 + 1, 1, 0},
        {"a candidate of 1 KiB", false, "candidate", 1024, 1, 1},
        {"a candidate a byte larger", true, "candidate", 1024 + 1, 1, 0},
        {"offers in a row: four", false, "offer", 2'000, 6, 4},
        {"offers and answers count together", true, "answer", 2'000, 6, 4},
        {"declines in a row: four, as offers and answers", true, "declined", 2'000, 6, 4},
        {"candidates in a row: sixty-four", false, "candidate", 200, 70, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        Client host, player, other;
        const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
        const std::string idp = player.join(server.port(), "room");
        const std::string ido = other.join(server.port(), "room");
        ASSERT_EQ(all_heard(host).size(), 2u);
        ASSERT_EQ(all_heard(player).size(), 1u);
        ASSERT_EQ(all_heard(other).size(), 1u);
        Client& sender = c.from_host ? host : player;
        Client& receiver = c.from_host ? player : host;
        for (int i = 0; i < c.sent; ++i) sender.send_text(sized(c.type, c.from_host ? idp : idh, c.size));
        EXPECT_EQ(all_heard(receiver).size(), std::size_t(c.relayed));
        // What one peer sends another takes nothing from any other pair, and costs nobody a
        // connection.
        const std::string& to_other = c.from_host ? ido : idh;
        Client& other_sender = c.from_host ? host : other;
        Client& other_receiver = c.from_host ? other : host;
        other_sender.send_text(sized(c.type == "answer" ? "answer" : "offer", to_other, 1'000));
        EXPECT_EQ(all_heard(other_receiver).size(), 1u);
        EXPECT_FALSE(sender.closed_by_server(0ms));
        EXPECT_FALSE(receiver.closed_by_server(0ms));
    }

    // Past a burst, a rate: a handful of candidates a second.
    Server server;
    Client host, player;
    const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
    player.join(server.port(), "room");
    all_heard(host);
    for (int i = 0; i < 64; ++i) player.send_text(sized("candidate", idh, 200));
    ASSERT_EQ(all_heard(host).size(), 64u);
    EXPECT_TRUE(test_support::poll_until(test_support::PATIENCE, [&] {
        player.send_text(sized("candidate", idh, 200));
        return host.next(QUIET).has_value();
    })) << "the allowance never came back";
}

TEST(SignalingServer, AFlooderLosesItsOwnConnectionNeverItsHostAndNewcomersStillMeetTheHost) {
    struct Case {
        const char* name;
        std::size_t candidate_bytes;
    };
    // As fast as they can: huge candidates, and small ones.
    const Case cases[] = {{"60 kB candidates", 60'000}, {"small candidates", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        Client host, player;
        const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
        player.join(server.port(), "room");
        all_heard(player);
        // Four websockets from one machine, each sending as fast as its socket takes it.
        std::vector<std::unique_ptr<Client>> flooders;
        for (int i = 0; i < 4; ++i) {
            flooders.push_back(std::make_unique<Client>("127.0.0.2"));
            ASSERT_FALSE(flooders.back()->join(server.port(), "room").empty());
        }
        const std::string flood =
            json{{"type", "candidate"}, {"to", idh}, {"candidate", std::string(c.candidate_bytes, 'c')}, {"mline", 0}}.dump();
        for (int round = 0; round < 3'000; ++round) {
            for (auto& flooder : flooders) flooder->send_text(flood);
            host.next_text(0ms);  // the host keeps reading, as the game's does
        }
        // Cut off: told why when the close frame could go before the connection ended, else reset.
        for (auto& flooder : flooders) {
            EXPECT_TRUE(flooder->closed_by_server()) << "a flooder stayed";
            EXPECT_TRUE(flooder->close_code() == std::uint16_t(websocket::close_code::policy_error) ||
                        flooder->close_code() == 0)
                << flooder->close_code();
        }
        // The host was never dropped: its player heard nothing, and a newcomer meets it.
        EXPECT_FALSE(player.next(QUIET)) << "the player heard its host leave";
        Client newcomer;
        newcomer.join(server.port(), "room");
        EXPECT_EQ(newcomer.next(), peer_event("peer_joined", idh));
        newcomer.send(json{{"type", "offer"}, {"to", idh}, {"sdp", "v=0"}});
        bool offered = false;
        while (auto message = host.next()) {
            if (message->value("type", "") == "offer" && message->value("from", "") == newcomer.id) {
                offered = true;
                break;
            }
        }
        EXPECT_TRUE(offered) << "the newcomer's offer never reached the host";
    }
}

// The most a kernel buffers for one side of a TCP connection, as /proc gives it (the last of the
// three figures of tcp_rmem or tcp_wmem).
std::size_t kernel_buffer_bytes(const char* file) {
    std::ifstream f(std::string("/proc/sys/net/ipv4/") + file);
    std::size_t least = 0, initial = 0, most = 0;
    f >> least >> initial >> most;
    return most;
}

// Sends `text` again and again as fast as the socket takes it, whatever the server does, until a
// write fails (the server ended the connection) or PROMPT has passed: whether it was cut off, and
// the bytes that went before.
std::pair<bool, std::size_t> flood_until_cut(Client& flooder, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + PROMPT;
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!flooder.send_text(text)) return {true, sent};
        sent += text.size();
    }
    return {false, sent};
}

TEST(SignalingServer, AFlooderIsCutOffAndReadNoMoreWhileItsRoomIsStillServed) {
    signaling::Limits limits;
    // A close handshake that the server waited out would keep the flooder's connection open, and
    // the server reading it, for far longer than this test.
    limits.handshake_timeout = 10min;
    Server server(limits);
    Client host, player, flooder("127.0.0.2");
    const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
    player.join(server.port(), "room");
    const std::string idf = flooder.join(server.port(), "room");
    ASSERT_FALSE(idf.empty());
    all_heard(host);
    all_heard(player);

    // It goes on sending as fast as its socket takes it, whatever the server does, until the
    // connection ends.
    const std::string flood =
        json{{"type", "candidate"}, {"to", idh}, {"candidate", std::string(60'000, 'c')}, {"mline", 0}}.dump();
    const auto [cut, sent] = flood_until_cut(flooder, flood);
    ASSERT_TRUE(cut) << "the server went on reading the flooder";
    // What it could send: what the server allows before it closes, and what the two kernels hold
    // of it unread meanwhile; none of the rest was read.
    const std::size_t allowed = 1024 * 1024 + kernel_buffer_bytes("tcp_wmem") + kernel_buffer_bytes("tcp_rmem") +
                                2 * flood.size();
    EXPECT_LE(sent, allowed) << "the server read on after the flood";

    // Its room is served as before: the flooder left it, its host stayed, and a player's offer
    // reaches the host.
    EXPECT_EQ(host.next(), peer_event("peer_left", idf));
    EXPECT_FALSE(player.next(QUIET)) << "the player heard something, its host leaving perhaps";
    player.send(json{{"type", "offer"}, {"to", idh}, {"sdp", "v=0"}});
    const auto offer = host.next();
    ASSERT_TRUE(offer);
    EXPECT_EQ((*offer)["from"], player.id);
}

// A frame as a client sends it, masked (with a zero mask, which leaves the payload as it is); the
// payload is under 64 KiB.
std::string client_frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame{char(0x80 | opcode)};
    if (payload.size() < 126) {
        frame.push_back(char(0x80 | payload.size()));
    } else {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(payload.size() >> 8));
        frame.push_back(char(payload.size() & 0xFF));
    }
    frame.append(4, '\0');
    return frame + payload;
}

TEST(SignalingServer, EveryCloseItStartsReadsNoMoreOfThePeerWhichStillReadsWhy) {
    signaling::Limits limits;
    // A close handshake that the server waited out would keep the peer's connection open, and the
    // server reading it, for far longer than this test.
    limits.handshake_timeout = 10min;
    limits.max_peers_per_room = 3;
    limits.max_room_players_per_address = 1;
    limits.max_message_bytes = 4096;
    constexpr std::uint8_t TEXT = 0x1, RESERVED = 0x3;
    struct Case {
        const char* name;
        std::vector<std::string> players;  // the addresses of the room's players, besides its host
        const char* from;                  // the peer's address
        bool claims_host;
        std::string first;                 // what the peer sends first, right after its upgrade
        std::uint16_t code;
        std::string reason;
    };
    const Case cases[] = {
        {"a full room", {"127.0.0.2", "127.0.0.3"}, "127.0.0.4", false, "", 1013, "room full"},
        {"one player too many from an address", {"127.0.0.2"}, "127.0.0.2", false, "", 1013,
         "too many players from your address in this room"},
        {"a host role held by another", {}, "127.0.0.2", true, "", 4409, "the room already has a host"},
        {"a message over the limit", {}, "127.0.0.2", false, client_frame(TEXT, std::string(8 * 1024, 'x')), 1009, ""},
        {"a text frame that is not UTF-8", {}, "127.0.0.2", false, client_frame(TEXT, "{\"sdp\":\"\xC3\x28\"}"), 1007, ""},
        {"a frame of a reserved kind", {}, "127.0.0.2", false, client_frame(RESERVED, ""), 1002, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(limits);
        Client host;
        ASSERT_FALSE(host.join(server.port(), "room", {}, /*claim_host=*/true).empty());
        std::vector<std::unique_ptr<Client>> players;
        for (const auto& address : c.players) {
            players.push_back(std::make_unique<Client>(address));
            ASSERT_FALSE(players.back()->join(server.port(), "room").empty());
        }

        // A peer that goes on as if nothing had happened, sending what it had queued before it
        // reads, reads the code and the reason, and the close ends cleanly.
        Client peer(c.from);
        ASSERT_TRUE(peer.connect(server.port(), "/room", {}, c.claims_host));
        if (!c.first.empty()) peer.send_raw(c.first);
        for (int i = 0; i < 16; ++i) peer.send_text(std::string(2'000, 'q'));
        EXPECT_TRUE(peer.closed_by_server());
        EXPECT_EQ(peer.close_code(), c.code);
        EXPECT_EQ(peer.close_reason(), c.reason);
        EXPECT_TRUE(peer.closed_cleanly()) << "reset";

        // One that goes on sending as fast as its socket takes it is read no more: its writes fail
        // once the server has closed the connection, and what it could send the two kernels held.
        Client flooder(c.from);
        ASSERT_TRUE(flooder.connect(server.port(), "/room", {}, c.claims_host));
        if (!c.first.empty()) flooder.send_raw(c.first);
        const std::string flood(60'000, 'f');
        const auto [cut, sent] = flood_until_cut(flooder, flood);
        EXPECT_TRUE(cut) << "the server went on reading";
        EXPECT_LE(sent, kernel_buffer_bytes("tcp_wmem") + kernel_buffer_bytes("tcp_rmem") + 2 * flood.size())
            << "the server read on after its close";
    }
}

TEST(SignalingServer, OneAddressHoldsAtMostItsShareOfARoomsPlayers) {
    signaling::Limits limits;
    limits.max_room_players_per_address = 3;
    Server server(limits);
    // The host does not count: a household may host its own room.
    Client host("127.0.0.2");
    const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < 3; ++i) {
        players.push_back(std::make_unique<Client>("127.0.0.2"));
        ASSERT_FALSE(players.back()->join(server.port(), "room").empty()) << i;
    }
    all_heard(host);

    // The next from that address is closed before any welcome, saying why; nobody hears of it.
    Client refused("127.0.0.2");
    ASSERT_TRUE(refused.connect(server.port(), "/room"));
    EXPECT_FALSE(refused.next());
    EXPECT_TRUE(refused.closed_by_server());
    EXPECT_EQ(refused.close_code(), std::uint16_t(websocket::close_code::try_again_later));
    EXPECT_EQ(refused.close_reason(), "too many players from your address in this room");
    EXPECT_FALSE(host.next(QUIET));

    // Another address, and another room, still get in; a place that frees up is the address's again.
    Client elsewhere("127.0.0.3");
    EXPECT_FALSE(elsewhere.join(server.port(), "room").empty());
    Client other_room("127.0.0.2");
    EXPECT_FALSE(other_room.join(server.port(), "other-room").empty());
    players.pop_back();
    all_heard(host);
    Client again("127.0.0.2");
    EXPECT_FALSE(again.join(server.port(), "room").empty());
    EXPECT_EQ(again.next(), peer_event("peer_joined", idh));
}

TEST(SignalingServer, OneAddressOpensConnectionsAtABoundedRate) {
    signaling::Limits limits;
    limits.connection_burst = 5;
    limits.connection_interval = 300ms;
    Server server(limits);
    // Five at once, each closed again at once: it is the opening that counts.
    for (int i = 0; i < 5; ++i) {
        Client visitor;
        ASSERT_FALSE(visitor.join(server.port(), "room").empty()) << i;
    }
    const auto [answer, closed_cleanly] = upgrade_answer(server.port());
    EXPECT_EQ(answer.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << answer;
    EXPECT_TRUE(closed_cleanly);

    // Another address is not held back, and this one gets in again as its allowance comes back.
    Client elsewhere("127.0.0.2");
    EXPECT_FALSE(elsewhere.join(server.port(), "room").empty());
    EXPECT_TRUE(joins_in_time(server.port()));
}

TEST(SignalingServerAddresses, OneMachineIsAnIpv4AddressOrAnIpv6Network) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        EXPECT_EQ(signaling::address_group(asio::ip::make_address(c.a)) ==
                      signaling::address_group(asio::ip::make_address(c.b)),
                  c.same);
    }
}

TEST(SignalingServer, TimesOutSilentConnections) {
    signaling::Limits limits;
    limits.handshake_timeout = 300ms;
    limits.idle_timeout = 400ms;
    Server server(limits);

    // A TCP connection that never sends its upgrade request.
    asio::io_context io;
    tcp::socket raw(io);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    const timeval bound = read_bound();  // should the server never hang up
    setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto connected = std::chrono::steady_clock::now();
    char byte;
    beast::error_code ec;
    raw.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_LT(std::chrono::steady_clock::now() - connected, signaling::Limits{}.handshake_timeout)
        << "the limit given, not the default";

    // A peer that stops answering pings is dropped; one that keeps reading is not.
    Client live, frozen;
    live.join(server.port(), "room", {}, /*claim_host=*/true);
    const std::string idf = frozen.join(server.port(), "room");
    ASSERT_TRUE(live.next());
    // Long before a server that kept the default limit would drop it.
    EXPECT_EQ(live.next(signaling::Limits{}.idle_timeout / 2), peer_event("peer_left", idf));
    EXPECT_FALSE(live.next(800ms));  // still there, past two idle periods
}

TEST(SignalingServer, ASecretResumesItsIdInPlaceAndAfterARestart) {
    auto server = std::make_unique<Server>();
    Client a, b;
    const std::string ida = a.join(server->port(), "room", {}, /*claim_host=*/true);
    const std::string secret = a.secret;
    ASSERT_EQ(secret.size(), 64u) << "the welcome carries a secret";
    const std::string idb = b.join(server->port(), "room");
    ASSERT_EQ(a.next(), peer_event("peer_joined", idb));
    ASSERT_EQ(b.next(), peer_event("peer_joined", ida));

    // The same peer on a new connection, the old one not yet noticed as broken: it takes its own
    // place, the old connection is closed, and the room hears nothing of either.
    Client again;
    EXPECT_EQ(again.join(server->port(), "room", secret, /*claim_host=*/true), ida);
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_FALSE(b.next(QUIET));
    // Relays reach it on the new connection, from its old id.
    b.send(json{{"type", "candidate"}, {"to", ida}, {"candidate", "c"}, {"mline", 0}});
    EXPECT_EQ(again.next(), (json{{"type", "candidate"}, {"candidate", "c"}, {"mline", 0}, {"from", idb}}));

    // A restarted server remembers nothing, yet gives the same id for the same secret; the peers
    // coming back meet as newcomers do.
    server = std::make_unique<Server>();
    Client b2, a2;
    EXPECT_EQ(b2.join(server->port(), "room", b.secret), idb);
    EXPECT_EQ(a2.join(server->port(), "room", secret, /*claim_host=*/true), ida);
    EXPECT_EQ(b2.next(), peer_event("host", ida));
    EXPECT_EQ(b2.next(), peer_event("peer_joined", ida));

    // A secret of the wrong form is ignored: a fresh id, as for anyone.
    for (const std::string& bad : std::vector<std::string>{"short", std::string(64, 'G'), secret + "0"}) {
        Client other;
        const std::string id = other.join(server->port(), "room", bad);
        EXPECT_TRUE(looks_like_uuid(id));
        EXPECT_NE(id, ida);
        EXPECT_NE(id, idb);
    }
}

TEST(SignalingServer, TurnsConnectionsPastTheCapAwayAndServesAgainOnceSomeClose) {
    signaling::Limits limits;
    limits.max_connections = 2;
    Server server(limits);
    Client a, b;
    a.join(server.port(), "room", {}, /*claim_host=*/true);
    EXPECT_FALSE(b.join(server.port(), "room").empty());

    ASSERT_TRUE(a.next());  // b's arrival

    // Refused with an answer and a clean close, not left hanging.
    const auto [answer, closed_cleanly] = upgrade_answer(server.port());
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_TRUE(closed_cleanly) << "closed cleanly, not reset";
    EXPECT_FALSE(a.next(QUIET));

    b.drop();
    EXPECT_TRUE(joins_in_time(server.port())) << "the place that freed up was not given again";
}

TEST(SignalingServer, OneAddressHoldsAtMostItsShareOfConnections) {
    signaling::Limits limits;
    limits.max_connections_per_address = 3;
    Server server(limits);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>());
        ASSERT_FALSE(held.back()->join(server.port(), "room-" + std::to_string(i)).empty()) << i;
    }
    // The fourth from the same address is answered 429 and closed.
    const auto [answer, closed_cleanly] = upgrade_answer(server.port());
    EXPECT_EQ(answer.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << answer;
    EXPECT_TRUE(closed_cleanly);

    // Another address still gets in, and a place that frees up is this address's again.
    Client elsewhere("127.0.0.2");
    EXPECT_FALSE(elsewhere.join(server.port(), "room").empty()) << "another address was turned away";
    held.pop_back();
    EXPECT_TRUE(joins_in_time(server.port())) << "the place that freed up was not given again";
}

TEST(SignalingServer, OutOfDescriptorsItWaitsInsteadOfSpinningAndServesOnceSomeClose) {
    // The server as a process of its own whose hard descriptor limit is low, with a cap on
    // connections above it, so that accepting fails for want of descriptors.
    test_support::ChildProcess server{
        {"/usr/bin/prlimit", "--nofile=48:48", PELLWICK_SIGNALING_EXE, "--port", "0", "--max-connections", "1000", "--state-file", ""}};
    const auto address = server.wait_for("listening on ", test_support::PATIENCE);
    ASSERT_TRUE(address.has_value()) << "the signalling server did not start";
    const auto port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));

    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 80; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        beast::error_code ec;
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) held.push_back(std::move(socket));
    }
    ASSERT_GT(held.size(), 48u) << "the listen backlog holds what the server cannot accept";
    std::this_thread::sleep_for(300ms);

    const auto cpu_before = cpu_time_of(server.pid());
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const auto cpu = cpu_time_of(server.pid()) - cpu_before;
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    std::printf("out of descriptors: %lld ms of processor time in %lld ms\n", static_cast<long long>(cpu.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    EXPECT_LT(cpu * 10, wall) << "under 10 % of a core";

    held.clear();
    EXPECT_TRUE(joins_in_time(port)) << "serving again once connections closed";
}

TEST(SignalingServer, OneHostPerRoomAndEveryPeerIsToldWhoItIs) {
    Server server;
    Client early, host, second, newcomer;
    const std::string ide = early.join(server.port(), "room");
    EXPECT_EQ(early.host, json(nullptr)) << "no host yet";

    const std::string idh = host.join(server.port(), "room", {}, /*claim_host=*/true);
    ASSERT_TRUE(looks_like_uuid(idh));
    EXPECT_EQ(host.host, json(idh));
    // Those already there learn who the host is before they meet it.
    EXPECT_EQ(early.next(), peer_event("host", idh));
    EXPECT_EQ(early.next(), peer_event("peer_joined", idh));

    // A second claim is turned away before any welcome, and nobody hears of it.
    EXPECT_TRUE(second.claim_refused(server.port(), "room"));
    EXPECT_FALSE(early.next(QUIET));
    EXPECT_FALSE(host.next(QUIET));

    // A newcomer is told in its welcome; another room has a host of its own to claim.
    const std::string idn = newcomer.join(server.port(), "room");
    EXPECT_EQ(newcomer.host, json(idh));
    EXPECT_EQ(newcomer.next(), peer_event("peer_joined", idh));
    EXPECT_EQ(host.next(), peer_event("peer_joined", idn));  // to the host alone
    EXPECT_FALSE(early.next(QUIET));
    Client elsewhere;
    EXPECT_TRUE(looks_like_uuid(elsewhere.join(server.port(), "other-room", {}, true)));

    // A peer cannot speak for the server: a "host" message of its own goes nowhere.
    early.send(json{{"type", "host"}, {"to", idn}, {"id", ide}});
    EXPECT_FALSE(newcomer.next(QUIET));
}

TEST(SignalingServer, AHostThatComesBackKeepsItsRoleWhichNobodyTakesMeanwhile) {
    signaling::Limits limits;
    limits.host_role_hold = 1500ms;
    Server server(limits);
    Client player, host, thief;
    player.join(server.port(), "room");
    const std::string idh = host.join(server.port(), "room", {}, true);
    ASSERT_TRUE(player.next() && player.next());  // the host, then its arrival

    host.drop();
    EXPECT_EQ(player.next(), peer_event("peer_left", idh));
    EXPECT_TRUE(thief.claim_refused(server.port(), "room")) << "the role waits for its host";
    Client newcomer;
    newcomer.join(server.port(), "room");
    EXPECT_EQ(newcomer.host, json(idh)) << "still the host while it is away";

    // Back with the secret of its id: the same id, the role, and the room hears of both.
    Client back;
    EXPECT_EQ(back.join(server.port(), "room", host.secret, true), idh);
    EXPECT_EQ(back.host, json(idh));
    EXPECT_EQ(player.next(), peer_event("host", idh));
    EXPECT_EQ(player.next(), peer_event("peer_joined", idh));
    EXPECT_EQ(newcomer.next(), peer_event("host", idh));
    EXPECT_EQ(newcomer.next(), peer_event("peer_joined", idh));

    // Gone for longer than the hold: the role is free, and its old holder is turned away.
    back.drop();
    ASSERT_EQ(player.next(), peer_event("peer_left", idh));
    std::this_thread::sleep_for(limits.host_role_hold + 200ms);
    Client next_host;
    const std::string idn = next_host.join(server.port(), "room", {}, true);
    ASSERT_TRUE(looks_like_uuid(idn));
    EXPECT_EQ(player.next(), peer_event("host", idn));
    Client late;
    EXPECT_TRUE(late.claim_refused(server.port(), "room", host.secret));
}

TEST(SignalingServer, AStoppingServerTellsNobodyThatAnyoneLeftAndKeepsTheRoles) {
    const RolesFile roles("stop");
    auto server = std::make_unique<Server>(signaling::Limits{}, roles.path);
    Client host, player;
    const std::string idh = host.join(server->port(), "room", {}, true);
    const std::string idp = player.join(server->port(), "room");
    ASSERT_EQ(host.next(), peer_event("peer_joined", idp));
    ASSERT_EQ(player.next(), peer_event("peer_joined", idh));

    // Each peer sees only its own connection go away: no peer_left of anyone comes first.
    server.reset();
    for (Client* peer : {&host, &player}) {
        EXPECT_FALSE(peer->next());
        EXPECT_TRUE(peer->closed_by_server());
        EXPECT_EQ(peer->close_code(), std::uint16_t(websocket::close_code::going_away));
    }

    // The roles were written as it stopped: the host has its room back, nobody else may claim it.
    server = std::make_unique<Server>(signaling::Limits{}, roles.path);
    Client impostor;
    EXPECT_TRUE(impostor.claim_refused(server->port(), "room"));
    Client host_again;
    EXPECT_EQ(host_again.join(server->port(), "room", host.secret, true), idh);
}

TEST(SignalingServer, AfterARestartTheRoleWaitsForItsOwnHostNotTheFirstToClaim) {
    const RolesFile roles("roles");
    auto server = std::make_unique<Server>(signaling::Limits{}, roles.path);
    Client host, player;
    const std::string idh = host.join(server->port(), "room", {}, true);
    const std::string idp = player.join(server->port(), "room");
    ASSERT_TRUE(looks_like_uuid(idh) && looks_like_uuid(idp));

    // The server stops (its roles are written as it does) and starts again with no other memory.
    server.reset();
    server = std::make_unique<Server>(signaling::Limits{}, roles.path);
    ASSERT_TRUE(std::filesystem::exists(roles.path));
    // The player of the room is back first and claims the role with its own secret: refused.
    Client impostor;
    EXPECT_TRUE(impostor.claim_refused(server->port(), "room", player.secret));
    Client player_again;
    EXPECT_EQ(player_again.join(server->port(), "room", player.secret), idp);
    EXPECT_EQ(player_again.host, json(idh)) << "newcomers are told the true host even before it is back";
    // The host comes back with its secret and has its role.
    Client host_again;
    EXPECT_EQ(host_again.join(server->port(), "room", host.secret, true), idh);
    EXPECT_EQ(host_again.host, json(idh));
    EXPECT_EQ(player_again.next(), peer_event("host", idh));

    // A file that is not a list of roles is ignored, and the server works as without one.
    server.reset();
    { std::ofstream(roles.path) << "{not json"; }
    server = std::make_unique<Server>(signaling::Limits{}, roles.path);
    Client first;
    EXPECT_TRUE(looks_like_uuid(first.join(server->port(), "room", {}, true)));
}

TEST(SignalingServer, ARelativeStateFileStaysTheSameFileWhereverTheServerGoesLater) {
    const RolesFile roles("relative");
    const auto elsewhere = roles.path.parent_path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    Client host;
    std::string idh;
    {
        auto server = [&] {
            const WorkingFolder in(roles.path.parent_path());
            return std::make_unique<Server>(signaling::Limits{}, roles.path.filename());
        }();
        const WorkingFolder moved(elsewhere);
        idh = host.join(server->port(), "room", {}, true);
        ASSERT_TRUE(looks_like_uuid(idh));
        server.reset();  // the roles are written as it stops
        EXPECT_FALSE(std::filesystem::exists(elsewhere / roles.path.filename()));
    }
    EXPECT_FALSE(std::filesystem::exists(roles.path.string() + ".partial"));

    // Started again, it has the host role back for the host alone.
    Server server(signaling::Limits{}, roles.path);
    Client impostor;
    EXPECT_TRUE(impostor.claim_refused(server.port(), "room"));
    Client host_again;
    EXPECT_EQ(host_again.join(server.port(), "room", host.secret, true), idh);
}

TEST(SignalingServer, AStateFileThatCanNeverBeWrittenIsRefusedAtStartAndLeftAlone) {
    namespace fs = std::filesystem;
    const RolesFile roles("never");
    const fs::path folder = roles.path.parent_path();
    // Permissions do not hold the superuser back.
    const bool permissions_hold = ::geteuid() != 0;
    struct Case {
        const char* name;
        fs::path file;
        std::function<void()> make;  // what is there before the server starts
        const char* said;            // in the line that refuses it; null: taken
    };
    const Case cases[] = {
        {"a folder", folder / "roles.json", [&] { fs::create_directories(folder / "roles.json"); }, "is a folder"},
        {"a folder's name", folder / "new" / "", [] {}, "names a folder"},
        {"a FIFO, which must not hold the server up", folder / "roles.json",
         [&] { ::mkfifo((folder / "roles.json").c_str(), 0600); }, "is not a regular file"},
        {"a file where its folder should be", folder / "plain" / "roles.json",
         [&] { std::ofstream(folder / "plain") << "x"; }, "cannot create the folder"},
        {"a folder where the file written beside it goes", folder / "roles.json",
         [&] { fs::create_directories(folder / "roles.json.partial"); }, "cannot write"},
        {"a folder the server may not write", folder / "locked" / "roles.json",
         [&] {
             fs::create_directories(folder / "locked");
             fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         },
         permissions_hold ? "Permission denied" : nullptr},
        {"a file the server may not read", folder / "roles.json",
         [&] {
             std::ofstream(folder / "roles.json") << R"({"host_roles":[]})";
             fs::permissions(folder / "roles.json", fs::perms::owner_write);
         },
         permissions_hold ? "cannot read" : nullptr},
        {"a file in a folder yet to be made", folder / "a" / "b" / "roles.json", [] {}, nullptr},
    };
    // Back to a folder of the test's own, empty and free to remove.
    const auto clear = [&] {
        if (fs::exists(folder)) {
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all);
        }
        fs::remove_all(folder);
        fs::create_directories(folder);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        c.make();
        std::vector<fs::path> before{fs::recursive_directory_iterator(folder), {}};

        asio::io_context io;
        signaling::Server server(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto trouble = server.keep_host_roles_in(c.file);
        if (c.said == nullptr) {
            EXPECT_FALSE(trouble) << *trouble;
            continue;
        }
        ASSERT_TRUE(trouble);
        EXPECT_NE(trouble->find(c.said), std::string::npos) << *trouble;
        EXPECT_EQ(trouble->find('\n'), std::string::npos) << "one line";
        server.stop();
        EXPECT_EQ((std::vector<fs::path>{fs::recursive_directory_iterator(folder), {}}), before)
            << "nothing written, nothing left behind";
    }
    clear();
}

TEST(SignalingServer, ItsProgramStopsAtStartWithOneLineOnAStateFileItCanNeverWrite) {
    const RolesFile roles("program");
    std::filesystem::create_directories(roles.path);
    test_support::ChildProcess server{{PELLWICK_SIGNALING_EXE, "--port", "0", "--state-file", roles.path.string()},
                                      test_support::ChildProcess::Stderr::Apart};
    const auto said = server.read_error_line(PROMPT);
    ASSERT_TRUE(said.has_value()) << "nothing said";
    EXPECT_EQ(*said, "pellwick-signaling: the host roles cannot be kept: " + roles.path.string() +
                         " is a folder (--state-file \"\" keeps them in memory only)");
    EXPECT_FALSE(server.read_error_line(PROMPT)) << "one line, then the end";
    EXPECT_FALSE(server.wait_for("listening on ", PROMPT)) << "it does not serve";
    const auto status = server.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}
