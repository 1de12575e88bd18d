"""torvane-record and torvane-plot, checked with readers nobody here wrote: rosbags (the
record as a ROS 2 bag), the mcap package's reader, and candump on the same bus."""

import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import time
from collections import Counter
from pathlib import Path

import pytest
from mcap.reader import NonSeekingReader, make_reader
from mcap_ros2._dynamic import serialize_dynamic
from mcap_ros2.decoder import DecoderFactory
from rosbags.highlevel import AnyReader
from rosbags.typesys import Stores, get_typestore

import torvane
from torvane_dev.buses import SECOND_INTERFACE, WIRE, can_open
from torvane_dev.canpeer import CanPeer
from torvane_dev.simfixture import HANG_GUARD, SCRIPTS
from torvane_tools import recording
from torvane_tools.candump_log import parse_candump_line
from torvane_tools.plot import Record
from torvane_tools.protocol import (
    CAN_EFF_FLAG,
    CAN_ERR_FLAG,
    CAN_RTR_FLAG,
    CLEAR_ERRORS,
    COMMAND_MESSAGES,
    GET_ENCODER_ESTIMATES,
    SET_TORQUE,
    TELEMETRY_MESSAGES,
    arb_id,
)

RECORD = os.path.join(SCRIPTS, "torvane-record")
PLOT = os.path.join(SCRIPTS, "torvane-plot")
SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))
# The recorder and the plot are Python that sees no difference between buses and calls
# nothing of the module: their own logic runs on vcan with the plain build only.
_plain_vcan_only = pytest.mark.skipif(SANITIZED or WIRE is not None,
                                      reason="the recorder's Python logic: run on vcan with the plain build")


def record_logic_only(test):
    """The recorder's logic on files: no bus, so outside the VM, and once."""
    return pytest.mark.host(_plain_vcan_only(test))
PROBE = arb_id(62, CLEAR_ERRORS)
TURN = 2 * math.pi


def ros2_reader(path):
    return AnyReader([Path(path)], default_typestore=get_typestore(Stores.ROS2_JAZZY))


def bag_messages(path, topic):
    with ros2_reader(path) as bag:
        connections = [c for c in bag.connections if c.topic == topic]
        return [(stamp, bag.deserialize(raw, conn.msgtype)) for conn, stamp, raw in bag.messages(connections)]


class Recorder:
    def __init__(self, *args):
        self.process = subprocess.Popen([RECORD, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        first = self.process.stderr.readline()
        assert first.startswith("torvane-record: recording"), first + self.process.stderr.read()

    def stop(self, how=signal.SIGINT):
        self.process.send_signal(how)
        _, err = self.process.communicate(timeout=HANG_GUARD)
        return self.process.returncode, err


@pytest.fixture
def record(bus, tmp_path):
    """start(*args) starts torvane-record on the bus into tmp_path/run.mcap; it has
    bound its socket when start returns."""
    started = []

    def start(*args):
        recorder = Recorder(bus, "-o", str(tmp_path / "run.mcap"), *args)
        started.append(recorder)
        return recorder

    yield start
    for recorder in started:
        if recorder.process.poll() is None:
            recorder.process.kill()
            recorder.process.wait()


ENOUGH_FRAMES = 300  # a fraction of a second of a two-motor loop with its telemetry


class CandumpToFile:
    """candump -L on the bus into a file, as a user keeps a log."""

    def __init__(self, bus, path, link):
        self.path = path
        self.out = open(path, "w")
        self.process = subprocess.Popen(["candump", "-L", bus], stdout=self.out)
        # Frames sent before candump has bound its socket are not in its log: probe until one is.
        deadline = time.monotonic() + HANG_GUARD
        while f"{PROBE:03X}#" not in path.read_text():
            assert time.monotonic() < deadline, "candump logged nothing"
            link.clearErrors(62)
            time.sleep(0.05)

    def lines(self):
        return self.path.read_text().count("\n")

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=HANG_GUARD)
        self.out.close()
        return [parse_candump_line(line) for line in self.path.read_text().splitlines()]


def recorded_frames(path):
    """(stamp ns, identifier with its flags, data) of every frame of a record, with the mcap reader,
    in the order they were received: the kernel stamps a frame on the CPU that takes it in, and
    two CPUs can hand their frames to the sockets in the other order than they stamped them, so
    the stamps' order is not the bus's."""
    frames = []
    decoder_factory = DecoderFactory()
    with open(path, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[decoder_factory])
        for _, channel, _, frame in reader.iter_decoded_messages(log_time_order=False):
            if not channel.topic.endswith(recording.FRAMES_TOPIC):
                continue
            flags = (CAN_EFF_FLAG * frame.is_extended) | (CAN_RTR_FLAG * frame.is_rtr) | (CAN_ERR_FLAG * frame.is_error)
            stamp = frame.header.stamp.sec * 1_000_000_000 + frame.header.stamp.nanosec
            frames.append((stamp, frame.id | flags, bytes(frame.data[:frame.dlc])))
    return frames


# The commands sent to node 5 (no simulated axis: only the recorder reads them), with the
# values each should be decoded to.
SENT_COMMANDS = [
    ("setAxisState", (8,), "set_axis_state", {"axis_state": 8, "axis_state_name": "CLOSED_LOOP_CONTROL"}),
    ("setControlMode", (2, 5), "set_control_mode",
     {"control_mode": 2, "control_mode_name": "VELOCITY", "input_mode": 5, "input_mode_name": "TRAP_TRAJ"}),
    ("position_command", (1.25, 0.5, -0.25), "set_position",
     {"pos_setpoint": 1.25, "vel_feedforward": 0.5, "torq_feedforward": -0.25}),
    ("velocity_command", (-3.5, 0.75), "set_velocity", {"vel_setpoint": -3.5, "torq_feedforward": 0.75}),
    ("torque_command", (0.375,), "set_torque", {"torq_setpoint": 0.375}),
    ("setLimits", (12.0, 9.5), "set_limits", {"vel_limit": 12.0, "curr_limit": 9.5}),
    ("set_stiffness", (21.0,), "set_pos_gain", {"pos_gain": 21.0}),
    ("set_damping", (0.125, 2.5), "set_vel_gains", {"vel_gain": 0.125, "vel_integrator_gain": 2.5}),
    ("clearErrors", (), "clear_errors", {}),
]


@pytest.mark.skipif(SANITIZED, reason="the module's part here (a torque loop) is sanitized in the controller tests")
def test_record_of_a_run_matches_candump_the_simulator_and_the_commands(bus, record, start_sim, link, controller,
                                                                        tmp_path):
    recorder = record()
    sim = start_sim()
    candump = CandumpToFile(bus, tmp_path / "candump.log", link)
    for encoder, args, _, _ in SENT_COMMANDS:
        getattr(link, encoder)(5, *args)
    # A torque loop, so that the record holds what the loop computed every period.
    ctrl = controller([0, 1], torvane.ODriveControlMode.TORQUE,
                      {"kp": [0.5, 0.5], "kd": [0.05, 0.05], "position_setpoint": [0.5, -0.5]},
                      closed_loop=True, start=True)
    deadline = time.monotonic() + HANG_GUARD
    while link.getTorqueEstimate(0) == 0.0 or link.getTorqueEstimate(1) == 0.0:
        assert time.monotonic() < deadline, "the loop's torques never showed in the telemetry"
        time.sleep(0.05)
    # The torques can show within a few periods: let the loop run until the log holds a run worth reading.
    while candump.lines() <= ENOUGH_FRAMES:
        assert time.monotonic() < deadline, f"candump logged {candump.lines()} frames of a running loop"
        time.sleep(0.05)
    ctrl.stop_control_thread()
    sim.ok("silence all")
    time.sleep(0.3)  # frames in flight reach both listeners
    logged = candump.stop()
    status, said = recorder.stop()
    assert status == 0, said
    assert "none dropped" in said
    path = tmp_path / "run.mcap"

    # Every frame candump logged is in the record with its identifier, bytes and time. Not
    # necessarily in candump's order: frames taken in on two CPUs at once can reach two
    # listening sockets in different orders.
    frames = recorded_frames(path)
    recorded = Counter((stamp // 1000, can_id, data) for stamp, can_id, data in frames)  # candump's time is in us
    missing = Counter((stamp // 1000, can_id, data[:length]) for stamp, _, can_id, length, data in logged) - recorded
    assert not missing, f"{sum(missing.values())} frames candump logged are not in the record, e.g. " \
        f"{[f'{us} {can_id:x}#{data.hex()}' for us, can_id, data in list(missing)[:5]]}"
    assert len(frames) >= len(logged) > ENOUGH_FRAMES

    # The same log converted holds the same frames.
    converted = tmp_path / "converted.mcap"
    result = subprocess.run([RECORD, "--from-candump", str(tmp_path / "candump.log"), "-o", str(converted)],
                            capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    assert [(s // 1000, c, d) for s, c, d in recorded_frames(converted)] == \
        [(s // 1000, c, d[:n]) for s, _, c, n, d in logged]

    # As a ROS 2 bag: its topics, their standard or own types, and counts that agree with the frames.
    with ros2_reader(path) as bag:
        types = {c.topic: c.msgtype for c in bag.connections}
        counts = {c.topic: c.msgcount for c in bag.connections}
    assert types["/can/frames"] == "can_msgs/msg/Frame"
    assert types["/joint_states"] == "sensor_msgs/msg/JointState"
    assert counts["/can/frames"] == len(frames)
    estimates = {node: [struct.unpack("<2f", data) for _, can_id, data in frames
                        if can_id == arb_id(node, GET_ENCODER_ESTIMATES) and len(data) == 8] for node in (0, 1)}
    # One JointState per round of the two drives' estimates: at least one per estimate of the
    # busier drive, at most one per estimate of either.
    assert max(map(len, estimates.values())) <= counts["/joint_states"] <= sum(map(len, estimates.values()))
    for node in (0, 1):
        for message in TELEMETRY_MESSAGES:
            if message.command != GET_ENCODER_ESTIMATES:
                topic = recording.node_topic(node, message.name)
                assert types[topic] == recording.TELEMETRY_TYPES[message.command]
                assert counts[topic] == sum(1 for _, c, _ in frames if c == arb_id(node, message.command))
        torques = sum(1 for _, c, _ in frames if c == arb_id(node, SET_TORQUE))
        assert counts[recording.node_topic(node, "SET_TORQUE")] == torques > 0

    # The commands the bus carried, decoded.
    for _, _, topic, expected in SENT_COMMANDS:
        (_, message), = bag_messages(path, f"/odrive/node5/{topic}")
        assert message.node == 5
        for field, value in expected.items():
            assert getattr(message, field) == pytest.approx(value, abs=1e-6), field

    # JointState: both joints in every message once both drives were heard, in SI units, and
    # each node's last estimate in the last message. The order is the one the recorder's socket
    # received the frames in (the record's), not the stamps': two CPUs can hand frames to the
    # sockets in the other order than they stamped them.
    joint_states = bag_messages(path, "/joint_states")
    both = [m for _, m in joint_states if m.name == ["node0", "node1"]]
    assert len(both) >= len(joint_states) - 2 and all(m.header.frame_id == "base_link" for m in both)
    heartbeats = {node: bag_messages(path, recording.node_topic(node, "HEARTBEAT"))[-1][1] for node in (0, 1)}
    for index, node in enumerate((0, 1)):
        # The last message in which the joint is fresh (once silenced, a drive is NaN).
        last = [m for m in both if not math.isnan(m.position[index])][-1]
        position, velocity = estimates[node][-1]
        assert (last.position[index], last.velocity[index]) == (position * TURN, velocity * TURN)
        torques = bag_messages(path, recording.node_topic(node, "GET_TORQUES"))
        assert any(message.torque_estimate != 0.0 for _, message in torques)  # the loop's torques, not zeros
        # Effort: a torque estimate the node sent, not a value of its own.
        assert last.effort[index] in {m.torque_estimate for _, m in torques}
        assert heartbeats[node].axis_state_name == "CLOSED_LOOP_CONTROL"


@record_logic_only
def test_record_killed_outright_keeps_what_it_flushed(bus, record, start_sim, tmp_path):
    start_sim()
    recorder = record("--flush-seconds", "0.2")
    path = tmp_path / "run.mcap"
    deadline = time.monotonic() + HANG_GUARD
    while path.stat().st_size < 4096:  # some flushed chunks
        assert time.monotonic() < deadline, "the recorder flushed nothing"
        time.sleep(0.1)
    status, _ = recorder.stop(signal.SIGKILL)
    assert status == -signal.SIGKILL

    # The mcap reader reads it up to the cut, and so does torvane-plot.
    with open(path, "rb") as stream:
        read = []
        with pytest.raises(Exception):  # noqa: B017 - where the file was cut, whatever the reader calls it
            for _, channel, message in NonSeekingReader(stream).iter_messages(log_time_order=False):
                read.append((channel.topic, message.log_time, message.data))
    assert any(topic == "/joint_states" for topic, _, _ in read)
    cut = Record(str(path))
    assert cut.cut and {0, 1} <= set(cut.nodes) and cut.nodes[0].position["v"]

    # --recover writes a finished copy that a ROS 2 reader opens, with every message that was flushed.
    whole = tmp_path / "whole.mcap"
    result = subprocess.run([RECORD, "--recover", str(path), "-o", str(whole)], capture_output=True, text=True,
                            timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    with ros2_reader(whole) as bag:
        copied = [(c.topic, stamp, bytes(raw)) for c, stamp, raw in bag.messages()]
    assert sorted(copied) == sorted(read)


def frames_in_record(path):
    with open(path, "rb") as stream:
        summary = make_reader(stream).get_summary()
    channel, = (c.id for c in summary.channels.values() if c.topic == recording.FRAMES_TOPIC)
    return summary.statistics.channel_message_counts[channel]


def said_dropped(said):
    found = re.search(r"the kernel dropped (\d+) frames", said)
    return int(found.group(1)) if found else 0


FLOOD_ID = "123"


@record_logic_only
@pytest.mark.skipif(shutil.which("cangen") is None, reason="needs cangen (can-utils)")
@pytest.mark.alone  # a flood as fast as a CPU can send
def test_every_frame_of_a_flood_is_recorded_or_counted_and_a_stop_still_ends_it(bus, tmp_path):
    flood = ["cangen", bus, "-g", "0", "-I", FLOOD_ID, "-L", "8", "-D", "i"]
    burst = 100_000

    # A burst as fast as cangen sends: every frame of it is in the record or counted as dropped.
    recorder = Recorder(bus, "-o", str(tmp_path / "burst.mcap"))
    subprocess.run([*flood, "-n", str(burst)], check=True, timeout=HANG_GUARD)
    status, said = recorder.stop()
    recorded, dropped = frames_in_record(tmp_path / "burst.mcap"), said_dropped(said)
    assert recorded + dropped == burst and status == (1 if dropped else 0), said

    # A recorder that cannot read (stopped) while the burst comes: its socket's queue fills,
    # the kernel drops frames, and the recorder counts them, also those dropped after the last
    # frame it read, and ends with status 1.
    recorder = Recorder(bus, "-o", str(tmp_path / "stalled.mcap"))
    recorder.process.send_signal(signal.SIGSTOP)
    try:
        subprocess.run([*flood, "-n", str(burst)], check=True, timeout=HANG_GUARD)
    finally:
        recorder.process.send_signal(signal.SIGCONT)
    status, said = recorder.stop()
    recorded, dropped = frames_in_record(tmp_path / "stalled.mcap"), said_dropped(said)
    assert dropped > 0 and status == 1, said
    assert recorded + dropped == burst, said

    # A flood that goes on: the socket is never empty, and SIGINT still ends the record, finished.
    recorder = Recorder(bus, "-o", str(tmp_path / "flood.mcap"), "--flush-seconds", "0.2")
    with subprocess.Popen(flood) as sender:
        try:
            time.sleep(1.0)
            status, said = recorder.stop()
        finally:
            sender.kill()
    assert status in (0, 1) and "frames from" in said, said
    assert frames_in_record(tmp_path / "flood.mcap") > 0


CANDUMP_LOG = """\
(1765000000.000100) vcan0 009#0000803F000000C0
(1765000000.000200) vcan0 01C#0000003F
(1765000000.000300) vcan0 009#0000004000000000
(1765000000.000400) can1 02E#000080BF
(1765000000.000500) vcan0 123#R
(1765000000.000600) vcan0 12345678#11
(1765000000.000700) vcan0 20000004#0010000000000000
(1765000000.000800) vcan0 029##1112233
(1765000000.000900) vcan0 021#0000000008
(1765000000.001000) vcan0 029#00000040
"""


@record_logic_only
def test_from_candump_decodes_as_the_link_reads(tmp_path):
    log = tmp_path / "bus.log"
    log.write_text(CANDUMP_LOG)
    result = subprocess.run([RECORD, "--from-candump", str(log)], capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    assert "9 frames" in result.stderr and "1 CAN FD frames left out" in result.stderr
    path = tmp_path / "bus.mcap"
    assert [(can_id, data) for _, can_id, data in recorded_frames(path)] == [
        (0x009, bytes.fromhex("0000803F000000C0")), (0x01C, bytes.fromhex("0000003F")),
        (0x009, bytes.fromhex("0000004000000000")), (0x02E, bytes.fromhex("000080BF")), (0x123 | CAN_RTR_FLAG, b""),
        (0x12345678 | CAN_EFF_FLAG, b"\x11"), (0x4 | CAN_ERR_FLAG, bytes.fromhex("0010000000000000")),
        (0x021, bytes.fromhex("0000000008")), (0x029, bytes.fromhex("00000040"))]
    # A log of two buses: each one's topics under its name. The second estimate of node 0 comes
    # after its torque estimate: effort from then on. Node 1's four-byte encoder frame is shorter
    # than the link reads: no joint state from it.
    states = bag_messages(path, "/vcan0/joint_states")
    assert [(m.name, list(m.position), list(m.velocity), list(m.effort)) for _, m in states] == [
        (["node0"], [TURN], [-2 * TURN], []), (["node0"], [2 * TURN], [0.0], [0.5])]
    assert states[0][0] == 1765000000_000100000
    (_, torque_command), = bag_messages(path, "/can1/odrive/node1/set_torque")
    assert (torque_command.header.frame_id, torque_command.torq_setpoint) == ("can", -1.0)
    (_, error), = bag_messages(path, "/vcan0/can/errors")
    assert list(error.classes) == ["controller problem (receive passive)"]
    (_, heartbeat), = bag_messages(path, "/vcan0/odrive/node1/heartbeat")
    assert (heartbeat.axis_state_name, list(heartbeat.axis_error_names)) == ("CLOSED_LOOP_CONTROL", [])


@record_logic_only
def test_native_encoding_equals_the_ros2_serializer(tmp_path):
    """The native encoder's CDR against mcap-ros2-support's own serializer, over seeded random
    frames of every kind on two interfaces."""
    generator = random.Random(31)
    path = tmp_path / "random.mcap"
    ids = [message.command for message in TELEMETRY_MESSAGES + COMMAND_MESSAGES] + [3, 0x1F]
    writer = recording.RecordWriter(["vcan0", "can10"], str(path), joints={"can10": {63: "wrist_roll"}})
    frames = []
    for n in range(3000):
        can_id = arb_id(generator.choice([0, 1, 63]), generator.choice(ids))
        can_id |= generator.choice([0] * 8 + [CAN_EFF_FLAG, CAN_RTR_FLAG, CAN_ERR_FLAG])
        frames.append((1765000000_000000000 + n * 1001, generator.randrange(2), can_id, generator.choice([0, 4, 5, 8]),
                       generator.randbytes(8)))
    writer.add_frames(frames)
    writer.finish({})
    decoder_factory = DecoderFactory()
    serializers = {}
    with open(path, "rb") as stream:
        for schema, channel, message in make_reader(stream).iter_messages():
            decoded = decoder_factory.decoder_for("cdr", schema)(message.data)
            if schema.name not in serializers:
                serializers[schema.name] = serialize_dynamic(schema.name, schema.data.decode())[schema.name]
            reference = serializers[schema.name](as_dict(decoded))
            if reference != message.data:
                # A float that is a signalling NaN on the wire stays one in the record; Python's
                # own packing makes it a quiet NaN. Everything else is the same, byte for byte.
                again = decoder_factory.decoder_for("cdr", schema)(reference)
                assert same_values(as_dict(decoded), as_dict(again)), channel.topic
                assert len(reference) == len(message.data), channel.topic
    assert set(serializers) >= {"can_msgs/msg/Frame", "sensor_msgs/msg/JointState", "torvane_msgs/msg/Torques",
                                "torvane_msgs/msg/SetTorque", "torvane_msgs/msg/SetPosition",
                                "torvane_msgs/msg/ErrorFrame", "torvane_msgs/msg/AxisStatus",
                                "torvane_msgs/msg/ControlMode"}


def same_values(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_values(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


def estimate_line(stamp_s, node, position, velocity=0.0, interface="vcan0"):
    return f"({stamp_s:.6f}) {interface} {arb_id(node, GET_ENCODER_ESTIMATES):03X}#" \
        f"{struct.pack('<ff', position, velocity).hex()}"


@record_logic_only
def test_joint_states_carry_every_joint_per_round_and_a_silent_drive_as_a_gap(tmp_path):
    """Joints 0 and 1 at 1 kHz, joint 2 at 100 Hz; joint 1 silent from 50 to 150 ms."""
    lines, sent = [], {0: [], 1: [], 2: []}
    for ms in range(200):
        for node in (0, 1, 2):
            if node == 2 and ms % 10 or node == 1 and 50 <= ms < 150:
                continue
            position = ms + node / 10
            sent[node].append(position)
            lines.append(estimate_line(1765000000 + ms / 1000 + node / 100_000, node, position))
    log = tmp_path / "joints.log"
    log.write_text("\n".join(lines) + "\n")
    result = subprocess.run([RECORD, "--from-candump", str(log), "--joint", "0=hip", "--joint", "1=knee",
                             "--frame-id", "world"], capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    states = [m for _, m in bag_messages(tmp_path / "joints.mcap", "/joint_states")]
    # Named joints from the first message on, the others as they are heard; every joint of the
    # bus in each message once all were heard, one message per round of the fastest drives.
    assert states[0].name[:2] == ["hip", "knee"] and states[-1].name == ["hip", "knee", "node2"]
    assert {m.header.frame_id for m in states} == {"world"}
    assert 200 <= len(states) <= 201
    # No estimate is lost: each one sent is a joint's value in some message.
    for index, node in enumerate((0, 1, 2)):
        shown = {round(m.position[index] / TURN, 3) for m in states if len(m.position) > index}
        assert {round(p, 3) for p in sent[node]} <= shown, node
    # The silent knee is NaN within three of its intervals, never a held value, and back after.
    knee = [(m.header.stamp.nanosec // 1_000_000, m.position[1]) for m in states]
    assert all(math.isnan(value) for ms, value in knee if 54 <= ms < 150)
    # (The first message is the hip's alone: the knee was not yet heard.)
    assert math.isnan(knee[0][1]) and not any(math.isnan(value) for ms, value in knee[1:] if ms < 50 or ms >= 151)
    # Joint 2 at its own pace is never taken for silent.
    assert not any(math.isnan(m.position[2]) for m in states if len(m.position) == 3)


def as_dict(message):
    if hasattr(message, "__slots__"):
        return {name: as_dict(getattr(message, name)) for name in message.__slots__}
    if isinstance(message, list):
        return [as_dict(item) for item in message]
    return message


@record_logic_only
@pytest.mark.parametrize("command, message", [
    ([RECORD], "give one of IFACE..., --from-candump LOG or --recover MCAP"),
    ([RECORD, "vcan0", "--from-candump", "x.log"], "give one of IFACE"),
    ([RECORD, "vcan0", "--seconds", "-1"], "give a positive number of seconds"),
    ([RECORD, "vcan0", "vcan1", "--joint", "0=hip"], "name its bus, e.g. --joint vcan0:0=hip"),
    ([RECORD, "vcan0", "--joint", "0=hip", "--joint", "1=hip"], "hip names two nodes"),
    ([RECORD, "vcan0", "--joint", "64=hip"], "node id 64 is outside 0 to 63"),
    ([RECORD, "vcan0", "vcan0"], "vcan0 given twice"),
    ([RECORD, "vcan0", "--split-size", "lots"], "'lots' is not a size"),
    ([RECORD, "--from-candump", "good.log", "--live", "8765"], "--live is for recording interfaces"),
    ([RECORD, "--from-candump", "missing.log"], "cannot read missing.log"),
    ([RECORD, "--from-candump", "bad.log"], "bad.log line 2 is not a `candump -L` line: '(1.5) vcan0 12#GG'"),
    ([RECORD, "--from-candump", "good.log", "-o", "taken.mcap"], "taken.mcap exists"),
    ([RECORD, "vcan0", "--bitrate", "250000"], "--bitrate is for --from-candump"),
    ([RECORD, "--from-candump", "good.log", "--bitrate", "0"], "give a positive number of bit/s"),
    ([RECORD, "--recover", "missing.mcap"], "no file missing.mcap"),
    ([PLOT, "missing.mcap"], "no file missing.mcap"),
    ([PLOT, "good.log"], "good.log holds no ODrive telemetry or commands (it is not a whole MCAP file)"),
    ([PLOT, "x.mcap", "--from", "2", "--to", "1"], "--to must come after --from"),
], ids=["nothing", "two-sources", "negative-seconds", "joint-without-bus", "joint-name-twice", "joint-node",
        "bus-twice", "split-size", "live-from-log", "missing-log", "bad-line", "output-exists",
        "bitrate-without-log", "bitrate-zero", "recover-missing", "plot-missing", "plot-not-mcap", "plot-window"])
def test_bad_input_is_named_and_writes_nothing(tmp_path, command, message):
    refused_without_a_write(tmp_path, command, message)


@record_logic_only
def test_an_interface_the_kernel_does_not_have_is_named(bus, tmp_path):
    # Only a kernel with SocketCAN can tell that there is no such interface.
    refused_without_a_write(tmp_path, [RECORD, "nosuchcan0"], "no CAN interface nosuchcan0 here")


def refused_without_a_write(tmp_path, command, message):
    (tmp_path / "bad.log").write_text("(1.5) vcan0 123#11\n(1.5) vcan0 12#GG\n")
    (tmp_path / "good.log").write_text("(1.5) vcan0 123#11\n")
    (tmp_path / "taken.mcap").write_text("kept")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    result = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, timeout=HANG_GUARD * 5)
    assert result.returncode == 2
    assert message in result.stderr
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def segment_frames(path):
    """The frames of one segment, which must be a finished file: its summary has the counts."""
    with open(path, "rb") as stream:
        summary = make_reader(stream).get_summary()
    assert summary is not None and summary.statistics is not None, f"{path} is not finished"
    return recorded_frames(path)


def mcap_messages(path, topic):
    """(log_time, bytes) of one topic of a record, in the order written."""
    with open(path, "rb") as stream:
        return [(message.log_time, bytes(message.data))
                for _, channel, message in make_reader(stream).iter_messages(log_time_order=False)
                if channel.topic == topic]


@record_logic_only
def test_two_buses_in_one_record_from_the_ready_line_on_and_live_in_foxglove(bus, start_sim, tmp_path):
    from torvane_dev.foxglove_live import LiveClient

    other = SECOND_INTERFACE
    if not can_open(other):
        pytest.skip(f"no second interface {other}")
    peers = [CanPeer(bus), CanPeer(other)]
    start_sim(nodes=(0, 1))
    start_sim(nodes=(2,), interface=other)
    recorder = Recorder(bus, other, "-o", str(tmp_path / "two.mcap"), "--joint", f"{bus}:0=hip",
                        "--joint", f"{other}:2=knee", "--frame-id", "world", "--live", "127.0.0.1:0")
    # Recording began with the line: a frame sent at once is in the record.
    for peer in peers:
        peer.send(PROBE, b"\x01")
    live_line = recorder.process.stderr.readline()
    port = int(re.search(r"live at ws://127\.0\.0\.1:(\d+)", live_line).group(1))
    # A Foxglove WebSocket client, written to the protocol's documentation, on every topic.
    with LiveClient(f"ws://127.0.0.1:{port}") as live:
        live.wait_subscribed([f"/{bus}/can/frames", f"/{other}/can/frames", f"/{bus}/joint_states"],
                             timeout=HANG_GUARD)
        for n in range(200):  # a burst while the client watches
            peers[n % 2].send(PROBE, bytes([2, n]))
        time.sleep(0.5)  # some of the drives' rounds
        status, said = recorder.stop()
        seen = live.stop()
    for peer in peers:
        peer.close()
    assert status == 0 and f"frames from {bus}, {other}" in said and "none dropped" in said, said
    path = tmp_path / "two.mcap"
    with ros2_reader(path) as bag:
        channels = {c.topic: c for c in bag.connections}
    assert {f"/{bus}/can/frames", f"/{other}/can/frames", f"/{bus}/joint_states", f"/{other}/joint_states",
            f"/{bus}/odrive/node1/heartbeat", f"/{other}/odrive/node2/heartbeat"} <= set(channels)
    for interface in (bus, other):
        probes = [frame for _, frame in bag_messages(path, f"/{interface}/can/frames") if frame.id == PROBE]
        assert len(probes) == 101, interface
    hip = bag_messages(path, f"/{bus}/joint_states")[-1][1]
    knee = bag_messages(path, f"/{other}/joint_states")[-1][1]
    assert (hip.name, knee.name, hip.header.frame_id) == (["hip", "node1"], ["knee"], "world")
    with open(path, "rb") as stream:
        summary = make_reader(stream).get_summary()
    metadata = {c.topic: c.metadata for c in summary.channels.values()}
    assert metadata[f"/{other}/joint_states"] == {"interface": other, "joints": "2=knee",
                                                 "units": "position: rad, velocity: rad/s, effort: Nm"}
    assert metadata[f"/{bus}/odrive/node0/get_torques"]["units"] == "torque_estimate: Nm, torque_target: Nm"
    # Live: what the client got of each topic is a run of the record's own messages, byte for
    # byte, with none missing between its first and its last (the server may end before the
    # last few reach it, and a topic's first came before the client subscribed); the burst,
    # sent while it watched, came whole.
    for topic, got in seen.items():
        if not got.count:
            continue  # only the record's status, once a second, and the client came late for it
        recorded = mcap_messages(path, topic)
        received = list(zip(got.log_times, got.payloads, strict=True))
        start = recorded.index(received[0])
        assert received == recorded[start:start + len(received)], topic
    assert seen[f"/{bus}/can/frames"].channel["schemaName"] == "can_msgs/msg/Frame"
    for n in range(200):
        topic = f"/{(bus, other)[n % 2]}/can/frames"
        assert any(payload.endswith(bytes([2, n]) + bytes(6)) for payload in seen[topic].payloads), n


@record_logic_only
def test_split_record_is_whole_files_with_no_frame_lost_between_and_a_status_line_on_a_terminal(bus, start_sim,
                                                                                               tmp_path):
    start_sim()
    main, terminal = os.openpty()
    process = subprocess.Popen([RECORD, bus, "-o", str(tmp_path / "day.mcap"), "--split-seconds", "1",
                                "--flush-seconds", "0.25"], stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    said = b""
    deadline = time.monotonic() + HANG_GUARD
    # Three segments begun, and the status line (frames, drops, size, time) redrawn in place.
    while not (tmp_path / "day_2.mcap").exists() or said.count(b"\r") < 2:
        assert time.monotonic() < deadline and process.poll() is None, said
        said += os.read(main, 4096)
    process.send_signal(signal.SIGINT)
    process.wait(timeout=HANG_GUARD)
    try:
        while chunk := os.read(main, 4096):
            said += chunk
    except OSError:
        pass  # the terminal's other side closed
    os.close(main)
    text = said.decode()
    assert process.returncode == 0, text
    assert re.search(r"\rtorvane-record: [\d,]+ frames, 0 dropped, [\d.]+ [KM]?B, \d+ s", text), text
    total = int(re.search(r"torvane-record: (\d+) frames from", text).group(1))
    segments = sorted(tmp_path.glob("day_*.mcap"), key=lambda p: int(p.stem.split("_")[1]))
    assert len(segments) >= 3 and re.search(r"day_0\.mcap … .*day_\d+\.mcap \(\d+ files\)", text), text
    frames = [segment_frames(path) for path in segments]
    assert sum(map(len, frames)) == total
    # The segments follow each other: none repeats a frame of another, and the gap between two
    # is no longer than the drives' own gaps within one.
    every = [frame for part in frames for frame in part]
    assert len(set(every)) == len(every)
    within = max(b - a for part in frames for (a, _, _), (b, _, _) in zip(part, part[1:], strict=False))
    between = max(later[0][0] - earlier[-1][0] for earlier, later in zip(frames, frames[1:], strict=False) if later)
    assert between <= max(within, 50_000_000)


@record_logic_only
@pytest.mark.parametrize("frame, error", [
    ((1, 0, 0x009, 8), "a frame is (stamp_ns, bus, can_id, length, data)"),
    ((1, 2, 0x009, 8, bytes(8)), "no bus 2"),
    ((1, -1, 0x009, 8, bytes(8)), "no bus -1"),
    ((1, 0, 0x009, 9, bytes(8)), "a classic frame holds at most 8 bytes"),
    ((1, 0, 0x009, 8, bytes(9)), "a classic frame holds at most 8 bytes"),
    ((1, 0, 0x009, -1, b""), "a classic frame holds at most 8 bytes"),
], ids=["short-tuple", "bus-past-the-end", "negative-bus", "length-9", "nine-bytes", "negative-length"])
def test_the_encoder_refuses_a_bad_frame_and_writes_nothing_of_it(tmp_path, frame, error):
    path = tmp_path / "bad.mcap"
    writer = recording.RecordWriter(["vcan0", "vcan1"], str(path))
    good = (3, 0, 0x009, 8, struct.pack("<ff", 2.0, 0.0))
    with pytest.raises(ValueError, match=re.escape(error)):
        writer.add_frames([good, frame])  # refused whole: the good frame before it is not written either
    writer.add_frames([(5, 1, 0x009, 8, struct.pack("<ff", 1.0, 0.0))])
    writer.finish({})
    assert [(stamp, can_id) for stamp, can_id, _ in recorded_frames(path)] == [(5, 0x009)]


@record_logic_only
def test_a_bus_that_vanishes_ends_the_record_finished_with_status_1(bus, unpluggable_bus, tmp_path):
    # (bus: a kernel with SocketCAN, so the VM runs it)
    name, unplugged = unpluggable_bus
    path = tmp_path / "unplugged.mcap"
    recorder = Recorder(name, "-o", str(path))
    peer = CanPeer(name)
    try:
        peer.send(PROBE, b"\x07")
        with unplugged():
            _, said = recorder.process.communicate(timeout=HANG_GUARD)
    finally:
        peer.close()
        if recorder.process.poll() is None:
            recorder.process.kill()
            recorder.process.wait()
    assert recorder.process.returncode == 1, said
    assert re.search(rf"torvane-record: {name} went (away|down): the record ends there", said), said
    # Finished, with its index, and the frame from before the adapter went.
    assert [(can_id, data) for _, can_id, data in segment_frames(path)] == [(PROBE, b"\x07")]


@record_logic_only
@pytest.mark.parametrize("type_name, units", [
    ("sensor_msgs/msg/JointState", "position: rad, velocity: rad/s, effort: Nm"),
    ("torvane_msgs/msg/Temperature", "fet_temperature: °C, motor_temperature: °C"),
    ("torvane_msgs/msg/Torques", "torque_estimate: Nm, torque_target: Nm"),  # not the NaN remark
    ("torvane_msgs/msg/SetPosGain", "pos_gain: (turn/s)/turn"),
    ("torvane_msgs/msg/RecorderStatus", ""),  # counts, whose comments are words, not units
    ("can_msgs/msg/Frame", ""),
])
def test_channel_metadata_names_units_and_only_units(type_name, units):
    assert recording.units_of(type_name) == units
