"""The bridge, assembled: one link and one controller for the bus's motors, and the parts
that each do one job around them. Threads: the main thread puts the telemetry
(telemetry.py); the timeout's thread keeps the deadman's timeout, watches the idles'
answers and publishes the diagnostics; another forwards the library's lines; Zenoh's
threads deliver the requests (zenoh_keys.py, ros2.py), which the deadman judges."""

import select
import threading

from torvane_tools.bridge.deadman import Deadman
from torvane_tools.bridge.events import Events
from torvane_tools.bridge.failures import Failures
from torvane_tools.bridge.idle_watch import IdleWatch
from torvane_tools.bridge.inputs import library_fields
from torvane_tools.bridge.telemetry import Telemetry
from torvane_tools.bridge.zenoh_keys import ZenohKeys
from torvane_tools.protocol import POSITION, TORQUE, VELOCITY

MODES = {"position": POSITION, "velocity": VELOCITY, "torque": TORQUE}


class Bridge:
    def __init__(self, torvane, zenoh, session, opts, lines, own_lines):
        self.opts = opts
        self.lines = lines
        self.stopping = threading.Event()
        self.events = Events(zenoh, session, opts.prefix, own_lines)
        self.failures = Failures(self.events, own_lines, lambda *args, **details: self.deadman.idle_all_locked(
            *args, **details), self.stopping)
        self.link = torvane.ODriveSocket(opts.interface)
        controller = torvane.MotorController(self.link, opts.motors)  # the stop signals: the stop
        controller.set_control_mode(torvane.ODriveControlMode(MODES[opts.mode]))
        self.idle_watch = IdleWatch(opts.interface, opts.motors, self.events)
        self.telemetry = Telemetry(zenoh, session, opts.interface, opts.motors, opts.prefix, opts.telemetry_hz,
                                   opts.joints, opts.frame_id, self.events, self.failures)
        self.deadman = Deadman(torvane, self.link, controller, opts.motors, MODES[opts.mode], opts.command_timeout_ms,
                               opts.allow_anonymous, self.events, self.idle_watch, self.telemetry.estimate,
                               self._token_name)
        self.keys = ZenohKeys(zenoh, session, opts.prefix, opts.motors, self.deadman, self.events, self.failures)
        self.ros2 = None
        if opts.ros2:
            from torvane_tools.bridge.ros2 import Ros2Face

            self.ros2 = Ros2Face(zenoh, session, opts, self.deadman, self.events, self.failures, self.idle_watch,
                                 self.telemetry)

    def _token_name(self, client) -> str:
        """The liveliness token a client must hold, for the refusals' words."""
        if isinstance(client, str) and client.startswith("ros2:"):
            return "(its publisher's rmw_zenoh liveliness token, which a ROS 2 node on rmw_zenoh declares)"
        return f"{self.opts.prefix}/clients/{client}"

    def _keep_timeout(self) -> None:
        tick = min(max(self.deadman.timeout_s / 10.0, 0.002), 0.02)
        while not self.stopping.wait(tick):
            try:
                self.deadman.check_timeout()
                self.idle_watch.poll()
                self.deadman.expire_awaiting()
                if self.ros2 is not None:
                    self.ros2.diagnose()
            except Exception as error:  # noqa: BLE001 - failed() decides what the bridge does about it
                self.failures.failed("the timeout's thread", error)

    def _forward_lines(self) -> None:
        while not self.stopping.is_set():
            try:
                if not select.select([self.lines], [], [], 0.5)[0]:
                    continue
                got = self.lines.read()
                if got is None:  # the tee has ended: without a new one, no stop would reach a client
                    self.events.event("stderr", self.lines.restart())
                    continue
                for line in got:
                    self.events.forward(line, library_fields(line))
            except Exception as error:  # noqa: BLE001
                self.failures.failed("the library's lines", error)

    def run(self) -> None:
        """Until the process ends (by a signal of the emergency stop): the telemetry on this
        thread, the timeout and the library's lines on threads of their own."""
        threads = [self.failures.thread("the timeout's thread", self._keep_timeout)]
        if self.lines is not None:
            threads.append(self.failures.thread("the library's lines", self._forward_lines, vital=False))
        for thread in threads:
            thread.start()
        self.telemetry.run(self.stopping)
