// The host's room logic, driven pass by pass on a scripted socket, checking
// the exact bytes sent to each peer on each channel.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <iomanip>
#include <array>
#include <set>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_harness.hpp"
#include "world/world_layout.hpp"

using namespace std::chrono_literals;
using namespace test_support;
namespace cm = net::client_message;
namespace sm = net::server_message;

namespace test_support {
// Failures show each packet as: peer, channel, message tag and bytes.
inline void PrintTo(const SentPacket& p, std::ostream* os) {
    *os << "{to peer " << int(p.to.bytes[15]) << ", channel " << p.channel << ", ";
    // The tag is the index of the decoded alternative, which tells at a glance which message went
    // out. A packet that does not decode is still printed with its size and bytes, so a broken
    // encoding can be read from the failure text alone.
    if (auto m = net::decode_server_message(p.bytes))
        *os << "tag " << m->index();
    else
        *os << "undecodable";
    *os << ", " << p.bytes.size() << " bytes:";
    // std::setw holds for one output only, so it is repeated for each byte, while std::hex stays
    // on the stream, so std::dec puts it back before the next number. At most 48 bytes are shown,
    // which keeps a long chat line or flower list readable.
    for (std::size_t i = 0; i < std::min<std::size_t>(p.bytes.size(), 48); ++i)
        *os << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(p.bytes[i]) << std::dec;
    // The full size was printed above, so the dots lose nothing but the bytes themselves.
    if (p.bytes.size() > 48) *os << " ...";
    *os << "}";
}
}  // namespace test_support

namespace {

// Expected packets go through the real encoder, so a comparison covers recipient, channel and
// exact bytes at once. Channel 0 is the default because the room's events travel there; the
// snapshot tests pass 1.
SentPacket to(const PeerId& p, const net::ServerMessage& m, std::size_t channel = 0) {
    return {p, channel, net::encode_server_message(m)};
}

// The same message to each peer, in the given order.
std::vector<SentPacket> to_each(const std::vector<PeerId>& peers, const net::ServerMessage& m,
                                std::size_t channel = 0) {
    // The order of `peers` is part of the expectation, since the tests compare whole vectors. The
    // host sends to its players in the order of their ids, so A, B, C is right for players that
    // joined in that order.
    std::vector<SentPacket> out;
    for (const auto& p : peers) out.push_back(to(p, m, channel));
    return out;
}

// The parts are laid end to end in the order the host is expected to send them: the whole first
// message to its recipients, then the whole second one. Swapped parts make a test fail even when
// the same packets were sent.
std::vector<SentPacket> concat(std::initializer_list<std::vector<SentPacket>> parts) {
    std::vector<SentPacket> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// P does not become a player in any test here: it is a peer that has connected without a valid
// Hello, or one the host has never met. A packet addressed to it, beyond the announcement,
// therefore means that something leaked to a non-player.
const PeerId A = peer(1), B = peer(2), C = peer(3), D = peer(4), P = peer(9);

// std::string's own repeat constructor takes a single char, while the characters repeated here are
// several bytes long. Zero times gives the empty string.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Characters a peer may hide in text, in UTF-8.
const std::string RLO = "\xE2\x80\xAE";      // right-to-left override
// Dropped outright wherever it stands, unlike the joiners and fillers below, which stay in a text
// that shows something.
const std::string ZWSP = "\xE2\x80\x8B";     // zero-width space
const std::string BOM = "\xEF\xBB\xBF";      // byte-order mark
// A joiner is kept inside a text with something to see, since dropping it would break FAMILY into
// three separate people, but it does not count as visible: a name or chat line made of nothing
// else is blank.
const std::string ZWJ = "\xE2\x80\x8D";      // zero-width joiner
const std::string ZWNJ = "\xE2\x80\x8C";     // zero-width non-joiner
const std::string HANGUL_FILLER = "\xE3\x85\xA4";  // a letter drawn as a blank
// Woman, ZWJ, woman, ZWJ, girl: one family emoji, 18 bytes.
const std::string FAMILY = "\xF0\x9F\x91\xA9" + ZWJ + "\xF0\x9F\x91\xA9" + ZWJ + "\xF0\x9F\x91\xA7";

// A room whose players A, B, C (ids 0, 1, 2) have joined, in that order.
struct ThreePlayers : HostHarness {
    // The order of the joins hands out the ids, and later expectations such as PlayerLeft{1} for B
    // rest on it. Each join clears what it sent on channel 0, so a test starts with nothing there
    // to take.
    explicit ThreePlayers(Options o = {}) : HostHarness(o) {
        join(A, "Ann");
        join(B, "Bob");
        join(C, "Cid");
    }
};

// A compact view of the state that a dropped message must leave alone.
std::string digest(net::ServerState& s, net::RoomInfo& room) {
    // Two digests are compared before and after a message that must be dropped, so whatever such a
    // message might wrongly change belongs in here. What moves on its own stays out: the time at
    // which a peer was last heard changes with any packet, even an undecodable one, and the
    // remaining times change with each pass.
    std::ostringstream out;
    for (const auto& [id, p] : s.players) {
        // Names enter by their length. A hat is packed into one number, kind times 256 plus
        // colour, so {1, 4} reads 260 and {0, 0} reads 0; -1 for no hat cannot be mistaken for
        // either.
        out << id << ':' << p.name.size() << ',' << p.x << ',' << p.y << ',' << p.z << ',' << p.yaw << ','
            << int(p.avatar) << ',' << (p.hat ? int(p.hat->kind) * 256 + p.hat->color : -1) << ';';
    }
    out << "|pending " << s.pending_peers.size() << "|p2p " << s.peer_to_player.size() << "|next " << s.next_player_id
        << "|picked";
    // The ids themselves are listed and not just their number, so one flower exchanged for another
    // shows as well.
    for (auto f : s.picked_flowers) out << ' ' << f;
    out << "|room " << s.room_picked << "|queue " << s.respawn_queue.size() << "|hunt";
    for (auto h : s.hunt_remaining) out << ' ' << h;
    for (const auto& [id, n] : s.hunt_scores) out << ' ' << id << '=' << n;
    out << "|vote " << s.pending_game.has_value();
    // The votes can be read only while a vote is open; the flag written just before tells "no
    // vote" apart from a vote without votes.
    if (s.pending_game) out << ' ' << s.pending_game->yes_votes.size() << ' ' << s.pending_game->no_votes.size();
    out << "|seek " << s.hide_seek.has_value() << "|goal " << s.goal_reached << "|count " << room.player_count;
    return out.str();
}

// Only queues the message: the host sees it in the next pass. Without a channel given, the harness
// sends a Position on channel 1, the one from which the host accepts it.
void move_to(HostHarness& h, const PeerId& p, float x, float y, float z, float yaw = 0.0f) {
    h.send(p, cm::Position{x, y, z, yaw});
}

// One pass of `span`, then back to passes of a millisecond; what it sent is forgotten.
void let_time_pass(HostHarness& h, engine::Duration span) {
    // The step must be set before the pass, since the pass advances the clock by it. Afterwards it
    // is 1 ms whatever it was before, so a harness built with another step has to set its own
    // again.
    h.set_step(span);
    h.pass();
    h.set_step(1ms);
    h.take_sent();
}

}  // namespace

// ---- start-up ----

TEST(HostStart, PrintsTheThreeLinesThenOpensTheSocketWithTheHostSettings) {
    // Both variables would replace the defaults checked below, so a value from the developer's
    // shell must not reach this host.
    unsetenv("PELLWICK_STUN_SERVERS");
    unsetenv("PELLWICK_ICE_ADDRESSES");
    HostHarness h;
    // Building the app opens nothing. The socket comes with the first pass, which is why the
    // output of exactly that pass is captured.
    EXPECT_FALSE(h.app.world().has_resource<net::HostSocket>());
    testing::internal::CaptureStdout();
    h.pass();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Room UUID:      room-1\nDisplay name:  Meadow\nSignaling URL: ws://signal.test/room-1\n");
    // Fatal, because the lines below read the settings that the opener was called with.
    ASSERT_TRUE(h.app.world().has_resource<net::HostSocket>());

    ASSERT_TRUE(h.socket().settings.has_value());
    const auto& s = *h.socket().settings;
    EXPECT_EQ(s.room_url, "ws://signal.test/room-1");
    ASSERT_EQ(s.channels.size(), 2u);
    // Channel 0 is ordered and resends without limit, since joins, chat and picks must arrive and
    // in order. Channel 1 is unordered and resends nothing: it carries positions and snapshots,
    // where a late packet is already outdated by the next one.
    EXPECT_TRUE(s.channels[0].ordered);
    EXPECT_FALSE(s.channels[0].max_retransmits.has_value());
    EXPECT_FALSE(s.channels[1].ordered);
    EXPECT_EQ(s.channels[1].max_retransmits, std::optional<std::uint16_t>(0));
    EXPECT_EQ(s.stun_servers, (std::vector<std::string>{std::string(net::HOST_STUN_SERVERS[0]),
                                                        std::string(net::HOST_STUN_SERVERS[1])}));
    // The host never gives up on its signalling server: 0.5 s, then twice as long, up to 5 s.
    EXPECT_EQ(s.signaling_attempts, 0);
    // Doubling from 500 ms gives waits of 0.5, 1, 2 and 4 s; the next would be 8 s and is held at
    // 5 s. An outage of any length is thus followed by a new try within about 5 s of the last one.
    EXPECT_EQ(s.signaling_retry_delay, std::chrono::milliseconds(500));
    EXPECT_EQ(s.signaling_max_retry_delay, std::chrono::milliseconds(5'000));
    EXPECT_EQ(s.keep_alive_interval, std::chrono::milliseconds(10'000));
    EXPECT_TRUE(s.ice_addresses.empty());
    // Peers count against this bound until the host admits them, which it does on their Hello (the
    // handshake test checks the socket's `admitted` list). Players in the room therefore do not
    // use up places meant for newcomers.
    EXPECT_EQ(s.max_unadmitted_peers, net::HOST_MAX_PENDING_PEERS) << "peers that only connect are bounded";
}

// Reads the settings straight from the function that builds them, without a host, since only the
// parsing of the two variables matters here.
TEST(HostStart, EnvironmentReplacesStunServersAndIceAddresses) {
    // Set but empty means no STUN servers at all. That differs from an unset variable, which
    // leaves the two defaults seen in the test above.
    setenv("PELLWICK_STUN_SERVERS", "", 1);
    setenv("PELLWICK_ICE_ADDRESSES", "127.0.0.1, ::1", 1);
    auto s = net::host_socket_settings_from_environment("ws://x/r");
    // The environment belongs to the whole process, so both variables go again before a later test
    // builds a host from it.
    unsetenv("PELLWICK_STUN_SERVERS");
    unsetenv("PELLWICK_ICE_ADDRESSES");
    EXPECT_TRUE(s.stun_servers.empty());
    EXPECT_EQ(s.ice_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(HostStart, StartValuesOfTheRoom) {
    // A goal of 0 is kept as given and not taken to mean "use the default", which is the 100 seen
    // in the progress messages of the pick tests.
    HostHarness h({.flower_goal = 0});
    EXPECT_EQ(h.room().room_id, "room-1");
    EXPECT_EQ(h.room().display_name, "Meadow");
    EXPECT_EQ(h.room().player_count, 0u);
    EXPECT_EQ(h.state().flower_goal, 0u);
    EXPECT_EQ(h.state().flowers, flower_spawn_points());
    EXPECT_GT(h.state().flowers.size(), 0u);
    EXPECT_EQ(h.timer().period, 50ms);
    EXPECT_EQ(h.timer().elapsed, 0ns);
    EXPECT_EQ(h.state().next_player_id, 0u);
    EXPECT_FALSE(h.state().goal_reached);
}

// The opener hands back a null pointer, so the HostSocket resource is never inserted and the
// systems that need it are skipped. A peer connects and three passes run, and neither the pending
// list nor the snapshot timer may move.
TEST(HostStart, WithoutASocketTheHostSystemsDoNotRun) {
    HostHarness h;
    h.app.insert_resource(net::HostSocketOpener{[](PeerSocketSettings) { return std::unique_ptr<PeerSocket>(); }});
    h.connect(A);
    h.pass(3);
    EXPECT_FALSE(h.app.world().has_resource<net::HostSocket>());
    EXPECT_TRUE(h.state().pending_peers.empty());
    EXPECT_EQ(h.timer().elapsed, 0ns) << "the snapshot timer is not ticked either";
}

// ---- connections and the handshake ----

TEST(HostJoin, HandshakeWithPlayersAlreadyPresent) {
    // Three peers come in one after another, so that the same handshake is seen in an empty room,
    // with one player present, and with flowers picked and a hat changed. A newcomer first learns
    // its own id, then the flowers, then who is there; only then do the others hear of it.
    HostHarness h;
    h.connect(A);
    h.pass();
    EXPECT_EQ(h.take_sent(), (std::vector{to(A, sm::HostAnnounce{host_peer_id().bytes})}));
    EXPECT_TRUE(h.state().pending_peers.contains(A));

    // The first player: its id, the (empty) flower state, nothing to anybody else.
    h.send(A, cm::Hello{"Ann", 1, std::nullopt});
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(A, sm::YouAre{0}), to(A, sm::FlowerState{})}));
    EXPECT_EQ(h.room().player_count, 1u);

    // The second: its id, the flowers, player 0; player 0 hears of it.
    h.connect(B);
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(B, sm::HostAnnounce{host_peer_id().bytes})}));
    h.send(B, cm::Hello{"Bob", 2, net::WireHat{1, 4}});
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(B, sm::YouAre{1}), to(B, sm::FlowerState{}),
                                           to(B, sm::PlayerJoined{0, "Ann", 1, std::nullopt}),
                                           to(A, sm::PlayerJoined{1, "Bob", 2, net::WireHat{1, 4}})}));

    // Picked flowers and a changed hat reach the third.
    h.send(A, cm::PickFlower{5});
    // Flower 5 is picked before flower 3, yet the state sent to the newcomer below lists {3, 5}:
    // it is ordered by id and not by the time of the pick.
    h.send(A, cm::PickFlower{3});
    h.send(B, cm::HatChange{net::WireHat{2, 0}});
    h.pass();
    // Throws away the relays of the picks and the hat, so that what follows holds nothing but the
    // third player's handshake.
    h.take_sent();
    h.connect(C);
    h.send(C, cm::Hello{"", 3, std::nullopt});  // in the pass of its connection: pending already
    h.pass();
    EXPECT_EQ(h.take_sent(0),
              (std::vector{to(C, sm::HostAnnounce{host_peer_id().bytes}), to(C, sm::YouAre{2}),
                           to(C, sm::FlowerState{{3, 5}}), to(C, sm::PlayerJoined{0, "Ann", 1, std::nullopt}),
                           to(C, sm::PlayerJoined{1, "Bob", 2, net::WireHat{2, 0}}),
                           to(A, sm::PlayerJoined{2, "Player 2", 3, std::nullopt}),
                           to(B, sm::PlayerJoined{2, "Player 2", 3, std::nullopt})}));
    EXPECT_EQ(h.room().player_count, 3u);
    const auto& record = h.state().players.at(2);
    EXPECT_EQ(record.name, "Player 2");
    // A player stands at the origin with yaw 0 until its first Position arrives, and snapshots
    // carry those zeros in the meantime.
    EXPECT_EQ(record.x, 0.0f);
    EXPECT_EQ(record.yaw, 0.0f);
    // Each Hello takes its peer in: its connection no longer counts among the pending ones.
    EXPECT_EQ(h.socket().admitted, (std::vector<PeerId>{A, B, C}));
}

// Checks the two ways in which a Hello can be refused, then that coming back counts as a new join.
// Ids name players in messages such as PlayerLeft, so giving one out twice would mix up two
// people.
TEST(HostJoin, OneJoinPerConnectionAndIdsAreNeverReused) {
    HostHarness h;
    h.connect(A);
    h.pass();
    h.take_sent();
    // Two Hellos in one pass: the second is dropped.
    h.send(A, cm::Hello{"Ann", 0, std::nullopt});
    h.send(A, cm::Hello{"Again", 0, std::nullopt});
    // A Hello from a peer that never connected is dropped.
    h.send(P, cm::Hello{"Ghost", 0, std::nullopt});
    h.pass();
    // One YouAre and one FlowerState: the second Hello finds its peer no longer pending, and the
    // ghost was never pending at all. Neither gets an answer.
    EXPECT_EQ(h.take_sent(0), (std::vector{to(A, sm::YouAre{0}), to(A, sm::FlowerState{})}));
    EXPECT_EQ(h.state().players.size(), 1u);
    EXPECT_EQ(h.state().players.at(0).name, "Ann");

    // Leaving and coming back gives a new, higher id.
    h.disconnect(A);
    h.pass();
    // The id is 1 although 0 is free again, and it is not 2 or 3 although two more Hellos were
    // sent: a refused Hello uses up no id.
    EXPECT_EQ(h.join(A, "Ann"), 1u);
    EXPECT_FALSE(h.state().players.contains(0));
}

// A name reaches the others (and the host's log) on one line and without hidden controls, which
// could drive a terminal, break or reverse a line or hide the name wherever it is shown, and never
// blank (nothing in it shows), so that everyone sees the player come and go.
TEST(HostJoin, NamesLoseTheirHiddenControlsAndABlankOneGetsAStandIn) {
    // The strings are std::string because one case holds a NUL byte, which would end a plain C
    // string; its length of 6 is given by hand for the same reason.
    struct Case {
        const char* what;
        std::string sent;
        std::string stored;
    };
    // The cases fix an order of steps: hidden characters go and runs of breaks become one space,
    // then the text is cut to 24 bytes at a character boundary, then it is judged blank or not. A
    // bell, 23 letters and a 2-byte é come to 25 bytes without the bell, so é goes whole and 23
    // letters stay. With 22 letters, a C1 control and é, the rest is exactly 24 bytes and é fits.
    // 24 spaces and a letter lose the letter to the cut and end as "Player 1".
    const std::vector<Case> cases{
        {"plain", "Bob", "Bob"},
        {"escape sequences and a line break", "ctl\x1B[31mRED\x1B[0m\r\n", "ctl[31mRED[0m "},
        {"tab, NUL and DEL", std::string("a\tb\0c\x7F", 6), "a bc"},
        {"C1 controls: next line and CSI", "x\xC2\x85y\xC2\x9B" "2Jz", "x y2Jz"},
        {"letters whose second byte looks like a C1 control", "\xC4\x80\xC5\x9F\xE2\x80\x94",
         "\xC4\x80\xC5\x9F\xE2\x80\x94"},
        {"the first character past C1, a no-break space", "\xC2\xA0x", "\xC2\xA0x"},
        {"empty", "", "Player 1"},
        {"only controls", "\x1B\r\n\xC2\x85\x7F", "Player 1"},
        {"blanks", "   ", "Player 1"},
        {"ideographic and no-break spaces", "\xE3\x80\x80\xC2\xA0", "Player 1"},
        {"blank up to the cut", std::string(24, ' ') + "n", "Player 1"},
        {"spaces around a name stay", " Ann ", " Ann "},
        {"right-to-left override", RLO + "Ann", "Ann"},
        {"bidi marks, embeddings and isolates",
         "\xE2\x80\x8F" "a\xE2\x80\xAA" "b\xE2\x81\xA6" "c\xE2\x81\xA9\xD8\x9C", "abc"},
        {"zero-width space, word joiner, soft hyphen, byte-order mark",
         ZWSP + "A\xE2\x81\xA0n\xC2\xADn" + BOM, "Ann"},
        {"line and paragraph separators", "A\xE2\x80\xA8n\xE2\x80\xA9n", "A n n"},
        {"a line break between words", "Ann\nLee", "Ann Lee"},
        {"a run of line breaks, tabs and separators is one space", "Ann\r\n\t\xE2\x80\xA8\nLee", "Ann Lee"},
        {"tag characters: a subdivision flag becomes a black flag",
         "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xBF",
         "\xF0\x9F\x8F\xB4"},
        {"only a zero-width space", ZWSP, "Player 1"},
        {"only a byte-order mark and blanks", BOM + " \xE3\x80\x80", "Player 1"},
        {"only joiners and a variation selector", ZWJ + ZWNJ + "\xEF\xB8\x8F", "Player 1"},
        {"only Hangul fillers", HANGUL_FILLER + HANGUL_FILLER, "Player 1"},
        {"the other Hangul fillers", "\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "Player 1"},
        {"only the blank braille pattern", "\xE2\xA0\x80\xE2\xA0\x80", "Player 1"},
        {"only a grapheme joiner", "\xCD\x8F", "Player 1"},
        {"accents with nothing to sit on", " \xCC\x81\xCC\x81", "Player 1"},
        {"an enclosing circle draws itself", "\xE2\x83\x9D", "\xE2\x83\x9D"},
        {"and after accents too", " \xCC\x81\xCC\x81\xE2\x83\x9D", " \xCC\x81\xCC\x81\xE2\x83\x9D"},
        {"a spacing vowel sign takes room", "\xE0\xA4\xBE", "\xE0\xA4\xBE"},
        {"blanks of every kind together", HANGUL_FILLER + " \xCD\x8F\xE2\xA0\x80\xE3\x80\x80", "Player 1"},
        {"a letter with its accent", "e\xCC\x81", "e\xCC\x81"},
        {"a letter among fillers", HANGUL_FILLER + "A" + HANGUL_FILLER, HANGUL_FILLER + "A" + HANGUL_FILLER},
        {"an emoji sequence keeps its joiners", FAMILY + "Ann", FAMILY + "Ann"},
        {"a non-joiner between letters stays", "\xD9\x85" + ZWNJ + "\xD9\x8A", "\xD9\x85" + ZWNJ + "\xD9\x8A"},
        {"controls go before the cut", std::string(40, '\x1B') + std::string(30, 'n'), std::string(24, 'n')},
        {"and so do zero-width spaces", repeated(ZWSP, 40) + "Ann", "Ann"},
        {"then the cut keeps whole characters", "\x07" + std::string(23, 'n') + "\xC3\xA9", std::string(23, 'n')},
        {"a 2-byte character that now fits", std::string(22, 'n') + "\xC2\x9B\xC3\xA9",
         std::string(22, 'n') + "\xC3\xA9"},
        {"the same name as another player", "Ann", "Ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostHarness h;
        h.join(A, "Ann");
        // Two players may share a name, as the last case shows with a second "Ann": the host tells
        // them apart by id.
        h.join(B, c.sent);
        EXPECT_EQ(h.state().players.at(1).name, c.stored);
        // A chat line from B shows the stored name leaving the host again, so a name cleaned in
        // the record but sent on raw would be caught here.
        h.send(B, cm::Chat{"hi"});
        h.pass();
        EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::Chat{1, c.stored, "hi"}));
    }
}

// A was never told that B had connected, so a PlayerLeft for B would name a player that A does not
// know. The departure of a peer the host has no record of must be just as silent.
TEST(HostJoin, PendingPeerLeavingBeforeHelloTellsNobody) {
    HostHarness h;
    h.join(A, "Ann");
    h.connect(B);
    h.pass();
    EXPECT_EQ(h.take_sent(), (std::vector{to(B, sm::HostAnnounce{host_peer_id().bytes})}));
    h.disconnect(B);
    h.disconnect(P);  // a peer the host never knew
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    EXPECT_TRUE(h.state().pending_peers.empty());
}

TEST(HostJoin, AnnounceWaitsForTheHostsOwnId) {
    // Without its own id the host cannot fill in HostAnnounce. The connection is remembered
    // meanwhile and the announcement is owed until the id is there.
    HostHarness h({.host_id_known = false});
    h.connect(A);
    h.pass(2);
    EXPECT_EQ(h.take_sent(), std::vector<SentPacket>{});
    EXPECT_TRUE(h.state().pending_peers.contains(A));
    h.socket().id = host_peer_id();
    h.pass();
    EXPECT_EQ(h.take_sent(), (std::vector{to(A, sm::HostAnnounce{host_peer_id().bytes})}));
    // One more pass shows that the announcement goes out once and is not repeated while the peer
    // stays pending.
    h.pass();
    EXPECT_EQ(h.take_sent(), std::vector<SentPacket>{});
}

// The socket is marked closed and a hundred passes follow. The departure reported along with it is
// still handled, so the room empties, and the socket resource stays in the world.
TEST(HostJoin, AClosedSocketDoesNotStopTheHost) {
    HostHarness h;
    h.join(A, "Ann");
    h.socket().closed = true;
    h.disconnect(A);
    h.pass(100);
    EXPECT_TRUE(h.state().players.empty());
    EXPECT_TRUE(h.app.world().has_resource<net::HostSocket>());
}

// Feeds the socket's reports to the host one per pass and collects the log lines they cause. Eight
// reports make six lines, because a second welcome and a second refusal in a row add nothing.
TEST(HostJoin, OneLogLineForEachTroubleWithTheSignallingServerAndItsEnd) {
    using engine::net::SignalingState;
    HostHarness h;
    h.join(A, "Ann");
    std::vector<std::string> lines;
    // The sink keeps a reference to `lines`, so it has to be taken away again before this test
    // returns.
    engine::set_log_sink([&](engine::LogLevel level, std::string_view target, std::string_view message) {
        // The join and other room events go to the same target, so the text is checked too and
        // only lines about the signalling server are kept.
        if (target == net::SERVER_LOG_TARGET && message.find("signalling server") != std::string_view::npos)
            lines.push_back(std::string(level == engine::LogLevel::Warn ? "WARN " : "INFO ") + std::string(message));
    });
    // What a Connected report logs depends on the trouble before it: the first contact reads
    // "Reached", the return after a loss "Back on", and the end of a refusal "took this host".
    const std::vector<std::pair<SignalingState, std::string>> script = {
        {SignalingState::Unreachable, "cannot connect: Connection refused"},
        {SignalingState::Connected, ""},
        {SignalingState::Connected, ""},  // a welcome with nothing to report
        {SignalingState::Lost, "signalling connection lost: End of file"},
        {SignalingState::Connected, ""},
        // Another peer holds the room's host role: said once for a run of refusals.
        {SignalingState::HostRefused, "the room already has a host"},
        {SignalingState::HostRefused, "the room already has a host"},
        {SignalingState::Connected, ""},
    };
    for (const auto& [state, reason] : script) {
        // One report for each pass, so that the host cannot fold a trouble and its end into one.
        h.socket().signaling.push_back({state, reason});
        h.pass();
    }
    engine::set_log_sink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARN Cannot reach the signalling server at ws://signal.test/room-1: cannot connect: "
                         "Connection refused; still trying",
                         "INFO Reached the signalling server at ws://signal.test/room-1",
                         "WARN Lost the signalling server at ws://signal.test/room-1: signalling connection lost: "
                         "End of file; reconnecting (players in the room stay)",
                         "INFO Back on the signalling server at ws://signal.test/room-1: newcomers can join again",
                         "WARN The signalling server at ws://signal.test/room-1 turned this host away: the room "
                         "already has a host; still trying",
                         "INFO The signalling server at ws://signal.test/room-1 took this host: newcomers can join",
                     }));
    // The refusals in the script make sense only for a host that asks for the role, so the claim
    // is checked along with them.
    EXPECT_TRUE(h.socket().settings && h.socket().settings->claim_host) << "the host claims its room's host role";
    // The player in the room never noticed.
    EXPECT_EQ(h.state().players.size(), 1u);
    // 60 passes of 1 ms are longer than the snapshot period of 50 ms, so at least one snapshot
    // falls due whatever the timer stood at before.
    h.pass(60);
    EXPECT_FALSE(h.take_sent(1).empty()) << "snapshots go on";
}

// B is the middle one of three, so the test also shows that the ids of the others do not move up
// when a player goes.
TEST(HostDeparture, RemainingPlayersHearOfIt) {
    ThreePlayers h;
    h.disconnect(B);
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, C}, sm::PlayerLeft{1}));
    // The record and the two maps between peers and ids must go together. An entry left in
    // `peer_to_player` would still let B's messages through, and one left in `player_to_peer`
    // would still have the host send to B.
    EXPECT_FALSE(h.state().players.contains(1));
    EXPECT_FALSE(h.state().peer_to_player.contains(B));
    EXPECT_FALSE(h.state().player_to_peer.contains(1));
    EXPECT_EQ(h.room().player_count, 2u);
    // B is gone: its messages are dropped now.
    h.send(B, cm::Chat{"still here?"});
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
}

// ---- who is still there ----

TEST(HostLiveness, APeerWithoutHelloAndAPlayerThatFallsSilentAreClosed) {
    // One row is one stretch of silence by B, taken as a single long pass, with the outcome
    // expected at its end.
    struct Case {
        const char* name;
        bool says_hello;                // B: a player, or a peer that never says Hello
        engine::Duration quiet;         // how long B sends nothing at all
        bool junk_meanwhile;            // B sends something undecodable at the end of that time
        bool closed;
    };
    // Both limits are inclusive: 1 ms short of the time the peer stays, at exactly the time it is
    // closed. The rows come in pairs around that edge, and the last one has a player speak just as
    // its time is up.
    const Case cases[] = {
        {"a peer 1 ms short of its Hello deadline stays pending", false, net::HELLO_DEADLINE - 1ms, false, false},
        {"a peer without Hello at its deadline is closed", false, net::HELLO_DEADLINE, false, true},
        {"a player 1 ms short of the silence limit stays", true, net::PLAYER_SILENCE_LIMIT - 1ms, false, false},
        {"a player silent for the limit has gone", true, net::PLAYER_SILENCE_LIMIT, false, true},
        {"anything at all keeps a player in, even what decodes as nothing", true, net::PLAYER_SILENCE_LIMIT, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        h.join(A, "Ann");
        // Set only where B joins; the rows with a pending B leave the loop body before it is used.
        std::uint64_t bob = 0;
        if (c.says_hello) {
            bob = h.join(B, "Bob");
        } else {
            h.connect(B);
            h.pass();
            h.take_sent();
        }
        // The harness otherwise keeps its players talking, which is why the long steps of other
        // tests lose nobody. Here it has to stop, or Bob would not fall silent.
        h.players_talk = false;
        h.set_step(c.quiet);
        // A single byte 0xFF decodes as nothing, yet it keeps Ann in. It arrives in the very pass
        // whose step reaches the limit, so what has come in must count before the host looks for
        // silent players.
        h.send_raw(A, 1, {0xFF});
        if (c.junk_meanwhile) h.send_raw(B, 1, {0xFF});
        h.pass();
        const auto sent = h.take_sent(0);
        EXPECT_EQ(h.socket().disconnected, c.closed ? std::vector<PeerId>{B} : std::vector<PeerId>{});
        EXPECT_TRUE(h.state().players.contains(0)) << "Ann kept talking";
        if (!c.says_hello) {
            EXPECT_EQ(h.state().pending_peers.contains(B), !c.closed);
            EXPECT_EQ(sent, std::vector<SentPacket>{}) << "nobody hears of a peer that never joined";
            // A pending peer has no player record, and its departure is told to nobody, so the
            // checks below do not apply to it.
            continue;
        }
        EXPECT_EQ(h.state().players.contains(bob), !c.closed);
        EXPECT_EQ(sent, c.closed ? to_each({A}, sm::PlayerLeft{bob}) : std::vector<SentPacket>{});
        // The socket then reports the connection it closed as gone: that changes nothing more.
        h.set_step(1ms);
        // The harness speaks for the players again and a short pass follows, in which the closed
        // connection is reported. A second PlayerLeft here would mean that the departure was
        // handled twice.
        h.players_talk = true;
        h.pass();
        EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
        EXPECT_EQ(h.room().player_count, c.closed ? 1u : 2u);
    }
}

// ---- relays ----

TEST(HostRelay, ChatReachesEveryPlayerWithTheStoredName) {
    // Four lines come in during one pass and two go out. The pending peer's line and the one on
    // channel 1 are dropped, the other two go to both players.
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.connect(P);
    h.pass();
    h.take_sent();
    h.send(P, cm::Chat{"from a pending peer"});
    h.send(B, cm::Chat{"hello meadow \xF0\x9F\x8C\xB8"});
    h.send(A, cm::Chat{" as typed "});
    h.send(A, cm::Chat{"on the wrong channel"}, 1);
    h.pass();
    // The sender gets its own line back, unlike with a hat change, and B's line comes first
    // because it was sent first. The blanks around " as typed " survive: a line is not trimmed.
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::Chat{1, "Bob", "hello meadow \xF0\x9F\x8C\xB8"}),
                                      to_each({A, B}, sm::Chat{0, "Ann", " as typed "})}));
}

// A chat line loses its hidden controls as a name does, before the cut to the longest line, and its
// line breaks become spaces. A line with nothing to read would reach everyone as an empty one:
// blank means what shows nothing (Unicode white space, joiners, fillers, lone nonspacing marks),
// judged after the dropping and the cut; a dropped line costs nothing of the sender's rate.
TEST(HostRelay, ChatLosesItsHiddenControlsAndABlankLineIsDropped) {
    // An empty `relayed` means that the line reaches nobody; otherwise it is the exact text that
    // both players receive.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> relayed;
    };
    // The longest line is 1000 bytes. With 999 spaces before a letter the letter is byte 1000 and
    // the line is kept; with 1000 spaces the cut takes the letter and the rest is blank. The last
    // case arrives as 999 spaces, 999 zero-width spaces of 3 bytes and a letter, 3997 bytes in
    // all; without the hidden characters it is exactly 1000 and fits. Cutting first would have
    // lost the letter and dropped the line.
    const std::vector<Case> cases{
        {"empty", "", std::nullopt},
        {"a space", " ", std::nullopt},
        {"tabs and line breaks", "\t\r\n\v\f", std::nullopt},
        {"no-break, ideographic and line separator spaces", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", std::nullopt},
        {"blank up to the cut", std::string(net::CHAT_TEXT_MAX_BYTES, ' ') + "x", std::nullopt},
        {"one letter", "x", "x"},
        {"a letter after blanks, within the cut", std::string(net::CHAT_TEXT_MAX_BYTES - 1, ' ') + "x",
         std::string(net::CHAT_TEXT_MAX_BYTES - 1, ' ') + "x"},
        {"only controls", "\x1B\x07\r\n\xC2\x9B", std::nullopt},
        {"a clear-screen sequence loses its escape", "\x1B[2J", "[2J"},
        {"only a zero-width space", ZWSP, std::nullopt},
        {"only a byte-order mark, an override and a space", BOM + RLO + " ", std::nullopt},
        {"only a joiner", ZWJ, std::nullopt},
        {"an override inside a line", "see " + RLO + "txt.exe", "see txt.exe"},
        {"a line break inside a line", "one\ntwo", "one two"},
        {"a line separator inside a line", "one\xE2\x80\xA8two", "one two"},
        {"a run of line breaks and tabs", "one\r\n\r\n\ttwo", "one two"},
        {"only Hangul fillers and a grapheme joiner", HANGUL_FILLER + "\xCD\x8F" + HANGUL_FILLER, std::nullopt},
        {"only accents", "\xCC\x81 \xCC\x88", std::nullopt},
        {"an enclosing circle", "\xE2\x83\x9D", "\xE2\x83\x9D"},
        {"a spacing vowel sign", "\xE0\xA4\xBE", "\xE0\xA4\xBE"},
        {"emoji sequences keep their joiners", "hi " + FAMILY + " " + FAMILY, "hi " + FAMILY + " " + FAMILY},
        {"hidden controls go before the cut", repeated(ZWSP, 400) + std::string(net::CHAT_TEXT_MAX_BYTES, 't'),
         std::string(net::CHAT_TEXT_MAX_BYTES, 't')},
        {"a text of spaces and zero-width spaces up to the cut, then a letter",
         repeated(" " + ZWSP, net::CHAT_TEXT_MAX_BYTES - 1) + "x",
         std::string(net::CHAT_TEXT_MAX_BYTES - 1, ' ') + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostHarness h;
        h.join(A, "Ann");
        h.join(B, "Bob");
        h.send(A, cm::Chat{c.text});
        h.pass();
        EXPECT_EQ(h.take_sent(0),
                  c.relayed ? to_each({A, B}, sm::Chat{0, "Ann", *c.relayed}) : std::vector<SentPacket>{});
    }

    // The second half is about the rate: 100 blank lines and then 10 readable ones, all in one
    // pass.
    HostHarness h;
    h.join(A, "Ann");
    for (int i = 0; i < 100; ++i) h.send(A, cm::Chat{" "});
    for (int i = 0; i < net::CHAT_RELAY_RATE.burst; ++i) h.send(A, cm::Chat{"line " + std::to_string(i)});
    h.pass();
    // With one player in the room a relayed line is one packet, so 10 packets mean that the whole
    // burst was still there after the blank lines.
    EXPECT_EQ(h.take_sent(0).size(), std::size_t(net::CHAT_RELAY_RATE.burst));
}

// Follows a hat from the record to the other players: first with nobody to tell, then in a room of
// three, then taken off again.
TEST(HostRelay, HatChangeIsStoredAndRelayedToTheOthers) {
    HostHarness h;
    h.join(A, "Ann");
    h.send(A, cm::HatChange{net::WireHat{0, 1}});
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{}) << "the only player: nobody to tell";
    EXPECT_EQ(h.state().players.at(0).hat, (net::WireHat{0, 1}));

    h.join(B, "Bob");
    h.join(C, "Cid");
    // The host passes kind and colour on as they come and does not compare them with a list of
    // hats, so a client has to expect values such as {9, 200}.
    h.send(B, cm::HatChange{net::WireHat{9, 200}});
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, C}, sm::HatChanged{1, net::WireHat{9, 200}}));
    // No hat is a message like any other: it clears the record and is relayed, so the others take
    // the hat off as well.
    h.send(A, cm::HatChange{std::nullopt});
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({B, C}, sm::HatChanged{0, std::nullopt}));
    EXPECT_EQ(h.state().players.at(0).hat, std::nullopt);
}

TEST(HostRelay, PositionsAreStoredFromChannelOneOnly) {
    HostHarness h;
    h.join(A, "Ann");
    // The same message that is accepted two lines below, but on channel 0: the channel alone
    // decides, and the record stays at the origin.
    h.send(A, cm::Position{1, 2, 3, 0.5f}, 0);
    h.pass();
    EXPECT_EQ(h.state().players.at(0).x, 0.0f);
    move_to(h, A, 1, 2, 3, 0.5f);
    h.send(A, cm::HatChange{net::WireHat{1, 1}});
    h.pass();
    const auto& r = h.state().players.at(0);
    EXPECT_EQ(std::vector<float>({r.x, r.y, r.z, r.yaw}), std::vector<float>({1, 2, 3, 0.5f}));
    EXPECT_EQ(r.hat, (net::WireHat{1, 1}));
    // A position is not relayed on its own. The others see it in the next snapshot on channel 1.
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
}

// A finite but far-off position would reach every client's snapshot: it is held to a box around
// the meadow that no walk, climb or hop comes near.
TEST(HostRelay, PositionsFarOutsideTheMeadowAreHeldToABoxAroundIt) {
    const float wall = net::POSITION_LIMIT;
    const float big = std::numeric_limits<float>::max();
    // The first float beyond the wall, the smallest overshoot there is, so the edge is tested
    // without a margin.
    const float past = std::nextafter(wall, big);
    struct Case {
        const char* what;
        cm::Position sent;
        std::array<float, 4> stored;
    };
    // The axes are held separately and the yaw is left alone: {1e30, 2, 3, 0.5} becomes {wall, 2,
    // 3, 0.5}. A position exactly on a wall passes unchanged. NaN and infinity are another matter:
    // such a message is dropped whole, as the table of bad input shows.
    const std::vector<Case> cases{
        {"on the meadow", {12.5f, -3.0f, 40.0f, 1.0f}, {12.5f, -3.0f, 40.0f, 1.0f}},
        {"far out but inside", {wall * 0.9f, -wall * 0.9f, 500.0f, 0.0f}, {wall * 0.9f, -wall * 0.9f, 500.0f, 0.0f}},
        {"on the walls", {wall, -wall, -wall, 0.0f}, {wall, -wall, -wall, 0.0f}},
        {"just past them", {past, -past, past, 0.0f}, {wall, -wall, wall, 0.0f}},
        {"1e30 across", {1e30f, 2.0f, 3.0f, 0.5f}, {wall, 2.0f, 3.0f, 0.5f}},
        {"1e30 down", {1.0f, -1e30f, 3.0f, 0.5f}, {1.0f, -wall, 3.0f, 0.5f}},
        {"the largest floats", {big, -big, -big, 0.0f}, {wall, -wall, -wall, 0.0f}},
    };
    EXPECT_GE(net::POSITION_LIMIT, 100.0f * MEADOW_HALF_SIZE) << "far beyond any walk off the meadow";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostHarness h;
        h.join(A, "Ann");
        h.join(B, "Bob");
        h.send(A, c.sent);
        // One step as long as the snapshot period makes the same pass store the position and send
        // it. The two joins left 4 ms on the timer, so 54 ms are reached and one snapshot goes
        // out.
        h.set_step(net::SNAPSHOT_PERIOD);
        h.pass();
        const auto& r = h.state().players.at(0);
        EXPECT_EQ((std::array<float, 4>{r.x, r.y, r.z, r.yaw}), c.stored);
        const auto [x, y, z, yaw] = c.stored;
        // Bob has sent no position and appears at the origin: a snapshot lists the sender and
        // those who have not moved, too.
        const sm::Snapshot snapshot{{{0, x, y, z, yaw}, {1, 0.0f, 0.0f, 0.0f, 0.0f}}};
        EXPECT_EQ(h.take_sent(1), to_each({A, B}, snapshot, 1));
    }
}

// ---- snapshots ----

TEST(HostSnapshot, EveryFiftyMillisecondsToPlayersOnly) {
    HostHarness h;  // 1 ms passes
    // 120 ms hold two whole periods and 20 ms. The periods pass without a packet as nobody is in,
    // and the 20 ms left on the timer are where the count in the comments below starts.
    h.pass(120);
    EXPECT_EQ(h.take_sent(), std::vector<SentPacket>{}) << "no players, no snapshot";
    EXPECT_EQ(h.timer().elapsed, 20ms) << "the timer kept running";

    h.join(A, "Ann");  // two passes: 22 ms
    h.join(B, "Bob");  // 24 ms
    h.connect(P);      // a pending peer gets none
    move_to(h, A, 1.5f, 2.0f, -3.0f, 0.25f);
    h.pass();  // 25 ms
    h.take_sent();
    // Stops 1 ms before the period is full, so a snapshot that comes early is noticed.
    h.pass(24);  // 49 ms
    EXPECT_EQ(h.take_sent(1), std::vector<SentPacket>{});
    move_to(h, B, -7.0f, 0.5f, 8.0f, 3.0f);  // received in the same pass as the snapshot
    h.pass();  // 50 ms
    const sm::Snapshot snapshot{{{0, 1.5f, 2.0f, -3.0f, 0.25f}, {1, -7.0f, 0.5f, 8.0f, 3.0f}}};
    // Taken without a channel, this covers both: the pending peer gets nothing, and the moves
    // cause no message of their own. B's move of this very pass is included, so messages are read
    // before the snapshot is built.
    EXPECT_EQ(h.take_sent(), to_each({A, B}, snapshot, 1));
    h.pass(49);
    EXPECT_EQ(h.take_sent(), std::vector<SentPacket>{});
    // Another 50 ms after the last one. Nobody moved, and the same snapshot is sent again: channel
    // 1 may lose packets, so leaving out unchanged positions would leave some clients behind.
    h.pass();
    EXPECT_EQ(h.take_sent(), to_each({A, B}, snapshot, 1));
}

// The timer stands at 49 ms and one pass of 171 ms takes it to 220 ms, four periods and 20 ms.
// Four snapshots from one pass would all be the same, so one is sent.
TEST(HostSnapshot, ALongPassSendsOneAndCarriesTheRestOver) {
    HostHarness h;
    h.join(A, "Ann");  // 2 ms
    h.pass(47);        // 49 ms
    h.take_sent();
    h.set_step(171ms);  // 220 ms: four periods passed
    h.pass();
    EXPECT_EQ(h.take_sent(1).size(), 1u);
    EXPECT_EQ(h.timer().elapsed, 20ms);
    // 20 ms carried over and 29 ms more make 49 ms, still too early; the millisecond after it
    // fills the period. Had the remainder been dropped, nothing would come before 50 ms of new
    // time.
    h.set_step(29ms);
    h.pass();
    EXPECT_EQ(h.take_sent(1).size(), 0u);
    h.set_step(1ms);
    h.pass();
    EXPECT_EQ(h.take_sent(1).size(), 1u);
}

// The join takes two passes, so 2 + 48,000 + 1,997 µs leave the timer at 49.999 ms and one more
// pass fills the period. A timer that rounded its steps to milliseconds would stay at zero.
TEST(HostSnapshot, MicrosecondPassesStillReachTheNextSnapshot) {
    HostHarness h({.step = 1us});
    h.join(A, "Ann");
    h.pass(48'000);
    h.take_sent();
    h.pass(1'997);  // 49.999 ms in all
    EXPECT_EQ(h.take_sent(1).size(), 0u);
    h.pass();
    EXPECT_EQ(h.take_sent(1).size(), 1u);
}

// ---- flowers and the goal ----

TEST(HostFlowers, PickAndRespawnAfterThreeHundredSeconds) {
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    const auto count = std::uint32_t(h.state().flowers.size());
    h.send(A, cm::PickFlower{7});
    h.send(B, cm::PickFlower{7});      // already picked in this pass
    h.send(A, cm::PickFlower{count});  // one past the end
    h.pass();
    // Three picks came in and one counts: the second finds the flower gone and the third has an id
    // past the list. The pick is told to everyone before the new total is.
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::FlowerPicked{7}),
                                      to_each({A, B}, sm::RoomFlowerProgress{1, 100})}));
    EXPECT_EQ(h.state().room_picked, 1u);
    h.send(B, cm::PickFlower{2});
    h.pass();
    h.take_sent();

    // Picked at 5 ms and 6 ms.
    h.set_step(299'899ms);  // 299.905 s: 299.9 s after the first pick
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    EXPECT_TRUE(h.state().picked_flowers.contains(7));
    h.set_step(100ms);  // 300 s after the first pick, 299.999 s after the second
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::FlowerRespawned{7}));
    h.set_step(1ms);
    // 1 ms later it is 300 s since the second pick. The flowers come back by their own times and
    // not together.
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::FlowerRespawned{2}));
    EXPECT_TRUE(h.state().picked_flowers.empty());

    // Grown back: it can be picked again and counts again.
    h.send(B, cm::PickFlower{7});
    h.pass();
    // The total goes on to 3 although flower 7 was counted before: it adds up picks, and a flower
    // growing back takes nothing off.
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::FlowerPicked{7}),
                                      to_each({A, B}, sm::RoomFlowerProgress{3, 100})}));
}

TEST(HostFlowers, FlowersDueTogetherComeBackInPickOrder) {
    HostHarness h;
    h.join(A, "Ann");
    // The ids are deliberately out of order. Sorted by id the return would read 3, 17, 40, so the
    // expected 40, 3, 17 can come only from the order of the picks.
    for (std::uint32_t id : {40u, 3u, 17u}) h.send(A, cm::PickFlower{id});
    h.pass();
    h.take_sent();
    // A single pass that goes 100 s past the due time: what is overdue comes back at once and in
    // full.
    h.set_step(400s);
    h.pass();
    EXPECT_EQ(h.take_sent(0), concat({to_each({A}, sm::FlowerRespawned{40}), to_each({A}, sm::FlowerRespawned{3}),
                                      to_each({A}, sm::FlowerRespawned{17})}));
}

TEST(HostFlowers, GoalIsReachedExactlyOnce) {
    HostHarness h({.flower_goal = 3});
    h.join(A, "Ann");
    // Two of the three flowers needed; the third is sent on its own, so that the pass that reaches
    // the goal can be read alone.
    for (std::uint32_t id = 0; id < 2; ++id) h.send(A, cm::PickFlower{id});
    h.pass();
    h.take_sent();
    h.send(A, cm::PickFlower{2});
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(A, sm::FlowerPicked{2}), to(A, sm::RoomFlowerProgress{3, 3}),
                                           to(A, sm::GoalReached{})}));
    EXPECT_TRUE(h.state().goal_reached);
    // A fourth pick still raises the total, to 4 of 3, but GoalReached is not sent again:
    // `goal_reached` remembers it.
    h.send(A, cm::PickFlower{3});
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(A, sm::FlowerPicked{3}), to(A, sm::RoomFlowerProgress{4, 3})}));
}

// With a goal of 0 the room has it from the start, but the check is made on a pick. Nothing is
// announced until somebody picks, and the progress message then reads 1 of 0.
TEST(HostFlowers, GoalOfZeroIsReachedByTheFirstPick) {
    HostHarness h({.flower_goal = 0});
    h.join(A, "Ann");
    h.send(A, cm::PickFlower{0});
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(A, sm::FlowerPicked{0}), to(A, sm::RoomFlowerProgress{1, 0}),
                                           to(A, sm::GoalReached{})}));
}

TEST(HostFlowers, MendOnlyAPlayerPicks) {
    HostHarness h;
    h.join(A, "Ann");
    h.connect(P);
    h.pass();
    h.take_sent();
    // Neither sender has an id, so there is nobody to credit. The total must stay 0 as well, since
    // a pick counted without a message would make the next progress skip a number.
    h.send(P, cm::PickFlower{1});  // pending: has not said Hello
    h.send(D, cm::PickFlower{2});  // never connected
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    EXPECT_TRUE(h.state().picked_flowers.empty());
    EXPECT_EQ(h.state().room_picked, 0u);
}

// Picks that fail anyway (a flower just taken by someone else, an id past the list) do not count
// against the picker's rate, so losing a race for a flower costs nothing.
TEST(HostFlowers, PicksThatFailAnywayCostNothingOfTheRate) {
    // A sends a hundred picks that cannot succeed and then 11 good ones in the same pass. Exactly
    // the burst of 10 must come through; one less would mean that a failed pick had been charged.
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.send(B, cm::PickFlower{7});
    h.pass();
    h.take_sent();
    for (int i = 0; i < 50; ++i) {
        h.send(A, cm::PickFlower{7});
        h.send(A, cm::PickFlower{~std::uint32_t(0)});
    }
    for (int i = 0; i < net::FLOWER_PICK_RATE.burst + 1; ++i) h.send(A, cm::PickFlower{std::uint32_t(100 + i)});
    h.pass();
    // Every pick is told to both players, so looking at B's packets alone sees each one once. The
    // progress messages on the same channel are passed over.
    std::set<std::uint32_t> picked;
    for (const auto& p : h.take_sent(0))
        if (const auto m = net::decode_server_message(p.bytes); p.to == B && m)
            if (const auto* f = std::get_if<sm::FlowerPicked>(&*m)) picked.insert(f->flower_id);
    // Flowers 100 to 109. Flower 110 is the eleventh and falls to the rate, which gives nothing
    // back within a pass.
    std::set<std::uint32_t> expected;
    for (int i = 0; i < net::FLOWER_PICK_RATE.burst; ++i) expected.insert(std::uint32_t(100 + i));
    EXPECT_EQ(picked, expected) << "the burst, then the rate";
    // B's flower 7 and A's ten make 11: picks that were dropped do not count towards the room's
    // goal.
    EXPECT_EQ(h.state().room_picked, 1u + std::uint64_t(net::FLOWER_PICK_RATE.burst));
}

// ---- relay limits ----

// One player floods each kind of message that the host relays to everyone: the others receive the
// burst and then one per period, the rest is dropped; a player at that rate loses nothing.
TEST(HostRelayLimits, AFloodIsCutToAHumanRateAndTheRateItselfLosesNothing) {
    // The height of the ground in the middle of pond 1, which is below the water level there, so a
    // player standing on it is in the pond.
    const float floor1 = terrain_height(32, 18);
    // Bundles what differs between the kinds of message, so that one loop can put all of them
    // through the same flood and the same steady rate.
    struct Kind {
        const char* what;
        net::RelayRate rate;
        // What A does in one pass `i` of a flood (several messages, or a pond entry every other pass).
        std::function<void(HostHarness&, int i)> flood;
        // What A does in pass `i` of twenty in each period: one message's worth in each period.
        std::function<void(HostHarness&, int i)> once;
        std::size_t tag;  // of the message that B receives for each one relayed
    };
    const auto chat = [](HostHarness& h, int i) { h.send(A, cm::Chat{"line " + std::to_string(i)}); };
    const auto hat = [](HostHarness& h, int i) { h.send(A, cm::HatChange{net::WireHat{std::uint8_t(i % 4), 1}}); };
    // The no vote closes the vote in the same pass. If it stayed open, the next proposal would be
    // dropped for that reason and the test would not measure the rate.
    const auto propose = [](HostHarness& h, int) {
        h.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
        h.send(A, cm::Vote{false});  // which closes it again at once
    };
    // Each pick names a flower of its own: one already picked is dropped for that reason alone.
    const auto pick = [](HostHarness& h, int flower) { h.send(A, cm::PickFlower{std::uint32_t(flower)}); };
    // Entering a pond is what scatters the fish, so A has to leave before it can enter again: in
    // on even numbers, out on odd ones.
    const auto wade = [floor1](HostHarness& h, int i) {
        if (i % 2 == 0)
            move_to(h, A, 32, floor1, 18);  // into pond 1
        else
            move_to(h, A, 0, 5, 0);  // out
    };
    // Turns a pass number into a message number: `act` runs in passes 0, 20, 40 and gets 0, 1, 2.
    // It is captured by value, since the returned function outlives the argument.
    const auto every_period = [](std::function<void(HostHarness&, int)> act) {
        return [act](HostHarness& h, int i) {
            if (i % 20 == 0) act(h, i / 20);
        };
    };
    // Flowers must not repeat between the two parts. The flood makes 4 picks in each of 201 passes
    // and so ends at 200 × 4 + 3 = 803; the steady part takes 900 to 919. The fish flood ends on
    // an even pass with A in the pond, hence the + 1 in the steady part, which starts by leaving.
    const std::vector<Kind> kinds{
        {"chat", net::CHAT_RELAY_RATE,
         [&](HostHarness& h, int i) {
             for (int k = 0; k < 5; ++k) chat(h, i * 5 + k);
         },
         every_period(chat), net::ServerMessage(sm::Chat{}).index()},
        {"hat", net::HAT_RELAY_RATE,
         [&](HostHarness& h, int i) {
             for (int k = 0; k < 5; ++k) hat(h, i * 5 + k);
         },
         every_period(hat), net::ServerMessage(sm::HatChanged{}).index()},
        {"proposal", net::PROPOSAL_RATE,
         [&](HostHarness& h, int i) {
             for (int k = 0; k < 5; ++k) propose(h, i);
         },
         every_period(propose), net::ServerMessage(sm::GameProposed{}).index()},
        {"fish scatter", net::FISH_SCATTER_RATE, wade,
         [&](HostHarness& h, int i) {
             if (i % 10 == 0) wade(h, i / 10 + 1);  // out, and in half a period later
         },
         net::ServerMessage(sm::FishScatter{}).index()},
        {"flower pick", net::FLOWER_PICK_RATE,
         [&](HostHarness& h, int i) {
             for (int k = 0; k < 4; ++k) pick(h, i * 4 + k);  // up to flower 803 of the 961
         },
         [&](HostHarness& h, int i) {
             if (i % 20 == 0) pick(h, 900 + i / 20);
         },
         net::ServerMessage(sm::FlowerPicked{}).index()},
    };
    // The loop below works from these rates and would pass with any values, so the values
    // themselves are pinned here.
    EXPECT_EQ(net::CHAT_RELAY_RATE.period, 200ms);
    EXPECT_EQ(net::CHAT_RELAY_RATE.burst, 10);
    EXPECT_EQ(net::HAT_RELAY_RATE.period, 200ms);
    EXPECT_EQ(net::PROPOSAL_RATE.period, 10s);
    EXPECT_EQ(net::PROPOSAL_RATE.burst, 1);
    EXPECT_EQ(net::FISH_SCATTER_RATE.period, 500ms);
    EXPECT_EQ(net::FISH_SCATTER_RATE.burst, 1);
    EXPECT_EQ(net::FLOWER_PICK_RATE.period, 200ms);
    EXPECT_EQ(net::FLOWER_PICK_RATE.burst, 10);

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        HostHarness h;
        h.join(A, "Ann");
        h.join(B, "Bob");
        // Counts what B got since the last call, as taking the packets empties the list. A is left
        // out, since it receives some of the kinds too and would double the count; the tag passes
        // over such things as flower progress.
        const auto relayed = [&] {
            std::size_t n = 0;
            for (const auto& p : h.take_sent(0)) {
                const auto m = net::decode_server_message(p.bytes);
                if (p.to == B && m && m->index() == kind.tag) ++n;
            }
            return n;
        };
        // Twenty passes in each period, ten periods long: a flood in every pass.
        const engine::Duration step = kind.rate.period / 20;
        // A twentieth of the period: 10 ms for chat, 500 ms for proposals. The passes thus scale
        // with the rate and the same numbers hold for each kind.
        h.set_step(step);
        std::size_t flood = 0;
        // `<=` makes 201 passes, so the last lies exactly ten periods after the first and the
        // tenth refill is included. With 200 passes the flood would end half a tenth of a period
        // early and come out one short.
        for (int i = 0; i <= 200; ++i) {
            kind.flood(h, i);
            h.pass();
            flood += relayed();
        }
        // For chat that is 10 + 10 = 20 of 1005 lines sent, for proposals 1 + 10 = 11.
        EXPECT_EQ(flood, std::size_t(kind.rate.burst) + 10) << "the burst, then one per period";

        // A quiet spell, then one message in every period: each one arrives.
        h.pass(20 * int(kind.rate.burst));
        // Called for its side effect: it clears what was sent in the quiet spell. That spell lasts
        // one period for each message of the burst, so the allowance is full again.
        relayed();
        std::size_t steady = 0;
        // 400 passes are twenty periods with one message in each, and all 20 must arrive. A limit
        // slightly too strict would lose some of them over that time.
        for (int i = 0; i < 20 * 20; ++i) {
            kind.once(h, i);
            h.pass();
            steady += relayed();
        }
        EXPECT_EQ(steady, 20u);
    }
}

// ---- votes ----

TEST(HostVote, RefusedForTooFewPlayers) {
    // A game needs a second player. The proposal is dropped without a reply and leaves no open
    // vote behind, which would otherwise block the next one.
    HostHarness h;
    h.join(A, "Ann");
    h.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    EXPECT_FALSE(h.state().pending_game.has_value());
}

// Takes a vote from the proposal to the running hunt. Proposing is not voting: A has to send its
// own yes, and the game starts only when B's is there too.
TEST(HostVote, PassedStartsTheHunt) {
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.send(B, cm::ProposeGame{net::MinigameKind::HideAndSeek});  // a vote is open: dropped
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::GameProposed{"Ann", net::MinigameKind::ScavengerHunt, 30}));
    h.send(A, cm::Vote{true});
    h.pass();
    // A vote is counted but not announced, so clients do not learn how far it has got.
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    EXPECT_EQ(h.state().pending_game->yes_votes.size(), 1u);
    h.send(B, cm::Vote{true});
    h.pass();
    const auto sent = h.take_sent(0);
    // Fatal, because the iterators below reach into the first four packets: GameStarting for two
    // players, then HuntStarted for two.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 2),
              to_each({A, B}, sm::GameStarting{net::MinigameKind::ScavengerHunt}));
    // The points are drawn at random, so the expected message is built from the state. What is
    // checked is that the players are told the same points that the host keeps.
    EXPECT_EQ(std::vector(sent.begin() + 2, sent.end()), to_each({A, B}, sm::HuntStarted{h.state().hunt_positions}));
    EXPECT_FALSE(h.state().pending_game.has_value());
    EXPECT_FALSE(h.state().hunt_remaining.empty());
}

// A's first vote stands and its change of mind is dropped. C's no then ends the vote at once,
// although B has not voted yet.
TEST(HostVote, DeclinedByOneNo) {
    ThreePlayers h;
    h.send(B, cm::ProposeGame{net::MinigameKind::HideAndSeek});
    h.send(A, cm::Vote{true});
    h.send(A, cm::Vote{false});  // a second vote: dropped
    h.pass();
    h.take_sent();
    // Had the second vote been taken, the no would have closed the vote already and there would be
    // nothing left to read here.
    EXPECT_EQ(h.state().pending_game->no_votes.size(), 0u);
    h.send(C, cm::Vote{false});
    h.send(B, cm::Vote{true});  // after the close: dropped
    h.pass();
    // One cancellation and nothing after it: B's yes in the same pass finds no open vote.
    EXPECT_EQ(h.take_sent(0), to_each({A, B, C}, sm::GameCancelled{net::CancelReason::Declined}));
    EXPECT_FALSE(h.state().pending_game.has_value());
}

TEST(HostVote, TimedOutAfterThirtySecondsThenANewProposalIsTaken) {
    // At 250 ms a pass, 30 s are 120 passes: the proposal's own, 118 without a word, and the last
    // one, which ends the vote.
    HostHarness h({.step = 250ms});
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
    h.pass();  // the proposal's own pass counts: 29.75 s left after it
    h.take_sent();
    // One yes of two does not save the proposal: the missing vote counts neither as a yes nor as a
    // no, and time decides.
    h.send(A, cm::Vote{true});
    h.pass(118);  // 0.25 s left
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::GameCancelled{net::CancelReason::TimedOut}));
    // The next pass already accepts a proposal, so the cancelled one has left nothing behind.
    h.send(B, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::GameProposed{"Bob", net::MinigameKind::ScavengerHunt, 30}));
}

TEST(HostVote, MendMicrosecondPassesStillTimeOut) {
    HostHarness h({.step = 1us});
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
    h.pass();
    h.take_sent();
    // Set by hand, since 30 s of microsecond passes would be 30 million. Two passes leave 1 µs and
    // the third ends the vote, so steps this small are really subtracted.
    h.state().pending_game->remaining = 3us;
    h.pass(2);
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::GameCancelled{net::CancelReason::TimedOut}));
}

// Three players, two yes votes, and one of the two voters leaves. The outcome has to follow from
// those still in the room.
TEST(HostVote, MendALeaversVoteNoLongerCounts) {
    ThreePlayers h;
    h.send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
    h.send(A, cm::Vote{true});
    h.send(B, cm::Vote{true});
    h.pass();
    h.take_sent();
    h.disconnect(A);
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({B, C}, sm::PlayerLeft{0}));
    // If Ann's yes were still counted there would be two of them for two remaining voters, and the
    // game would start without Cid having been asked.
    EXPECT_EQ(h.state().pending_game->yes_votes, (std::set<std::uint64_t>{1}));
    // Two yes votes from the two players left: the game starts.
    h.script_random({1});  // the hider: the second of players 1 and 2
    h.send(C, cm::Vote{true});
    h.pass();
    // The hider is drawn from the players left, 1 and 2, and the scripted 1 picks the second of
    // them, which is player 2. A list that still held Ann would give player 1.
    EXPECT_EQ(h.take_sent(0), concat({to_each({B, C}, sm::GameStarting{net::MinigameKind::HideAndSeek}),
                                      to_each({B, C}, sm::HideSeekStarted{2, net::SeekPhase::Hiding, 20})}));
}

TEST(HostVote, MendALeaveThatLeavesOnlyYesVotesStartsTheGame) {
    ThreePlayers h;
    h.send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
    h.send(A, cm::Vote{true});
    h.send(B, cm::Vote{true});
    h.pass();
    h.take_sent();
    // Scripted before the departure, because the draw happens in the same pass: position 0 among
    // players 0 and 1 is Ann.
    h.script_random({0});
    // C is the one vote missing. Without it the two yes votes are everybody, so a departure has to
    // be followed by a new count; waiting for another vote would let the proposal time out.
    h.disconnect(C);
    h.pass();
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::PlayerLeft{2}),
                                      to_each({A, B}, sm::GameStarting{net::MinigameKind::HideAndSeek}),
                                      to_each({A, B}, sm::HideSeekStarted{0, net::SeekPhase::Hiding, 20})}));
}

TEST(HostVote, MendTooFewVotersLeftCancels) {
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.send(B, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.send(A, cm::Vote{true});
    h.pass();
    h.take_sent();
    // Ann's yes is now the vote of everyone left, but one player is too few for a game. The number
    // of players is therefore looked at before the votes.
    h.disconnect(B);
    h.pass();
    EXPECT_EQ(h.take_sent(0), (std::vector{to(A, sm::PlayerLeft{1}),
                                           to(A, sm::GameCancelled{net::CancelReason::NotEnoughPlayers})}));
    EXPECT_FALSE(h.state().pending_game.has_value());
}

// Who may vote is settled when the proposal is made. If Cid counted, two yes votes of three would
// not be enough, and his no would have ended it.
TEST(HostVote, MendAPlayerWhoJoinsDuringTheVoteNeitherCountsNorVotes) {
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    h.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.pass();
    h.join(C, "Cid");
    h.send(C, cm::Vote{false});  // never saw the proposal: dropped
    h.send(A, cm::Vote{true});
    h.send(B, cm::Vote{true});
    h.pass();
    const auto sent = h.take_sent(0);
    // The HuntStarted packets that follow are of no interest here, so only the first three are
    // compared. Cid is among the recipients: he had no vote but is in the room that plays.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 3),
              to_each({A, B, C}, sm::GameStarting{net::MinigameKind::ScavengerHunt}));
}

// ---- scavenger hunt ----

TEST(HostHunt, StartPlacesTenToFifteenFlowersOnHighGround) {
    // The points are random, so forty seeds stand in for many hunts. The generator is seeded,
    // which makes a failing seed repeatable.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        // The state lives on the stack and the shared pointer gets a deleter that does nothing,
        // since the pointer must not free it. It is declared before the socket and so outlives it.
        test_support::FakeSocketState sink;
        auto socket = FakePeerSocket(std::shared_ptr<FakeSocketState>(&sink, [](auto*) {}));
        auto state = net::ServerState::starting(100);
        state.players[0] = {};
        // No harness is used, so the player and its way to a peer are put in by hand; without them
        // HuntStarted would have no recipient.
        state.player_to_peer[0] = A;
        state.hunt_scores[0] = 4;  // a previous hunt's scores are dropped
        auto random = net::HostRandom::seeded(seed);
        net::start_scavenger_hunt(socket, state, random);
        const auto& points = state.hunt_positions;
        EXPECT_GE(points.size(), 10u);
        EXPECT_LE(points.size(), 15u);
        for (const auto& p : points) {
            // The range is half open: -45 can come up and 45 cannot, as the exact draws in the
            // next test show.
            EXPECT_GE(p.x, -45.0f);
            EXPECT_LT(p.x, 45.0f);
            EXPECT_GE(p.z, -45.0f);
            EXPECT_LT(p.z, 45.0f);
            EXPECT_GT(p.y, 0.3f);
            // Equality without a tolerance: the height is the terrain's own value at the point,
            // not rounded on the way.
            EXPECT_EQ(p.y, terrain_height(p.x, p.z));
        }
        EXPECT_EQ(state.hunt_remaining.size(), points.size());
        // The largest index and the size together prove that the set is exactly 0 to n - 1, since
        // it holds no duplicates.
        EXPECT_EQ(*state.hunt_remaining.rbegin(), points.size() - 1);
        EXPECT_TRUE(state.hunt_scores.empty());
        EXPECT_EQ(sink.sent, (std::vector{to(A, sm::HuntStarted{points})}));
    }
}

TEST(HostHunt, GeneratorDrawsAreExactFunctionsOfTheWords) {
    // A coordinate is the word divided by 2^17, minus 45, for words below 90 × 2^17: 0 gives -45,
    // 45 × 2^17 gives 0, and the largest word gives 45 - 1/131072, which a float near 45 can still
    // hold exactly.
    std::vector<std::uint64_t> words{3, 0, (std::uint64_t(90) << 17) - 1, std::uint64_t(45) << 17,
                                     std::numeric_limits<std::uint64_t>::max(), 4};
    std::size_t i = 0;
    net::HostRandom random{[&] { return words[i++]; }};
    EXPECT_EQ(random.below(6), 3u);
    EXPECT_EQ(random.hunt_coordinate(), -45.0f);
    EXPECT_EQ(random.hunt_coordinate(), 45.0f - 1.0f / 131072.0f);
    EXPECT_EQ(random.hunt_coordinate(), 0.0f);
    // 2^64 - 1 lies in the biased top range for n = 6: redrawn.
    EXPECT_EQ(random.below(6), 4u);
    // Five draws use six words, so exactly one was thrown away. Taking the remainder of 2^64 - 1
    // would have given 3 and left the final 4 unread.
    EXPECT_EQ(i, words.size());
}

// The scripted words make every try fail, so the hunt gives up with no flowers at all. It still
// starts, and the players hear of a hunt with an empty list.
TEST(HostHunt, NoHighGroundMeansAnEmptyHuntThatNeverEnds) {
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    // Ten flowers wanted; every try lands in the middle of pond 0.
    std::vector<std::uint64_t> words{0};
    // One pair of words for one try, x and then z. For x = -22 the word is (-22 + 45) × 2^17 = 23
    // × 2^17, the reverse of the draw in the test above.
    for (int i = 0; i < 1000; ++i) {
        words.push_back(std::uint64_t(-22 + 45) << 17);
        words.push_back(std::uint64_t(-28 + 45) << 17);
    }
    // The premise of the test: the ground in the pond is not above the 0.3 that a hunt flower
    // needs. Should the terrain change, this fails first and says why.
    ASSERT_LE(terrain_height(-22, -28), 0.3f);
    h.script_random(words);
    h.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.send(A, cm::Vote{true});
    h.send(B, cm::Vote{true});
    h.send(B, cm::PickHuntFlower{0});
    h.pass();
    // No HuntResults at the end: results follow the pick of the last flower, and here there is
    // none to pick. B's attempt at flower 0 is dropped.
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::GameProposed{"Ann", net::MinigameKind::ScavengerHunt, 30}),
                                      to_each({A, B}, sm::GameStarting{net::MinigameKind::ScavengerHunt}),
                                      to_each({A, B}, sm::HuntStarted{})}));
    EXPECT_TRUE(h.state().hunt_remaining.empty());
}

// A running hunt of `n` flowers set up by hand.
void set_hunt(net::ServerState& s, std::uint64_t n) {
    // Writes the state directly and sends nothing, so no HuntStarted shows up in the tests that
    // use it. The points are all the same; the picks go by index, and `hunt_remaining` gets 0 to n
    // - 1.
    s.hunt_positions.assign(n, sm::HuntPoint{1, 2, 3});
    s.hunt_remaining.clear();
    for (std::uint64_t i = 0; i < n; ++i) s.hunt_remaining.insert(i);
    s.hunt_scores.clear();
}

// Thirteen flowers are shared out 5, 3, 3 and 2, which leaves a tie in second place and a scorer
// who is gone before the end.
TEST(HostHunt, PicksRankingAndTheEnd) {
    ThreePlayers h;
    h.join(D, "Dot");
    set_hunt(h.state(), 13);
    // Two picks of one flower in one pass: the first scores. An index past the end, and one from a
    // pending peer, are dropped.
    h.connect(P);
    h.send(B, cm::PickHuntFlower{0});
    h.send(A, cm::PickHuntFlower{0});
    h.send(A, cm::PickHuntFlower{13});
    h.send(P, cm::PickHuntFlower{1});
    h.pass();
    // The announcement to the pending peer comes first, as connections are handled before
    // messages. The point goes to B, whose pick was sent ahead of A's.
    EXPECT_EQ(h.take_sent(0), concat({to_each({P}, sm::HostAnnounce{host_peer_id().bytes}),
                                      to_each({A, B, C, D}, sm::HuntFlowerPicked{0, 1})}));
    // Bob 5, Ann 3, Cid 3, Dot 2 (then Dot leaves).
    std::uint64_t next = 1;
    // Hands out consecutive flowers from 1 on, since 0 is gone: B takes 1 to 4, A 5 to 7, D 8 and
    // 9, C 10 and 11. That leaves flower 12 for the end.
    auto pick = [&](const PeerId& who, int n) {
        for (int i = 0; i < n; ++i) h.send(who, cm::PickHuntFlower{next++});
    };
    pick(B, 4);
    pick(A, 3);
    pick(D, 2);
    pick(C, 2);
    h.pass();
    // D leaves with two points. They have to stay in the scores, while the name goes with the
    // player's record.
    h.disconnect(D);
    h.pass();
    h.take_sent();
    pick(C, 1);  // the last one
    // The same flower that C has just taken. It must neither score again nor bring a second set of
    // results.
    h.send(C, cm::PickHuntFlower{12});
    h.pass();
    // Ann and Cid both have 3 and appear in the order of their ids. Dot has left, so the results
    // name her by her id, "Player 3".
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B, C}, sm::HuntFlowerPicked{12, 2}),
                                      to_each({A, B, C}, sm::HuntResults{{{"Bob", 5}, {"Ann", 3}, {"Cid", 3},
                                                                          {"Player 3", 2}}})}));
    EXPECT_TRUE(h.state().hunt_positions.empty());
    EXPECT_TRUE(h.state().hunt_scores.empty());
    // With the hunt over, the index that was valid before finds no flower.
    h.send(A, cm::PickHuntFlower{0});
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
}

TEST(HostHunt, RestartDiscardsTheRunningHuntWithoutResults) {
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    set_hunt(h.state(), 3);
    // Gives Ann a point in the old hunt, which the last checks need: it must be gone once the new
    // hunt starts.
    h.send(A, cm::PickHuntFlower{0});
    h.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
    h.send(A, cm::Vote{true});
    h.send(B, cm::Vote{true});
    h.pass();
    const auto sent = h.take_sent(0);
    // Four messages to two players: the pick, the proposal, the start, the new hunt. Results of
    // the old hunt would make it ten.
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(std::vector(sent.begin() + 6, sent.end()), to_each({A, B}, sm::HuntStarted{h.state().hunt_positions}));
    EXPECT_TRUE(h.state().hunt_scores.empty());
    EXPECT_EQ(h.state().hunt_remaining.size(), h.state().hunt_positions.size());
}

// ---- hide and seek ----

// Starts a game in a room of Ann (0) and Bob (1) with Bob as the hider.
struct HideAndSeek : HostHarness {
    // Scripts the draw before the last vote, because the hider is drawn in the pass that closes
    // it: position 1 of players 0 and 1 is Bob. The messages of the start are left in place, so a
    // test that does not check them has to take them away first.
    explicit HideAndSeek(Options o = {.step = 1s}) : HostHarness(o) {
        join(A, "Ann");
        join(B, "Bob");
        script_random({1});
        send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
        send(A, cm::Vote{true});
        send(B, cm::Vote{true});
        pass();  // 19 s of hiding left after this pass
    }
};

TEST(HostHideSeek, StartHidingSeekingAndACatch) {
    HideAndSeek h;
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::GameProposed{"Ann", net::MinigameKind::HideAndSeek, 30}),
                                      to_each({A, B}, sm::GameStarting{net::MinigameKind::HideAndSeek}),
                                      to_each({A, B}, sm::HideSeekStarted{1, net::SeekPhase::Hiding, 20})}));
    // Standing right by the hider while it hides: no catch.
    move_to(h, A, 10, 0, 10);
    // Half a unit from Ann, well inside the catch distance of 2, so only the phase can keep the
    // game going.
    move_to(h, B, 10.5f, 0, 10);
    h.pass(18);
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    h.pass();  // 20 s: seeking begins; no catch in this pass
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::HideSeekPhase{net::SeekPhase::Seeking, 180}));
    // The full 180 s: the pass that changes the phase takes nothing off the new one.
    EXPECT_EQ(h.state().hide_seek->remaining, 180s);
    h.pass();
    // The finder comes first and the hider second; after a game without a catch the first is
    // empty.
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::HideSeekEnded{"Ann", "Bob"}));
    EXPECT_FALSE(h.state().hide_seek.has_value());
}

TEST(HostHideSeek, CatchDistanceIsTwoUnitsInThePlane) {
    HideAndSeek h;
    // Sets the phase by hand to skip the hiding time, with enough left on the clock that it does
    // not end the game.
    h.state().hide_seek->phase = net::SeekPhase::Seeking;
    h.state().hide_seek->remaining = 100s;
    h.take_sent();
    move_to(h, B, 10, 0, 10);
    // 2.01 away, just too far. The next move puts Ann at exactly 2, which counts as a catch, and
    // 50 above Bob, which does not matter.
    move_to(h, A, 12.01f, 0, 10);
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    move_to(h, A, 12, 50, 10);  // far above, exactly 2 away in the plane
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::HideSeekEnded{"Ann", "Bob"}));
}

TEST(HostHideSeek, OvershootOfTheHidingPhaseIsNotCarriedOver) {
    HideAndSeek h;
    // The pass lasts 1 s, which is 990 ms too long for the phase. Carried over, that would leave
    // 179.01 s for seeking.
    h.state().hide_seek->remaining = 10ms;
    h.pass();
    EXPECT_EQ(h.state().hide_seek->phase, net::SeekPhase::Seeking);
    EXPECT_EQ(h.state().hide_seek->remaining, 180s);
}

TEST(HostHideSeek, TimeRunsOutWithOnlyTheHiderLeft) {
    HideAndSeek h;
    move_to(h, B, 0, 0, 0);
    // The last seeker leaves during the hiding phase. The game is not called off: it runs with
    // nobody who could catch the hider.
    h.disconnect(A);
    h.pass(19);  // 20 s
    h.take_sent();
    // 179 of the 180 s, without a message: the clients are not told the time in between.
    h.pass(179);
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    h.pass();
    // No finder, and the message goes to Bob alone, the one player left.
    EXPECT_EQ(h.take_sent(0), to_each({B}, sm::HideSeekEnded{std::nullopt, "Bob"}));
    EXPECT_FALSE(h.state().hide_seek.has_value());
}

TEST(HostHideSeek, TheHiderLeavingEndsTheGame) {
    HideAndSeek h;
    // A player who comes in during the game takes no part in it but is told of its end like the
    // others.
    h.join(C, "Cid");
    h.disconnect(B);
    h.pass();
    // The end still names Bob although his record goes in the same pass, so his name has to be
    // taken before that.
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, C}, sm::PlayerLeft{1}),
                                      to_each({A, C}, sm::HideSeekEnded{std::nullopt, "Bob"})}));
    EXPECT_FALSE(h.state().hide_seek.has_value());
}

TEST(HostHideSeek, ANewVoteStartsAFreshGame) {
    HideAndSeek h;
    // Both players start at the origin, so without this move Ann would catch Bob in the first pass
    // of seeking and no game would be running when the new vote comes.
    move_to(h, A, 40, 0, 40);
    h.pass(25);  // seeking
    h.take_sent();
    h.script_random({0});
    h.send(B, cm::ProposeGame{net::MinigameKind::HideAndSeek});
    h.send(A, cm::Vote{true});
    h.send(B, cm::Vote{true});
    h.pass();
    // No HideSeekEnded for the game that was running: the new one simply takes its place, with its
    // own hider and a fresh hiding phase.
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::GameProposed{"Bob", net::MinigameKind::HideAndSeek, 30}),
                                      to_each({A, B}, sm::GameStarting{net::MinigameKind::HideAndSeek}),
                                      to_each({A, B}, sm::HideSeekStarted{0, net::SeekPhase::Hiding, 20})}));
    EXPECT_EQ(h.state().hide_seek->hider, 0u);
    EXPECT_EQ(h.state().hide_seek->phase, net::SeekPhase::Hiding);
}

TEST(HostHideSeek, MendMicrosecondPassesStillCountDown) {
    HideAndSeek h({.step = 1s});
    h.state().hide_seek->phase = net::SeekPhase::Seeking;
    h.state().hide_seek->remaining = 180s;
    // Out of reach of Bob, as a catch would end the game and leave no time to read.
    move_to(h, A, 40, 0, 40);
    h.set_step(1us);
    h.pass(1000);
    EXPECT_EQ(h.state().hide_seek->remaining, 180s - 1ms);
    // A 32-bit float kept in seconds would not have moved at all.
    float seconds = 180.0f;
    // Floats between 128 and 256 lie 2^-16 apart, about 0.000015, so taking 0.000001 from 180
    // rounds back to 180 each time.
    for (int i = 0; i < 1000; ++i) seconds -= 1e-6f;
    EXPECT_EQ(seconds, 180.0f);
}

// ---- fish scatter ----

TEST(HostFish, EnteringAndChangingPonds) {
    // Walks Ann through the ways of changing ponds: into one, straight into another, out, and back
    // in. Fish scatter on entering, so the host has to remember the pond each player was in.
    HostHarness h;
    h.join(A, "Ann");
    h.join(B, "Bob");
    const float floor0 = terrain_height(-22, -28);
    const float floor1 = terrain_height(32, 18);
    const float floor4 = terrain_height(28, -8);

    move_to(h, A, -22, floor0, -28);  // in pond 0, below its level
    h.pass(5);
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::FishScatter{0})) << "once, not once per pass";

    // A person wades from pond to pond no faster than one scatter in half a second allows.
    let_time_pass(h, 500ms);
    // From pond to pond without a pass on land counts as entering: it is the pond that changed
    // which matters, not having been outside.
    move_to(h, A, 32, floor1, 18);  // straight into pond 1
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::FishScatter{1}));

    move_to(h, A, 0, 5, 0);  // out
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    // The allowance is one scatter in 500 ms. Without this wait the entry below would be dropped
    // by the rate and not tell anything about ponds.
    let_time_pass(h, 500ms);
    move_to(h, A, 32, floor1, 18);  // and back in
    h.pass();
    EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::FishScatter{1}));

    // On the bank (at the level) or jumping over the water: in no pond.
    move_to(h, B, 28, floor4 + 0.5f, -8);
    // The water level is half a unit above the ground at the pond's centre, and Bob stands exactly
    // on it, which is no longer in the water.
    h.pass();
    EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
    EXPECT_EQ(h.state().fish_pond.at(1), std::nullopt);

    // Two players entering in one pass: two messages, in the order of the players.
    let_time_pass(h, 500ms);
    move_to(h, A, -22, floor0, -28);
    // 5.9 from the centre of pond 4 and still within it, so the whole width of the pond counts and
    // not just its middle.
    move_to(h, B, 28, floor4, -8 + 5.9f);
    h.pass();
    EXPECT_EQ(h.take_sent(0), concat({to_each({A, B}, sm::FishScatter{0}), to_each({A, B}, sm::FishScatter{4})}));
}

TEST(HostFish, PondTestUsesTheLevelAtThePondsCentre) {
    for (std::size_t i = 0; i < PONDS.size(); ++i) {
        const Pond& p = PONDS[i];
        // The level comes from the ground at the centre plus 0.5 and holds for the whole pond.
        // Taken from the ground under the player, it would rise with the bank.
        const float level = terrain_height(p.x, p.z) + 0.5f;
        // Height is tested strictly below the level, distance up to and including `rmax`; the four
        // checks stand on both sides of the two edges.
        EXPECT_EQ(net::fish_pond_at(p.x, level - 0.01f, p.z), std::optional<std::uint8_t>(i));
        EXPECT_EQ(net::fish_pond_at(p.x, level, p.z), std::nullopt);
        EXPECT_EQ(net::fish_pond_at(p.x + p.rmax, level - 1, p.z), std::optional<std::uint8_t>(i));
        EXPECT_EQ(net::fish_pond_at(p.x + p.rmax + 0.01f, level - 1, p.z), std::nullopt);
    }
}

// ---- bad input ----

TEST(HostBadInput, DroppedWithoutAWordAndTheHostGoesOn) {
    // Each row sends one packet that must have no effect, then an ordinary chat line to show that
    // the host still works.
    auto bytes = [](const net::ClientMessage& m) { return net::encode_client_message(m); };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::uint8_t> truncated_hello = bytes(cm::Hello{"abc", 1, std::nullopt});
    truncated_hello.pop_back();
    // The vote is the last byte and may be 0 or 1; with 2 the whole message has to fail to decode,
    // not pass for a yes.
    std::vector<std::uint8_t> vote_two = bytes(cm::Vote{true});
    vote_two.back() = 2;
    // Overwrites the single letter of the text. The byte 0xFF occurs nowhere in UTF-8, so no
    // decoder can accept it.
    std::vector<std::uint8_t> not_utf8 = bytes(cm::Chat{"x"});
    not_utf8.back() = 0xFF;
    // Bytes 4 to 11 hold the length of the text, after the 4 bytes of the tag. All set, they claim
    // 2^64 - 1 bytes, a number that must be compared with what is left in the packet before
    // anything is reserved or added to it.
    std::vector<std::uint8_t> huge_count = bytes(cm::Chat{""});
    for (int i = 4; i < 12; ++i) huge_count[i] = 0xFF;

    struct Row {
        const char* what;
        PeerId from;
        std::size_t channel;
        std::vector<std::uint8_t> bytes;
    };
    // One past the last valid id, taken from the list itself so that the row stays on the edge
    // when the number of flowers changes.
    const std::uint32_t flowers = std::uint32_t(flower_spawn_points().size());
    const std::vector<Row> rows = {
        {"empty packet", A, 0, {}},
        {"three bytes", A, 0, {0, 0, 0}},
        {"unknown tag 8", A, 0, {8, 0, 0, 0}},
        {"cut Hello", P, 0, truncated_hello},
        {"Vote byte 2", A, 0, vote_two},
        {"Chat not UTF-8", A, 0, not_utf8},
        {"Chat count past the end", A, 0, huge_count},
        {"Hello from a player", A, 0, bytes(cm::Hello{"Again", 1, std::nullopt})},
        {"Hello from an unknown peer", D, 0, bytes(cm::Hello{"Ghost", 1, std::nullopt})},
        {"Chat from a pending peer", P, 0, bytes(cm::Chat{"hi"})},
        {"Position from a pending peer", P, 1, bytes(cm::Position{1, 2, 3, 4})},
        {"HatChange from a pending peer", P, 0, bytes(cm::HatChange{net::WireHat{1, 1}})},
        {"PickFlower from a pending peer", P, 0, bytes(cm::PickFlower{1})},
        {"ProposeGame from a pending peer", P, 0, bytes(cm::ProposeGame{net::MinigameKind::HideAndSeek})},
        {"Vote with no vote open", A, 0, bytes(cm::Vote{true})},
        {"PickHuntFlower with no hunt", A, 0, bytes(cm::PickHuntFlower{0})},
        {"PickHuntFlower far out", A, 0, bytes(cm::PickHuntFlower{~std::uint64_t(0)})},
        {"Position on channel 0", A, 0, bytes(cm::Position{1, 2, 3, 4})},
        {"Chat on channel 1", A, 1, bytes(cm::Chat{"hi"})},
        {"Hello on channel 1", P, 1, bytes(cm::Hello{"Pat", 1, std::nullopt})},
        {"PickFlower on channel 1", A, 1, bytes(cm::PickFlower{1})},
        {"PickFlower at the list's length", A, 0, bytes(cm::PickFlower{flowers})},
        {"PickFlower at the largest id", A, 0, bytes(cm::PickFlower{~std::uint32_t(0)})},
        {"NaN position", A, 1, bytes(cm::Position{nan, 0, 0, 0})},
        {"infinite height", A, 1, bytes(cm::Position{0, inf, 0, 0})},
        {"infinite yaw", A, 1, bytes(cm::Position{0, 0, 0, -inf})},
    };
    // The setup gives Ann a position other than zero, so a bad Position shows whether it
    // overwrites or resets it, and leaves P pending for the rows that come from such a peer.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HostHarness h;
        h.join(A, "Ann");
        h.join(B, "Bob");
        move_to(h, A, 5, 6, 7, 0.5f);
        h.connect(P);
        h.pass();
        h.take_sent();
        // Taken after the setup has been handled, so the difference between the two digests can
        // come only from the packet of the row.
        const std::string before = digest(h.state(), h.room());
        h.send_raw(row.from, row.channel, row.bytes);
        h.pass();
        // Channel 0 only: a snapshot may fall due on channel 1 at any time and says nothing about
        // the packet.
        EXPECT_EQ(h.take_sent(0), std::vector<SentPacket>{});
        EXPECT_EQ(digest(h.state(), h.room()), before);
        // The next message is handled as usual.
        h.send(B, cm::Chat{"still fine"});
        h.pass();
        EXPECT_EQ(h.take_sent(0), to_each({A, B}, sm::Chat{1, "Bob", "still fine"}));
    }
}

// Every message that names a player carries its name, and a chat line carries the sender's name
// too: the host keeps both far below the data channel's 64 KiB, cut where a character ends.
TEST(HostBadInput, LongNamesAndChatLinesAreCutAtACharacterBoundary) {
    // Characters of 2 and 4 bytes, so that the limits of 24 and 1000 bytes can fall inside one.
    const std::string e_acute = "\xC3\xA9";           // 2 bytes
    const std::string blossom = "\xF0\x9F\x8C\xB8";  // 4 bytes
    struct Case {
        const char* what;
        std::string name, text;
        std::string stored_name, relayed_text;
    };
    // 23 letters and an é are 25 bytes; byte 24 would be half of the é, so 23 remain. Ten blossoms
    // are 40 bytes and six fit into 24; 300 are 1200 bytes and 250 fit into 1000.
    const std::vector<Case> cases{
        {"at the limits: kept whole", std::string(24, 'n'), std::string(1000, 't'), std::string(24, 'n'),
         std::string(1000, 't')},
        {"far over them", std::string(300'000, 'n'), std::string(1'000'000, 't'), std::string(24, 'n'),
         std::string(1000, 't')},
        {"a 2-byte character across the limit", std::string(23, 'n') + e_acute, std::string(999, 't') + e_acute,
         std::string(23, 'n'), std::string(999, 't')},
        {"4-byte characters only", [&] {
             std::string n;
             for (int i = 0; i < 10; ++i) n += blossom;
             return n;
         }(),
         [&] {
             std::string t;
             for (int i = 0; i < 300; ++i) t += blossom;
             return t;
         }(),
         blossom + blossom + blossom + blossom + blossom + blossom, [&] {
             std::string t;
             for (int i = 0; i < 250; ++i) t += blossom;
             return t;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostHarness h;
        h.join(A, "Ann");
        // The handshake is done by hand instead of with join, because the packets of the join are
        // part of what is checked: the cut name has to be in PlayerJoined as well.
        h.connect(B);
        h.pass();
        h.take_sent();
        h.send(B, cm::Hello{c.name, 7, std::nullopt});
        // Sent in the same pass as the Hello. Messages are handled in order, so B is a player by
        // the time its line is read.
        h.send(B, cm::Chat{c.text});
        h.pass();
        EXPECT_EQ(h.state().players.at(1).name, c.stored_name);
        EXPECT_EQ(h.take_sent(0),
                  concat({std::vector{to(B, sm::YouAre{1}), to(B, sm::FlowerState{}),
                                      to(B, sm::PlayerJoined{0, "Ann", 0, std::nullopt}),
                                      to(A, sm::PlayerJoined{1, c.stored_name, 7, std::nullopt})},
                          to_each({A, B}, sm::Chat{1, c.stored_name, c.relayed_text})}));
    }
}

TEST(HostBadInput, AFloodOfPacketsIsHandledInOnePass) {
    HostHarness h;
    h.join(A, "Ann");
    // Each round adds a packet of three bytes, too short for a tag, and a valid position: 40,000
    // packets wait for a single pass.
    for (int i = 0; i < 20'000; ++i) {
        h.send_raw(A, 0, {std::uint8_t(i), 1, 2});
        move_to(h, A, float(i) / 4.0f, 0, 0);  // every one on the meadow's side of the box's wall
    }
    h.pass();
    // The last position wins: 19,999 / 4 = 4999.75.
    EXPECT_EQ(h.state().players.at(0).x, 4'999.75f);
    // The whole queue is worked off in one pass. A limit on packets for each pass would leave some
    // behind and let positions lag further with every pass.
    EXPECT_TRUE(h.socket().inbox[0].empty());
}

// Every line goes to the module's target at info level, with its exact text.
TEST(HostLog, LinesOfARoomsLife) {
    std::vector<std::string> lines;
    // Runs for every line logged until it is taken away, so the level and the target are checked
    // for all of them. It holds a reference to `lines`.
    engine::set_log_sink([&](engine::LogLevel level, std::string_view target, std::string_view message) {
        EXPECT_EQ(level, engine::LogLevel::Info);
        EXPECT_EQ(target, "pellwick::net::server");
        lines.emplace_back(message);
    });
    {
        // A goal of 1 brings the goal line with the first pick, and steps of 1 s make 300 passes
        // enough for the flower to grow back.
        HostHarness h({.flower_goal = 1, .step = 1s});
        h.connect(P);
        h.pass();
        h.disconnect(P);
        h.join(A, "Ann", 2, net::WireHat{0, 4});
        h.join(B, "Bob");
        h.send(A, cm::PickFlower{6});
        h.pass();
        h.pass(300);
        h.send(B, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
        h.send(A, cm::Vote{true});
        h.send(B, cm::Vote{false});
        // Sent in the same pass in which Bob's no closes the first vote, so the proposal finds no
        // vote open and is accepted.
        h.send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
        h.pass();
        // Long enough for the vote to run out of its 30 s, as nobody votes on this one.
        h.pass(30);
        h.script_random({1});
        h.send(A, cm::ProposeGame{net::MinigameKind::HideAndSeek});
        h.send(A, cm::Vote{true});
        h.send(B, cm::Vote{true});
        h.pass();
        // Away from Bob, who stays at the origin; otherwise a catch would end the game before he
        // leaves.
        move_to(h, A, 30, 0, 30);
        h.pass(20);
        // A hunt set up while the hide and seek is running: the two games keep separate state and
        // can go on side by side.
        set_hunt(h.state(), 1);
        h.send(A, cm::PickHuntFlower{0});
        // Queued after the pick, yet the expected log has Bob's departure first, since connections
        // are handled before messages in a pass.
        h.disconnect(B);
        h.pass();
    }
    engine::set_log_sink(nullptr);
    const std::string peer_p = P.to_string();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Peer " + peer_p + " connected — sending HostAnnounce",
                         "Pending peer " + peer_p + " disconnected before Hello",
                         "Peer " + A.to_string() + " connected — sending HostAnnounce",
                         "Player 'Ann' joined (id=0, avatar=2, hat=Some((0, 4)))",
                         "Peer " + B.to_string() + " connected — sending HostAnnounce",
                         "Player 'Bob' joined (id=1, avatar=0, hat=None)",
                         "Flower 6 picked — will respawn in 5 minutes",
                         "Room flower progress: 1/1",
                         "Room flower goal reached! (1 flowers picked)",
                         "Flower 6 respawned",
                         "Player 'Bob' (id=1) proposed ScavengerHunt",
                         "Player id=0 voted yes (yes=1, no=0, total=2)",
                         "Player id=1 voted no (yes=1, no=1, total=2)",
                         "Game proposal declined",
                         "Player 'Ann' (id=0) proposed HideAndSeek",
                         "Game proposal timed out",
                         "Player 'Ann' (id=0) proposed HideAndSeek",
                         "Player id=0 voted yes (yes=1, no=0, total=2)",
                         "Player id=1 voted yes (yes=2, no=0, total=2)",
                         "All players voted yes — game starting",
                         "Hide & Seek: 'Bob' (id=1) is the hider",
                         "Hide & Seek: hiding phase over, seeking begins",
                         "Player 'Bob' (id=1) disconnected",
                         "Hide & Seek: hider 'Bob' disconnected, ending game",
                         "Hunt flower 0 picked by 'Ann' (id=0, remaining=0)",
                         "Scavenger hunt ended — all flowers collected",
                     }));
}

TEST(HostLog, CatchAndTimeOutLines) {
    std::vector<std::string> lines;
    engine::set_log_sink([&](engine::LogLevel, std::string_view, std::string_view m) { lines.emplace_back(m); });
    {
        HideAndSeek h;
        // Seeking begins in the 19th of these passes and the catch comes in the 20th.
        h.pass(20);  // seeking; both at the origin: caught
        HideAndSeek g;
        move_to(g, A, 30, 0, 30);
        // 19 passes finish the hiding and 180 the seeking, with Ann too far away to end it sooner.
        g.pass(19 + 180);
        HostHarness k;
        k.join(A, "Ann");
        k.join(B, "Bob");
        k.script_random({0});  // ten flowers
        k.send(A, cm::ProposeGame{net::MinigameKind::ScavengerHunt});
        k.send(A, cm::Vote{true});
        k.send(B, cm::Vote{true});
        k.pass();
    }
    engine::set_log_sink(nullptr);
    // Three hosts log into the same list and only three lines matter here, so they are looked up
    // and the rest is ignored.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("Hide & Seek: 'Ann' found hider 'Bob'"));
    EXPECT_TRUE(has("Hide & Seek: time ran out, hider 'Bob' wins"));
    EXPECT_TRUE(has("Scavenger hunt started with 10 flowers"));
}

TEST(HostLog, HatDebugForm) {
    EXPECT_EQ(net::hat_debug(std::nullopt), "None");
    EXPECT_EQ(net::hat_debug(net::WireHat{0, 4}), "Some((0, 4))");
}

// ---- the loop's deadlines ----

TEST(HostWake, TheLoopSleepsUntilTheRoomsEarliestTimedEvent) {
    using std::chrono::seconds;
    // `due` is the time from now until the host must wake on its own. Empty means that nothing is
    // timed, so it may sleep until a peer does something.
    struct Case {
        const char* name;
        std::function<void(net::ServerState&, net::SnapshotTimer&)> setup;
        std::optional<engine::Duration> due;
    };
    const engine::Duration now = seconds(100);
    // Worked out at 100 s: a flower picked at 10 s is due at 310 s, in 210 s. One picked at -250 s
    // was due at 50 s and gives zero, not a negative wait. In the last case the snapshot is due in
    // 40 ms, the flower in 250 s and the vote in 5 ms, so the vote decides.
    const Case cases[] = {
        {"an empty room waits for its peers", [](auto&, auto&) {}, std::nullopt},
        {"with nobody in, the snapshot timer does not count",
         [](auto&, net::SnapshotTimer& t) { t.elapsed = 20ms; }, std::nullopt},
        {"the next snapshot",
         [](net::ServerState& s, net::SnapshotTimer& t) {
             // Snapshots go to players, so their timer counts only with somebody in; the row
             // before it has the same timer and an empty room.
             s.players[0] = {};
             t.elapsed = 20ms;
         },
         30ms},
        {"a flower picked at 10 s grows back at 310 s, with or without players",
         [](net::ServerState& s, auto&) { s.respawn_queue.push_back({4, seconds(10)}); }, seconds(210)},
        {"an overdue respawn is due at once",
         [](net::ServerState& s, auto&) { s.respawn_queue.push_back({4, seconds(-250)}); }, engine::Duration::zero()},
        {"the end of the vote",
         [](net::ServerState& s, auto&) {
             s.pending_game.emplace();
             s.pending_game->remaining = seconds(7);
         },
         seconds(7)},
        {"the end of the hiding phase",
         [](net::ServerState& s, auto&) { s.hide_seek = net::HideSeekState{0, seconds(3), net::SeekPhase::Hiding}; },
         seconds(3)},
        {"a pending peer's Hello is due 10 s after it connected",
         [](net::ServerState& s, auto&) { s.pending_peers[peer(1)] = seconds(96); }, seconds(6)},
        {"a player silent since 95 s is gone at 105 s",
         [](net::ServerState& s, auto&) { s.last_heard[peer(1)] = seconds(95); }, seconds(5)},
        {"the earliest of them all",
         [](net::ServerState& s, net::SnapshotTimer& t) {
             s.players[0] = {};
             t.elapsed = 10ms;
             s.pending_game.emplace();
             s.pending_game->remaining = 5ms;
             s.respawn_queue.push_back({1, seconds(50)});
         },
         5ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty state, so that each case contains exactly the deadlines its setup
        // puts in.
        net::ServerState state;
        net::SnapshotTimer timer;
        c.setup(state, timer);
        EXPECT_EQ(net::next_host_deadline(state, timer, now), c.due);
    }
}
