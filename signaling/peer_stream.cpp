#include "peer_stream.hpp"

namespace signaling {

std::string close_frame(std::uint16_t code, std::string_view reason) {
    constexpr std::size_t MAX_REASON_BYTES = 123;  // the payload of a control frame is at most 125 bytes
    reason = reason.substr(0, MAX_REASON_BYTES);
    std::string frame;
    frame.push_back(char(0x88));  // the final frame, opcode close
    frame.push_back(char(2 + reason.size()));
    frame.push_back(char(code >> 8));
    frame.push_back(char(code & 0xFF));
    frame.append(reason);
    return frame;
}

}  // namespace signaling
