"""The bridge's ROS 2 face (--ros2): a node on rmw_zenoh's keys, which a ROS 2 graph on
rmw_zenoh sees as any node of its own. Out: joint_states (sensor_msgs/msg/JointState,
made natively per round of the drives' estimates, telemetry.py) and /diagnostics
(diagnostic_msgs/msg/DiagnosticArray). In: forward command controllers' commands and
the gains, std_msgs/msg/Float64MultiArray with one value per motor, handed to the
deadman under the rules of the JSON keys: the commanding publisher's liveliness token is
its client's, so that its loss (its node ends, its network goes) idles the motors."""

import math
import time

from torvane_tools.bridge.inputs import FLOAT32_MAX, MAX_PAYLOAD_BYTES, STATES
from torvane_tools.protocol import CLOSED_LOOP_CONTROL, axis_error_names, axis_state_name
from torvane_tools.rmw_zenoh import PUBLISHER, Ros2Node
from torvane_tools.ros2_cdr import (
    DIAGNOSTIC_ARRAY,
    FLOAT64_MULTI_ARRAY,
    JOINT_STATE,
    STRING,
    CdrError,
    DiagnosticStatus,
    decode_float64_multi_array,
    decode_string,
    encode_diagnostic_array,
)

TURN = 2.0 * math.pi
# Topic (relative to the node's namespace; "~" its own) -> (the running command's field,
# what a value in ROS 2's units (radians) is multiplied by to be the field's (turns)).
COMMAND_TOPICS = {
    "forward_position_controller/commands": ("position_setpoint", 1.0 / TURN),  # rad -> turns
    "forward_velocity_controller/commands": ("velocity_setpoint", 1.0 / TURN),  # rad/s -> turns/s
    "forward_effort_controller/commands": ("torque_feedforward", 1.0),  # Nm
    "~/gains/kp": ("kp", TURN),  # Nm/rad -> Nm/turn
    "~/gains/kd": ("kd", TURN),  # Nm/(rad/s) -> Nm/(turn/s)
    "~/gains/stiffness": ("stiffness", 1.0),  # (rad/s)/rad = (turn/s)/turn
    "~/gains/damping": ("damping", TURN),  # Nm/(rad/s) -> Nm/(turn/s)
    "~/gains/velocity_integrator": ("velocity_integrator", TURN),  # Nm/rad -> Nm/turn
}
# Every motor's axis state at once (std_msgs/msg/String: CLOSED_LOOP_CONTROL, IDLE or
# CLEAR_ERRORS), as a hardware interface is activated and deactivated whole.
STATE_TOPIC = "~/axis_state"
DIAGNOSTICS_PERIOD_S = 1.0
HEARTBEAT_STALE_S = 1.0  # an ODrive's heartbeat comes every 100 ms by default
CLIENT = "ros2:"  # the deadman's name of a ROS 2 publisher: this, then its GID in hex


def client_name(gid: bytes) -> str:
    return CLIENT + bytes(gid).hex()


class JointStatesOut:
    """The joint_states publisher as telemetry.py puts on it: `wanted` while anybody subscribes."""

    def __init__(self, publisher):
        self.publisher = publisher
        self.wanted = publisher.matching
        publisher.on_matching(self._changed)

    def _changed(self, matching: bool) -> None:
        self.wanted = matching

    def put(self, payload: bytes, stamp_ns: int) -> None:
        self.publisher.put(payload, stamp_ns)


class Ros2Face:
    def __init__(self, zenoh, session, opts, deadman, events, failures, idle_watch, telemetry):
        self.deadman = deadman
        self.events = events
        self.failures = failures
        self.idle_watch = idle_watch
        self.telemetry = telemetry
        self.interface = opts.interface
        self.joints = sorted(opts.motors)  # joint_states' order, and every command's
        self.joint_names = [opts.joints[node] for node in self.joints]
        self.node = Ros2Node(session, opts.ros2_node, opts.ros2_namespace, opts.ros_domain)
        self.node_name = self.node.fully_qualified_name
        self.graph = self.node.graph()
        self.command_topics = {self.node.resolve(topic): target for topic, target in COMMAND_TOPICS.items()}
        self.state_topic = self.node.resolve(STATE_TOPIC)
        # Who may command: each live publisher of a command topic is a client of the deadman.
        self.graph.add_listener(self._on_entity)
        self.subscribers = [self.node.subscriber(topic, FLOAT64_MULTI_ARRAY, self._receiver(topic, self._command))
                            for topic in self.command_topics]
        self.subscribers.append(self.node.subscriber(self.state_topic, STRING,
                                                     self._receiver(self.state_topic, self._state)))
        telemetry.joint_states = JointStatesOut(self.node.publisher("joint_states", JOINT_STATE))
        self.diagnostics = self.node.publisher("/diagnostics", DIAGNOSTIC_ARRAY)
        self._next_diagnosis = 0.0
        self._said = None

    # -- commands in

    def _on_entity(self, alive: bool, entity) -> None:
        if entity.kind != PUBLISHER or (entity.topic not in self.command_topics and entity.topic != self.state_topic):
            return
        try:
            if alive:
                self.deadman.client_alive(client_name(entity.gid))
            else:
                self.deadman.client_lost(client_name(entity.gid))
        except Exception as error:  # noqa: BLE001 - failed() decides what the bridge does about it
            self.failures.failed("Zenoh's delivery of ROS 2 liveliness", error, entity.topic)

    def _receiver(self, topic: str, take):
        def receive(payload, attachment):
            try:
                if len(payload) > MAX_PAYLOAD_BYTES:
                    self.events.refuse(topic, f"{len(payload)} bytes: the bridge reads at most {MAX_PAYLOAD_BYTES}")
                    return
                take(topic, payload, attachment)
            except Exception as error:  # noqa: BLE001
                self.failures.failed("Zenoh's delivery of ROS 2 commands", error, topic)
        return receive

    def _client(self, topic: str, attachment):
        """The deadman's name of the publisher that sent a sample: the live publisher token whose
        GID the attachment carries (rmw_zenoh derives a GID from its token), or the topic's only
        publisher (a client that makes its GIDs otherwise); else the GID itself, whose token the
        deadman waits for."""
        entity = self.graph.publisher_of(topic, attachment.gid) or self.graph.sole_publisher(topic)
        return client_name(entity.gid if entity is not None else attachment.gid)

    def _state(self, topic: str, payload: bytes, attachment) -> None:
        try:
            state = decode_string(payload).strip()
        except CdrError as error:
            self.events.refuse(topic, f"not a std_msgs/msg/String: {error}")
            return
        if state not in STATES:
            self.events.refuse(topic, f"unknown state {state[:80]!r}: one of {', '.join(STATES)}")
        elif state == "IDLE":
            self.deadman.stop(topic)
        elif state == "CLEAR_ERRORS":
            for node in self.joints:
                self.deadman.clear_errors(topic, node)
        elif attachment is None:
            self.events.refuse(topic, "a sample without rmw_zenoh's attachment names no publisher")
        else:
            client = self._client(topic, attachment)
            for node in self.joints:
                self.deadman.arm(client, topic, node)

    def _command(self, topic: str, payload: bytes, attachment) -> None:
        field, scale = self.command_topics[topic]
        try:
            message = decode_float64_multi_array(payload)
        except CdrError as error:
            self.events.refuse(topic, f"not a std_msgs/msg/Float64MultiArray: {error}")
            return
        data = message.data
        if len(data) != len(self.joints):
            self.events.refuse(topic, f"{len(data)} values: give one per joint, in joint_states' order "
                                      f"{', '.join(self.joint_names)}")
            return
        values = {}
        for node, name, value in zip(self.joints, self.joint_names, data, strict=True):
            converted = value * scale
            if not math.isfinite(converted) or abs(converted) > FLOAT32_MAX:
                self.events.refuse(topic, f"the value for {name} is {value!r}: values must be finite and within "
                                          f"single precision")
                return
            values[node] = converted
        if attachment is None:
            self.events.refuse(topic, "a sample without rmw_zenoh's attachment names no publisher")
            return
        self.deadman.command(self._client(topic, attachment), topic, {field: values})

    # -- diagnostics out

    def diagnose(self) -> None:
        """On the timeout's thread: /diagnostics every DIAGNOSTICS_PERIOD_S, and at once when
        what it says changes."""
        now = time.monotonic()
        heartbeats = self.idle_watch.heartbeats()
        said = {node: heartbeats.get(node, (None, None, None))[:2] for node in self.joints}
        if now < self._next_diagnosis and said == self._said:
            return
        self._next_diagnosis = now + DIAGNOSTICS_PERIOD_S
        self._said = said
        if not self.diagnostics.matching:
            return
        statuses = [self._drive(node, name, heartbeats.get(node)) for node, name in
                    zip(self.joints, self.joint_names, strict=True)]
        statuses.append(self._bus())
        self.diagnostics.put(encode_diagnostic_array(time.time_ns(), "", statuses))

    def _drive(self, node: int, name: str, heartbeat) -> DiagnosticStatus:
        title = f"{self.node.name}: {name} (node {node})"
        hardware = f"{self.interface} node {node}"
        if heartbeat is None:
            return DiagnosticStatus(DiagnosticStatus.STALE, title, "no heartbeat yet", hardware)
        state, error, stamp = heartbeat
        age = time.time() - stamp
        errors = axis_error_names(error)
        values = (("axis_state", axis_state_name(state)), ("axis_error", f"0x{error:08x}"),
                  ("axis_error_names", " ".join(errors)), ("heartbeat_age_s", f"{age:.3f}"))
        if age > HEARTBEAT_STALE_S:
            return DiagnosticStatus(DiagnosticStatus.STALE, title, f"no heartbeat for {age:.1f} s", hardware, values)
        if error:
            return DiagnosticStatus(DiagnosticStatus.ERROR, title, f"{axis_state_name(state)}: {', '.join(errors)}",
                                    hardware, values)
        level = DiagnosticStatus.OK
        message = axis_state_name(state)
        if state == CLOSED_LOOP_CONTROL and not self.deadman.loop_running:
            level, message = DiagnosticStatus.WARN, f"{message}, without the bridge's loop"
        return DiagnosticStatus(level, title, message, hardware, values)

    def _bus(self) -> DiagnosticStatus:
        title = f"{self.node.name}: {self.interface}"
        feed = self.telemetry.reader.feed
        if feed is None:
            return DiagnosticStatus(DiagnosticStatus.ERROR, title, "the bus cannot be read", self.interface,
                                    (("loop", "running" if self.deadman.loop_running else "stopped"),))
        counts = feed.counts()
        dropped = counts["kernel_drops"] + counts["ring_drops"]
        values = (("frames", str(counts["frames"])), ("dropped", str(dropped)),
                  ("loop", "running" if self.deadman.loop_running else "stopped"))
        if dropped:
            return DiagnosticStatus(DiagnosticStatus.WARN, title, f"{dropped} frames dropped before the bridge read "
                                                                  f"them", self.interface, values)
        return DiagnosticStatus(DiagnosticStatus.OK, title, "reading", self.interface, values)
