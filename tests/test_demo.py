"""The README's demo command, end to end on the bench's bus, its record read back by
readers nobody here wrote, and its failure messages."""

import os
import re
import signal
import subprocess
import sys

import pytest
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory
from rosbags.highlevel import AnyReader
from rosbags.typesys import Stores, get_typestore

from torvane_dev.buses import SECOND_INTERFACE, WIRE
from torvane_dev.procfs import SANITIZED

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(REPO, "demo", "robot_demo.py")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.skipif(SANITIZED, reason="the demo command runs the module of .venv, the plain build: run with it")
@pytest.mark.skipif(WIRE is not None, reason="the whole demo runs with the vcan suite; on these controllers: "
                                             "demo/run --bus sja1000")
def test_demo_command_runs_the_whole_demo(bus, tmp_path):
    # A home folder where no cache can be written, as in demo/run's VM when the home folder has no
    # .cache: a file stands in its place, which even root cannot make a folder in.
    home = tmp_path / "home"
    home.write_text("")
    out_dir = tmp_path / "out"
    candump = subprocess.Popen(["candump", "-L", bus], stdout=subprocess.PIPE, text=True)
    # In a session of its own: a demo past the hang guard goes with its simulator, which
    # would otherwise go on broadcasting on the bus under the tests that follow.
    demo = subprocess.Popen([os.path.join(REPO, "demo", "run"), "--interface", bus, "--out", str(out_dir)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            env={**{k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "MPLCONFIGDIR")},
                                 "TORVANE_PREBUILT": "1", "HOME": str(home)})
    try:
        out, err = demo.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(demo.pid, signal.SIGKILL)
        out, err = demo.communicate()
        pytest.fail(f"the demo did not end within 600 s:\n{out}{err}")
    finally:
        candump.send_signal(signal.SIGINT)
        logged, _ = candump.communicate(timeout=60)
    assert demo.returncode == 0, out + err
    # Nothing the demo does not mean to say: no library's warnings or errors in between.
    noise = [line for line in (out + err).splitlines() if re.search(r"fontconfig|warning", line, re.I)]
    assert noise == []
    assert "heartbeats received from nodes [0, 1]" in out
    assert "controller dropped: both axes report IDLE" in out
    assert "controller process: Running ESTOP" in out
    assert "controller process exited with status 2; both axes report IDLE" in out
    assert "axis 0: state IDLE" in out and "axis 1: state IDLE" in out
    assert out.rstrip().endswith("demo passed")
    plot = out_dir / "demo.png"
    assert f"plot of setpoint, position and torque: {plot}" in out
    assert plot.read_bytes().startswith(PNG_SIGNATURE)
    assert f"its data: {out_dir / 'demo.csv'}" in out
    quantities = {line.split(",")[2] for line in (out_dir / "demo.csv").read_text().splitlines()[1:]}
    assert quantities >= {"setpoint", "position", "velocity", "commanded_torque", "torque_estimate", "command_period"}
    check_demo_record(out_dir / "demo.mcap", logged)


def check_demo_record(path, logged):
    """The demo's record, read as a ROS 2 bag by rosbags and by the mcap package's reader:
    every frame candump saw on the bus in the demo's time is in it, with its bytes."""
    typestore = get_typestore(Stores.ROS2_JAZZY)
    with AnyReader([path], default_typestore=typestore) as bag:
        types = {c.topic: c.msgtype for c in bag.connections}
        counts = {c.topic: c.msgcount for c in bag.connections}
        joints = {tuple(bag.deserialize(raw, c.msgtype).name)
                  for c, _, raw in bag.messages([c for c in bag.connections if c.topic == "/joint_states"])}
    assert types["/can/frames"] == "can_msgs/msg/Frame"
    assert types["/joint_states"] == "sensor_msgs/msg/JointState"
    # Both joints in one message once both drives were heard (the first message may hold only the first).
    assert ("node0", "node1") in joints and joints <= {("node0",), ("node1",), ("node0", "node1")}
    for node in (0, 1):
        # The loop's torques and the requests into closed loop and out of it.
        assert types[f"/odrive/node{node}/set_torque"] == "torvane_msgs/msg/SetTorque"
        assert counts[f"/odrive/node{node}/set_torque"] > 1000
        assert counts[f"/odrive/node{node}/set_axis_state"] >= 3
        assert types[f"/odrive/node{node}/heartbeat"] == "torvane_msgs/msg/AxisStatus"
    with open(path, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        recorded = {(frame.header.stamp.sec * 1_000_000 + frame.header.stamp.nanosec // 1000, frame.id,
                     bytes(frame.data[:frame.dlc]))
                    for _, _, _, frame in reader.iter_decoded_messages(topics=["/can/frames"])}
        assert reader.get_summary().statistics.channel_message_counts  # a finished file, with its index
    assert len(recorded) == counts["/can/frames"]
    first, last = min(recorded)[0], max(recorded)[0]
    seen = []
    for line in logged.splitlines():  # "(1765000000.123456) vcan0 029#0011223344556677"
        stamp, _, frame = line.split()
        micros = int(stamp[1:-1].replace(".", ""))
        ident, _, data = frame.partition("#")
        if first <= micros <= last and len(ident) == 3 and not data.startswith("R"):
            seen.append((micros, int(ident, 16), bytes.fromhex(data)))
    assert len(seen) > 1000
    assert [frame for frame in seen if frame not in recorded] == []


@pytest.mark.parametrize("python_flags, args, status, message", [
    ([], ["--interface", "nosuchcan0"], 1, "demo FAILED: no CAN bus: Failed to bind socket on interface nosuchcan0"),
    ([], ["--interface", SECOND_INTERFACE, "--no-sim", "--wait", "1"], 1,
     "demo FAILED: no heartbeat from node 0: is the ODrive powered and broadcasting?"),
    (["-S"], [], 2, "the torvane module is not built here"),  # -S: no site-packages, so no module
    # Inside on-can-bus without --out, where this clone is read-only: one line saying what to do.
    pytest.param([], ["--out", os.path.join(REPO, "build", "demo-out")], 2,
                 "is read-only here (inside tools/canbus/on-can-bus, only its --out folder is written): give --out "
                 "with that folder, e.g. --out build/vm-out, or run demo/run",
                 marks=pytest.mark.skipif(os.access(REPO, os.W_OK), reason="this clone can be written here")),
], ids=["no-bus", "silent-bus", "not-built", "read-only-out"])
def test_demo_says_what_is_missing(bus, tmp_path, python_flags, args, status, message):
    result = subprocess.run([sys.executable, *python_flags, DEMO, "--out", str(tmp_path), *args],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == status
    assert message in result.stderr
    assert not (tmp_path / "demo.png").exists()
