#include "webrtc_peer.hpp"

#include <algorithm>
#include <condition_variable>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gst/sdp/sdp.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <nlohmann/json.hpp>

#include "offer_check.hpp"

namespace engine::net::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The transport takes packets until it holds this much of one channel that it has not yet handed
// to the peer connection; beyond that they wait in our own bounded queue. Well above one burst of
// a busy room (a few large chat lines), so a peer that keeps up never waits in our queue.
constexpr guint64 TRANSPORT_HIGH_WATER_BYTES = 256 * 1024;
// Below this the transport asks for more.
constexpr guint64 TRANSPORT_LOW_WATER_BYTES = 64 * 1024;
// The largest message when the remote description names none: the WebRTC default.
constexpr guint64 DEFAULT_MAX_MESSAGE_BYTES = 64 * 1024;
// The largest message a peer may send us; our session descriptions say so. The transport hands a
// larger one over in pieces, each a message of its own to the data channel: it passes on what it
// holds of a message once that reaches 64 KiB, and the rest as it comes, without the mark of where
// the message ends. A larger message therefore shows only in the size of its first piece (64 KiB
// or more), and what follows may be more of it: nothing more of that peer is taken, and its
// connection is closed. One byte short of 64 KiB, so that every first piece is told apart from a
// whole message.
constexpr guint64 MAX_RECEIVED_MESSAGE_BYTES = 64 * 1024 - 1;
// A connection that is closed tells the other side through its channels, and its teardown waits
// this long at most for them to finish closing.
constexpr std::chrono::milliseconds CLOSE_WAIT{300};
constexpr std::chrono::milliseconds CLOSE_POLL{5};
// Then it closes the secure session under them, and waits this long at most for its close_notify
// to reach the network (a few milliseconds on a healthy stack).
constexpr std::chrono::milliseconds GOODBYE_WAIT{100};
// Why a connection ended when the other side ended it: what an operator reads in the log.
constexpr const char* PEER_CLOSED = "the peer closed its connection";

bool has_property(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void free_weak_notify(gpointer data) { delete static_cast<std::weak_ptr<WebRtcPeer>*>(data); }

// A session id as the origin line (`o=- <session id> <version> ...`) carries it: a decimal number
// of 64 bits at most. Anything else is not one (and is never echoed back to anyone).
constexpr std::size_t MAX_SESSION_ID_DIGITS = 20;

// A name for an offer of ours that no other of ours shares: 64 random bits, in hexadecimal.
std::string fresh_offer_id() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("{:016x}", random());
}

std::string session_id_of(const GstSDPMessage* sdp) {
    const GstSDPOrigin* origin = gst_sdp_message_get_origin(sdp);
    if (origin == nullptr || origin->sess_id == nullptr) return {};
    const std::string id = origin->sess_id;
    const bool digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    return !id.empty() && id.size() <= MAX_SESSION_ID_DIGITS && digits ? id : std::string();
}

}  // namespace

WebRtcPeer::WebRtcPeer(PeerId remote, const PeerConfig& config, boost::asio::io_context& io, PeerOwner& owner,
                       std::shared_ptr<Inbox> inbox)
    : remote_(remote), config_(config), io_(io), owner_(owner), inbox_(std::move(inbox)) {}

WebRtcPeer::~WebRtcPeer() {
    // The owner always closes a peer before letting it go; this only guards against leaks.
    if (pipeline_ != nullptr) close();
}

template <class F>
void WebRtcPeer::post(F work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    boost::asio::post(io_, [weak = weak_from_this(), work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        work(*self);
    });
}

void WebRtcPeer::free_weak(gpointer data, GClosure*) { free_weak_notify(data); }

void WebRtcPeer::connect(gpointer object, const char* signal, GCallback callback) {
    const gulong id = g_signal_connect_data(object, signal, callback, new Weak(weak_from_this()), &WebRtcPeer::free_weak,
                                            GConnectFlags(0));
    handlers_.emplace_back(object, id);
}

bool WebRtcPeer::start(bool offerer) {
    offerer_ = offerer;
    started_at_ = Clock::now();
    last_received_.store(started_at_.time_since_epoch().count(), std::memory_order_relaxed);
    message_allowance_ = config_.receive_limit.message_burst;
    byte_allowance_ = config_.receive_limit.byte_burst;
    allowance_at_ = started_at_;
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
        if (webrtc_ != nullptr) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        return false;
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!config_.stun_server.empty()) g_object_set(webrtc_, "stun-server", config_.stun_server.c_str(), nullptr);
    configure_ice();
    gst_bin_add(GST_BIN(pipeline_), webrtc_);

    // Nobody pops this bus: drop every message there, after noting the errors.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, &WebRtcPeer::on_bus_message, new Weak(weak_from_this()), &free_weak_notify);
    gst_object_unref(bus);

    connect(webrtc_, "on-ice-candidate", G_CALLBACK(&WebRtcPeer::on_ice_candidate));
    connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&WebRtcPeer::on_ice_state));

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    if (!create_channels()) return false;
    if (offerer_) make_offer();

    connect_timer_ = std::make_unique<boost::asio::steady_timer>(io_, PEER_CONNECT_TIMEOUT);
    connect_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_) return;
        bool announced = false;
        {
            std::lock_guard lock(self->mutex_);
            announced = self->announced_;
        }
        if (!announced) self->fail("no connection within " + std::to_string(PEER_CONNECT_TIMEOUT.count()) + " s");
    });
    return true;
}

void WebRtcPeer::configure_ice() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    // TCP candidates only slow the checks down between peers that all speak UDP.
    if (has_property(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    if (has_property(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
        // UPnP discovery stalls gathering for seconds on networks without a gateway.
        if (has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        // Connectivity checks as keep-alives notice a vanished peer; plain STUN indications do not.
        if (has_property(agent, "keepalive-conncheck")) g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);

        // Naming the addresses replaces libnice's own interface scan, which leaves loopback out;
        // without loopback two peers on an offline machine could not meet.
        std::vector<std::string> addresses = config_.ice_addresses;
        if (addresses.empty()) {
            GList* ips = nice_interfaces_get_local_ips(TRUE);
            for (GList* it = ips; it != nullptr; it = it->next) addresses.emplace_back(static_cast<const char*>(it->data));
            g_list_free_full(ips, g_free);
        }
        for (const auto& text : addresses) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
        }
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

bool WebRtcPeer::create_channels() {
    for (std::size_t i = 0; i < config_.channels.size(); ++i) {
        const ChannelConfig& channel = config_.channels[i];
        // Negotiated out of band: both sides create channel i with SCTP stream id i.
        GstStructure* options =
            gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, channel.ordered ? TRUE : FALSE,
                              "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, static_cast<int>(i), nullptr);
        if (channel.max_retransmits) {
            gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*channel.max_retransmits),
                              nullptr);
        }
        const std::string label = "channel-" + std::to_string(i);
        GstWebRTCDataChannel* created = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &created);
        gst_structure_free(options);
        if (created == nullptr) return false;
        g_object_set(created, "buffered-amount-low-threshold", TRANSPORT_LOW_WATER_BYTES, nullptr);
        {
            std::lock_guard lock(mutex_);
            channels_.push_back(created);
        }
        {
            std::lock_guard lock(send_mutex_);
            Outgoing out;
            out.channel = static_cast<GstWebRTCDataChannel*>(g_object_ref(created));
            out.reliable = !channel.max_retransmits.has_value();
            outgoing_.push_back(std::move(out));
        }
        connect(created, "notify::ready-state", G_CALLBACK(&WebRtcPeer::on_channel_state));
        connect(created, "on-message-data", G_CALLBACK(&WebRtcPeer::on_message_data));
        connect(created, "on-buffered-amount-low", G_CALLBACK(&WebRtcPeer::on_buffered_amount_low));
    }
    return true;
}

void WebRtcPeer::make_offer() {
    GstPromise* promise = gst_promise_new_with_change_func(&WebRtcPeer::on_promise, new Weak(weak_from_this()),
                                                           &free_weak_notify);
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
}

void WebRtcPeer::on_promise(GstPromise* promise, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    GstWebRTCSessionDescription* description = nullptr;
    // Already settled when this runs: waiting only reads the result.
    const GstStructure* reply =
        gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    if (reply != nullptr) {
        const char* field = gst_structure_has_field(reply, "offer") ? "offer" : "answer";
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    gst_promise_unref(promise);
    if (!self) {
        if (description != nullptr) gst_webrtc_session_description_free(description);
        return;
    }
    self->post([description](WebRtcPeer& peer) mutable {
        if (description == nullptr) {
            peer.fail("the WebRTC stack could not create a session description");
            return;
        }
        peer.on_description_created(description);
    });
}

void WebRtcPeer::on_description_created(GstWebRTCSessionDescription* description) {
    // Applied too: what we send is held to the smaller of this and the remote's own.
    set_max_message_size(description->sdp, MAX_RECEIVED_MESSAGE_BYTES);
    const bool offer = description->type == GST_WEBRTC_SDP_TYPE_OFFER;
    // The stack keeps its own notation: it takes no data section in the draft's as its own.
    GstSDPMessage* sent = nullptr;
    gst_sdp_message_copy(description->sdp, &sent);
    if (!offer) answer_in_offers_form(sent, offer_proto_);
    gchar* sdp = gst_sdp_message_as_text(sent);
    gst_sdp_message_free(sent);
    // Sent before it is applied, so it leaves ahead of the candidates that applying it gathers.
    nlohmann::json message{{"type", offer ? "offer" : "answer"}, {"sdp", sdp}};
    g_free(sdp);
    if (offer) {
        offer_session_ = session_id_of(description->sdp);
        offer_id_ = fresh_offer_id();
        message["offer_id"] = offer_id_;
    } else {
        // Says which offer this answers: the other side may have offered again meanwhile, from a
        // new connection, and an answer applied to the wrong one leaves it stuck.
        if (!offer_session_.empty()) message["offer_session"] = offer_session_;
        if (!offer_id_.empty()) message["offer_id"] = offer_id_;
    }
    owner_.send_signal(remote_, message.dump());
    g_signal_emit_by_name(webrtc_, "set-local-description", description, nullptr);
    gst_webrtc_session_description_free(description);
}

std::string WebRtcPeer::set_remote(GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
        if (message != nullptr) gst_sdp_message_free(message);
        fail("unreadable session description");
        return {};
    }
    std::string session = session_id_of(message);
    if (type == GST_WEBRTC_SDP_TYPE_OFFER) offer_proto_ = data_section_proto(message);
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, message);
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, nullptr);
    gst_webrtc_session_description_free(description);
    return session;
}

void WebRtcPeer::on_remote_offer(const std::string& sdp, const std::string& offer_id) {
    // One offer per connection: nothing here renegotiates.
    if (offerer_ || answered_ || closed_) return;
    answered_ = true;
    offer_id_ = offer_id;
    offer_session_ = set_remote(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    if (closed_) return;
    GstPromise* promise = gst_promise_new_with_change_func(&WebRtcPeer::on_promise, new Weak(weak_from_this()),
                                                           &free_weak_notify);
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
}

void WebRtcPeer::on_remote_answer(const std::string& sdp, const std::optional<std::string>& offer_session,
                                  const std::optional<std::string>& offer_id) {
    if (!offerer_ || closed_ || remote_answered_) return;
    // The answer to an offer of a connection given up before this one. The offer's name tells;
    // from a peer that does not echo names, its session id, which another stack may give two
    // offers alike; a peer that says neither is taken at its word.
    if (offer_id ? *offer_id != offer_id_ : offer_session && *offer_session != offer_session_) return;
    remote_answered_ = true;
    set_remote(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    if (!closed_) owner_.peer_progressed(remote_);
}

void WebRtcPeer::on_remote_candidate(unsigned mline, const std::string& candidate) {
    // An empty candidate only marks the end of gathering.
    if (closed_ || candidate.empty()) return;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

void WebRtcPeer::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self || candidate == nullptr || *candidate == '\0') return;
    self->post([mline, text = std::string(candidate)](WebRtcPeer& peer) {
        nlohmann::json message{{"type", "candidate"}, {"candidate", text}, {"mline", mline}};
        peer.owner_.send_signal(peer.remote_, message.dump());
    });
}

void WebRtcPeer::on_ice_state(GObject*, GParamSpec*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->post([](WebRtcPeer& peer) { peer.check_ice(); });
}

void WebRtcPeer::check_ice() {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        fail("ICE failed");
    } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
               state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
        owner_.peer_progressed(remote_);
    }
}

void WebRtcPeer::on_channel_state(GObject*, GParamSpec*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->post([](WebRtcPeer& peer) { peer.check_channels(); });
}

void WebRtcPeer::check_channels() {
    // The states are read without holding our lock: the WebRTC stack may call on_message_data
    // while holding a channel's own lock, so taking the two in the other order could deadlock.
    std::vector<GstWebRTCDataChannel*> channels;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        for (GstWebRTCDataChannel* channel : channels_) {
            channels.push_back(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)));
        }
    }
    bool all_open = true;
    bool any_closed = false;
    for (GstWebRTCDataChannel* channel : channels) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(channel, "ready-state", &state, nullptr);
        all_open = all_open && state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        any_closed = any_closed || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ||
                     state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_unref(channel);
    }
    if (any_closed) {
        fail("a data channel closed");
        return;
    }
    if (all_open && max_message_size_ == 0) {
        guint64 size = DEFAULT_MAX_MESSAGE_BYTES;
        GstWebRTCSCTPTransport* sctp = nullptr;
        if (has_property(webrtc_, "sctp-transport")) g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
        if (sctp != nullptr) {
            if (has_property(sctp, "max-message-size")) g_object_get(sctp, "max-message-size", &size, nullptr);
            gst_object_unref(sctp);
        }
        std::lock_guard lock(send_mutex_);
        max_message_size_ = size != 0 ? size : DEFAULT_MAX_MESSAGE_BYTES;
    }
    if (all_open && connect_timer_) connect_timer_->cancel();
    bool opened = false;
    {
        std::lock_guard lock(mutex_);
        if (all_open && !announced_ && !closed_ && !cut_off_) {
            // The connect report goes ahead of every packet this peer has sent so far.
            announced_ = true;
            opened = true;
            inbox_->push(PeerChange{remote_, PeerState::Connected});
            for (auto& packet : held_back_) inbox_->push(std::move(packet));
            held_back_.clear();
        }
    }
    if (opened) {
        watch_transport();
        owner_.peer_progressed(remote_);
    }
}

void WebRtcPeer::watch_transport() {
    if (transport_ != nullptr || !has_property(webrtc_, "sctp-transport")) return;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp == nullptr) return;
    if (has_property(sctp, "transport")) g_object_get(sctp, "transport", &transport_, nullptr);
    gst_object_unref(sctp);
    if (transport_ == nullptr) return;
    connect(transport_, "notify::state", G_CALLBACK(&WebRtcPeer::on_transport_state));
    check_transport();  // it may have closed before we looked
}

void WebRtcPeer::on_transport_state(GObject*, GParamSpec*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->post([](WebRtcPeer& peer) { peer.check_transport(); });
}

void WebRtcPeer::check_transport() {
    if (transport_ == nullptr || closed_) return;
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
    g_object_get(transport_, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) {
        fail(PEER_CLOSED);
    } else if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
        fail("its secure connection failed");
    }
}

bool WebRtcPeer::announced() {
    std::lock_guard lock(mutex_);
    return announced_;
}

bool WebRtcPeer::take_receive_allowance(Clock::time_point now, std::size_t bytes) {
    const ReceiveLimit& limit = config_.receive_limit;
    const double seconds = std::chrono::duration<double>(now - allowance_at_).count();
    allowance_at_ = now;
    const auto take = [seconds](double& allowance, std::uint32_t per_second, std::uint32_t burst, double amount) {
        if (per_second == 0) return true;
        allowance = std::min<double>(allowance + seconds * per_second, burst);
        allowance -= amount;
        return allowance >= 0.0;
    };
    const bool messages = take(message_allowance_, limit.messages_per_second, limit.message_burst, 1.0);
    const bool within_bytes = take(byte_allowance_, limit.bytes_per_second, limit.byte_burst, double(bytes));
    return messages && within_bytes;
}

void WebRtcPeer::on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self || bytes == nullptr) return;
    gsize size = 0;
    const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    const auto now = Clock::now();
    self->last_received_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::string failure;
    {
        std::lock_guard lock(self->mutex_);
        if (self->closed_ || self->cut_off_) return;
        if (size > MAX_RECEIVED_MESSAGE_BYTES) {
            failure = "it sent a message over " + std::to_string(MAX_RECEIVED_MESSAGE_BYTES) + " bytes";
        } else if (!self->take_receive_allowance(now, size)) {
            // Far more than the game on the other side sends: whatever it is doing costs this
            // side's processor for nothing, and would starve the other peers.
            const ReceiveLimit& limit = self->config_.receive_limit;
            failure = "it sent more than " + std::to_string(limit.messages_per_second) + " messages or " +
                      std::to_string(limit.bytes_per_second) + " bytes a second";
        }
        if (!failure.empty()) {
            self->cut_off_ = true;
            self->held_back_.clear();
        } else {
            std::size_t index = 0;
            while (index < self->channels_.size() && self->channels_[index] != channel) ++index;
            if (index == self->channels_.size()) return;
            ChannelPacket packet{index, Packet{self->remote_, std::vector<std::uint8_t>(begin, begin + size)}};
            if (self->announced_) {
                self->inbox_->push(std::move(packet));
            } else {
                self->held_back_.push_back(std::move(packet));
            }
            return;
        }
    }
    // Outside the lock, which posting takes.
    self->post([failure](WebRtcPeer& peer) { peer.fail(failure); });
}

// What a pipeline error means for the connection. The secure transport's encoder fails to write once
// the other side has closed its session (a peer of another stack closing cleanly does that first,
// and then its channels with it, which ours never hear of): GStreamer calls that "Could not write
// to resource.", which says nothing to whoever reads our log.
std::string WebRtcPeer::describe_error(GstMessage* message, const GError* error, const gchar* debug) {
    GstElementFactory* factory =
        GST_IS_ELEMENT(GST_MESSAGE_SRC(message)) ? gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message))) : nullptr;
    const gchar* source = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (error != nullptr && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_WRITE &&
        source != nullptr && g_str_has_prefix(source, "dtls")) {
        return PEER_CLOSED;
    }
    std::string reason = error != nullptr ? error->message : "pipeline error";
    if (debug != nullptr && *debug != '\0') reason += std::string(" (") + debug + ")";
    return reason;
}

GstBusSyncReply WebRtcPeer::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string reason = describe_error(message, error, debug);
        if (error != nullptr) g_error_free(error);
        g_free(debug);
        if (auto self = static_cast<Weak*>(data)->lock()) {
            self->post([reason](WebRtcPeer& peer) { peer.fail(reason); });
        }
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void WebRtcPeer::fail(const std::string& reason) {
    if (closed_) return;
    owner_.peer_failed(remote_, reason);
}

bool WebRtcPeer::transport_has_room(GstWebRTCDataChannel* channel) const {
    guint64 buffered = 0;
    g_object_get(channel, "buffered-amount", &buffered, nullptr);
    return buffered < TRANSPORT_HIGH_WATER_BYTES;
}

SendResult WebRtcPeer::push(GstWebRTCDataChannel* channel, std::span<const std::uint8_t> bytes) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    // Refuses, without side effects, a channel that is not open.
    const bool sent = gst_webrtc_data_channel_send_data_full(channel, data, &error);
    if (error != nullptr) g_error_free(error);
    g_bytes_unref(data);
    return sent ? SendResult::Sent : SendResult::NotConnected;
}

SendResult WebRtcPeer::send(std::size_t channel, std::span<const std::uint8_t> bytes) {
    // The transport would send an empty message with a payload type of its own, which our peers
    // do not expect; and GLib warns about the empty buffer.
    if (bytes.empty()) return SendResult::Empty;
    std::lock_guard lock(send_mutex_);
    if (sending_closed_ || channel >= outgoing_.size()) return SendResult::NotConnected;
    Outgoing& out = outgoing_[channel];
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(out.channel, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return SendResult::NotConnected;
    // The transport would close the whole channel over one message it cannot carry.
    const guint64 max_size = max_message_size_ != 0 ? max_message_size_ : DEFAULT_MAX_MESSAGE_BYTES;
    if (bytes.size() > max_size) return SendResult::TooLarge;
    if (too_slow_) return SendResult::PeerTooSlow;

    if (out.queue.empty() && transport_has_room(out.channel)) return push(out.channel, bytes);

    const auto now = Clock::now();
    out.queue.push_back(QueuedPacket{{bytes.begin(), bytes.end()}, now});
    out.queued_bytes += bytes.size();
    if (!out.reliable) {
        // Stale once newer ones wait behind it: the oldest go first.
        while (out.queued_bytes > UNRELIABLE_QUEUE_LIMIT_BYTES && out.queue.size() > 1) {
            out.queued_bytes -= out.queue.front().bytes.size();
            out.queue.pop_front();
        }
        return SendResult::Sent;
    }
    const bool too_much = out.queued_bytes > RELIABLE_BACKLOG_LIMIT_BYTES;
    const bool too_old = now - out.queue.front().queued_at > RELIABLE_BACKLOG_LIMIT_AGE;
    if (!too_much && !too_old) return SendResult::Sent;

    too_slow_ = true;
    const std::string reason = too_much ? "more than " + std::to_string(RELIABLE_BACKLOG_LIMIT_BYTES) +
                                              " bytes waiting on the reliable channel"
                                        : "reliable messages waiting longer than " +
                                              std::to_string(RELIABLE_BACKLOG_LIMIT_AGE.count()) + " ms";
    for (Outgoing& o : outgoing_) {
        o.queue.clear();
        o.queued_bytes = 0;
    }
    post([reason](WebRtcPeer& peer) { peer.fail("the peer fell behind: " + reason); });
    return SendResult::PeerTooSlow;
}

void WebRtcPeer::on_buffered_amount_low(GstWebRTCDataChannel* channel, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->drain(channel);
}

void WebRtcPeer::drain(GstWebRTCDataChannel* channel) {
    std::lock_guard lock(send_mutex_);
    if (sending_closed_ || too_slow_) return;
    for (Outgoing& out : outgoing_) {
        if (out.channel != channel) continue;
        while (!out.queue.empty() && transport_has_room(out.channel)) {
            QueuedPacket packet = std::move(out.queue.front());
            out.queue.pop_front();
            out.queued_bytes -= packet.bytes.size();
            if (push(out.channel, packet.bytes) != SendResult::Sent) {
                out.queue.clear();
                out.queued_bytes = 0;
            }
        }
    }
}

std::shared_ptr<const std::atomic<bool>> WebRtcPeer::close(std::function<void()> torn_down) {
    std::vector<GstWebRTCDataChannel*> channels;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return nullptr;
        closed_ = true;
        if (announced_) inbox_->push(PeerChange{remote_, PeerState::Disconnected});
        channels.swap(channels_);
        held_back_.clear();
    }
    {
        std::lock_guard lock(send_mutex_);
        sending_closed_ = true;
        for (Outgoing& out : outgoing_) channels.push_back(out.channel);
        outgoing_.clear();
    }
    if (connect_timer_) connect_timer_->cancel();
    for (auto& [object, id] : handlers_) g_signal_handler_disconnect(object, id);
    handlers_.clear();
    // A secure session that is up is closed in the teardown, so that the peer hears of it.
    bool session_open = false;
    if (transport_ != nullptr) {
        GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED;
        g_object_get(transport_, "state", &state, nullptr);
        session_open = state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
        gst_object_unref(transport_);
    }
    transport_ = nullptr;
    if (pipeline_ != nullptr) {
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    dispose_pipeline(pipeline_, std::move(channels), session_open, done, std::move(torn_down));
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    return done;
}

namespace {

// The disposals under way, so that a closing socket can wait for its own, within a bound.
struct Disposals {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

Disposals& disposals() {
    static Disposals* instance = new Disposals;  // outlives every thread that may still use it
    return *instance;
}

// The elements of a pipeline that `factory` made, each with a reference of the caller's.
std::vector<GstElement*> elements_made_by(GstElement* pipeline, const char* factory_name) {
    std::vector<GstElement*> found;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(elements, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                if (factory != nullptr &&
                    g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0) {
                    found.push_back(GST_ELEMENT(gst_object_ref(element)));
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                for (GstElement* element : found) gst_object_unref(element);
                found.clear();
                gst_iterator_resync(elements);
                break;
            default:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
}

// A streaming thread blocked in the SCTP encoder (its peer stopped reading and the association's
// buffer is full) holds its pad's stream lock until the pad flushes; stopping the pipeline first
// would wait for that lock for ever. Flushing the encoder's inputs lets those threads go.
void flush_sctp_inputs(GstElement* pipeline) {
    for (GstElement* encoder : elements_made_by(pipeline, "sctpenc")) {
        GstIterator* pads = gst_element_iterate_sink_pads(encoder);
        GValue pad = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
        }
        g_value_unset(&pad);
        gst_iterator_free(pads);
        gst_object_unref(encoder);
    }
}

// The content type of a DTLS record that carries an alert, in the record's first byte, which
// travels in the clear.
constexpr guint8 DTLS_ALERT = 21;

// Whether a packet on its way to the network is a DTLS alert: once the secure session has been
// closed, its close_notify.
bool is_dtls_alert(GstBuffer* buffer) {
    guint8 content_type = 0;
    return gst_buffer_extract(buffer, 0, &content_type, 1) == 1 && content_type == DTLS_ALERT;
}

// Set by the network sink's probe once the close_notify is on its way out.
struct Goodbye {
    std::mutex mutex;
    std::condition_variable sent;
    bool leaving = false;
};

GstPadProbeReturn on_outgoing_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
    bool alert = false;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        alert = is_dtls_alert(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list) && !alert; ++i)
            alert = is_dtls_alert(gst_buffer_list_get(list, i));
    }
    if (alert) {
        const auto& goodbye = *static_cast<std::shared_ptr<Goodbye>*>(data);
        std::lock_guard lock(goodbye->mutex);
        goodbye->leaving = true;
        goodbye->sent.notify_all();
    }
    return GST_PAD_PROBE_OK;
}

// Closes the connection's secure session, which the other side hears whatever became of the
// channels' own goodbyes: SCTP resets a channel's stream only once all that was sent on it before
// has been acknowledged, which a peer that has stopped (a stalled process, a machine asleep) does
// not do. The close_notify goes out at once, behind what is already on its way, and waits in the
// peer's socket until it reads again. Returns once the close_notify is in the network sink, whose
// stream lock then holds the pipeline's shutdown until it has been sent, or after a bounded wait.
void close_secure_session(GstElement* pipeline) {
    // Shared with the probes, which may still be running when they are removed.
    auto goodbye = std::make_shared<Goodbye>();
    std::vector<std::pair<GstPad*, gulong>> probes;
    for (GstElement* sink : elements_made_by(pipeline, "nicesink")) {
        if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
            const auto types = GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
            probes.emplace_back(pad, gst_pad_add_probe(pad, types, &on_outgoing_packet,
                                                       new std::shared_ptr<Goodbye>(goodbye), [](gpointer data) {
                                                           delete static_cast<std::shared_ptr<Goodbye>*>(data);
                                                       }));
        }
        gst_object_unref(sink);
    }
    // The end of the SCTP encoder's stream makes the DTLS encoder close its session.
    for (GstElement* encoder : elements_made_by(pipeline, "sctpenc")) {
        if (GstPad* src = gst_element_get_static_pad(encoder, "src")) {
            gst_pad_push_event(src, gst_event_new_eos());
            gst_object_unref(src);
        }
        gst_object_unref(encoder);
    }
    {
        std::unique_lock lock(goodbye->mutex);
        goodbye->sent.wait_for(lock, GOODBYE_WAIT, [&] { return goodbye->leaving; });
    }
    for (auto& [pad, probe] : probes) {
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);
    }
}

// Closes every open channel, which tells the other side at once that this connection is over (it
// does not go through the signalling server, which may be away), and waits a little for the
// goodbyes to leave. A channel whose transport is stuck never gets there; the wait is bounded.
void close_channels(const std::vector<GstWebRTCDataChannel*>& channels) {
    std::vector<GstWebRTCDataChannel*> closing;
    for (GstWebRTCDataChannel* channel : channels) {
        if (std::find(closing.begin(), closing.end(), channel) != closing.end()) continue;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &state, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) continue;
        gst_webrtc_data_channel_close(channel);
        closing.push_back(channel);
    }
    const auto deadline = Clock::now() + CLOSE_WAIT;
    while (!closing.empty() && Clock::now() < deadline) {
        std::erase_if(closing, [](GstWebRTCDataChannel* channel) {
            GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
            g_object_get(channel, "ready-state", &state, nullptr);
            return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        });
        if (!closing.empty()) std::this_thread::sleep_for(CLOSE_POLL);
    }
}

}  // namespace

void set_max_message_size(GstSDPMessage* sdp, std::uint64_t bytes) {
    constexpr const char* KEY = "max-message-size";
    const std::string value = std::to_string(bytes);
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        // The message hands its media out read-only, but they are its own to change in place.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            if (g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, KEY) == 0) gst_sdp_media_remove_attribute(media, a);
        }
        gst_sdp_media_add_attribute(media, KEY, value.c_str());
    }
}

void dispose_pipeline(GstElement* pipeline, std::vector<GstWebRTCDataChannel*> channels,
                      bool session_open, std::shared_ptr<std::atomic<bool>> done, std::function<void()> on_done) {
    {
        std::lock_guard lock(disposals().mutex);
        ++disposals().running;
    }
    std::thread([pipeline, channels = std::move(channels), session_open, done = std::move(done),
                 on_done = std::move(on_done)] {
        if (pipeline != nullptr) {
            close_channels(channels);
            if (session_open) close_secure_session(pipeline);
            flush_sctp_inputs(pipeline);
            gst_element_set_state(pipeline, GST_STATE_NULL);
        }
        for (GstWebRTCDataChannel* channel : channels) g_object_unref(channel);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        if (done) done->store(true);
        if (on_done) on_done();
        std::lock_guard lock(disposals().mutex);
        --disposals().running;
        disposals().done.notify_all();
    }).detach();
}

bool wait_for_disposals(std::chrono::milliseconds limit) {
    std::unique_lock lock(disposals().mutex);
    return disposals().done.wait_for(lock, limit, [] { return disposals().running == 0; });
}

}  // namespace engine::net::detail
