// Who a connection says it is: the room it asks for (its URL path), and the peer id it takes. The
// id is derived from a secret that the server gives the peer and the peer gives back to resume it,
// so that whoever holds the secret owns the id, even across the server's own restarts. The
// host-role file holds the same ids and room ids, and is checked by the same rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace signaling {

// A room id is the URL path after its slash, printable ASCII without blanks, so that it can be
// logged as it is.
std::optional<std::string> room_from_target(std::string_view target, std::size_t max_bytes);

// A fresh secret from the system's cryptographic source, as its peer gives it back: hex digits.
std::string new_secret();
// Whether the text has the form of a secret the server gives out.
bool is_secret(std::string_view text);
// The peer id that the secret stands for.
std::string peer_id_of(const std::string& secret);
// A peer id as the server writes it: a UUID in its lower-case hyphenated form.
bool is_peer_id(std::string_view text);

}  // namespace signaling
