"""torvane-bridge --ros2 as a ROS 2 graph on rmw_zenoh sees it, checked by implementations
nobody here wrote: zenoh-ros2-sdk (a ROS 2 client over Zenoh in rmw_zenoh's conventions)
reads the graph, subscribes to /joint_states and commands the simulated axes; rosbags
(Jazzy's types) decodes every payload and computes the type hash each key must carry."""

import math
import os
import struct
import threading
import time

import pytest
from rosbags.typesys import Stores, get_typestore

from torvane_dev.buses import WIRE
from torvane_dev.canpeer import wait_until
from torvane_dev.ros2peer import Ros2Peer
from torvane_dev.simfixture import SimulatedODrive
from torvane_dev.zenohpeer import HANG_GUARD, BridgeProcess, Client, free_port, open_session, write_config

SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))
pytestmark = pytest.mark.skipif(SANITIZED or WIRE is not None,
                                reason="the bridge's Python logic: run on vcan with the plain build")

PREFIX = "robot/left"
DOMAIN = 7
JOINTS = ["left_hip", "left_knee"]
JAZZY = get_typestore(Stores.ROS2_JAZZY)
SETTLE = 90.0  # seconds for the simulated axes to get somewhere in the slow VM; only catches a hang


@pytest.fixture(scope="module")
def robot(bus, tmp_path_factory):
    """A simulator, a bridge with --ros2 in domain DOMAIN, a raw Zenoh session that takes
    every sample of the domain's data keys, a JSON client that follows the events, and a
    ROS 2 peer."""
    sim = SimulatedODrive(bus, nodes=(0, 1))
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    config = write_config(tmp_path_factory.mktemp("ros2") / "bridge.json5", listen=[endpoint])
    process = BridgeProcess(bus, config, PREFIX, "--ros2", "--joint", f"0={JOINTS[0]}", "--joint",
                            f"1={JOINTS[1]}", "--command-timeout-ms", "3600000",
                            env={**os.environ, "ROS_DOMAIN_ID": str(DOMAIN)})
    watcher = Client(PREFIX, connect=[endpoint])
    raw = open_session(connect=[endpoint])
    samples, lock = [], threading.Lock()

    def keep(sample):
        attachment = sample.attachment.to_bytes() if sample.attachment is not None else None
        with lock:
            samples.append((str(sample.key_expr), sample.payload.to_bytes(), attachment))

    raw.declare_subscriber(f"{DOMAIN}/**", keep)
    peer = None
    try:
        watcher.wait_alive()
        peer = Ros2Peer(endpoint, domain_id=DOMAIN)
        yield {"bus": bus, "sim": sim, "bridge": process, "events": watcher, "raw": (samples, lock), "peer": peer}
    finally:
        if peer is not None:
            peer.close()
        raw.close()
        watcher.close()
        process.stop()
        sim.stop()


def test_the_graph_shows_the_bridge_as_a_ros2_node_with_its_topics(robot):
    peer = robot["peer"]
    wanted = {"/joint_states": "sensor_msgs/msg/JointState", "/diagnostics": "diagnostic_msgs/msg/DiagnosticArray",
              "/forward_position_controller/commands": "std_msgs/msg/Float64MultiArray",
              "/torvane_bridge/gains/kp": "std_msgs/msg/Float64MultiArray",
              "/torvane_bridge/axis_state": "std_msgs/msg/String"}
    wait_until(lambda: all(types == [wanted[topic]] for topic, types in peer.topics().items() if topic in wanted)
               and wanted.keys() <= peer.topics().keys(), timeout=HANG_GUARD, interval=0.2)
    info = peer.topic_info("/joint_states")
    assert [(p.node_name, p.node_namespace) for p in info.publishers] == [("torvane_bridge", "/")], info


def test_joint_states_carry_every_motor_in_radians_stamped_by_the_kernel(robot):
    messages = robot["peer"].subscribe_joint_states().wait(5)
    sim_positions = [axis["position"] for _, axis in sorted(robot["sim"].status().items())]
    for message in messages:
        assert message["name"] == JOINTS and message["frame_id"] == "base_link", message
        assert abs(message["stamp_ns"] / 1e9 - time.time()) < HANG_GUARD, message
    last = messages[-1]
    assert last["position"] == pytest.approx([p * 2 * math.pi for p in sim_positions], abs=0.05), last
    assert len(last["velocity"]) == 2 and len(last["effort"]) in (0, 2), last


def test_every_payload_decodes_with_rosbags_and_its_key_carries_jazzys_type_hash(robot):
    samples, lock = robot["raw"]
    types = {"joint_states": "sensor_msgs/msg/JointState", "diagnostics": "diagnostic_msgs/msg/DiagnosticArray"}
    robot["peer"].subscribe("/diagnostics", "diagnostic_msgs/msg/DiagnosticArray").wait(1)  # someone subscribes

    def both():
        with lock:
            return {key.split("/")[1] for key, _, _ in samples} >= set(types)
    wait_until(both, timeout=HANG_GUARD, interval=0.2)
    with lock:
        got = list(samples)
    sequences = {}
    for key, payload, attachment in got:
        domain, topic, dds_name, type_hash = key.split("/")
        if topic not in types:
            continue
        name = types[topic]
        assert (int(domain), type_hash) == (DOMAIN, JAZZY.hash_rihs01(name)), key
        assert dds_name == name.replace("/msg/", "::msg::dds_::") + "_", key
        message = JAZZY.deserialize_cdr(payload, name)
        if topic == "joint_states":
            assert list(message.name) == JOINTS
        else:
            bus = robot["bus"]
            assert [s.hardware_id for s in message.status] == [f"{bus} node 0", f"{bus} node 1", bus], message
        sequence, stamp, size = struct.unpack_from("<qqB", attachment)
        assert len(attachment) == 33 and size == 16 and stamp > 0, attachment
        sequences.setdefault(topic, []).append(sequence)
    # Each publisher counts its samples (KEEP_LAST drops rather than waits when the network is
    # congested, as rmw_zenoh's publishers do, so a gap may show; the order never changes).
    for topic, numbers in sequences.items():
        assert numbers == sorted(set(numbers)), (topic, numbers)


def test_bad_ros2_input_is_refused_on_the_events_and_moves_nothing(robot):
    peer, events = robot["peer"], robot["events"]
    publisher = peer.publish_float64_multi_array("/forward_effort_controller/commands", [1.0, 2.0, 3.0],
                                                 rmw_zenoh_gid=True)
    event = events.next_event("refused")
    assert event["key"] == "/forward_effort_controller/commands" and "3 values" in event["reason"], event
    publisher.close()
    assert [axis["state"] for _, axis in sorted(robot["sim"].status().items())] == ["IDLE", "IDLE"]


def test_a_ros2_node_arms_and_moves_the_axes_and_its_loss_idles_them(robot):
    peer, sim, events = robot["peer"], robot["sim"], robot["events"]
    targets = [0.5, -0.25]  # turns
    publishers = [
        peer.publish_float64_multi_array("/torvane_bridge/gains/kp", [8.0 / (2 * math.pi)] * 2, rmw_zenoh_gid=True),
        peer.publish_float64_multi_array("/torvane_bridge/gains/kd", [0.4 / (2 * math.pi)] * 2, rmw_zenoh_gid=True),
        peer.publish_float64_multi_array("/forward_position_controller/commands",
                                         [t * 2 * math.pi for t in targets], rmw_zenoh_gid=True),
    ]
    arm = peer.publisher("/torvane_bridge/axis_state", "std_msgs/msg/String")
    arm.wait_for_subscriber()
    arm.publish(data="CLOSED_LOOP_CONTROL")
    assert {events.next_event("state")["node"] for _ in range(2)} == {0, 1}

    def there():
        positions = [axis["position"] for _, axis in sorted(sim.status().items())]
        return all(abs(p - t) < 0.05 for p, t in zip(positions, targets, strict=True))
    wait_until(there, timeout=SETTLE, interval=0.2)

    for publisher in [*publishers, arm]:  # the commanding node's publishers go, as when it ends
        publisher.close()
    event = events.next_event("client_lost")
    assert event["idled"] == [0, 1] and event["client"].startswith("ros2:"), event
    wait_until(lambda: [axis["state"] for _, axis in sorted(sim.status().items())] == ["IDLE", "IDLE"],
               timeout=HANG_GUARD)
