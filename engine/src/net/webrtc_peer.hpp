#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "engine/net/peer_socket.hpp"
#include "inbox.hpp"

namespace engine::net::detail {

// What a peer connection needs from the socket that owns it. Called on the owner's thread only.
class PeerOwner {
public:
    // Hands an offer, answer or candidate (a JSON object without "to") to the signalling server.
    virtual void send_signal(const PeerId& to, std::string json_text) = 0;
    // The connection failed (ICE, a channel closed, a pipeline error); the owner closes it.
    virtual void peer_failed(const PeerId& peer, const std::string& reason) = 0;
    // The connection made a step toward being open: the remote's answer arrived, ICE connected,
    // or every channel opened.
    virtual void peer_progressed(const PeerId& peer) = 0;

protected:
    ~PeerOwner() = default;
};

// A connection whose channels are not all open by then is given up: its negotiation lost a
// message (the signalling server went away mid-way) or the other side never answered.
inline constexpr std::chrono::seconds PEER_CONNECT_TIMEOUT{20};

// Settings shared by every peer connection of one socket.
struct PeerConfig {
    std::vector<ChannelConfig> channels;
    std::string stun_server;                // empty: none
    std::vector<std::string> ice_addresses;  // empty: every interface and loopback
    ReceiveLimit receive_limit;
};

// One WebRTC connection to one remote peer: a pipeline holding a webrtcbin with pre-agreed data
// channels (same ids on both sides, so nothing has to be announced in-band). Created, driven and
// closed on the owner's thread; the WebRTC stack's threads only post back to that thread, or, for
// received data, push to the inbox directly.
class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer> {
public:
    WebRtcPeer(PeerId remote, const PeerConfig& config, boost::asio::io_context& io, PeerOwner& owner,
               std::shared_ptr<Inbox> inbox);
    ~WebRtcPeer();
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;

    // Builds the pipeline and the channels; the offering side then makes its offer. False when the
    // WebRTC stack refused (the peer is then unusable and should be closed).
    bool start(bool offerer);
    // `offer_id`: the name the offerer gave its offer (empty: none), which our answer carries back.
    void on_remote_offer(const std::string& sdp, const std::string& offer_id);
    // What the answer says it answers, when it says: the name of the offer (`offer_id`), else the
    // session id of the offer (`offer_session`).
    void on_remote_answer(const std::string& sdp, const std::optional<std::string>& offer_session,
                          const std::optional<std::string>& offer_id);
    void on_remote_candidate(unsigned mline, const std::string& candidate);

    // Tears the connection down without waiting for it: the pipeline is stopped on a thread of
    // its own (see dispose_pipeline). Reports the peer disconnected when it had been reported
    // connected. Returns what becomes true once the connection's stack is gone (nothing when it
    // was closed already); `torn_down` is called then too, on the thread that tore it down.
    std::shared_ptr<const std::atomic<bool>> close(std::function<void()> torn_down = {});

    // Any thread; never blocks on the network. See PeerSocket::send.
    SendResult send(std::size_t channel, std::span<const std::uint8_t> bytes);

    const PeerId& remote() const { return remote_; }
    // The name of the offer this connection made or answered; empty before it made its offer, or
    // when the offer it answered had none.
    const std::string& offer_id() const { return offer_id_; }
    // When start() was called.
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    // Whether the connection has been reported connected (every channel opened).
    bool announced();
    // When the last message from the peer arrived; start() counts as one.
    std::chrono::steady_clock::time_point last_received() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_received_.load(std::memory_order_relaxed)));
    }

private:
    using Weak = std::weak_ptr<WebRtcPeer>;

    void configure_ice();
    bool create_channels();
    void make_offer();
    void on_description_created(GstWebRTCSessionDescription* description);
    // Returns the session id of the description's origin line (empty when there is none).
    std::string set_remote(GstWebRTCSDPType type, const std::string& sdp);
    void check_channels();
    void check_ice();
    // Follows the state of the connection's secure transport once the channels are open: the other
    // side closing its session is the end of the connection, whatever its stack does with the
    // channels.
    void watch_transport();
    void check_transport();
    void fail(const std::string& reason);
    // Posts work to the owner's thread, unless the connection has been closed.
    template <class F>
    void post(F work);
    void connect(gpointer object, const char* signal, GCallback callback);
    // Hands queued packets of one channel to the transport while it holds little.
    void drain(GstWebRTCDataChannel* channel);
    // With send_mutex_ held.
    bool transport_has_room(GstWebRTCDataChannel* channel) const;
    SendResult push(GstWebRTCDataChannel* channel, std::span<const std::uint8_t> bytes);
    // With mutex_ held: takes one message of `bytes` from `receive_limit`; false when the peer is
    // past it.
    bool take_receive_allowance(std::chrono::steady_clock::time_point now, std::size_t bytes);

    static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
    static void on_ice_state(GObject*, GParamSpec*, gpointer data);
    static void on_channel_state(GObject*, GParamSpec*, gpointer data);
    static void on_transport_state(GObject*, GParamSpec*, gpointer data);
    static void on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer data);
    static void on_buffered_amount_low(GstWebRTCDataChannel* channel, gpointer data);
    static void on_promise(GstPromise* promise, gpointer data);
    static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data);
    static std::string describe_error(GstMessage* message, const GError* error, const gchar* debug);
    static void free_weak(gpointer data, GClosure*);

    const PeerId remote_;
    const PeerConfig config_;
    boost::asio::io_context& io_;
    PeerOwner& owner_;
    const std::shared_ptr<Inbox> inbox_;
    bool offerer_ = false;
    bool answered_ = false;
    // Whether the remote's answer to our offer has been applied (only the offering side gets one).
    bool remote_answered_ = false;
    // The session id of the offer this connection made, or answered: a peer that has offered
    // more than once tells by it which connection an answer belongs to.
    std::string offer_session_;
    // The name of that offer: ours are each given a fresh one, and the remote's is carried back in
    // our answer.
    std::string offer_id_;
    // How the data section of the offer we answer is written, which our answer follows.
    std::string offer_proto_;
    std::chrono::steady_clock::time_point started_at_;
    // Written by the WebRTC stack's threads on every message, read by the owner: a plain count of
    // the steady clock's ticks.
    std::atomic<std::chrono::steady_clock::rep> last_received_{0};

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::vector<GstWebRTCDataChannel*> channels_;
    std::vector<std::pair<gpointer, gulong>> handlers_;
    // The secure transport under the channels, a reference of our own; null until they open.
    GstWebRTCDTLSTransport* transport_ = nullptr;

    // Guards what the WebRTC stack's threads touch: the flags and the packets held back until
    // the peer has been reported connected.
    std::mutex mutex_;
    bool announced_ = false;
    bool closed_ = false;
    // Set once the peer sent a message over our maximum (the transport cannot say where that
    // message ends) or went past `receive_limit`: nothing it sends reaches the game after that,
    // and its connection is on its way out.
    bool cut_off_ = false;
    std::vector<ChannelPacket> held_back_;
    // What the peer may still send at once under `receive_limit`, in messages and in bytes, as
    // of `allowance_at_`.
    double message_allowance_ = 0.0;
    double byte_allowance_ = 0.0;
    std::chrono::steady_clock::time_point allowance_at_;

    // What is waiting to be handed to the transport, one queue per channel, oldest first. Kept
    // apart from mutex_: the WebRTC stack is called while it is held.
    struct QueuedPacket {
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point queued_at;
    };
    struct Outgoing {
        GstWebRTCDataChannel* channel = nullptr;  // a reference of our own
        bool reliable = true;
        std::deque<QueuedPacket> queue;
        std::size_t queued_bytes = 0;
    };
    mutable std::mutex send_mutex_;
    std::vector<Outgoing> outgoing_;
    bool sending_closed_ = false;
    // Set once the reliable backlog passed its bound; the peer is then on its way out.
    bool too_slow_ = false;
    // The transport's largest message, known once the connection is up; 0 before.
    std::uint64_t max_message_size_ = 0;

    std::unique_ptr<boost::asio::steady_timer> connect_timer_;
};

// Writes `a=max-message-size:<bytes>` on every data channel (application) m-line of a session
// description, in place of any that is there already.
void set_max_message_size(GstSDPMessage* sdp, std::uint64_t bytes);

// Stops a pipeline and releases it on a thread of its own, so that a pipeline whose streaming
// threads are stuck (a peer that stopped reading) cannot hold up anyone else; the channels'
// references go with it. It closes the open channels first and, with `session_open`, then the
// secure session under them, each of which the other side hears.
// `done` becomes true once it has been released, and `on_done` is called then, on that thread.
void dispose_pipeline(GstElement* pipeline, std::vector<GstWebRTCDataChannel*> channels, bool session_open,
                      std::shared_ptr<std::atomic<bool>> done = nullptr, std::function<void()> on_done = {});
// Waits until every disposal has finished or the time is up; true when none is left running.
bool wait_for_disposals(std::chrono::milliseconds limit);

}  // namespace engine::net::detail
