#pragma once

// Following a game of hide and seek: a box at the top of the screen tells the hider to hide and
// then to stay hidden, and everyone else whom to let get away and then whom to find, counting the
// host's seconds down; the end is a line in the chat.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/time.hpp"
#include "net/handover.hpp"
#include "net/messages.hpp"

// The running game as this client sees it; it is forgotten when the room is left.
struct HideSeekHud {
    bool active = false;
    std::uint64_t hider_id = 0;
    net::SeekPhase phase = net::SeekPhase::Hiding;
    engine::Duration remaining{0};  // the client's own count of the phase's time
};

// The box's line: to the hider "You are hiding! {s}s" and then "Stay hidden! {s}s", to the others
// "{name} is hiding… {s}s" and then "Find {name}! {s}s", the seconds raised to a whole one. The
// hider's name is the one the host announced (`names`, by player id), on one line.
std::string hide_seek_text(const HideSeekHud& hud, std::optional<std::uint64_t> local_player,
                           const std::map<std::uint64_t, std::string>& names);

// The chat line at the end of a game.
std::string hide_seek_end_line(const net::server_message::HideSeekEnded& ended);

namespace engine {
class App;
}

struct HideSeekHudPlugin {
    void build(engine::App& app) const;
};
