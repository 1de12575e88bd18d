"""A client of the Foxglove WebSocket protocol, to read what `torvane-record --live` serves.

The suite checks the live stream with a client written here from the protocol's published
description rather than with the server's own library, so that a fault the two share cannot hide.

How the protocol is spoken (as foxglove-sdk 0.30.3's server does it):

- WebSocket with a subprotocol. websockets (its sans-I/O ClientProtocol) makes and checks the opening
  handshake and frames what the client sends; the client parses the frames it receives itself, in
  one loop over large reads, because websockets' own reader costs several times as much for each
  frame, and at 16,000 small messages a second that is what decides whether a client keeps up.
  The SDK's server accepts `foxglove.sdk.v1` and `foxglove.sdk.v1.1` and refuses the handshake
  (HTTP 400) for `foxglove.websocket.v1` or none. This client offers `foxglove.sdk.v1` first and
  `foxglove.websocket.v1` after it, for the older servers: the two speak the same messages (sdk.v1
  adds each channel's `metadata`). It does not offer `foxglove.sdk.v1.1`, whose advertisements carry
  schemas apart from channels.
- Text frames are JSON objects with an `op`. The server sends `serverInfo` first (name,
  capabilities, metadata, sessionId), then `advertise` (`channels`: id, topic, encoding,
  schemaName, schemaEncoding, schema, metadata); later `advertise` and `unadvertise`
  (`channelIds`) as channels come and go, and `status` (level 0 info, 1 warning, 2 error).
- The client sends `subscribe` (`subscriptions`: [{id, channelId}], the ids its own) for each
  channel it wants as soon as it is advertised; an `unadvertise` ends that subscription (it sends no
  `unsubscribe`), and the same topic advertised again is subscribed again.
- Binary frames start with a one-byte opcode. Message Data is 0x01: uint32 subscription id,
  uint64 receive timestamp in nanoseconds (the SDK puts the `log_time` given to
  `Channel.log` there), then the payload; integers little-endian.
- The protocol acknowledges no subscription. The server handles one client's requests in order, so
  the client follows its `subscribe` with a `getParameters` carrying an id and takes the answer
  (`parameterValues` with that id, or the `status` error of a server without parameters) as the
  sign that the subscription is in place: a message logged after that reaches this client. What a
  channel carried before that is not sent to this client: a topic advertised as its first message is
  logged loses that message (and any before the subscription is in) to every live client.
- The SDK's server sometimes advertises a new channel to a client before it takes subscriptions to
  it, and refuses one with the status error "Unknown channel ID: N" (more often when a channel of the
  same topic has just been closed). The client subscribes again when it gets that.
- The SDK's server keeps at most `message_backlog_size` messages (1024 by default) queued for each
  client and drops the oldest when they are not sent in time, silently: the client is told nothing.
  Only the payloads (sequence numbers, counts) or the receive timestamps show a gap. A burst larger
  than that queue and the sockets' buffers together loses messages however fast the client reads, as
  does a server whose sending thread is not scheduled for a while (16,000 a second fill 1024 in 64 ms).

Use from a test:

    with LiveClient("ws://127.0.0.1:8765", topics=["/can/frames"]) as live:
        live.wait_subscribed(["/can/frames"], timeout=30)
        ...                       # make the server log
        live.wait_count("/can/frames", 1000, timeout=30)
    live.messages["/can/frames"].count

From a shell: `python -m torvane_dev.foxglove_live ws://127.0.0.1:8765 --seconds 5`.
"""

from __future__ import annotations

import argparse
import array
import collections
import contextlib
import dataclasses
import itertools
import json
import re
import socket
import struct
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import websockets
import websockets.client
import websockets.exceptions
import websockets.uri

SUBPROTOCOLS = ("foxglove.sdk.v1", "foxglove.websocket.v1")
MESSAGE_DATA = 0x01
_MESSAGE_HEADER = struct.Struct("<IQ")
_HEADER_END = 1 + _MESSAGE_HEADER.size
_UNKNOWN_CHANNEL = re.compile(r"Unknown channel ID: (\d+)")
_MOST_RESUBSCRIPTIONS = 1000


@dataclasses.dataclass
class TopicMessages:
    """What arrived on one topic: every receive timestamp, and the payloads kept."""

    topic: str
    channel: dict[str, Any]
    count: int = 0
    log_times: array.array = dataclasses.field(default_factory=lambda: array.array("Q"))
    # All payloads when the client keeps all; else the first and the last `keep` of them.
    first: list[bytes] = dataclasses.field(default_factory=list)
    last: collections.deque[bytes] = dataclasses.field(default_factory=collections.deque)

    @property
    def payloads(self) -> list[bytes]:
        """The payloads kept, in order (all of them when the client keeps all)."""
        return self.first + list(self.last)


class LiveError(RuntimeError):
    """The connection failed or the server broke the protocol."""


class LiveClient:
    """Subscribes to a Foxglove WebSocket server's topics and collects their messages in a thread.

    topics: the topics to subscribe to, also when they are advertised later; None for every
    channel the server advertises. keep: None keeps every payload, N keeps the first and the last N
    (counts and timestamps are always complete). max_messages / seconds: the client stops by
    itself after that many messages in all, or that long after connecting.
    """

    def __init__(self, url: str, topics: Iterable[str] | None = None, *, keep: int | None = None,
                 max_messages: int | None = None, seconds: float | None = None) -> None:
        self.url = url
        self.topics = None if topics is None else frozenset(topics)
        self.keep = keep
        self.max_messages = max_messages
        self.seconds = seconds
        self.server_info: dict[str, Any] | None = None
        self.subprotocol: str | None = None
        # Channels the server advertises now, by id; messages by topic (they outlive the channel).
        self.channels: dict[int, dict[str, Any]] = {}
        self.messages: dict[str, TopicMessages] = {}
        self.statuses: list[dict[str, Any]] = []
        self.unadvertised: list[str] = []
        self.resubscribed = 0  # subscriptions the server refused at first (see _resubscribe)
        self.total = 0
        self.error: BaseException | None = None
        self._subscriptions: dict[int, TopicMessages] = {}  # subscription id -> its topic's record
        self._subscription_of_channel: dict[int, int] = {}
        self._confirmed: set[str] = set()  # topics whose subscription the server has taken
        self._pending: dict[str, set[str]] = {}  # barrier id -> topics it confirms
        self._ids = itertools.count(1)
        self._condition = threading.Condition()
        self._waiting = 0  # threads in a wait: only then does the reader notify them
        self._connected = threading.Event()
        self._done = threading.Event()
        self._stopping = False
        self._release: threading.Event | None = None  # set while stalled(): the reader waits on it
        self._socket: socket.socket | None = None
        self.closed_by_server = False
        self._protocol: websockets.client.ClientProtocol | None = None
        self._ended: set[int] = set()  # subscriptions an unadvertise ended
        self._fragments: list[bytes] = []
        self._fragmented_opcode = 0
        self._thread: threading.Thread | None = None

    # The caller's side.

    def start(self, timeout: float = 30.0) -> LiveClient:
        """Connects in a thread of its own; returns once serverInfo has come (raises if it did not)."""
        if self._thread is not None:
            raise LiveError(f"{self.url}: this client was started already (`with LiveClient(...)` starts it)")
        self._thread = threading.Thread(target=self._run, args=(timeout,), name="foxglove-live", daemon=True)
        self._thread.start()
        self._connected.wait(timeout)
        if self.error is not None:
            raise LiveError(f"{self.url}: {self.error}") from self.error
        if not self._connected.is_set():
            self.stop()
            raise LiveError(f"{self.url}: no serverInfo within {timeout} s")
        return self

    def stop(self, timeout: float = 30.0) -> dict[str, TopicMessages]:
        """Closes the connection and returns the messages by topic."""
        self._stopping = True
        if self._release is not None:
            self._release.set()
        sock = self._socket
        if sock is not None:
            try:
                # Wakes the reader from its recv; it then says goodbye and closes the socket.
                sock.shutdown(socket.SHUT_RD)
            except OSError:  # not connected, or closed already
                pass
        if self._thread is not None:
            self._thread.join(timeout)
            if self._thread.is_alive():
                raise LiveError(f"{self.url}: the client did not end within {timeout} s")
        return self.messages

    def __enter__(self) -> LiveClient:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def wait_subscribed(self, topics: Iterable[str], timeout: float) -> None:
        """Waits until each topic is advertised and the server has taken this client's subscription.

        A message the server logs on those topics after this returns reaches the client.
        """
        wanted = set(topics)
        if not self._wait(lambda: wanted <= self._confirmed, timeout):
            raise LiveError(f"{self.url}: not subscribed within {timeout} s to {sorted(wanted - self._confirmed)}"
                            f" (advertised: {sorted(c['topic'] for c in list(self.channels.values()))})")

    def wait_count(self, topic: str, count: int, timeout: float) -> bool:
        """Waits until `count` messages have come on `topic`; False if the time ran out first."""
        return self._wait(lambda: topic in self.messages and self.messages[topic].count >= count, timeout)

    def wait_until(self, predicate: Callable[[], bool], timeout: float) -> bool:
        """Waits until predicate() (called under the client's lock, after each batch of messages or each
        control message) is true; False if the time ran out first."""
        return self._wait(predicate, timeout)

    def wait_done(self, timeout: float) -> bool:
        """Waits until the client has ended (by max_messages, seconds, the server closing, or an error)."""
        return self._done.wait(timeout)

    @contextlib.contextmanager
    def stalled(self) -> Iterator[None]:
        """Stops the client reading from the socket for the block: a slow client, to see what a server does.

        The reader finishes the data it has read already, then reads nothing until the block ends.
        """
        self._release = threading.Event()
        try:
            yield
        finally:
            release, self._release = self._release, None
            release.set()

    def _wait(self, predicate: Callable[[], bool], timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self._condition:
            self._waiting += 1
            try:
                while not predicate():
                    if self.error is not None:
                        raise LiveError(f"{self.url}: {self.error}") from self.error
                    if self._done.is_set():
                        return predicate()
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return False
                    self._condition.wait(left)
                return True
            finally:
                self._waiting -= 1

    def _notify(self) -> None:
        with self._condition:
            self._condition.notify_all()

    # The client's thread.

    def _run(self, open_timeout: float) -> None:
        try:
            pending = self._open(open_timeout)
            self._read(pending)
        except BaseException as error:  # noqa: BLE001 - kept for the caller, who is in another thread
            if not self._stopping:
                self.error = error
        finally:
            if self._socket is not None:
                self._socket.close()
            self._done.set()
            self._connected.set()
            self._notify()

    def _open(self, timeout: float) -> bytearray:
        """The opening handshake, by websockets; returns what the server sent after it."""
        uri = websockets.uri.parse_uri(self.url)
        if uri.secure:
            raise LiveError("wss:// is not supported")
        sock = socket.create_connection((uri.host, uri.port), timeout=timeout)
        self._socket = sock
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self._stopping:
            raise LiveError("stopped")
        protocol = websockets.client.ClientProtocol(
            uri, subprotocols=[websockets.Subprotocol(p) for p in SUBPROTOCOLS], max_size=None)
        self._protocol = protocol
        protocol.send_request(protocol.connect())
        self._flush()
        received = bytearray()
        while (end := received.find(b"\r\n\r\n")) < 0:
            chunk = sock.recv(65536)
            if not chunk:
                raise LiveError("the server closed the connection during the handshake")
            received += chunk
        head = bytes(received[:end + 4])
        status = head.split(b"\r\n", 1)[0].decode("latin-1")
        if status.split()[1:2] != ["101"]:
            raise LiveError(f"server refused the WebSocket connection: {status}")
        protocol.receive_data(head)
        protocol.events_received()
        if protocol.handshake_exc is not None:
            raise LiveError(f"handshake failed: {protocol.handshake_exc}") from protocol.handshake_exc
        self.subprotocol = protocol.subprotocol
        # Reads block from here on; stop() and `seconds` end them.
        sock.settimeout(self.seconds)
        del received[:end + 4]
        return received

    def _flush(self) -> None:
        assert self._socket is not None and self._protocol is not None
        for data in self._protocol.data_to_send():
            if data:
                self._socket.sendall(data)

    def _send(self, message: dict[str, Any]) -> None:
        assert self._protocol is not None
        self._protocol.send_text(json.dumps(message).encode())
        self._flush()

    def _read(self, pending: bytearray) -> None:
        """Reads frames until stopped, as fast as it can: a busy bus's messages are small and many.

        The incoming frames are parsed here rather than by websockets, whose parser costs several
        times more for each frame; a server sends them unmasked and, in practice, unfragmented.
        """
        sock = self._socket
        assert sock is not None
        deadline = None if self.seconds is None else time.monotonic() + self.seconds
        subscriptions = self._subscriptions
        keep = self.keep
        unpack = _MESSAGE_HEADER.unpack_from
        buffer = pending
        chunk = bytearray(1 << 20)
        while not self._stopping:
            view = memoryview(buffer)
            size = len(buffer)
            at = 0
            while size - at >= 2:
                first, second = view[at], view[at + 1]
                length = second & 0x7F
                start = at + 2
                if length == 126:
                    if size - at < 4:
                        break
                    length = int.from_bytes(view[at + 2:at + 4])
                    start = at + 4
                elif length == 127:
                    if size - at < 10:
                        break
                    length = int.from_bytes(view[at + 2:at + 10])
                    start = at + 10
                if second & 0x80:
                    raise LiveError("the server sent a masked frame")
                end = start + length
                if end > size:
                    break
                at = end
                # FIN and binary, Message Data: the path nearly every frame takes.
                if first == 0x82 and length >= _HEADER_END and view[start] == MESSAGE_DATA:
                    subscription, log_time = unpack(view, start + 1)
                    record = subscriptions.get(subscription)
                    if record is None:
                        # A message already on its way when an unadvertise ended the subscription.
                        if subscription in self._ended:
                            continue
                        raise LiveError(f"message for subscription {subscription}, which this client never had")
                    record.count += 1
                    record.log_times.append(log_time)
                    if keep is None or len(record.first) < keep:
                        record.first.append(bytes(view[start + _HEADER_END:end]))
                    elif keep:
                        record.last.append(bytes(view[start + _HEADER_END:end]))
                    self.total += 1
                    if self.max_messages is not None and self.total >= self.max_messages:
                        return
                elif not self._frame(first, bytes(view[start:end])):
                    return
            view.release()
            del buffer[:at]
            if self._waiting:
                self._notify()
            release = self._release
            if release is not None:
                release.wait()
            try:
                received = sock.recv_into(chunk)
            except TimeoutError:
                if deadline is not None and time.monotonic() >= deadline:
                    self._goodbye()
                    return
                continue
            if received == 0:
                # The server ended (a recorder that stopped closes its connections): what
                # it sent is all there is, and the caller's stop() returns it.
                self.closed_by_server = not self._stopping
                break
            buffer += memoryview(chunk)[:received]
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    self._goodbye()
                    return
                sock.settimeout(left)
        self._goodbye()

    def _goodbye(self) -> None:
        assert self._protocol is not None
        try:
            self._protocol.send_close(1000)
            self._flush()
        except (OSError, websockets.exceptions.InvalidState):
            pass  # the connection is gone already

    def _frame(self, first: int, payload: bytes) -> bool:
        """A frame off the fast path; False once the connection is over."""
        assert self._protocol is not None
        opcode = first & 0x0F
        if opcode >= 0x8:  # control frames, never fragmented
            if opcode == 0x8:
                self._goodbye()
                code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
                # 1000 and 1001: a server that ended (a recorder that stopped); what it sent is all
                # there is. Any other code is the server refusing this client.
                if not self._stopping and code not in (1000, 1001, 1005):
                    raise LiveError(f"the server closed the connection ({code}): "
                                    f"{payload[2:].decode(errors='replace')}")
                self.closed_by_server = not self._stopping
                return False
            if opcode == 0x9:
                self._protocol.send_pong(payload)
                self._flush()
            return True
        if opcode != 0:
            self._fragmented_opcode = opcode
            self._fragments = []
        self._fragments.append(payload)
        if not first & 0x80:
            return True
        message, self._fragments = b"".join(self._fragments), []
        if self._fragmented_opcode == 0x1:
            self._control(json.loads(message))
            self._notify()
        elif message[:1] == bytes([MESSAGE_DATA]):
            self._message(message)
        return True

    def _message(self, message: bytes) -> None:
        """A Message Data frame that came in fragments (the fast path in _read takes the others)."""
        subscription, log_time = _MESSAGE_HEADER.unpack_from(message, 1)
        record = self._subscriptions.get(subscription)
        if record is None:
            if subscription in self._ended:
                return
            raise LiveError(f"message for subscription {subscription}, which this client never had")
        record.count += 1
        record.log_times.append(log_time)
        if self.keep is None or len(record.first) < self.keep:
            record.first.append(message[_HEADER_END:])
        elif self.keep:
            record.last.append(message[_HEADER_END:])
        self.total += 1

    def _control(self, message: dict[str, Any]) -> None:
        op = message.get("op")
        if op == "serverInfo":
            self.server_info = message
            self._connected.set()
        elif op == "advertise":
            self._advertised(message["channels"])
        elif op == "unadvertise":
            for channel_id in message["channelIds"]:
                channel = self.channels.pop(channel_id, None)
                subscription = self._subscription_of_channel.pop(channel_id, None)
                if subscription is not None:
                    self._subscriptions.pop(subscription)
                    self._ended.add(subscription)
                if channel is not None:
                    self.unadvertised.append(channel["topic"])
                    self._confirmed.discard(channel["topic"])
        elif op == "status":
            # A server without the parameters capability answers the barrier with an error status:
            # the client's own doing, not the server's news.
            if message.get("level") == 2 and "parameters" in message.get("message", "") and self._pending:
                self._confirm(next(iter(self._pending)))
            else:
                self.statuses.append(message)
                unknown = _UNKNOWN_CHANNEL.fullmatch(message.get("message", ""))
                if unknown is not None:
                    self._resubscribe(int(unknown.group(1)))
        elif op == "parameterValues" and message.get("id") in self._pending:
            self._confirm(message["id"])

    def _advertised(self, channels: list[dict[str, Any]]) -> None:
        subscribe = []
        for channel in channels:
            channel_id = channel["id"]
            self.channels[channel_id] = channel
            topic = channel["topic"]
            if self.topics is not None and topic not in self.topics or channel_id in self._subscription_of_channel:
                continue
            subscription = next(self._ids)
            record = self.messages.get(topic)
            if record is None:
                record = self.messages[topic] = TopicMessages(topic, channel)
                if self.keep:
                    record.last = collections.deque(maxlen=self.keep)
            record.channel = channel
            self._subscriptions[subscription] = record
            self._subscription_of_channel[channel_id] = subscription
            subscribe.append({"id": subscription, "channelId": channel_id})
        if subscribe:
            self._subscribe(subscribe)

    def _resubscribe(self, channel_id: int) -> None:
        # The SDK's server (0.30.3) can advertise a new channel to a client before it will take a
        # subscription to it, and then refuses the subscription with this status: ask again.
        subscription = self._subscription_of_channel.get(channel_id)
        if subscription is None or channel_id not in self.channels:
            return
        self.resubscribed += 1
        if self.resubscribed > _MOST_RESUBSCRIPTIONS:
            raise LiveError(f"the server refused {self.resubscribed} subscriptions to channels it advertised")
        topic = self.channels[channel_id]["topic"]
        for topics in self._pending.values():
            topics.discard(topic)
        self._subscribe([{"id": subscription, "channelId": channel_id}])

    def _subscribe(self, subscriptions: list[dict[str, int]]) -> None:
        self._send({"op": "subscribe", "subscriptions": subscriptions})
        barrier = f"torvane-subscribed-{next(self._ids)}"
        self._pending[barrier] = {self.channels[s["channelId"]]["topic"] for s in subscriptions}
        self._send({"op": "getParameters", "parameterNames": [], "id": barrier})

    def _confirm(self, barrier: str) -> None:
        topics = self._pending.pop(barrier)
        # Only topics still advertised: one unadvertised meanwhile is no longer subscribed.
        advertised = {c["topic"] for c in self.channels.values()}
        self._confirmed |= topics & advertised


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m torvane_dev.foxglove_live",
        description="Subscribes to a Foxglove WebSocket server (e.g. torvane-record --live) and prints how many "
                    "messages came on each topic, and at what rate.")
    parser.add_argument("url", help="the server, e.g. ws://127.0.0.1:8765")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to listen (default 5)")
    parser.add_argument("--topic", action="append", dest="topics", metavar="TOPIC",
                        help="subscribe to this topic only (repeatable; default every topic)")
    args = parser.parse_args(argv)
    client = LiveClient(args.url, args.topics, keep=0, seconds=args.seconds)
    try:
        client.start()
    except LiveError as error:
        print(f"foxglove_live: {error}", file=sys.stderr)
        return 1
    started = time.monotonic()
    try:
        client.wait_done(args.seconds + 30)
    except KeyboardInterrupt:
        pass
    client.stop()
    elapsed = time.monotonic() - started
    info = client.server_info or {}
    print(f"{args.url} ({client.subprotocol}; server {info.get('name')!r}, {info.get('metadata', {})}): "
          f"{client.total} messages in {elapsed:.1f} s")
    for topic in sorted(client.messages):
        record = client.messages[topic]
        channel = record.channel
        print(f"  {topic}: {record.count} ({record.count / elapsed:.0f}/s)  {channel.get('schemaName')} "
              f"[{channel.get('encoding')}]")
    for status in client.statuses:
        print(f"  status {status.get('level')}: {status.get('message')}")
    if client.error is not None:
        print(f"foxglove_live: {client.error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
