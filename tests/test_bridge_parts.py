"""The bridge's deadman and failure counting, on this machine: what clients can make it
remember, and when failures add up to the end of the bridge."""

import json
import math
import random
import struct

import pytest

import torvane
from torvane_tools.bridge import deadman
from torvane_tools.bridge.failures import FAILURES_TO_GIVE_UP, Failures

pytestmark = pytest.mark.host


class Said:
    """Events and lines, kept."""

    def __init__(self):
        self.events = []
        self.refused = []

    def event(self, kind, message, **details):
        self.events.append((kind, message, details))

    def refuse(self, key, reason):
        self.refused.append((key, reason))

    def say(self, line):
        pass

    def flush(self, timeout):
        pass


class Sent:
    """What the deadman asks of the link and the controller (no frame: no bus here)."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, args))


class NoIdles:
    def idle_sent(self, nodes):
        pass

    def armed(self, node):
        pass

    def closed_loop_nodes(self):
        return []


def make_deadman(allow_anonymous=False):
    said = Said()
    gate = deadman.Deadman(torvane, Sent(), Sent(), [0, 1], 1, 100.0, allow_anonymous, said, NoIdles(),
                           lambda node: None, lambda client: f"robot/clients/{client}")
    return gate, said


@pytest.mark.parametrize("flood, memory, bound", [
    ("tokenless names", "awaiting_token", deadman.MAX_CLIENTS_AWAITING),
    ("tokens lost", "lost_clients", deadman.MAX_LOST_CLIENTS),
    ("anonymous names", "told_unprotected", deadman.MAX_TOLD_UNPROTECTED),
])
def test_no_flood_of_client_names_makes_the_deadman_remember_without_bound(flood, memory, bound):
    gate, said = make_deadman(allow_anonymous=flood == "anonymous names")
    names = [f"client{k}" for k in range(5 * bound)]
    for name in names:
        if flood == "tokens lost":
            gate.client_alive(name)
            gate.client_lost(name)
        else:
            gate.command(name, "robot/command", {"kp": {0: 1.0, 1: 1.0}})
    assert len(getattr(gate, memory)) <= bound
    if flood == "tokenless names":
        # Those that could not wait are refused at once, as tokenless; none is taken.
        assert len(said.refused) == len(names) - bound
        assert all("holds no liveliness token" in reason for _, reason in said.refused)
        gate.stop("robot/stop")
        assert len(said.refused) == len(names) and not gate.awaiting_token


@pytest.mark.parametrize("failures, ends", [
    ([("Zenoh's delivery of input", f"robot/{k}/state") for k in range(FAILURES_TO_GIVE_UP)], True),
    ([("Zenoh's delivery of input", "robot/command")] * (FAILURES_TO_GIVE_UP - 1), False),
    ([("Zenoh's delivery of input", "robot/command"), ("the timeout's thread", ""), ("the bus's reading", "")],
     False),
])
def test_failures_of_one_job_add_up_whatever_key_each_came_with(failures, ends):
    said = Said()
    idles, stops = [], []

    class Recorded(Failures):
        def emergency_stop(self, why):
            stops.append(why)

    counter = Recorded(said, said, lambda *args, **details: idles.append(args[0]), None)
    for job, key in failures:
        counter.failed(job, RuntimeError("injected"), key)
    assert idles == ["error"] * len(failures)
    assert bool(stops) == ends, stops


def test_the_native_telemetry_writes_every_float_as_pythons_json_does():
    # A client's JSON reader must get the same number, and a float where Python wrote one
    # (1.0, not 1): a seeded campaign over single- and double-precision bit patterns and
    # everyday values, and the edges of repr's notation.
    from torvane_tools._capture import python_float_text

    rng = random.Random(39)
    values = [0.0, -0.0, 1.0, -1.5, 0.1, 1e-4, 1e-5, 123456.0, 1e15, 1e16, 9999999999999998.0, 1e22, 5e-324,
              1.7976931348623157e308, math.nan, math.inf, -math.inf]
    for _ in range(50_000):
        pick = rng.random()
        if pick < 0.4:
            values.append(struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0])
        elif pick < 0.7:
            values.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
        else:
            values.append(rng.uniform(-1e6, 1e6))
    wrong = [(value, python_float_text(value)) for value in values
             if python_float_text(value) != (json.dumps(value) if math.isfinite(value) else "null")]
    assert not wrong, wrong[:10]
