// Which offers the socket answers: only one that can set up our data channels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "offer_check.hpp"

using engine::net::detail::answer_in_offers_form;
using engine::net::detail::data_section_proto;
using engine::net::detail::unusable_offer;
using engine::net::detail::valid_offer_id;

namespace {

// An offer as a peer of ours makes it, but for its session id, credentials and fingerprint.
const std::string SESSION = "v=0\r\no=- 4435901092286446303 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                            "a=ice-options:trickle\r\na=group:BUNDLE application0\r\n";
// The tests use this line in two roles: as the m-line of offers made here, and as the m-line our
// stack writes in its answer, which must come back unchanged when the offer had the same notation.
// An edit here therefore moves both input and expectation.
const std::string DATA_LINE = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
// The two credentials and the fingerprint are separate constants, each ending in its own CRLF, so
// that a case can leave one out or put them before the m-line, where they hold for the whole
// session.
const std::string UFRAG = "a=ice-ufrag:HFho565UxY6+w2D70TNNPwfitnPJlpoP\r\n";
const std::string PWD = "a=ice-pwd:Nw5429qbDb9O/HO5KVIc1OlF2k7+8XyL\r\n";
const std::string FINGERPRINT =
    "a=fingerprint:sha-256 94:F4:86:30:38:7E:93:5C:D9:20:58:3B:C7:3F:95:67:6C:A8:E2:84:8D:FD:1C:9C:5B:0A:94:1E:C2:D0:30:72\r\n";
// These lines belong to a media section and must follow an m-line. They carry `a=sctp-port`, which
// is how RFC 8841's notation names the SCTP port.
const std::string SECTION_REST = "c=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:application0\r\na=sctp-port:5000\r\n"
                                 "a=max-message-size:65535\r\n";

// Only the m-line varies, so a refused case built by this call alone is refused for its m-line or
// for what that m-line demands. Given DRAFT_LINE, for instance, the section still says
// `a=sctp-port:5000` but has no `a=sctpmap`, and must be refused.
std::string data_section(const std::string& m_line = DATA_LINE) { return m_line + SECTION_REST + UFRAG + PWD + FINGERPRINT; }

// A data section in the SCTP-over-DTLS draft's notation, with its own `a=sctpmap` line.
std::string draft_section(const std::string& m_line, const std::string& sctpmap) {
    // Nothing here adds `a=sctp-port`, so the SCTP port stands only in the m-line and in the line
    // passed as `sctpmap`. That lets a case make the two agree or differ, or pass an `a=sctp-port`
    // line instead to mix the notations.
    return m_line + "c=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n" + sctpmap + UFRAG + PWD + FINGERPRINT;
}
// The 9 is the transport port and the 5000 the SCTP port. In the draft's notation the SCTP port
// takes the place where RFC 8841 writes `webrtc-datachannel`.
const std::string DRAFT_LINE = "m=application 9 DTLS/SCTP 5000\r\n";

// An offer as aiortc 1.4 writes it, but for its credentials: the draft's notation, its candidates
// inside.
const std::string AIORTC_OFFER =
    "v=0\r\no=- 4006587073 4006587073 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\nm=application 36610 DTLS/SCTP 5000\r\nc=IN IP4 192.0.2.2\r\na=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 36610 typ host\r\n"
    "a=candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 fd00::2 55136 typ host\r\n"
    "a=end-of-candidates\r\na=ice-ufrag:8XhF\r\na=ice-pwd:NRQuhfVOdhgWRMXXsxh7vS\r\n"
    "a=fingerprint:sha-256 "
    "51:59:9E:7D:6F:B7:F8:AF:E5:C7:74:09:BB:3F:A2:59:0F:E2:1A:C7:38:D0:7C:E6:2C:02:72:3B:03:84:8E:A4\r\n"
    "a=setup:actpass\r\n";

}  // namespace

// Runs each description through unusable_offer, which returns a reason for refusing it, or nothing
// when the offer can be answered. Only whether there is a reason is checked, so its wording may
// change freely.
TEST(OfferCheck, AnswersOnlyWhatSetsUpOurDataChannels) {
    struct Case {
        const char* what;
        std::string sdp;
        bool usable;
    };
    // Most refused rows stay close to a usable one, so that a single difference decides. SCTP port
    // 5001 passes when m-line and `a=sctpmap` both say it, but 5000 in one and 5001 in the other
    // is refused. A 0 straight after `m=application` disables the section, while a 0 after
    // `DTLS/SCTP` is an SCTP port out of range.
    const Case cases[] = {
        {"our own kind of offer", SESSION + data_section(), true},
        {"credentials and fingerprint for the whole session",
         SESSION + UFRAG + PWD + FINGERPRINT + DATA_LINE + SECTION_REST, true},
        {"over TCP", SESSION + data_section("m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n"), true},
        {"aiortc's, in the draft's notation", AIORTC_OFFER, true},
        {"the draft's notation without a count of streams",
         SESSION + draft_section(DRAFT_LINE, "a=sctpmap:5000 webrtc-datachannel\r\n"), true},
        {"the draft's notation on another SCTP port",
         SESSION + draft_section("m=application 9 DTLS/SCTP 5001\r\n", "a=sctpmap:5001 webrtc-datachannel 1024\r\n"),
         true},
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
        {"the draft's notation without its a=sctpmap", SESSION + data_section(DRAFT_LINE), false},
        {"the draft's notation mapping another port",
         SESSION + draft_section(DRAFT_LINE, "a=sctpmap:5001 webrtc-datachannel 65535\r\n"), false},
        {"the draft's notation mapping another protocol",
         SESSION + draft_section(DRAFT_LINE, "a=sctpmap:5000 bfcp 65535\r\n"), false},
        {"the draft's notation with two SCTP ports",
         SESSION + draft_section("m=application 9 DTLS/SCTP 5000 5001\r\n", "a=sctpmap:5000 webrtc-datachannel\r\n"),
         false},
        {"the draft's notation with SCTP port 0",
         SESSION + draft_section("m=application 9 DTLS/SCTP 0\r\n", "a=sctpmap:0 webrtc-datachannel\r\n"), false},
        {"the draft's notation with a count of streams that is no number",
         SESSION + draft_section(DRAFT_LINE, "a=sctpmap:5000 webrtc-datachannel many\r\n"), false},
        {"the draft's proto with RFC 8841's format",
         SESSION + draft_section("m=application 9 DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n"), false},
        {"a disabled data section in the draft's notation",
         SESSION + draft_section("m=application 0 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel\r\n"), false},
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
        // An empty optional means usable, hence the negation. When a usable row fails, the message
        // shows the reason given; when a bad row gets through there is none to show.
        EXPECT_EQ(!why.has_value(), c.usable) << why.value_or("");
    }
}

TEST(OfferCheck, AnOfferMayNameItselfInLettersDigitsDashesAndUnderscoresUpTo64) {
    struct Case {
        const char* what;
        std::string id;
        bool valid;
    };
    // The limit is tried from both sides: 62 letters plus `-_` make exactly 64 characters and
    // pass, 65 fail. The last row ends in a two-byte UTF-8 letter, which must not count as a
    // letter here.
    const Case cases[] = {
        {"a UUID", "6f1c1f0e-54a3-4b8e-9a0e-2d2b1f3c4d5e", true},
        {"one character", "7", true},
        {"64 characters", std::string(62, 'x') + "-_", true},
        {"65 characters", std::string(65, 'x'), false},
        {"empty", "", false},
        {"a blank", "a b", false},
        {"a dot", "a.b", false},
        {"a line break", "a\nb", false},
        {"a letter beyond ASCII", "caf\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid_offer_id(c.id), c.valid);
    }
}

// Parses an offer and our answer, has answer_in_offers_form rewrite the answer in place, then
// searches its text for what must have changed and what must have stayed.
TEST(OfferCheck, OurAnswerWritesItsDataSectionInTheNotationOfTheOffer) {
    // Our answer as the WebRTC stack writes it: RFC 8841's notation over UDP, whatever the offer's.
    const std::string answer = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" +
                               DATA_LINE + "c=IN IP4 0.0.0.0\r\n" + UFRAG + PWD +
                               "a=mid:0\r\na=setup:active\r\na=sctp-port:5000\r\n" + FINGERPRINT +
                               "a=max-message-size:65535\r\n";
    struct Case {
        const char* offer;
        std::string offer_sdp;
        std::string m_line;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    // The aiortc offer has transport port 36610, yet the expected m-line says 9: the answer takes
    // over the offer's notation, not its port.
    const Case cases[] = {
        {"RFC 8841's over UDP", SESSION + data_section(), DATA_LINE, {"a=sctp-port:5000\r\n"}, {"a=sctpmap"}},
        {"RFC 8841's over TCP", SESSION + data_section("m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n"),
         "m=application 9 TCP/DTLS/SCTP webrtc-datachannel\r\n", {"a=sctp-port:5000\r\n"}, {"a=sctpmap"}},
        {"the draft's", AIORTC_OFFER, DRAFT_LINE, {"a=sctpmap:5000 webrtc-datachannel 65535\r\n"}, {"a=sctp-port"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offer);
        GstSDPMessage* offer = nullptr;
        GstSDPMessage* ours = nullptr;
        // A failed parse ends the test here, since the calls below need both messages.
        ASSERT_EQ(gst_sdp_message_new_from_text(c.offer_sdp.c_str(), &offer), GST_SDP_OK);
        ASSERT_EQ(gst_sdp_message_new_from_text(answer.c_str(), &ours), GST_SDP_OK);
        answer_in_offers_form(ours, data_section_proto(offer));
        gchar* text = gst_sdp_message_as_text(ours);
        // The text is copied because GStreamer hands over a buffer that the caller must release
        // with g_free, and the checks below still read it.
        const std::string written = text;
        g_free(text);
        gst_sdp_message_free(ours);
        gst_sdp_message_free(offer);

        // The expected line includes its CRLF, so extra text after the format would fail the
        // match.
        EXPECT_NE(written.find(c.m_line), std::string::npos) << written;
        for (const auto& part : c.holds) EXPECT_NE(written.find(part), std::string::npos) << part << " not in\n" << written;
        // These are bare attribute names without a value, so a leftover line is caught whatever
        // port it gives.
        for (const auto& part : c.lacks) EXPECT_EQ(written.find(part), std::string::npos) << part << " in\n" << written;
        // All else as it was: the credentials, the fingerprint, the largest message.
        for (const auto& part : {UFRAG, PWD, FINGERPRINT, std::string("a=max-message-size:65535\r\n")})
            EXPECT_NE(written.find(part), std::string::npos) << part << " not in\n" << written;
        // The rewritten answer must itself pass the offer check. For the draft's row this also
        // proves that the port in the m-line and the one in `a=sctpmap` agree.
        EXPECT_EQ(unusable_offer(written), std::nullopt) << "not a data section any more:\n" << written;
    }
}
