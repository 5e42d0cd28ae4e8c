#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/net/peer_socket.hpp"

namespace engine::net::detail {

// How many connections a socket keeps with peers that the game has not admitted yet, and who gets
// a place when they are all taken. Each connection costs a WebRTC stack of its own (threads,
// sockets, buffers), so their number is bounded; and since the first to come would otherwise keep
// their places for as long as they like, a connection that makes no progress for a while gives its
// place up to a newcomer. One that is getting on keeps it: a real peer takes well under a second
// for each step (the answer, the ICE connection, the channels, its admission).
class Admission {
public:
    using Clock = std::chrono::steady_clock;

    // Newcomers waiting for a place; past it, the one waiting longest is forgotten. A room holds
    // at most 64 peers, so this is two full rooms' worth.
    static constexpr std::size_t MAX_WAITING = 128;
    // Candidates kept for a newcomer waiting with its offer: a peer gathers a handful.
    static constexpr std::size_t MAX_WAITING_CANDIDATES = 16;
    // A connection that ended keeps its place while its stack is torn down, which takes a few
    // hundred milliseconds (it waits up to 300 ms for its channels to close): otherwise peers that
    // come and go would have more stacks alive at once than there are places. One whose teardown
    // is stuck gives its place up after this long all the same, so that it cannot shut the room.
    static constexpr Clock::duration TEARDOWN_HOLD = std::chrono::seconds(2);

    // An offer as a peer sent it: its session description, and the name the peer gave it (empty:
    // none).
    struct Offer {
        std::string sdp;
        std::string id;
    };
    // A peer that wants a connection while every place is taken.
    struct Newcomer {
        PeerId peer;
        // Its offer, for a socket that answers; none: this socket makes the offer.
        std::optional<Offer> offer;
        // The ICE candidates it trickled meanwhile: (m-line index, candidate line).
        std::vector<std::pair<unsigned, std::string>> candidates;
        Clock::time_point since;
    };

    // 0: no limit.
    Admission(std::size_t limit, Clock::duration grace) : limit_(limit), grace_(grace) {}

    // Whether a connection to one more peer the game has not admitted may start now.
    bool has_room(Clock::time_point now = Clock::now()) {
        if (limit_ == 0) return true;
        std::erase_if(tearing_down_, [&](const TearDown& t) { return t.done->load() || now >= t.until; });
        return unadmitted_.size() + tearing_down_.size() < limit_;
    }

    // A connection to the peer has started (`now` counts as its first progress).
    void started(const PeerId& peer, Clock::time_point now) { unadmitted_[peer] = now; }
    // The connection made a step toward its admission.
    void progressed(const PeerId& peer, Clock::time_point now) {
        if (auto it = unadmitted_.find(peer); it != unadmitted_.end()) it->second = now;
    }
    // The game admitted the peer: its connection no longer counts against the limit.
    void admitted(const PeerId& peer) { unadmitted_.erase(peer); }
    // The connection ended, or the peer left before it had one. A connection of a peer not yet
    // admitted keeps its place until `torn_down` (see TEARDOWN_HOLD).
    void ended(const PeerId& peer, std::shared_ptr<const std::atomic<bool>> torn_down = nullptr,
               Clock::time_point now = Clock::now()) {
        if (unadmitted_.erase(peer) > 0 && torn_down && !torn_down->load())
            tearing_down_.push_back(TearDown{peer, std::move(torn_down), now + TEARDOWN_HOLD});
        std::erase_if(waiting_, [&](const Newcomer& n) { return n.peer == peer; });
    }
    // The places held by connections being torn down (as of the last `has_room`), which go to
    // newcomers soon.
    std::size_t tearing_down() const { return tearing_down_.size(); }

    // The unadmitted connection that has made no progress for longest, once that is `grace`.
    std::optional<PeerId> stalled(Clock::time_point now) const {
        const auto oldest = oldest_progress();
        if (oldest == unadmitted_.end() || now - oldest->second < grace_) return std::nullopt;
        return oldest->first;
    }
    // When the next unadmitted connection will have made no progress for `grace`.
    std::optional<Clock::time_point> next_stall() const {
        const auto oldest = oldest_progress();
        if (oldest == unadmitted_.end()) return std::nullopt;
        return oldest->second + grace_;
    }
    // The next moment at which a newcomer waiting may move up that nobody reports: a connection
    // passing the grace period, while more newcomers wait than the places being torn down will
    // free (before that no place need be taken from anyone), or a stuck teardown's hold running
    // out. A teardown that finishes is reported by whoever waits on its `torn_down` flag.
    std::optional<Clock::time_point> next_change() const {
        std::optional<Clock::time_point> next;
        if (tearing_down_.size() < waiting_.size()) next = next_stall();
        for (const TearDown& t : tearing_down_)
            if (!next || t.until < *next) next = t.until;
        return next;
    }

    // The newcomer waits for a place, once: a peer that asks again keeps its turn (with the offer
    // it sent last).
    void wait(Newcomer newcomer) {
        if (Newcomer* waiting = waiting_for(newcomer.peer)) {
            if (newcomer.offer) {
                waiting->offer = std::move(newcomer.offer);
                waiting->candidates.clear();
            }
            return;
        }
        if (waiting_.size() == MAX_WAITING) waiting_.pop_front();
        waiting_.push_back(std::move(newcomer));
    }
    Newcomer* waiting_for(const PeerId& peer) {
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Newcomer& n) { return n.peer == peer; });
        return it == waiting_.end() ? nullptr : &*it;
    }
    // Keeps a candidate that a waiting newcomer trickled, within the bound.
    void add_candidate(const PeerId& peer, unsigned mline, std::string candidate) {
        Newcomer* waiting = waiting_for(peer);
        if (waiting == nullptr || waiting->candidates.size() >= MAX_WAITING_CANDIDATES) return;
        waiting->candidates.emplace_back(mline, std::move(candidate));
    }
    // The newcomer whose turn it is, when there is room for it. A peer whose last connection is
    // still being torn down keeps its turn but waits until that place is free: it never holds two.
    std::optional<Newcomer> next(Clock::time_point now = Clock::now()) {
        if (waiting_.empty() || !has_room(now)) return std::nullopt;
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Newcomer& n) {
            return std::none_of(tearing_down_.begin(), tearing_down_.end(),
                                [&](const TearDown& t) { return t.peer == n.peer; });
        });
        if (it == waiting_.end()) return std::nullopt;
        Newcomer newcomer = std::move(*it);
        waiting_.erase(it);
        return newcomer;
    }

    std::size_t unadmitted() const { return unadmitted_.size(); }
    std::size_t waiting() const { return waiting_.size(); }

private:
    using Places = std::unordered_map<PeerId, Clock::time_point>;

    Places::const_iterator oldest_progress() const {
        return std::min_element(unadmitted_.begin(), unadmitted_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    }

    std::size_t limit_;
    Clock::duration grace_;
    // Each unadmitted connection, with the time of its last progress.
    Places unadmitted_;
    struct TearDown {
        PeerId peer;
        std::shared_ptr<const std::atomic<bool>> done;
        Clock::time_point until;
    };
    std::vector<TearDown> tearing_down_;
    std::deque<Newcomer> waiting_;
};

}  // namespace engine::net::detail
