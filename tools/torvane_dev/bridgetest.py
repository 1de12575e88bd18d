"""What the tests of torvane-bridge share: the bridge fixture, constants and small
helpers on the bus's frames and the simulator."""

import os
import select

import pytest

from torvane_dev.buses import WIRE
from torvane_dev.canpeer import Frame

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = "robot/left"
SETTLE = 90.0  # seconds for the simulated axes to get somewhere in the slow VM; only catches a hang
# Long enough never to fire in a test that is not about it, however slow the VM.
NO_TIMEOUT = ["--command-timeout-ms", "3600000"]
SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))
# Under a sanitizer, and on real CAN controllers, the suite runs only the bridge's tests
# where the native library meets what the bridge adds around it (Zenoh's threads when a
# signal comes, standard error through the bridge's tee): the rest is the bridge's Python,
# which sees no difference between buses, and whose calls into the library the other tests
# already run sanitized and on those controllers; it would add minutes to every run.
bridge_logic_only = pytest.mark.skipif(SANITIZED or WIRE is not None,
                                       reason="the bridge's Python logic: run on vcan with the plain build")
TELEMETRY_KEYS = {"position", "velocity", "torque_estimate", "iq_setpoint", "iq_measured", "fet_temperature",
                  "motor_temperature", "bus_voltage", "bus_current", "axis_state", "axis_error", "stamp"}


def loop_frames(peer, quiet=0.3):
    """The frames on the bus until none comes for `quiet` seconds."""
    return peer.collect(quiet=quiet)


def queued(peer) -> list[Frame]:
    """Every frame the peer's socket holds right now."""
    frames = []
    while select.select([peer.sock], [], [], 0)[0]:
        frames.append(peer.recv())
    return frames


def children(pid) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


def sim_states(sim):
    return [axis["state"] for _, axis in sorted(sim.status().items())]


def drain(q) -> list:
    items = []
    while not q.empty():
        items.append(q.get())
    return items


BASELINE = [0.25, -0.25]  # the running command's torque: what every SET_TORQUE of the loop carries
