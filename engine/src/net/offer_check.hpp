#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gst/sdp/sdp.h>

namespace engine::net::detail {

// The proto of a data section in the notation of the SCTP-over-DTLS draft that came before
// RFC 8841: `m=application <port> DTLS/SCTP <SCTP port>` with `a=sctpmap:<SCTP port>
// webrtc-datachannel <streams>`. Some WebRTC stacks still offer in it.
inline constexpr std::string_view DRAFT_DATA_PROTO = "DTLS/SCTP";

// Why an offer cannot set up our data channels; nothing when it can. An offer we answer holds
// exactly what they need: one media section, an application one of the data-channel kind, not
// disabled, in either notation (RFC 8841's `UDP/DTLS/SCTP webrtc-datachannel`, or TCP/DTLS/SCTP;
// or the draft's `DTLS/SCTP <SCTP port>` with its `a=sctpmap`), with ICE credentials
// (`a=ice-ufrag`, `a=ice-pwd`) and a DTLS fingerprint (`a=fingerprint`), each in the section or
// for the whole session. Anything else would be answered with a description that sets nothing
// up, or would echo the offerer's own credentials back.
std::optional<std::string> unusable_offer(std::string_view sdp);

// An offer may carry a name of the offerer's choosing, `offer_id`, which the answer carries back,
// so that an offerer that has offered more than once tells which offer an answer is for: 1 to
// MAX_OFFER_ID_CHARS characters, each an ASCII letter, a digit, `-` or `_` (a UUID fits, and it
// goes into a log line as it is).
inline constexpr std::size_t MAX_OFFER_ID_CHARS = 64;
bool valid_offer_id(std::string_view id);

// The proto of the data section of an offer that unusable_offer() takes ("UDP/DTLS/SCTP",
// "TCP/DTLS/SCTP" or DRAFT_DATA_PROTO); empty when it has none.
std::string data_section_proto(const GstSDPMessage* offer);

// Rewrites the data section of our answer (as the WebRTC stack writes it: RFC 8841's notation
// over UDP, whatever the offer's) in the notation of the offer it answers, whose data section has
// `offer_proto`: an offerer may hold the answer to the form it offered in. The two notations say
// the same: the SCTP port moves between `a=sctp-port` and the m-line's format with its
// `a=sctpmap`.
void answer_in_offers_form(GstSDPMessage* answer, std::string_view offer_proto);

}  // namespace engine::net::detail
