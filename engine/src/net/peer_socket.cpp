// The peer socket on WebRTC data channels: a driver thread runs the signalling websocket and
// steers one webrtcbin per remote peer; the game reads what happened from one locked queue.
#include "engine/net/peer_socket.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "admission.hpp"
#include "delivery.hpp"
#include "engine/log.hpp"
#include "inbox.hpp"
#include "offer_check.hpp"
#include "signaling_client.hpp"
#include "stack_log.hpp"
#include "webrtc_peer.hpp"

namespace engine::net {

namespace detail {

namespace {

constexpr std::string_view LOG_TARGET = "engine::net";
// How long a closing socket waits for its peer connections to be torn down.
constexpr std::chrono::milliseconds DISPOSAL_WAIT{2'000};
// An open connection is replaced by a new offer from its peer only once it is this old.
constexpr std::chrono::seconds MIN_AGE_TO_REPLACE{5};
// The largest set-up messages a peer of ours sends, as the signalling server bounds what it
// relays: a session description of a few kilobytes, and one ICE candidate line. Every connection
// has one m-line (all channels share one transport).
constexpr std::size_t MAX_SESSION_DESCRIPTION_BYTES = 16 * 1024;
constexpr std::size_t MAX_CANDIDATE_BYTES = 1024;
constexpr std::uint64_t MAX_MLINE_INDEX = 15;
// Why an offer over an open connection is declined, in the reply that says so.
constexpr std::string_view DECLINED_CONNECTION_OPEN = "connection open";
// Lines about peers' ICE candidates are logged at most this often (see note_candidate).
constexpr std::chrono::seconds CANDIDATE_LINE_INTERVAL{1};
// How often the peers said to have left are looked at.
constexpr std::chrono::milliseconds LEFT_PEER_CHECK{250};

// Initialises GStreamer once per process. The DTLS certificate, which every peer connection of
// the process shares, is made here too: generating it on the first connection would hold that
// connection up.
bool init_webrtc_stack() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        route_stack_logs();
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            log_error(LOG_TARGET, "GStreamer did not start: {}", error != nullptr ? error->message : "unknown error");
            if (error != nullptr) g_error_free(error);
            return;
        }
        for (const char* element : {"webrtcbin", "nicesrc", "dtlsdec", "sctpenc"}) {
            GstElementFactory* factory = gst_element_factory_find(element);
            if (factory == nullptr) {
                log_error(LOG_TARGET, "GStreamer element '{}' is missing: install the WebRTC plugins", element);
                return;
            }
            gst_object_unref(factory);
        }
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
        ready = true;
    });
    return ready;
}

std::optional<PeerId> peer_field(const nlohmann::json& message, const char* field) {
    auto it = message.find(field);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return PeerId::parse(it->get_ref<const std::string&>());
}

std::optional<std::string> string_field(const nlohmann::json& message, const char* field) {
    auto it = message.find(field);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Hands work to the driver's thread from threads that may outlive the driver (a connection's
// teardown, which may be stuck): once the driver has stopped, nothing more reaches it.
class Waker {
public:
    explicit Waker(boost::asio::io_context& io) : io_(&io) {}
    template <class F>
    void post(F work) {
        std::lock_guard lock(mutex_);
        if (io_ != nullptr) boost::asio::post(*io_, std::move(work));
    }
    void stop() {
        std::lock_guard lock(mutex_);
        io_ = nullptr;
    }

private:
    std::mutex mutex_;
    boost::asio::io_context* io_;
};

}  // namespace

// Owns the driver thread and everything that lives on it.
class Driver final : public PeerOwner {
public:
    Driver(PeerSocketSettings settings, std::shared_ptr<Inbox> inbox)
        : settings_(std::move(settings)),
          inbox_(std::move(inbox)),
          work_(io_.get_executor()),
          admission_(settings_.max_unadmitted_peers, settings_.unadmitted_grace),
          admission_timer_(io_),
          watch_timer_(io_) {
        peer_config_.channels = settings_.channels;
        // The WebRTC stack takes a single STUN server.
        if (!settings_.stun_servers.empty()) peer_config_.stun_server = settings_.stun_servers.front();
        peer_config_.ice_addresses = settings_.ice_addresses;
        peer_config_.receive_limit = settings_.receive_limit;
        boost::asio::post(io_, [this] { begin(); });
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Driver() {
        boost::asio::post(io_, [this] { finish(false, {}); });
        thread_.join();
        waker_->stop();
        // The pipelines stop on threads of their own; a healthy one takes a few milliseconds. One
        // whose streaming threads are stuck is left to finish by itself rather than hold the
        // caller.
        if (!wait_for_disposals(DISPOSAL_WAIT)) {
            log_warn(LOG_TARGET, "a peer connection is still being torn down; not waiting for it");
        }
    }

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Any thread.
    SendResult send(const PeerId& to, std::size_t channel, std::span<const std::uint8_t> bytes) {
        std::shared_ptr<WebRtcPeer> peer;
        {
            std::lock_guard lock(peers_mutex_);
            auto it = peers_.find(to);
            if (it == peers_.end()) return bytes.empty() ? SendResult::Empty : SendResult::NotConnected;
            peer = it->second;
        }
        return peer->send(channel, bytes);
    }

    // Any thread.
    void admit(const PeerId& peer) {
        boost::asio::post(io_, [this, peer] {
            if (!find(peer)) return;
            admission_.admitted(peer);
            serve_newcomers();
        });
    }

    // Any thread.
    void disconnect(const PeerId& peer) {
        boost::asio::post(io_, [this, peer] {
            if (find(peer)) {
                log_info(LOG_TARGET, "closing the connection to peer {}", peer.to_string());
                remove_peer(peer);
            }
        });
    }

private:
    using Clock = std::chrono::steady_clock;
    using Newcomer = Admission::Newcomer;

    void begin() {
        auto url = parse_room_url(settings_.room_url);
        if (!url) {
            finish(true, "not a room URL (ws://host:port/room): " + settings_.room_url);
            return;
        }
        const RetryPolicy retry{settings_.signaling_attempts, settings_.signaling_retry_delay,
                                settings_.signaling_max_retry_delay};
        signaling_.emplace(
            io_, std::move(*url), retry, settings_.keep_alive_interval, settings_.claim_host,
            SignalingClient::Callbacks{
                [this](std::string text) { on_message(text); },
                [this](const std::string& reason) {
                    // The game decides what to say of the signalling connection; this is detail.
                    log_info(LOG_TARGET, "signalling server unreachable: {}", reason);
                    inbox_->push(SignalingChange{SignalingState::Unreachable, reason});
                },
                [this](const std::string& reason) {
                    log_info(LOG_TARGET, "{}; reconnecting", reason);
                    inbox_->push(SignalingChange{SignalingState::Lost, reason});
                },
                [this](const std::string& reason) { finish(true, reason); },
                [this](const std::string& reason) {
                    log_info(LOG_TARGET, "signalling server turned the host claim away: {}", reason);
                    inbox_->push(SignalingChange{SignalingState::HostRefused, reason});
                },
                [this](Refusal refusal, const std::string& reason) {
                    // Said before the socket closes, so that the game knows why it did.
                    inbox_->push(SignalingChange{refusal == Refusal::RoomFull      ? SignalingState::RoomFull
                                                 : refusal == Refusal::AddressFull ? SignalingState::AddressFull
                                                                                   : SignalingState::BadRoomId,
                                                 reason});
                    finish(true, reason);
                },
            });
        if (!settings_.identity_secret.empty()) signaling_->set_resume_secret(settings_.identity_secret);
        // Connect first: the handshake proceeds in the kernel while GStreamer starts.
        signaling_->start();
        if (!init_webrtc_stack()) finish(true, "the WebRTC stack is unavailable");
    }

    void on_message(const std::string& text) {
        const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!message.is_object()) return;
        const auto type = string_field(message, "type");
        if (!type) return;

        if (*type == "welcome") {
            auto id = peer_field(message, "id");
            if (!id) return;
            // Who holds the host role comes first, before anything of this connection's room.
            if (message.contains("host")) host_named(peer_field(message, "host"));
            // A server that resumes us gives the same id back; one that cannot hands out a new
            // one, which the game must then announce.
            if (self_ != id) {
                self_ = *id;
                inbox_->push(IdAssigned{*id});
            }
            if (auto secret = string_field(message, "secret")) signaling_->set_resume_secret(*secret);
            inbox_->push(SignalingChange{SignalingState::Connected, {}});
            return;
        }
        if (*type == "host") {
            host_named(peer_field(message, "id"));
            return;
        }
        if (*type == "peer_joined") {
            auto id = peer_field(message, "id");
            if (!id || *id == self_) return;
            // The server has it again: whatever it said of its leaving no longer holds.
            watched_.erase(*id);
            // A host answers the offers of its players and makes none: a peer that only sits in
            // the room costs it nothing.
            if (settings_.claim_host || find(*id) || !may_connect(*id)) return;
            wants_connection(Newcomer{*id, std::nullopt, {}, Clock::now()});
            return;
        }
        if (*type == "peer_left") {
            if (auto id = peer_field(message, "id")) peer_left(*id);
            return;
        }

        const auto from = peer_field(message, "from");
        if (!from || *from == self_ || !may_connect(*from)) return;
        if (*type == "offer") {
            on_offer(*from, message);
        } else if (*type == "answer") {
            auto sdp = string_field(message, "sdp");
            if (!sdp) return;
            if (sdp->size() > MAX_SESSION_DESCRIPTION_BYTES) {
                return absurd(*from, "an answer of " + std::to_string(sdp->size()) + " bytes");
            }
            if (auto peer = find(*from))
                peer->on_remote_answer(*sdp, string_field(message, "offer_session"), string_field(message, "offer_id"));
        } else if (*type == "candidate") {
            auto candidate = string_field(message, "candidate");
            auto mline = message.find("mline");
            if (!candidate || mline == message.end() || !mline->is_number_unsigned()) return;
            if (candidate->size() > MAX_CANDIDATE_BYTES) {
                return absurd_candidate(
                    *from, fmt::format("an ICE candidate of {} bytes, over {}", candidate->size(), MAX_CANDIDATE_BYTES));
            }
            if (mline->get<std::uint64_t>() > MAX_MLINE_INDEX) {
                return absurd_candidate(*from, fmt::format("an ICE candidate for m-line {}, past the last ({})",
                                                           mline->get<std::uint64_t>(), MAX_MLINE_INDEX));
            }
            if (auto peer = find(*from)) {
                peer->on_remote_candidate(mline->get<unsigned>(), *candidate);
            } else if (admission_.waiting_for(*from) != nullptr) {
                admission_.add_candidate(*from, mline->get<unsigned>(), std::move(*candidate));
            } else {
                // Its offer went first, if it sent one: there is nothing to apply it to.
                note_candidate(*from, "an ICE candidate before any offer, which is dropped");
            }
        } else if (*type == "declined") {
            offer_declined(*from, message);
        }
    }

    void on_offer(const PeerId& from, const nlohmann::json& message) {
        auto sdp = message.find("sdp");
        if (sdp == message.end() || !sdp->is_string()) return absurd(from, "an unusable offer: no sdp text");
        const std::string& text = sdp->get_ref<const std::string&>();
        if (text.size() > MAX_SESSION_DESCRIPTION_BYTES) {
            return absurd(from, "an offer of " + std::to_string(text.size()) + " bytes");
        }
        std::string offer_id;
        if (auto id = message.find("offer_id"); id != message.end()) {
            if (!id->is_string() || !valid_offer_id(id->get_ref<const std::string&>())) {
                return absurd(from, fmt::format("an unusable offer: its offer_id is not 1 to {} letters, digits, - or _",
                                                MAX_OFFER_ID_CHARS));
            }
            offer_id = id->get<std::string>();
        }
        // Answering it would set nothing up; the peer may offer again.
        if (auto why = unusable_offer(text)) return absurd(from, "an unusable offer: " + *why);
        if (auto peer = find(from)) {
            // Each connection negotiates once, so an offer over a connection we already have
            // means the other side has dropped it and started over (it gave up on a set-up,
            // or saw us leave the room and come back): the newest offer is the one it waits
            // an answer for. A connection that is not open yet has nothing to lose. A young
            // open one is kept, so that offers in a row cannot make us rebuild a working
            // connection again and again. The new offer waits its turn like any newcomer's.
            const auto age = Clock::now() - peer->started_at();
            if (peer->announced() && age < MIN_AGE_TO_REPLACE) return decline(from, offer_id, MIN_AGE_TO_REPLACE - age);
            remove_peer(from);
        }
        wants_connection(Newcomer{from, Admission::Offer{text, std::move(offer_id)}, {}, Clock::now()});
    }

    // Tells a peer, over the server, that its offer was not taken, why, and how long until an
    // offer would be (the open connection it is kept for is then old enough to be replaced), so
    // that it neither waits for an answer nor gives up the connection it has. One reply for one
    // offer, no larger than it, back to the peer that sent it: nothing to multiply. The server
    // relays our replies to a peer and its offers under one bound (4 at once, then one in 5 s),
    // and a connection is young for 5 s only, so a peer gets few of them and their log lines.
    void decline(const PeerId& from, const std::string& offer_id, Clock::duration wait) {
        const auto retry_after = std::chrono::ceil<std::chrono::milliseconds>(wait);
        log_info(LOG_TARGET, "peer {} offered over its open connection, which is kept: declined; it may offer again in {} ms",
                 from.to_string(), retry_after.count());
        nlohmann::json reply{{"type", "declined"}, {"reason", DECLINED_CONNECTION_OPEN},
                             {"retry_after_ms", retry_after.count()}};
        if (!offer_id.empty()) reply["offer_id"] = offer_id;
        send_signal(from, reply.dump());
    }

    // The peer did not take an offer of ours. Nothing is torn down for it: an open connection goes
    // on, and one still being set up waits out its time, as one whose answer was lost does. Only a
    // reply naming the offer of the connection we have says anything.
    void offer_declined(const PeerId& from, const nlohmann::json& message) {
        auto peer = find(from);
        const auto offer_id = string_field(message, "offer_id");
        if (!peer || !offer_id || *offer_id != peer->offer_id()) return;
        // Why, as far as the peer says it in a few printable characters.
        constexpr std::size_t SHOWN = 64;
        std::string why = string_field(message, "reason").value_or("no reason given");
        if (why.size() > SHOWN || !std::all_of(why.begin(), why.end(), [](char c) { return c >= ' ' && c <= '~'; }))
            why = "a reason not shown";
        log_info(LOG_TARGET, "peer {} declined our offer: {}", from.to_string(), why);
    }

    // Set-up messages that no peer of ours sends: the sender's connection, while it is still being
    // set up, ends with it (it is that peer's doing, and costs it its place); an open one is left
    // alone, since only the connection itself says whether a peer is there.
    void absurd(const PeerId& from, const std::string& what) {
        log_info(LOG_TARGET, "peer {} sent {}", from.to_string(), what);
        end_set_up(from);
    }
    void absurd_candidate(const PeerId& from, const std::string& what) {
        note_candidate(from, what);
        end_set_up(from);
    }
    void end_set_up(const PeerId& from) {
        auto peer = find(from);
        if (!peer) {
            admission_.ended(from);
        } else if (!peer->announced()) {
            remove_peer(from);
        }
    }

    // A line about a peer's ICE candidate, of which a peer may send ten a second: they are logged
    // CANDIDATE_LINE_INTERVAL apart at most, whoever sends them.
    void note_candidate(const PeerId& from, const std::string& what) {
        const auto now = Clock::now();
        if (now - last_candidate_line_ < CANDIDATE_LINE_INTERVAL) {
            ++candidate_lines_left_out_;
            return;
        }
        last_candidate_line_ = now;
        const auto left_out = std::exchange(candidate_lines_left_out_, 0);
        log_info(LOG_TARGET, "peer {} sent {}{}", from.to_string(), what,
                 left_out == 0 ? std::string() : fmt::format(" ({} such lines left out before this one)", left_out));
    }

    // The server says the peer has left the room. It only knows its own websocket to that peer,
    // which may have broken while our connection to the peer is fine, so a connection that is
    // open stays: it ends should nothing more come from the peer for a while. One that is still
    // being set up needs the server to go on, and ends now.
    void peer_left(const PeerId& id) {
        auto peer = find(id);
        if (!peer) {
            admission_.ended(id);
            return;
        }
        if (!peer->announced()) {
            remove_peer(id);
            return;
        }
        watched_[id] = Clock::now();
        watch_left_peers();
    }

    // Ends the connection of every peer said to have left from which nothing has arrived for
    // LEFT_PEER_SILENCE since then, and looks again while any is left to watch.
    void watch_left_peers() {
        const auto now = Clock::now();
        for (auto it = watched_.begin(); it != watched_.end();) {
            auto peer = find(it->first);
            if (!peer) {
                it = watched_.erase(it);
                continue;
            }
            const auto quiet_since = std::max(it->second, peer->last_received());
            if (now - quiet_since < LEFT_PEER_SILENCE) {
                ++it;
                continue;
            }
            const PeerId id = it->first;
            it = watched_.erase(it);
            log_info(LOG_TARGET, "peer {} has left: nothing from it for {} ms since the server said so", id.to_string(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(LEFT_PEER_SILENCE).count());
            remove_peer(id);
        }
        if (watched_.empty() || watching_) return;
        watching_ = true;
        watch_timer_.expires_after(LEFT_PEER_CHECK);
        watch_timer_.async_wait([this](const boost::system::error_code& ec) {
            watching_ = false;
            if (!ec && !finished_) watch_left_peers();
        });
    }

    // Whether this socket may have a connection to the peer at all.
    bool may_connect(const PeerId& id) const { return !settings_.host_only || (host_ && *host_ == id); }

    // The server named the holder of the room's host role (nothing: it names none). A socket that
    // connects to the host alone drops any connection to a peer that no longer holds it; naming
    // none takes nothing away (a restarted server may not know the host yet).
    void host_named(std::optional<PeerId> host) {
        inbox_->push(HostRole{host});
        if (!host) return;
        host_ = host;
        if (!settings_.host_only) return;
        std::vector<PeerId> others;
        for (const auto& [id, peer] : peers_)
            if (id != *host) others.push_back(id);
        for (const PeerId& id : others) remove_peer(id);
    }

    std::shared_ptr<WebRtcPeer> find(const PeerId& id) {
        auto it = peers_.find(id);
        return it == peers_.end() ? nullptr : it->second;
    }

    // A peer wants a connection (it offered, or, for a socket that offers, it was introduced): it
    // gets one in its turn.
    void wants_connection(Newcomer newcomer) {
        const PeerId peer = newcomer.peer;
        admission_.wait(std::move(newcomer));
        serve_newcomers();
        if (admission_.waiting_for(peer) != nullptr) {
            log_info(LOG_TARGET, "peer {} waits: {} peers not yet admitted", peer.to_string(), admission_.unadmitted());
        }
    }

    // Gives places to the newcomers waiting, in order: a free one, else that of the connection that
    // has made no progress for the longest while, once it has made none for the grace period.
    void serve_newcomers() {
        if (finished_) return;
        const auto now = Clock::now();
        while (admission_.waiting() > 0) {
            if (!admission_.has_room()) {
                // Places on their way to those waiting already: nobody else need give one up.
                if (admission_.tearing_down() >= admission_.waiting()) break;
                const auto stalled = admission_.stalled(now);
                if (!stalled) break;
                log_info(LOG_TARGET, "peer {} gives its place to a newcomer: no progress for {} ms",
                         stalled->to_string(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(settings_.unadmitted_grace).count());
                remove_peer(*stalled);
                continue;
            }
            auto newcomer = admission_.next();
            if (!newcomer) break;
            // The other side has given up on a connection that waited this long.
            if (now - newcomer->since >= PEER_CONNECT_TIMEOUT || find(newcomer->peer) ||
                !may_connect(newcomer->peer))
                continue;
            start_for(std::move(*newcomer));
        }
        if (admission_.waiting() == 0) return;
        // Nobody can move up before that moment, or before a connection being torn down is gone,
        // which its teardown says itself (see remove_peer): the driver sleeps until then.
        const auto next = admission_.next_change();
        if (!next || (admission_pending_ && *next >= admission_timer_.expiry())) return;
        admission_pending_ = true;
        admission_timer_.expires_at(*next);
        admission_timer_.async_wait([this](const boost::system::error_code& ec) {
            // Cancelled: a sooner wait has taken its place, or the socket is closing.
            if (ec) return;
            admission_pending_ = false;
            look_again_for_newcomers("a wait came due");
        });
    }

    // Something that may give a newcomer waiting a place has happened by itself.
    void look_again_for_newcomers(const char* why) {
        if (finished_ || admission_.waiting() == 0) return;
        // Each wake costs the host a pass over its places: an operator counts them here.
        log_at(LogLevel::Debug, LOG_TARGET, "newcomers waiting: {}; looking again ({})", admission_.waiting(), why);
        serve_newcomers();
    }

    void start_for(Newcomer newcomer) {
        const bool offerer = !newcomer.offer.has_value();
        admission_.started(newcomer.peer, Clock::now());
        auto peer = add_peer(newcomer.peer, offerer);
        if (!peer || offerer) return;
        peer->on_remote_offer(newcomer.offer->sdp, newcomer.offer->id);
        for (const auto& [mline, candidate] : newcomer.candidates) peer->on_remote_candidate(mline, candidate);
    }

    std::shared_ptr<WebRtcPeer> add_peer(const PeerId& id, bool offerer) {
        if (finished_) return nullptr;
        auto peer = std::make_shared<WebRtcPeer>(id, peer_config_, io_, *this, inbox_);
        {
            std::lock_guard lock(peers_mutex_);
            peers_.emplace(id, peer);
        }
        if (!peer->start(offerer)) {
            log_warn(LOG_TARGET, "could not set up a connection to peer {}", id.to_string());
            remove_peer(id);
            return nullptr;
        }
        return peer;
    }

    void remove_peer(const PeerId& id) {
        std::shared_ptr<WebRtcPeer> peer;
        {
            std::lock_guard lock(peers_mutex_);
            auto it = peers_.find(id);
            if (it == peers_.end()) return;
            peer = std::move(it->second);
            peers_.erase(it);
        }
        auto torn_down = peer->close([this, waker = waker_] {
            waker->post([this] { look_again_for_newcomers("a connection was torn down"); });
        });
        watched_.erase(id);
        // Its place goes to the next newcomer waiting, once its stack is gone.
        admission_.ended(id, std::move(torn_down));
        if (!finished_) boost::asio::post(io_, [this] { serve_newcomers(); });
    }

    void send_signal(const PeerId& to, std::string json_text) override {
        if (!signaling_ || finished_) return;
        // The payload is ours: insert the address without parsing it again.
        json_text.insert(1, "\"to\":\"" + to.to_string() + "\",");
        signaling_->send(std::move(json_text));
    }

    void peer_failed(const PeerId& peer, const std::string& reason) override {
        log_info(LOG_TARGET, "connection to peer {} ended: {}", peer.to_string(), reason);
        remove_peer(peer);
    }

    void peer_progressed(const PeerId& peer) override { admission_.progressed(peer, Clock::now()); }

    // Ends the driver: every peer is closed (and reported disconnected when `report`), then the
    // socket reports itself closed.
    void finish(bool report, const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        if (report) log_warn(LOG_TARGET, "peer socket closed: {}", reason);
        if (signaling_) signaling_->stop();
        admission_timer_.cancel();
        watch_timer_.cancel();
        std::unordered_map<PeerId, std::shared_ptr<WebRtcPeer>> peers;
        {
            std::lock_guard lock(peers_mutex_);
            peers.swap(peers_);
        }
        for (auto& [id, peer] : peers) peer->close();
        if (report) inbox_->push(SocketClosed{});
        work_.reset();
        io_.stop();
    }

    PeerSocketSettings settings_;
    std::shared_ptr<Inbox> inbox_;
    PeerConfig peer_config_;
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>(io_);
    std::optional<SignalingClient> signaling_;
    std::optional<PeerId> self_;
    // The holder of the room's host role as the server last named it.
    std::optional<PeerId> host_;
    Admission admission_;
    // Wakes the newcomers waiting when the next connection passes the grace period.
    boost::asio::steady_timer admission_timer_;
    bool admission_pending_ = false;
    // Peers with an open connection that the server said have left, with when it said so.
    std::unordered_map<PeerId, Clock::time_point> watched_;
    boost::asio::steady_timer watch_timer_;
    bool watching_ = false;
    Clock::time_point last_candidate_line_;
    std::size_t candidate_lines_left_out_ = 0;
    // Written on the driver thread only; locked there for writes and by send() for reads.
    std::mutex peers_mutex_;
    std::unordered_map<PeerId, std::shared_ptr<WebRtcPeer>> peers_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace detail

namespace {

// The game's side: drains the inbox into what the calls hand out (see Delivery).
class WebRtcPeerSocket final : public PeerSocket {
public:
    explicit WebRtcPeerSocket(PeerSocketSettings settings)
        : delivery_(settings.channels.size()),
          channels_(settings.channels.size()),
          inbox_(std::make_shared<detail::Inbox>(settings.on_event)),
          driver_(std::make_unique<detail::Driver>(std::move(settings), inbox_)) {}

    std::optional<PeerId> id() override {
        pump();
        return delivery_.id();
    }

    std::vector<PeerChange> update_peers() override {
        pump();
        return delivery_.update_peers();
    }

    std::vector<PeerId> connected_peers() const override { return delivery_.connected_peers(); }

    std::vector<Packet> receive(std::size_t channel) override {
        pump();
        return delivery_.receive(channel);
    }

    SendResult send(const PeerId& to, std::size_t channel, std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return SendResult::Empty;
        if (delivery_.closed() || channel >= channels_) return SendResult::NotConnected;
        return driver_->send(to, channel, bytes);
    }

    void admit(const PeerId& peer) override {
        if (!delivery_.closed()) driver_->admit(peer);
    }

    void disconnect(const PeerId& peer) override {
        if (!delivery_.closed()) driver_->disconnect(peer);
    }

    std::vector<SignalingChange> signaling_changes() override {
        pump();
        return delivery_.signaling_changes();
    }

    bool closed() override {
        pump();
        return delivery_.closed();
    }

    std::optional<PeerId> host() override {
        pump();
        return delivery_.host();
    }

private:
    void pump() {
        inbox_->take(events_);
        delivery_.sort(events_);
    }

    detail::Delivery delivery_;
    std::size_t channels_;
    std::vector<detail::SocketEvent> events_;
    std::shared_ptr<detail::Inbox> inbox_;
    // Last: its thread starts in its constructor and stops in its destructor.
    std::unique_ptr<detail::Driver> driver_;
};

}  // namespace

std::unique_ptr<PeerSocket> open_peer_socket(PeerSocketSettings settings) {
    return std::make_unique<WebRtcPeerSocket>(std::move(settings));
}

}  // namespace engine::net
