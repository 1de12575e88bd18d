"""The bridge's telemetry: the frames of its motors, read natively on a thread of their
own, made natively into one JSON sample per encoder estimate (PREFIX/<node>/telemetry)
and, for ROS 2, one JointState per round of the estimates, and put on Zenoh by the
bridge's main thread, which does nothing else: a network that takes telemetry slowly
holds up telemetry alone."""

import os
import time

from torvane_tools._capture import TelemetryFeed
from torvane_tools.bridge.bus_feeds import STATUS_KEYS, STATUS_MESSAGES, ReopeningFeed, telemetry_ids
from torvane_tools.protocol import GET_ENCODER_ESTIMATES, HEARTBEAT, axis_state_name

WAIT_S = 0.25  # the longest the main thread waits in one call for a frame
DROP_REPORT_S = 1.0  # frames dropped are said at most this often


class Telemetry:
    def __init__(self, zenoh, session, interface: str, motors: list, prefix: str, telemetry_hz: float, joints: dict,
                 joint_frame_id: str, events, failures):
        self.interface = interface
        self.events = events
        self.failures = failures
        layouts = {command: [STATUS_KEYS.index(key) for key in keys] for command, keys in STATUS_MESSAGES.items()}
        axis_states = {state: axis_state_name(state) for state in range(256)}

        def make():
            return TelemetryFeed(interface, telemetry_ids(motors), GET_ENCODER_ESTIMATES, HEARTBEAT, list(STATUS_KEYS),
                                 layouts, axis_states, {node: joints[node] for node in motors}, joint_frame_id,
                                 1.0 / telemetry_hz if telemetry_hz else 0.0)

        self._problem = None
        self.reader = ReopeningFeed(interface, make, lost=self._lost, back=self._back)
        # Telemetry waits for a network that cannot take it rather than lose samples: only this
        # thread waits, and the native reader keeps the frames meanwhile and counts what it
        # drops. Not express: Zenoh may batch samples that meet in its queue, as it does a plain
        # publisher's, which costs a busy bus one write for several.
        self.publishers = {node: session.declare_publisher(f"{prefix}/{node}/telemetry",
                                                           encoding=zenoh.Encoding.APPLICATION_JSON,
                                                           congestion_control=zenoh.CongestionControl.BLOCK,
                                                           express=False)
                           for node in motors}
        # Whose samples anybody subscribes to, as Zenoh tells when it changes: a node's bit.
        self.json_nodes = 0
        self._listeners = [self._listen_matching(node) for node in motors]
        self.joint_states = None  # the ROS 2 face's /joint_states publisher, when there is one
        self._dropped_said = 0

    def _listen_matching(self, node: int):
        bit = 1 << node

        def changed(status):
            self.json_nodes = self.json_nodes | bit if status.matching else self.json_nodes & ~bit
        listener = self.publishers[node].declare_matching_listener(changed)
        changed(self.publishers[node].matching_status)
        return listener

    def estimate(self, node: int):
        """(position in turns, wall-clock receive time) of the node's last encoder estimate, or None."""
        feed = self.reader.feed
        return feed.estimate(node) if feed is not None else None

    def _lost(self, problem: str, error: int) -> None:
        if error != self._problem:
            self._problem = error
            text = os.strerror(error) if error else problem
            self.events.event("bus", f"reading {self.interface}: {text}", errno=error)
        self._dropped_said = 0

    def _back(self) -> None:
        self._problem = None
        self.events.event("bus", f"reading {self.interface} again")

    def run(self, stopping) -> None:
        """The main thread's work until the process ends: every sample as its frame arrives."""
        while not stopping.is_set():
            feed = self.reader.current()
            if feed is None:
                stopping.wait(0.1)
                continue
            try:
                self._publish(feed, stopping)
            except Exception as error:  # noqa: BLE001 - failed() decides what the bridge does about it
                self.failures.failed("the bus's reading", error)

    def _publish(self, feed, stopping) -> None:
        """What `feed` brings, until it brings nothing for WAIT_S (or has ended)."""
        publishers = self.publishers
        pump = feed.pump
        next_report = time.monotonic() + DROP_REPORT_S
        while not stopping.is_set():
            joint_states = self.joint_states
            samples, joints = pump(WAIT_S, self.json_nodes, joint_states is not None and joint_states.wanted)
            if not samples and not joints:
                self._say_drops(feed)
                return
            for node, payload in samples:
                publishers[node].put(payload)
            for payload, stamp_ns in joints:
                joint_states.put(payload, stamp_ns)
            if time.monotonic() >= next_report:
                next_report = time.monotonic() + DROP_REPORT_S
                self._say_drops(feed)

    def _say_drops(self, feed) -> None:
        counts = feed.counts()
        dropped = counts["kernel_drops"] + counts["ring_drops"]
        if dropped != self._dropped_said:
            self.events.event("telemetry_lost", f"{dropped - self._dropped_said} frames of {self.interface} dropped "
                                                f"before the bridge read them: it cannot keep up; telemetry is "
                                                f"missing their estimates", frames=dropped - self._dropped_said)
            self._dropped_said = dropped
