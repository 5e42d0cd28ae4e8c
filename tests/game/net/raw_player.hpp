// A player of another WebRTC stack on a websocket of its own, for the end-to-end tests that meet a
// real host through the real signalling server on 127.0.0.1: each connection it offers is a raw
// WebRTC peer, its offers are written as the test says (another notation, another session id, a
// name or none), and it reads the server's messages only when the test steps it.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "engine/net/peer_socket.hpp"
#include "net/messages.hpp"
#include "operated_room.hpp"
#include "raw_webrtc_peer.hpp"

namespace test_support {

// The session id of a description, from its origin line ("o=- <session id> <version> IN IP4 ...").
inline std::string session_of(const std::string& sdp) {
    const auto origin = sdp.find("o=");
    if (origin == std::string::npos) return {};
    const auto begin = sdp.find(' ', origin) + 1;
    return sdp.substr(begin, sdp.find(' ', begin) - begin);
}

class RawPlayer {
public:
    using Clock = std::chrono::steady_clock;

    RawPlayer(const std::string& port, const std::string& room, std::string name) : name_(std::move(name)) {
        boost::beast::error_code ec;
        ws_ = open_websocket_from(io_, "127.0.0.1", port, room, ec);
        if (!ec) ws_->read(buffer_, ec);
        if (ec) return;
        const auto welcome = nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data()), nullptr, false);
        buffer_.consume(buffer_.size());
        if (!welcome.is_object() || !welcome.value("host", nlohmann::json()).is_string()) return;
        host_ = welcome["host"].get<std::string>();
        read();
    }

    bool ready() const { return !host_.empty(); }

    using Rewrite = std::function<std::string(const std::string&)>;

    // Offers the host a new connection, which becomes the newest: the one that takes answers that
    // name no offer, trickles its candidates and says Hello. `write` turns our stack's description
    // into the one sent, and `read` the answer into one our stack takes.
    void offer(const std::optional<std::string>& offer_id, const Rewrite& write = nullptr, Rewrite read = nullptr) {
        auto connection = std::make_unique<Connection>();
        connection->read = std::move(read);
        connection->peer.emplace(engine::net::PeerSocketSettings{}.channels, 65'535);
        const std::string sdp = write ? write(connection->peer->offer()) : connection->peer->offer();
        connection->session = session_of(sdp);
        connection->offer_id = offer_id;
        nlohmann::json message{{"type", "offer"}, {"to", host_}, {"sdp", sdp}};
        if (offer_id) message["offer_id"] = *offer_id;
        send(message);
        connections_.push_back(std::move(connection));
        if (!offered_) offered_ = Clock::now();
    }
    // Gives up every connection but the newest, as a player does that started over.
    void keep_only_newest() { connections_.erase(connections_.begin(), connections_.end() - 1); }

    // What the server has sent that this player has not yet read, of one type.
    std::size_t unread(const std::string& type) {
        io_.restart();
        io_.poll();
        std::size_t count = 0;
        for (const auto& m : inbox_) count += m.value("type", "") == type ? 1 : 0;
        return count;
    }

    // One pass: each answer goes to the connection whose offer it names (by offer_id, else by the
    // offer's session id), or to the newest when it names none, and a declined offer's connection
    // is given up; the newest connection's candidates go to the host, and its Hello once it is
    // open; then its position, ten times a second. True once the host has said who this player is.
    bool step() {
        io_.restart();
        io_.poll();
        for (const auto& m : std::exchange(inbox_, {})) {
            const std::string type = m.value("type", "");
            if (type == "answer") {
                answers_.push_back(m.value("sdp", ""));
                if (Connection* c = answered_by(m)) c->peer->take_answer(c->read ? c->read(answers_.back()) : answers_.back());
            } else if (type == "candidate") {
                newest().peer->add_candidate(m.value("mline", 0u), m.value("candidate", ""));
            } else if (type == "declined") {
                // That offer will not be answered: the player goes on with what it had.
                declined_.push_back(m);
                const auto declined = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) {
                    return c->offer_id && m.value("offer_id", "") == *c->offer_id;
                });
                if (declined != connections_.end() && connections_.size() > 1) connections_.erase(declined);
            }
        }
        auto& peer = *newest().peer;
        for (const auto& [mline, candidate] : peer.take_candidates())
            send({{"type", "candidate"}, {"to", host_}, {"candidate", candidate}, {"mline", mline}});
        if (!hello_sent_ && peer.all_open()) {
            peer.send(0, net::encode_client_message(net::client_message::Hello{name_, 0, std::nullopt}));
            hello_sent_ = true;
        }
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (const auto& bytes : peer.take_received(channel)) {
                const auto message = net::decode_server_message(bytes);
                if (!message) {
                    ++undecodable_;
                } else if (std::holds_alternative<net::server_message::YouAre>(*message)) {
                    ++you_are_;
                    if (!in_) in_ = Clock::now();
                } else if (std::holds_alternative<net::server_message::Snapshot>(*message)) {
                    ++snapshots_;
                }
            }
        }
        if (in_ && Clock::now() - last_position_ >= std::chrono::milliseconds(100)) {
            peer.send(1, net::encode_client_message(net::client_message::Position{0.0f, 1.0f, 0.0f, 0.0f}));
            last_position_ = Clock::now();
        }
        return in_.has_value();
    }

    // The session descriptions of the answers that came, in order.
    const std::vector<std::string>& answers() const { return answers_; }
    std::size_t you_are() const { return you_are_; }
    std::size_t snapshots() const { return snapshots_; }
    std::size_t undecodable() const { return undecodable_; }
    const std::vector<nlohmann::json>& declined() const { return declined_; }
    bool newest_open() const { return newest().peer->all_open(); }
    // From the first offer to the host's YouAre; negative before it.
    double ms_to_get_in() const { return in_ ? ms_between(*offered_, *in_) : -1.0; }

private:
    struct Connection {
        std::optional<RawWebRtcPeer> peer;
        std::string session;
        std::optional<std::string> offer_id;
        Rewrite read;
    };

    Connection& newest() const { return *connections_.back(); }
    // The connection an answer is for: the one whose offer it names, by offer_id, else by the
    // offer's session id (the newest of those that share it); the newest when it names none.
    Connection* answered_by(const nlohmann::json& answer) {
        const auto id = answer.find("offer_id");
        const auto session = answer.find("offer_session");
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
            const Connection& c = **it;
            const bool named = id != answer.end()        ? c.offer_id && *id == *c.offer_id
                               : session != answer.end() ? *session == c.session
                                                         : true;
            if (named) return it->get();
        }
        return nullptr;
    }

    void send(const nlohmann::json& message) {
        outbox_.push_back(message.dump());
        if (outbox_.size() == 1) write();
    }
    void write() {
        ws_->async_write(boost::asio::buffer(outbox_.front()), [this](boost::beast::error_code ec, std::size_t) {
            outbox_.pop_front();
            if (!ec && !outbox_.empty()) write();
        });
    }
    void read() {
        ws_->async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            inbox_.push_back(nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data()), nullptr, false));
            buffer_.consume(buffer_.size());
            read();
        });
    }

    const std::string name_;
    boost::asio::io_context io_;
    std::unique_ptr<Websocket> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    std::vector<nlohmann::json> inbox_;
    std::string host_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<nlohmann::json> declined_;
    std::vector<std::string> answers_;
    std::size_t you_are_ = 0;
    std::size_t snapshots_ = 0;
    std::size_t undecodable_ = 0;
    bool hello_sent_ = false;
    std::optional<Clock::time_point> offered_;
    std::optional<Clock::time_point> in_;
    Clock::time_point last_position_;
};

}  // namespace test_support
