"""Whether an IDLE the bridge sent was taken: each motor's heartbeat, read on a receive
thread of its own (never behind telemetry that waits for a slow network), is watched
after every IDLE, and the events say for each node that it left closed loop, or that it
still reports CLOSED_LOOP_CONTROL, or that it said nothing."""

import struct
import threading
import time

from torvane_tools._capture import FrameFeed
from torvane_tools.bridge.bus_feeds import ReopeningFeed, heartbeat_ids
from torvane_tools.protocol import CLOSED_LOOP_CONTROL, node_of

HEARTBEAT_PAYLOAD = struct.Struct("<IB")
# A heartbeat counts as an answer to an IDLE only when it was received this long after it:
# one sent before the drive took the IDLE may still be on its way.
HEARTBEAT_AFTER_IDLE_S = 0.02
# How long after an IDLE a node's heartbeat may still say CLOSED_LOOP_CONTROL before the
# bridge says its motor was not idled: five periods of an ODrive's default heartbeat
# (100 ms), so that one or two heartbeats lost on a busy bus do not make a false alarm.
IDLE_CONFIRM_S = 0.5


class IdleWatch:
    """The motors' heartbeats and the IDLEs awaiting their answer. The command gate tells
    it what it sent (under the gate's lock: this lock comes after it); the timeout's thread
    calls poll(). Events are said after the lock is let go."""

    def __init__(self, interface: str, motors: list, events):
        self.events = events
        self._lock = threading.Lock()
        self._heartbeats = {}  # node -> (axis state, axis error, wall-clock receive time)
        self._idle_sent = dict.fromkeys(motors, 0.0)  # wall clock, as the heartbeats' stamps
        self._confirming = {}  # node -> (IDLE sent, answer due)
        self._confirmed = set()  # nodes whose heartbeat has answered the last IDLE
        self._reader = ReopeningFeed(interface, lambda: FrameFeed(interface, heartbeat_ids(motors)))

    def idle_sent(self, nodes) -> None:
        """IDLE has just been sent to `nodes`. A node still awaited keeps the time its answer
        is due, so that IDLEs repeated faster than that still come to a verdict."""
        sent = time.time()
        with self._lock:
            for node in nodes:
                self._idle_sent[node] = sent
                due = self._confirming[node][1] if node in self._confirming else sent + IDLE_CONFIRM_S
                self._confirming[node] = (sent, due)
                self._confirmed.discard(node)

    def armed(self, node: int) -> None:
        """CLOSED_LOOP_CONTROL has been sent to `node`: no IDLE of it is awaited any more."""
        with self._lock:
            self._confirming.pop(node, None)

    def closed_loop_nodes(self) -> list:
        """Motors whose last heartbeat, received well after the last IDLE sent to them, says
        CLOSED_LOOP_CONTROL."""
        with self._lock:
            return [node for node, (state, _, at) in sorted(self._heartbeats.items())
                    if state == CLOSED_LOOP_CONTROL and at > self._idle_sent[node] + HEARTBEAT_AFTER_IDLE_S]

    def heartbeats(self) -> dict:
        """node -> (axis state, axis error, receive time) of each motor's last heartbeat."""
        with self._lock:
            return dict(self._heartbeats)

    def poll(self) -> None:
        """Takes the heartbeats that came, and says the verdicts that are due."""
        feed = self._reader.current()
        with self._lock:
            dues = {due for _, due in self._confirming.values()}
        now = time.time()
        # Asked before the heartbeats are taken: what the feed then gives is everything
        # received up to each moment asked about.
        read_up_to = {due: feed is None or feed.caught_up(due) for due in dues if now >= due}
        frames = feed.take() if feed is not None else []
        said = []
        with self._lock:
            for can_id, payload, stamp in frames:
                if len(payload) >= HEARTBEAT_PAYLOAD.size:
                    error, state = HEARTBEAT_PAYLOAD.unpack_from(payload)
                    self._heartbeat(node_of(can_id), state, error, stamp, said)
            late = sorted(node for node, (_, due) in self._confirming.items() if read_up_to.get(due))
            for node in late:
                sent = self._confirming.pop(node)[0]
                at = self._heartbeats.get(node, (None, 0, 0.0))[2]
                said.append(("late", node, at > sent + HEARTBEAT_AFTER_IDLE_S))
            self._verdict(said)
        for what, node, detail in said:
            if what == "confirmed":
                self.events.event("idle_confirmed", f"node {node} left closed loop: idle confirmed by its heartbeat",
                                  node=node, reason="heartbeat", nodes=[node])
                continue
            # One event per node, with `node` and `reason` for clients that act on it; `nodes`,
            # `closed_loop` and `silent` as lists, as clients of one event for all had them.
            if detail:
                text, reason, closed, silent = "still reports CLOSED_LOOP_CONTROL", "closed_loop", [node], []
            else:
                text, reason, closed, silent = "sent no heartbeat", "no_heartbeat", [], [node]
            self.events.event("idle_unconfirmed", f"node {node} {text} {IDLE_CONFIRM_S:g} s after its IDLE: its motor "
                                                  f"may still be driven; check the drive and the bus", node=node,
                              reason=reason, nodes=[node], closed_loop=closed, silent=silent)

    def _heartbeat(self, node: int, state: int, error: int, stamp: float, said: list) -> None:
        self._heartbeats[node] = (state, error, stamp)
        if node in self._confirming and stamp > self._confirming[node][0] + HEARTBEAT_AFTER_IDLE_S \
                and state != CLOSED_LOOP_CONTROL:
            del self._confirming[node]
            self._confirmed.add(node)

    def _verdict(self, said: list) -> None:
        """Once no node is awaited any more: the nodes whose heartbeat answered the IDLE."""
        if not self._confirming and self._confirmed:
            said.extend(("confirmed", node, None) for node in sorted(self._confirmed))
            self._confirmed.clear()
