// Which offers the socket answers: only one that can set up our data channels.
#include <string>

#include <gtest/gtest.h>

#include "offer_check.hpp"

using engine::net::detail::unusable_offer;

namespace {

// An offer as a peer of ours makes it, but for its session id, credentials and fingerprint.
const std::string SESSION = "v=0\r\no=- 4435901092286446303 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                            "a=ice-options:trickle\r\na=group:BUNDLE application0\r\n";
const std::string DATA_LINE = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string UFRAG = "a=ice-ufrag:HFho565UxY6+w2D70TNNPwfitnPJlpoP\r\n";
const std::string PWD = "a=ice-pwd:Nw5429qbDb9O/HO5KVIc1OlF2k7+8XyL\r\n";
const std::string FINGERPRINT =
    "a=fingerprint:sha-256 94:F4:86:30:38:7E:93:5C:D9:20:58:3B:C7:3F:95:67:6C:A8:E2:84:8D:FD:1C:9C:5B:0A:94:1E:C2:D0:30:72\r\n";
const std::string SECTION_REST = "c=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:application0\r\na=sctp-port:5000\r\n"
                                 "a=max-message-size:65535\r\n";

std::string data_section(const std::string& m_line = DATA_LINE) { return m_line + SECTION_REST + UFRAG + PWD + FINGERPRINT; }

}  // namespace

TEST(OfferCheck, AnswersOnlyWhatSetsUpOurDataChannels) {
    struct Case {
        const char* what;
        std::string sdp;
        bool usable;
    };
    const Case cases[] = {
        {"our own kind of offer", SESSION + data_section(), true},
        {"credentials and fingerprint for the whole session",
         SESSION + UFRAG + PWD + FINGERPRINT + DATA_LINE + SECTION_REST, true},
        {"over TCP", SESSION + data_section("m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n"), true},
        {"line feeds alone", "v=0\no=- 1 0 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
                             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n" + UFRAG + PWD + FINGERPRINT, true},
        {"empty", "", false},
        {"blank", " \r\n", false},
        {"text that is no SDP", "hello there", false},
        {"a JSON object", R"({"type":"offer"})", false},
        {"only a session, no media", SESSION, false},
        {"only audio", SESSION + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + UFRAG + PWD + FINGERPRINT, false},
        {"audio beside the data section",
         SESSION + data_section() + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + UFRAG + PWD + FINGERPRINT, false},
        {"two data sections", SESSION + data_section() + data_section(), false},
        {"the old data-channel form", SESSION + data_section("m=application 9 DTLS/SCTP 5000\r\n"), false},
        {"application of another kind", SESSION + data_section("m=application 9 UDP/BFCP *\r\n"), false},
        {"a disabled data section", SESSION + data_section("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
         false},
        {"no ICE user fragment", SESSION + DATA_LINE + SECTION_REST + PWD + FINGERPRINT, false},
        {"no ICE password", SESSION + DATA_LINE + SECTION_REST + UFRAG + FINGERPRINT, false},
        {"an empty ICE password", SESSION + DATA_LINE + SECTION_REST + UFRAG + "a=ice-pwd:\r\n" + FINGERPRINT, false},
        {"no fingerprint", SESSION + DATA_LINE + SECTION_REST + UFRAG + PWD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto why = unusable_offer(c.sdp);
        EXPECT_EQ(!why.has_value(), c.usable) << why.value_or("");
    }
}
