#include "offer_check.hpp"

#include <algorithm>
#include <charconv>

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

std::string_view text_of(const gchar* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// A number as the draft writes an SCTP port or a count of streams: 1 to 65535 in decimal digits.
std::optional<unsigned> draft_number(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || text.starts_with('0') || port > 65535)
        return std::nullopt;
    return port;
}

// Whether the media section is a data section in RFC 8841's notation.
bool rfc_data_section(const GstSDPMedia* media) {
    const std::string_view proto = text_of(gst_sdp_media_get_proto(media));
    return (proto == "UDP/DTLS/SCTP" || proto == "TCP/DTLS/SCTP") && gst_sdp_media_formats_len(media) == 1 &&
           text_of(gst_sdp_media_get_format(media, 0)) == "webrtc-datachannel";
}

// Whether the media section is a data section in the draft's notation: one format, the SCTP port,
// which an `a=sctpmap:<port> webrtc-datachannel [<streams>]` maps to the data channels.
bool draft_data_section(const GstSDPMedia* media) {
    if (text_of(gst_sdp_media_get_proto(media)) != DRAFT_DATA_PROTO || gst_sdp_media_formats_len(media) != 1)
        return false;
    const std::string_view format = text_of(gst_sdp_media_get_format(media, 0));
    if (!draft_number(format)) return false;
    const std::string mapped = fmt::format("{} webrtc-datachannel", format);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (text_of(a->key) != "sctpmap") continue;
        const std::string_view value = text_of(a->value);
        if (!value.starts_with(mapped)) continue;
        const std::string_view streams = value.substr(mapped.size());
        if (streams.empty() || (streams.starts_with(' ') && draft_number(streams.substr(1)))) return true;
    }
    return false;
}

bool data_section(const GstSDPMedia* media) {
    return text_of(gst_sdp_media_get_media(media)) == "application" &&
           (rfc_data_section(media) || draft_data_section(media));
}

GstSDPMedia* first_data_section(GstSDPMessage* sdp) {
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        // The message hands its media out read-only, but they are its own to change in place.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        if (text_of(gst_sdp_media_get_media(media)) == "application") return media;
    }
    return nullptr;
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
    // A few characters say what it is; the rest is the peer's to fill.
    constexpr std::size_t SHOWN = 32;
    if (!data_section(media)) {
        return fmt::format("a media section of another kind ({} {})",
                           text_of(gst_sdp_media_get_media(media)).substr(0, SHOWN),
                           text_of(gst_sdp_media_get_proto(media)).substr(0, SHOWN));
    }
    if (gst_sdp_media_get_port(media) == 0) return "a disabled data section (port 0)";
    if (!attribute(sdp.get(), media, "ice-ufrag") || !attribute(sdp.get(), media, "ice-pwd"))
        return "no ICE credentials";
    if (!attribute(sdp.get(), media, "fingerprint")) return "no DTLS fingerprint";
    return std::nullopt;
}

bool valid_offer_id(std::string_view id) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    return !id.empty() && id.size() <= MAX_OFFER_ID_CHARS && std::all_of(id.begin(), id.end(), allowed);
}

std::string data_section_proto(const GstSDPMessage* offer) {
    for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
        if (data_section(media)) return std::string(text_of(gst_sdp_media_get_proto(media)));
    }
    return {};
}

void answer_in_offers_form(GstSDPMessage* answer, std::string_view offer_proto) {
    GstSDPMedia* media = first_data_section(answer);
    if (media == nullptr || offer_proto.empty() || !rfc_data_section(media)) return;
    if (offer_proto != DRAFT_DATA_PROTO) {
        gst_sdp_media_set_proto(media, std::string(offer_proto).c_str());
        return;
    }
    // Without `a=sctp-port`, RFC 8841 takes 5000.
    std::string port = "5000";
    for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (text_of(a->key) != "sctp-port") continue;
        if (draft_number(text_of(a->value))) port = text_of(a->value);
        gst_sdp_media_remove_attribute(media, i);
    }
    gst_sdp_media_set_proto(media, std::string(DRAFT_DATA_PROTO).c_str());
    gst_sdp_media_replace_format(media, 0, port.c_str());
    // The streams the association may carry: SCTP's most, which RFC 8831 asks for; the channels
    // use only the first few.
    constexpr unsigned SCTP_STREAMS = 65535;
    gst_sdp_media_add_attribute(media, "sctpmap", fmt::format("{} webrtc-datachannel {}", port, SCTP_STREAMS).c_str());
}

}  // namespace engine::net::detail
