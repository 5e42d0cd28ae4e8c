"""A player of the game on another WebRTC stack (aiortc), written from docs/signaling.md and
docs/messages.md alone: it joins a room, says Hello, sees YouAre and a Snapshot with itself in it,
chats and sees its own line come back, and leaves.

Usage: player.py <room url> <scenario> <name> [<deadline in seconds>]

Scenarios:
  own-form        one offer as aiortc writes it: m=application <port> DTLS/SCTP 5000 with
                  a=sctpmap:5000 webrtc-datachannel 65535
  rfc8841-form    one offer, its section rewritten to m=application <port> UDP/DTLS/SCTP
                  webrtc-datachannel with a=sctp-port:5000
  crossed-offers  two offers in RFC 8841's form sharing one o= session id, as aiortc writes two
                  offers within one second; the answer to the first is read only after the second
                  has gone, and only the answer that names the current offer may be applied

Prints one JSON object a line on standard output: {"step": ..., "t": ...} for each step reached
(t in seconds since the player started), then {"result": "joined" or "failed", ...}. Exits 0 when
it joined and left.
"""

import asyncio
import json
import re
import secrets
import sys
import time

import aioice.ice
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

import game_messages as gm


# Nothing leaves this machine: the ICE agent offers the loopback address alone (aioice leaves it
# out by default) and asks no STUN server (aiortc's default asks a public one).
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
ICE_SERVERS = []

# Where the player stands and faces while in the room; exact in 32 bits, so the Snapshot that
# carries it back compares equal.
POSITION = (1.5, 0.5, -2.0, 0.25)
# How often it sends its position, which is also its sign of life (the host wants one in 10 s).
POSITION_PERIOD_S = 0.1
CHAT_LINE = "hello from another stack"
AVATAR = 2
HAT = (1, 3)  # a peach beanie


class Failed(Exception):
    pass


def rfc8841_form(sdp):
    """The offer with its data section in RFC 8841's form instead of the SCTP-over-DTLS draft's."""
    rewritten, sections = re.subn(r"^m=application (\d+) DTLS/SCTP \d+\r?$",
                                  r"m=application \1 UDP/DTLS/SCTP webrtc-datachannel\r", sdp, flags=re.M)
    rewritten, maps = re.subn(r"^a=sctpmap:(\d+) webrtc-datachannel \d+\r?$", r"a=sctp-port:\1\r",
                              rewritten, flags=re.M)
    if sections != 1 or maps != 1:
        raise Failed(f"no draft-form data section to rewrite in the offer: {sdp!r}")
    return rewritten


def session_id(sdp):
    return re.search(r"^o=\S+ (\S+) ", sdp, re.M).group(1)


def with_session_id(sdp, session):
    return re.sub(r"^o=(\S+) \S+ ", lambda m: f"o={m.group(1)} {session} ", sdp, count=1, flags=re.M)


def media_line(sdp):
    found = re.search(r"^m=.*?$", sdp, re.M)
    return found.group(0).rstrip("\r") if found else None


class Connection:
    """One peer connection to the host, from its offer on."""

    def __init__(self, player):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=ICE_SERVERS))
        # Both channels negotiated out of band before the offer: channel 0 reliable and ordered,
        # channel 1 unordered without retransmission.
        self.channels = [
            self.pc.createDataChannel("channel-0", negotiated=True, id=0),
            self.pc.createDataChannel("channel-1", negotiated=True, id=1, ordered=False, maxRetransmits=0),
        ]
        for channel in self.channels:
            channel.on("open", player.changed.set)
            channel.on("message", lambda data, channel=channel: player.on_message(channel.id, data))
        self.offer_id = None
        self.sdp = None
        self.answered = False
        self.waiting_candidates = []

    @property
    def mid(self):
        return re.search(r"^a=mid:(\S+)", self.sdp, re.M).group(1)


class Player:
    def __init__(self, url, scenario, name, deadline_s):
        self.url = url
        self.scenario = scenario
        self.name = name
        self.started = time.monotonic()
        self.deadline = self.started + deadline_s
        self.changed = asyncio.Event()
        self.ws = None
        self.host_id = None
        self.connections = []
        self.current = None
        self.leaving = False
        self.failure = None
        self.reached = "start"
        self.times = {}
        # What came over the data channels.
        self.host_messages = 0
        self.decode_failures = []
        self.wrong_channel = []
        self.host_announced = None
        self.player_id = None
        self.snapshot_seen = False
        self.echo = None

    def now(self):
        return round(time.monotonic() - self.started, 3)

    def step(self, name, **details):
        self.reached = name
        self.times[name] = self.now()
        print(json.dumps({"step": name, "t": self.times[name], **details}), flush=True)

    def left(self):
        return max(self.deadline - time.monotonic(), 0.0)

    async def until(self, what, condition):
        """Waits for `condition` until the player's deadline, waking whenever something arrives."""
        while not condition():
            if self.failure:
                raise Failed(self.failure)
            if self.left() <= 0:
                raise Failed(f"no {what} before the deadline")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), self.left())
            except asyncio.TimeoutError:
                pass

    # --- Signalling ----------------------------------------------------------------------------

    async def send_signal(self, message):
        await self.ws.send(json.dumps(message))

    async def next_signal(self, what):
        try:
            text = await asyncio.wait_for(self.ws.recv(), self.left())
        except asyncio.TimeoutError:
            raise Failed(f"no {what} from the signalling server before the deadline") from None
        except websockets.ConnectionClosed as closed:
            raise Failed(f"the signalling server closed the websocket ({closed})") from None
        message = json.loads(text)
        if not isinstance(message, dict):
            raise Failed(f"a signalling message that is not an object: {text!r}")
        return message

    async def read_signals(self):
        try:
            while True:
                await self.handle_signal(await self.next_signal("message"))
        except Failed as failure:
            if not self.leaving:
                self.failure = self.failure or str(failure)
        except Exception as error:  # noqa: BLE001: whatever stops the reader fails the player
            self.failure = self.failure or f"signalling: {error!r}"
        self.changed.set()

    async def handle_signal(self, message):
        kind = message.get("type")
        if kind == "answer":
            await self.on_answer(message)
        elif kind == "candidate":
            await self.on_candidate(message)
        elif kind == "declined" and message.get("offer_id") in (None, self.current.offer_id):
            # Only an offer over an open connection is declined, and this player makes none.
            raise Failed(f"the host declined the offer: {message}")
        elif kind == "peer_left" and message.get("id") == self.host_id:
            self.step("host left the signalling server")
        elif kind == "host" and message.get("id") != self.host_id:
            raise Failed(f"another peer took the host role: {message}")
        else:
            self.step("signal", message=message)
        self.changed.set()

    async def on_answer(self, message):
        named, session = message.get("offer_id"), message.get("offer_session")
        target = self.current
        # An answer names its offer by offer_id; one without names it, if at all, by the session
        # id of the offer's o= line and otherwise goes to the connection of the moment.
        if named is not None and named != target.offer_id:
            self.step("answer to an older offer dropped", offer_id=named, offer_session=session)
            return
        if named is None and session is not None and session != session_id(target.sdp):
            self.step("answer to an older offer dropped", offer_id=named, offer_session=session)
            return
        if target.answered:
            self.step("second answer dropped", offer_id=named, offer_session=session)
            return
        try:
            await target.pc.setRemoteDescription(RTCSessionDescription(sdp=message.get("sdp", ""), type="answer"))
        except Exception as error:  # noqa: BLE001
            raise Failed(f"the answer does not apply: {error!r}") from None
        target.answered = True
        self.step("answered", offer_id=named, offer_session=session, media=media_line(message.get("sdp", "")))
        for waiting in target.waiting_candidates:
            await self.add_candidate(target, waiting)
        target.waiting_candidates.clear()

    async def on_candidate(self, message):
        if not self.current.answered:
            self.current.waiting_candidates.append(message)
        else:
            await self.add_candidate(self.current, message)

    async def add_candidate(self, connection, message):
        line = message.get("candidate")
        if line == "":
            return
        if not isinstance(line, str) or not line.startswith("candidate:"):
            raise Failed(f"a candidate that is no candidate line: {message}")
        candidate = candidate_from_sdp(line[len("candidate:"):])
        # aiortc finds a candidate's section by its mid alone; the host names it by index.
        if message.get("mline") != 0:
            raise Failed(f"a candidate for another section than the one offered: {message}")
        candidate.sdpMid = connection.mid
        candidate.sdpMLineIndex = 0
        await connection.pc.addIceCandidate(candidate)

    async def offer(self, session=None):
        connection = Connection(self)
        await connection.pc.setLocalDescription(await connection.pc.createOffer())
        # aiortc puts its candidates in the offer (it gathers them before it gives the offer out).
        sdp = connection.pc.localDescription.sdp
        if self.scenario != "own-form":
            sdp = rfc8841_form(sdp)
        if session is not None:
            sdp = with_session_id(sdp, session)
        connection.sdp = sdp
        connection.offer_id = f"{secrets.token_hex(6)}-{len(self.connections) + 1}"
        connection.pc.sctp.transport.on("statechange", lambda: self.on_transport_state(connection))
        self.connections.append(connection)
        self.current = connection
        await self.send_signal({"type": "offer", "to": self.host_id, "sdp": sdp, "offer_id": connection.offer_id})
        self.step("offered", offer_id=connection.offer_id, offer_session=session_id(sdp), media=media_line(sdp))
        return connection

    def on_transport_state(self, connection):
        # The host ends a connection with a DTLS close_notify; aiortc tells of it here alone.
        state = connection.pc.sctp.transport.state
        if connection is self.current and not self.leaving and state in ("closed", "failed"):
            self.failure = self.failure or f"the DTLS transport is {state}: the host ended the connection"
        self.changed.set()

    # --- The game ------------------------------------------------------------------------------

    def on_message(self, channel, data):
        self.host_messages += 1
        if isinstance(data, str):
            self.decode_failures.append(f"a text message on channel {channel}: {data[:64]!r}")
            return
        try:
            kind, fields = gm.decode_host_message(data)
        except gm.Undecodable as error:
            self.decode_failures.append(f"{error} in {data[:64].hex(' ')}")
            return
        if gm.host_channel(kind) != channel:
            self.wrong_channel.append(f"{kind} on channel {channel}")
            return
        if kind == "HostAnnounce" and self.host_announced is None:
            self.host_announced = fields["host_peer_id"]
        elif kind == "YouAre" and self.player_id is None:
            self.player_id = fields["player_id"]
        elif kind == "Snapshot" and self.player_id is not None:
            mine = [(e["x"], e["y"], e["z"], e["yaw"]) for e in fields["players"] if e["player_id"] == self.player_id]
            self.snapshot_seen = self.snapshot_seen or mine == [POSITION]
        elif kind == "Chat" and fields["sender_id"] == self.player_id and fields["text"] == CHAT_LINE:
            self.echo = fields
        self.changed.set()

    def send(self, channel, data):
        if self.current.channels[channel].readyState == "open":
            self.current.channels[channel].send(data)

    async def send_positions(self):
        while True:
            self.send(gm.UNRELIABLE, gm.encode_position(*POSITION))
            await asyncio.sleep(POSITION_PERIOD_S)

    async def run(self):
        self.step("connecting")
        try:
            self.ws = await asyncio.wait_for(websockets.connect(self.url, compression=None), self.left())
        except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake) as error:
            raise Failed(f"no websocket to the signalling server: {error!r}") from None
        welcome = await self.next_signal("welcome")
        if welcome.get("type") != "welcome":
            raise Failed(f"the first message is no welcome: {welcome}")
        self.host_id = welcome.get("host")
        self.step("welcome", id=welcome.get("id"), host=self.host_id)
        # Offer once the server introduces the host.
        while True:
            message = await self.next_signal("peer_joined of the host")
            if message.get("type") == "host":
                self.host_id = message.get("id")
            elif message.get("type") == "peer_joined" and message.get("id") == self.host_id:
                break
        self.step("host introduced")

        first = await self.offer()
        if self.scenario == "crossed-offers":
            # Everything the host sends up to its first answer stays unread until the second offer
            # has gone, so that answer crosses it.
            held = []
            while not held or held[-1].get("type") != "answer":
                held.append(await self.next_signal("answer to the first offer"))
            self.step("first answer held")
            await self.offer(session=session_id(first.sdp))
            await first.pc.close()
            for message in held:
                await self.handle_signal(message)
        reader = asyncio.create_task(self.read_signals())

        await self.until("answer", lambda: self.current.answered)
        await self.until("open channels", lambda: all(c.readyState == "open" for c in self.current.channels))
        self.step("channels open")
        # Hello only once the host has taken the connection in, and only from the peer that the
        # server names as the host.
        await self.until("HostAnnounce", lambda: self.host_announced is not None)
        if self.host_announced != self.host_id:
            raise Failed(f"HostAnnounce names {self.host_announced}, the server names {self.host_id}")
        self.step("host announced")
        self.send(gm.RELIABLE, gm.encode_hello(self.name, AVATAR, HAT))
        positions = asyncio.create_task(self.send_positions())
        self.step("hello sent")
        await self.until("YouAre", lambda: self.player_id is not None)
        self.step("you are", player_id=self.player_id)
        await self.until("Snapshot holding this player where it stands", lambda: self.snapshot_seen)
        self.step("snapshot")
        self.send(gm.RELIABLE, gm.encode_chat(CHAT_LINE))
        await self.until("echo of the chat line", lambda: self.echo is not None)
        if self.echo["sender_name"] != self.name:
            raise Failed(f"the echo names the sender {self.echo['sender_name']!r}")
        self.step("chat echo")

        # Leave cleanly: close the peer connection, then the websocket.
        self.leaving = True
        positions.cancel()
        await self.current.pc.close()
        await self.ws.close()
        reader.cancel()
        self.step("left")

    def result(self, outcome, error=None):
        t = self.times
        return {
            "result": outcome,
            "reached": self.reached,
            "error": error,
            "join_s": round(t["you are"] - t["connecting"], 3) if "you are" in t else None,
            "offer_to_join_s": round(t["you are"] - t["offered"], 3) if "you are" in t else None,
            "host_messages": self.host_messages,
            "decode_failures": self.decode_failures,
            "wrong_channel": self.wrong_channel,
        }


async def main(url, scenario, name, deadline_s):
    player = Player(url, scenario, name, deadline_s)
    try:
        await player.run()
        outcome = player.result("joined")
    except Failed as failure:
        outcome = player.result("failed", str(failure))
    except Exception as error:  # noqa: BLE001: the test reads why from the result
        outcome = player.result("failed", repr(error))
    finally:
        for connection in player.connections:
            await connection.pc.close()
        if player.ws is not None:
            await player.ws.close()
    print(json.dumps(outcome), flush=True)
    return outcome["result"] == "joined"


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5) or sys.argv[2] not in ("own-form", "rfc8841-form", "crossed-offers"):
        sys.exit(__doc__)
    deadline = float(sys.argv[4]) if len(sys.argv) == 5 else 30.0
    sys.exit(0 if asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], deadline)) else 1)
