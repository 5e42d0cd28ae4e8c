#pragma once
// The peer socket against peers and servers that the tests script: a game-like view of a socket, a
// signalling server that says what a test tells it to, and a raw WebRTC peer of another stack
// introduced to a socket through it. On 127.0.0.1 only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "../wait.hpp"
#include "engine/log.hpp"
#include "engine/net/peer_socket.hpp"
#include "raw_webrtc_peer.hpp"

namespace test_support {

using engine::net::Packet;
using engine::net::PeerChange;
using engine::net::PeerId;
using engine::net::PeerSocket;
using engine::net::PeerSocketSettings;
using engine::net::PeerState;

inline PeerSocketSettings local_settings(const std::string& url) {
    PeerSocketSettings settings;
    settings.room_url = url;
    settings.stun_servers.clear();
    settings.ice_addresses = {"127.0.0.1"};
    return settings;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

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

// A signalling server that says what the test tells it to, to see what a socket does with what an
// honest server never says. One connection; every wait is bounded.
class ScriptedSignaling {
public:
    std::string url(const std::string& room) const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/" + room;
    }

    bool accept(std::chrono::milliseconds timeout) {
        boost::asio::ip::tcp::socket socket(io_);
        bool done = false;
        acceptor_.async_accept(socket, [&](boost::beast::error_code ec) { done = !ec; });
        io_.restart();
        io_.run_for(timeout);
        if (!done) return false;
        ws_.emplace(std::move(socket));
        boost::beast::error_code ec;
        ws_->accept(ec);
        return !ec;
    }
    void say(const nlohmann::json& message) {
        ws_->text(true);
        ws_->write(boost::asio::buffer(message.dump()));
    }
    // Every message the socket sends within the time.
    std::vector<nlohmann::json> heard(std::chrono::milliseconds within) {
        if (!reading_) read();
        io_.restart();
        io_.run_for(within);
        std::vector<nlohmann::json> messages = std::move(received_);
        received_.clear();
        return messages;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    void read() {
        reading_ = true;
        ws_->async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            received_.push_back(nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data())));
            buffer_.consume(buffer_.size());
            read();
        });
    }

    std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    std::vector<nlohmann::json> received_;
};

// Our socket and a raw peer, introduced to each other by a scripted signalling server that relays
// between the two: the socket, the room's host here, makes the offer and the raw peer answers.
struct SocketAndRawPeer {
    explicit SocketAndRawPeer(std::uint64_t raw_advertises = 1u << 30)
        : raw(std::in_place, PeerSocketSettings{}.channels, raw_advertises),
          ours(engine::net::open_peer_socket(local_settings(server.url("raw")))) {}

    bool connect(std::chrono::milliseconds timeout) {
        if (!server.accept(timeout)) return false;
        server.say({{"type", "welcome"}, {"id", self_id}, {"secret", std::string(64, 'a')}, {"host", self_id}});
        server.say({{"type", "peer_joined"}, {"id", raw_id}});
        return poll_until(timeout, [&] {
            relay();
            ours.pump();
            return raw->all_open() && ours.connected() == std::set<PeerId>{raw_peer()};
        });
    }
    // Passes on what each side has for the other.
    void relay() {
        for (const auto& m : server.heard(std::chrono::milliseconds(10))) {
            const std::string type = m.value("type", "");
            if (type == "offer") {
                offer = m.value("sdp", "");
                offer_id = m.value("offer_id", "");
                server.say({{"type", "answer"}, {"from", raw_id}, {"sdp", raw->answer(*offer)}});
            } else if (type == "candidate") {
                raw->add_candidate(m.value("mline", 0u), m.value("candidate", ""));
            }
        }
        for (const auto& [mline, candidate] : raw->take_candidates())
            server.say({{"type", "candidate"}, {"from", raw_id}, {"candidate", candidate}, {"mline", mline}});
    }
    PeerId raw_peer() const { return *PeerId::parse(raw_id); }

    const std::string self_id = "11111111-1111-4111-8111-111111111111";
    const std::string raw_id = "22222222-2222-4222-8222-222222222222";
    ScriptedSignaling server;
    // Of another WebRTC stack as far as the socket can tell; gone once reset.
    std::optional<test_support::RawWebRtcPeer> raw;
    Observed ours;
    // The socket's offer, as it went, and the name it gave it.
    std::optional<std::string> offer;
    std::string offer_id;
};

// Every line the engine logs while it lives.
class CapturedLog {
public:
    CapturedLog() {
        engine::set_log_sink([this](engine::LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(message);
        });
    }
    ~CapturedLog() { engine::set_log_sink(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines holding every one of `parts`.
    std::vector<std::string> holding(std::initializer_list<std::string_view> parts) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; }))
                found.push_back(line);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace test_support
