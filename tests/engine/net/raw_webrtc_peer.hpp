#pragma once
// A WebRTC peer driven straight through GStreamer, for the tests that need a peer the socket would
// never be: it answers one offer (or makes one) with the socket's pre-agreed channels, advertises
// whatever largest message it is told to, and sends any message it is given, whatever size the
// other side advertised (an independent client that ignores our limit). On 127.0.0.1 only.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "engine/net/peer_socket.hpp"
#include "webrtc_peer.hpp"

namespace test_support {

class RawWebRtcPeer {
public:
    RawWebRtcPeer(const std::vector<engine::net::ChannelConfig>& channels, std::uint64_t advertised_max_message_size)
        : advertised_(advertised_max_message_size) {
        gst_init(nullptr, nullptr);
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);

        // Naming the address replaces libnice's own interface scan, which leaves loopback out.
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        NiceAddress loopback;
        nice_address_init(&loopback);
        nice_address_set_from_string(&loopback, "127.0.0.1");
        nice_agent_add_local_address(agent, &loopback);
        g_object_unref(agent);
        gst_object_unref(ice);

        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&RawWebRtcPeer::on_candidate), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        for (std::size_t i = 0; i < channels.size(); ++i) {
            GstStructure* options = gst_structure_new(
                "application/data-channel", "ordered", G_TYPE_BOOLEAN, channels[i].ordered ? TRUE : FALSE,
                "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, static_cast<int>(i), nullptr);
            if (channels[i].max_retransmits) {
                gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*channels[i].max_retransmits),
                                  nullptr);
            }
            GstWebRTCDataChannel* channel = nullptr;
            g_signal_emit_by_name(webrtc_, "create-data-channel", ("channel-" + std::to_string(i)).c_str(), options,
                                  &channel);
            gst_structure_free(options);
            g_signal_connect(channel, "on-message-data", G_CALLBACK(&RawWebRtcPeer::on_message), this);
            channels_.push_back(channel);
        }
        received_.resize(channels_.size());
    }

    ~RawWebRtcPeer() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        g_signal_handlers_disconnect_by_data(webrtc_, this);
        for (GstWebRTCDataChannel* channel : channels_) g_signal_handlers_disconnect_by_data(channel, this);
        for (GstWebRTCDataChannel* channel : channels_) g_object_unref(channel);
        gst_object_unref(pipeline_);
    }

    // Ends the connection's secure transport (its DTLS session says goodbye), as a peer of another
    // WebRTC stack does when it closes, without closing the channels one by one first.
    void close_transport() {
        GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline_));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            // What the SCTP encoder sends downstream reaches the DTLS encoder, which closes the
            // session at the end of its stream.
            if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
                if (GstPad* src = gst_element_get_static_pad(element, "src")) {
                    gst_pad_push_event(src, gst_event_new_eos());
                    gst_object_unref(src);
                }
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
    }

    RawWebRtcPeer(const RawWebRtcPeer&) = delete;
    RawWebRtcPeer& operator=(const RawWebRtcPeer&) = delete;

    // Applies an offer and returns the answer's SDP text. What the offer advertises is ignored:
    // this peer sends messages up to a gibibyte.
    std::string answer(const std::string& offer) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer.c_str(), &sdp);
        engine::net::detail::set_max_message_size(sdp, 1u << 30);
        apply_remote(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        return describe_locally("answer");
    }

    // Makes an offer, applies it and returns its SDP text.
    std::string offer() { return describe_locally("offer"); }

    // Applies the answer to its offer.
    void take_answer(const std::string& answer) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(answer.c_str(), &sdp);
        apply_remote(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    }

    void add_candidate(unsigned mline, const std::string& candidate) {
        if (!candidate.empty()) g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
    }

    // The ICE candidates found since the last call: m-line index and candidate line.
    std::vector<std::pair<unsigned, std::string>> take_candidates() {
        std::lock_guard lock(mutex_);
        return std::exchange(candidates_, {});
    }

    GstWebRTCDataChannelState state(std::size_t channel) const {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channels_.at(channel), "ready-state", &state, nullptr);
        return state;
    }
    bool all_open() const {
        for (std::size_t i = 0; i < channels_.size(); ++i)
            if (state(i) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
        return true;
    }

    // Sends one message as it is; false when the channel refused it.
    bool send(std::size_t channel, std::span<const std::uint8_t> bytes) {
        GBytes* data = g_bytes_new(bytes.data(), bytes.size());
        GError* error = nullptr;
        const bool sent = gst_webrtc_data_channel_send_data_full(channels_.at(channel), data, &error);
        if (error != nullptr) g_error_free(error);
        g_bytes_unref(data);
        return sent;
    }

    // The messages received on a channel since the last call, oldest first.
    std::vector<std::vector<std::uint8_t>> take_received(std::size_t channel) {
        std::lock_guard lock(mutex_);
        return std::exchange(received_.at(channel), {});
    }

private:
    // Applies the other side's description (taking `sdp`), and waits until it is.
    void apply_remote(GstWebRTCSDPType type, GstSDPMessage* sdp) {
        GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(type, sdp);
        GstPromise* applied = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", remote, applied);
        gst_promise_wait(applied);
        gst_promise_unref(applied);
        gst_webrtc_session_description_free(remote);
    }

    // Creates our offer or answer ("offer", "answer"), advertising our largest message, applies it
    // and returns its SDP text; empty when the stack made none.
    std::string describe_locally(const std::string& kind) {
        GstPromise* created = gst_promise_new();
        g_signal_emit_by_name(webrtc_, ("create-" + kind).c_str(), nullptr, created);
        GstWebRTCSessionDescription* local = nullptr;
        if (gst_promise_wait(created) == GST_PROMISE_RESULT_REPLIED) {
            gst_structure_get(gst_promise_get_reply(created), kind.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local,
                              nullptr);
        }
        gst_promise_unref(created);
        if (local == nullptr) return {};
        engine::net::detail::set_max_message_size(local->sdp, advertised_);
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string sdp = text;
        g_free(text);
        g_signal_emit_by_name(webrtc_, "set-local-description", local, nullptr);
        gst_webrtc_session_description_free(local);
        return sdp;
    }

    static void on_message(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer user_data) {
        auto* self = static_cast<RawWebRtcPeer*>(user_data);
        gsize size = 0;
        const void* data = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
        const auto* begin = static_cast<const std::uint8_t*>(data);
        std::lock_guard lock(self->mutex_);
        for (std::size_t i = 0; i < self->channels_.size(); ++i)
            if (self->channels_[i] == channel) self->received_[i].emplace_back(begin, begin + size);
    }

    static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto* self = static_cast<RawWebRtcPeer*>(data);
        std::lock_guard lock(self->mutex_);
        if (candidate != nullptr && *candidate != '\0') self->candidates_.emplace_back(mline, candidate);
    }

    const std::uint64_t advertised_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::vector<GstWebRTCDataChannel*> channels_;
    std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> candidates_;
    std::vector<std::vector<std::vector<std::uint8_t>>> received_;
};

}  // namespace test_support
