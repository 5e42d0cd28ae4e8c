#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::net::detail {

// Why an offer cannot set up our data channels; nothing when it can. An offer we answer holds
// exactly what they need: one media section, an application one of the data-channel kind
// (`m=application <port> UDP/DTLS/SCTP webrtc-datachannel`, or TCP/DTLS/SCTP), not disabled, with
// ICE credentials (`a=ice-ufrag`, `a=ice-pwd`) and a DTLS fingerprint (`a=fingerprint`), each in the
// section or for the whole session. Anything else would be answered with a description that sets
// nothing up, or would echo the offerer's own credentials back.
std::optional<std::string> unusable_offer(std::string_view sdp);

}  // namespace engine::net::detail
