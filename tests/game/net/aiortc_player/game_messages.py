"""The game's data-channel messages as an outside implementer writes them from docs/messages.md.

Written from that document alone, apart from the game's own codec, so that a player built on it
shows whether the document is enough to meet the host: a field the document gets wrong makes a
host message undecodable here, or a player message that the host drops.
"""

import struct
import uuid

# Channel numbers, which are the SCTP stream ids of the negotiated channels.
RELIABLE = 0
UNRELIABLE = 1

HELLO, CHAT, POSITION = range(3)

# Largest number of each enum, inclusive: MinigameKind, CancelReason, SeekPhase.
MINIGAME_KIND_MAX = 1
CANCEL_REASON_MAX = 2
SEEK_PHASE_MAX = 1


class Undecodable(ValueError):
    """A message the document says its receiver drops."""


# --- Encoding (what a player sends) -------------------------------------------------------------

def _u32(value):
    return struct.pack("<I", value)


def _u64(value):
    return struct.pack("<Q", value)


def _string(text):
    data = text.encode("utf-8")
    return _u64(len(data)) + data


def _hat(hat):
    """`hat` is None or a pair (kind byte, colour byte)."""
    if hat is None:
        return b"\x00"
    kind, colour = hat
    return bytes([1, kind, colour])


def encode_hello(name, avatar, hat=None):
    return _u32(HELLO) + _string(name) + bytes([avatar]) + _hat(hat)


def encode_chat(text):
    return _u32(CHAT) + _string(text)


def encode_position(x, y, z, yaw):
    return _u32(POSITION) + struct.pack("<ffff", x, y, z, yaw)


# --- Decoding (what the host sends) -------------------------------------------------------------

class _Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.at = 0

    def take(self, n):
        if n > len(self.data) - self.at:
            raise Undecodable(f"{n} bytes wanted at offset {self.at}, {len(self.data) - self.at} left")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def left(self):
        return len(self.data) - self.at

    def byte(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def f32(self):
        return struct.unpack("<f", self.take(4))[0]

    def flag(self, what):
        value = self.byte()
        if value not in (0, 1):
            raise Undecodable(f"{what} byte {value}")
        return value == 1

    def string(self):
        count = self.u64()
        if count > self.left():
            raise Undecodable(f"a string of {count} bytes with {self.left()} left")
        try:
            # Python's strict decoder refuses overlong forms, encoded surrogates and code points
            # above U+10FFFF, which is the document's well-formed UTF-8.
            return self.take(count).decode("utf-8", errors="strict")
        except UnicodeDecodeError as error:
            raise Undecodable(f"a string that is not UTF-8: {error}") from None

    def enum(self, largest, what):
        value = self.u32()
        if value > largest:
            raise Undecodable(f"{what} {value}")
        return value

    def hat(self):
        if not self.flag("hat presence"):
            return None
        return (self.byte(), self.byte())

    def peer_id(self):
        return str(uuid.UUID(bytes=self.take(16)))

    def items(self, element_size, read_element):
        count = self.u64()
        # A count that the bytes left cannot hold is refused before anything is read.
        if count > self.left() // element_size:
            raise Undecodable(f"a list of {count} with {self.left()} bytes left")
        return [read_element() for _ in range(count)]


def _snapshot_entry(r):
    return {"player_id": r.u64(), "x": r.f32(), "y": r.f32(), "z": r.f32(), "yaw": r.f32()}


def _point(r):
    return (r.f32(), r.f32(), r.f32())


def _hunt_row(r):
    return {"name": r.string(), "count": r.u32()}


def _optional_string(r):
    return r.string() if r.flag("presence") else None


# Each host message: its name and how to read its fields after the tag, in tag order.
_HOST_MESSAGES = [
    ("HostAnnounce", lambda r: {"host_peer_id": r.peer_id()}),
    ("YouAre", lambda r: {"player_id": r.u64()}),
    ("PlayerJoined", lambda r: {"player_id": r.u64(), "name": r.string(), "avatar": r.byte(), "hat": r.hat()}),
    ("PlayerLeft", lambda r: {"player_id": r.u64()}),
    ("Chat", lambda r: {"sender_id": r.u64(), "sender_name": r.string(), "text": r.string()}),
    ("Snapshot", lambda r: {"players": r.items(24, lambda: _snapshot_entry(r))}),
    ("FlowerState", lambda r: {"picked_ids": r.items(4, r.u32)}),
    ("FlowerPicked", lambda r: {"flower_id": r.u32()}),
    ("FlowerRespawned", lambda r: {"flower_id": r.u32()}),
    ("GameProposed", lambda r: {"proposer_name": r.string(), "game": r.enum(MINIGAME_KIND_MAX, "game"),
                                "seconds": r.byte()}),
    ("GameCancelled", lambda r: {"reason": r.enum(CANCEL_REASON_MAX, "reason")}),
    ("GameStarting", lambda r: {"game": r.enum(MINIGAME_KIND_MAX, "game")}),
    ("RoomFlowerProgress", lambda r: {"picked": r.u64(), "goal": r.u64()}),
    ("GoalReached", lambda r: {}),
    ("HuntStarted", lambda r: {"positions": r.items(12, lambda: _point(r))}),
    ("HuntFlowerPicked", lambda r: {"hunt_flower": r.u64(), "picker_id": r.u64()}),
    # A row is at least a string's count and a u32.
    ("HuntResults", lambda r: {"results": r.items(12, lambda: _hunt_row(r))}),
    ("HideSeekStarted", lambda r: {"hider_id": r.u64(), "phase": r.enum(SEEK_PHASE_MAX, "phase"),
                                   "seconds": r.u32()}),
    ("HideSeekPhase", lambda r: {"phase": r.enum(SEEK_PHASE_MAX, "phase"), "seconds": r.u32()}),
    ("HideSeekEnded", lambda r: {"finder_name": _optional_string(r), "hider_name": r.string()}),
    ("FishScatter", lambda r: {"pond": r.byte()}),
    ("HatChanged", lambda r: {"player_id": r.u64(), "hat": r.hat()}),
]


# The channel each host message comes on: Snapshot on the unreliable one, the rest on the other.
def host_channel(kind):
    return UNRELIABLE if kind == "Snapshot" else RELIABLE


def decode_host_message(data):
    """Returns (kind, fields) or raises Undecodable. Bytes after the last field are ignored."""
    r = _Reader(data)
    tag = r.u32()
    if tag >= len(_HOST_MESSAGES):
        raise Undecodable(f"tag {tag}")
    kind, read_fields = _HOST_MESSAGES[tag]
    return kind, read_fields(r)
