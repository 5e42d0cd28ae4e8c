"""The outside player's codec against the examples of docs/messages.md, taken from the document
itself, and against the document's rules for what a receiver drops.

Usage: game_messages_test.py <docs/messages.md>
"""

import re
import struct
import sys
import unittest

import game_messages as gm

DOCUMENT = None


def documented_bytes(title):
    """The bytes of the example whose first line is `title`."""
    text = open(DOCUMENT, encoding="utf-8").read()
    for block in re.findall(r"```hex\n(.*?)```", text, re.S):
        lines = block.splitlines()
        if lines[0] == title:
            # Each line is the bytes, then two spaces or more and what they are.
            return bytes.fromhex(" ".join(re.split(r"\s{2,}", line)[0] for line in lines[1:]))
    raise AssertionError(f"no example {title!r} in {DOCUMENT}")


class DocumentedExamples(unittest.TestCase):
    def test_player_messages_encode_to_the_documented_bytes(self):
        cases = [
            ('Hello { name: "Ann", avatar: 1, hat: kind 0, colour 2 }', gm.encode_hello("Ann", 1, (0, 2))),
            ('Hello { name: "Ann", avatar: 1, no hat }', gm.encode_hello("Ann", 1)),
            ('Chat { text: "hi!" }', gm.encode_chat("hi!")),
            ('Position { x: 1.5, y: 0.5, z: -2, yaw: 0.25 }', gm.encode_position(1.5, 0.5, -2.0, 0.25)),
        ]
        for title, encoded in cases:
            with self.subTest(title):
                self.assertEqual(encoded.hex(" "), documented_bytes(title).hex(" "))

    def test_host_messages_decode_to_the_documented_values(self):
        cases = [
            ("HostAnnounce { host_peer_id: 550e8400-e29b-41d4-a716-446655440000 }",
             ("HostAnnounce", {"host_peer_id": "550e8400-e29b-41d4-a716-446655440000"})),
            ("YouAre { player_id: 3 }", ("YouAre", {"player_id": 3})),
            ("Snapshot { players: [{0, 1.5, 0.5, -2, 0.25}, {3, 0, 0, 0, 0}] }",
             ("Snapshot", {"players": [{"player_id": 0, "x": 1.5, "y": 0.5, "z": -2.0, "yaw": 0.25},
                                       {"player_id": 3, "x": 0.0, "y": 0.0, "z": 0.0, "yaw": 0.0}]})),
            ('Chat { sender_id: 3, sender_name: "Ann", text: "hi!" }',
             ("Chat", {"sender_id": 3, "sender_name": "Ann", "text": "hi!"})),
        ]
        for title, decoded in cases:
            with self.subTest(title):
                self.assertEqual(gm.decode_host_message(documented_bytes(title)), decoded)


class ReceiverRules(unittest.TestCase):
    def test_what_the_document_calls_undecodable(self):
        def tag(n):
            return struct.pack("<I", n)

        def u64(n):
            return struct.pack("<Q", n)

        cases = [
            ("empty", b"", False),
            ("a tag cut short", b"\x01\x00\x00", False),
            ("tag 22 is past the host's last", tag(22), False),
            ("the whole u32 is the tag", bytes.fromhex("0d010000"), False),
            ("GoalReached", tag(13), True),
            ("bytes after the last field are ignored", tag(13) + b"\xff", True),
            ("YouAre cut short", tag(1) + b"\x00" * 7, False),
            ("a count past the bytes left", tag(6) + u64(2) + b"\x00" * 4, False),
            ("an enum past its range", tag(10) + struct.pack("<I", 3), False),
            ("a presence byte of 2", tag(21) + u64(0) + b"\x02", False),
            ("a hat", tag(21) + u64(0) + b"\x01\x02\x04", True),
            ("an overlong slash", tag(4) + u64(0) + u64(0) + u64(2) + b"\xc0\xaf", False),
            ("an encoded surrogate", tag(4) + u64(0) + u64(0) + u64(3) + b"\xed\xa0\x80", False),
            ("a NUL is well-formed", tag(4) + u64(0) + u64(0) + u64(1) + b"\x00", True),
            ("no finder", tag(19) + b"\x00" + u64(1) + b"H", True),
        ]
        for name, data, taken in cases:
            with self.subTest(name):
                try:
                    gm.decode_host_message(data)
                    decoded = True
                except gm.Undecodable:
                    decoded = False
                self.assertEqual(decoded, taken)


if __name__ == "__main__":
    DOCUMENT = sys.argv.pop(1)
    unittest.main()
