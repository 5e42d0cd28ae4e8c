#pragma once

// The chat: Enter opens the input line at the bottom left, Enter again sends the line to the
// host, and the panel shows the room's last lines.
#include <string>
#include <string_view>

#include "net/handover.hpp"
#include "shell/input_gates.hpp"

// The content of the chat's input line.
struct ChatInputState {
    std::string text;
};

// Text from another player as one line of plain text: a line break or any other control
// character becomes a space. Nothing in it is formatting.
std::string plain_line(std::string_view text);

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
