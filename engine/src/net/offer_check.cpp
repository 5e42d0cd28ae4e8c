#include "offer_check.hpp"

#include <gst/sdp/sdp.h>

#include <fmt/format.h>

namespace engine::net::detail {

namespace {

// The SDP of one offer, freed with it.
class SdpMessage {
public:
    SdpMessage() = default;
    ~SdpMessage() {
        if (message_ != nullptr) gst_sdp_message_free(message_);
    }
    SdpMessage(const SdpMessage&) = delete;
    SdpMessage& operator=(const SdpMessage&) = delete;

    GstSDPMessage** out() { return &message_; }
    const GstSDPMessage* get() const { return message_; }

private:
    GstSDPMessage* message_ = nullptr;
};

// The attribute's value in the media section, else for the whole session; nothing when neither
// has a value that says anything.
const gchar* attribute(const GstSDPMessage* sdp, const GstSDPMedia* media, const char* key) {
    const gchar* value = gst_sdp_media_get_attribute_val(media, key);
    if (value == nullptr || *value == '\0') value = gst_sdp_message_get_attribute_val(sdp, key);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::optional<std::string> unusable_offer(std::string_view text) {
    // The parser asserts on an empty text, and makes an empty session of any other that holds no
    // SDP: neither is worth a parse.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "an empty session description";
    if (!text.starts_with("v=")) return "no session description (it does not start with v=)";
    SdpMessage sdp;
    if (gst_sdp_message_new(sdp.out()) != GST_SDP_OK ||
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), *sdp.out()) !=
            GST_SDP_OK) {
        return "an unreadable session description";
    }
    const guint sections = gst_sdp_message_medias_len(sdp.get());
    if (sections != 1) return fmt::format("{} media sections, not one data section", sections);
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), 0);
    const std::string_view kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    const std::string_view proto = gst_sdp_media_get_proto(media) ? gst_sdp_media_get_proto(media) : "";
    const bool data_channels = kind == "application" && (proto == "UDP/DTLS/SCTP" || proto == "TCP/DTLS/SCTP") &&
                               gst_sdp_media_formats_len(media) == 1 &&
                               std::string_view(gst_sdp_media_get_format(media, 0)) == "webrtc-datachannel";
    // A few characters say what it is; the rest is the peer's to fill.
    constexpr std::size_t SHOWN = 32;
    if (!data_channels)
        return fmt::format("a media section of another kind ({} {})", kind.substr(0, SHOWN), proto.substr(0, SHOWN));
    if (gst_sdp_media_get_port(media) == 0) return "a disabled data section (port 0)";
    if (!attribute(sdp.get(), media, "ice-ufrag") || !attribute(sdp.get(), media, "ice-pwd"))
        return "no ICE credentials";
    if (!attribute(sdp.get(), media, "fingerprint")) return "no DTLS fingerprint";
    return std::nullopt;
}

}  // namespace engine::net::detail
