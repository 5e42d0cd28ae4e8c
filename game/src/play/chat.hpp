#pragma once

// True while the chat input line is open: typing must not walk the avatar or turn the camera.
struct ChatInputActive {
    bool active = false;
};

#include <cstdint>
#include <deque>
#include <string>
#include <variant>

namespace chat_line {
// A notice of the game itself.
struct System {
    std::string text;
    bool operator==(const System&) const = default;
};
// A line a player typed, relayed by the host with the sender's name and player id.
struct Player {
    std::string sender_name;
    std::string text;
    std::uint64_t sender_id = 0;
    bool operator==(const Player&) const = default;
};
}  // namespace chat_line

struct ChatLine {
    using System = chat_line::System;
    using Player = chat_line::Player;
    std::variant<System, Player> line;
    bool operator==(const ChatLine&) const = default;
};

// The chat lines of this run, oldest first. Every append is followed by trimming to the newest
// CHAT_HISTORY_LIMIT lines, so a chatty room cannot grow it without bound.
inline constexpr std::size_t CHAT_HISTORY_LIMIT = 50;

struct ChatHistory {
    std::deque<ChatLine> lines;

    void push(ChatLine line) {
        lines.push_back(std::move(line));
        while (lines.size() > CHAT_HISTORY_LIMIT) lines.pop_front();
    }
};

inline void push_system_chat_line(ChatHistory& history, std::string text) {
    history.push(ChatLine{ChatLine::System{std::move(text)}});
}

// The content of the chat's input line.
struct ChatInputState {
    std::string text;
};

// One history line as the panel shows it. Names and texts come from other players: a line break
// or any other control character in them becomes a space, so no player can start a line of their
// own that passes for a notice of the game.
std::string chat_line_text(const ChatLine& line);

namespace engine {
class App;
}

struct ChatPlugin {
    void build(engine::App& app) const;
};
