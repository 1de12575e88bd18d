"""The bridge's native readers of its bus, each a receive thread of its own on a raw
socket that takes only the frames of the bridge's motors: one for the telemetry, one
for the heartbeats that confirm an idle. A reader ends when its interface goes down or
away; it is made again once the interface is back up."""

import time

from torvane_tools.protocol import GET_ENCODER_ESTIMATES, HEARTBEAT, TELEMETRY_MESSAGES, arb_id

# What a node broadcasts besides its estimates and heartbeat that a telemetry sample
# carries: command -> the sample's keys its floats fill (the getters' names), in order.
STATUS_MESSAGES = {message.command: message.fields[:len(message.getters)]
                   for message in TELEMETRY_MESSAGES if message.command not in (HEARTBEAT, GET_ENCODER_ESTIMATES)}
STATUS_KEYS = ("torque_estimate", "iq_setpoint", "iq_measured", "fet_temperature", "motor_temperature",
               "bus_voltage", "bus_current")
RETRY_S = 0.5  # how often an interface that went is looked for again


def telemetry_ids(motors) -> list:
    return [arb_id(node, command) for node in motors
            for command in (GET_ENCODER_ESTIMATES, HEARTBEAT, *STATUS_MESSAGES)]


def heartbeat_ids(motors) -> list:
    return [arb_id(node, HEARTBEAT) for node in motors]


def interface_up(interface: str) -> bool:
    try:
        with open(f"/sys/class/net/{interface}/flags") as f:
            return int(f.read(), 16) & 1 == 1  # IFF_UP
    except (OSError, ValueError):
        return False


class ReopeningFeed:
    """One native reader of the bus, and its making again after its interface went.
    `lost(problem, errno)` and `back()` are told when it goes and comes back; only the
    thread that uses the feed calls current()."""

    def __init__(self, interface: str, make, lost=None, back=None):
        self.interface = interface
        self._make = make
        self._lost = lost
        self._back = back
        self.feed = make()
        self.feed.start()
        self._next_try = 0.0

    def current(self):
        """The feed, or None while the interface is gone (looked for every RETRY_S)."""
        feed = self.feed
        if feed is not None:
            if not feed.ended:
                return feed
            counts = feed.counts()
            feed.stop()
            self.feed = None
            self._next_try = time.monotonic() + RETRY_S
            if self._lost:
                self._lost(counts["problem"] or f"{self.interface}: its reading ended", counts["errno"])
            return None
        if time.monotonic() < self._next_try:
            return None
        self._next_try = time.monotonic() + RETRY_S
        if not interface_up(self.interface):
            return None
        try:
            feed = self._make()
        except OSError:
            return None
        feed.start()
        self.feed = feed
        if self._back:
            self._back()
        return feed
