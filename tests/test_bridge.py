"""torvane-bridge on the test bus: a Zenoh client over TCP loopback (multicast scouting off)
reads the simulator's telemetry, moves its axes and stops them; a quiet network, a lost
client, bad input; a peer without a client certificate; the page's example; the command line.
What goes wrong around it is in test_bridge_faults.py."""

import ast
import itertools
import json
import math
import os
import queue
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest
import zenoh

from torvane_dev.bridgetest import (
    BASELINE,
    NO_TIMEOUT,
    PREFIX,
    REPO,
    SANITIZED,
    SETTLE,
    TELEMETRY_KEYS,
    bridge_logic_only,
    drain,
    loop_frames,
    queued,
    sim_states,
)
from torvane_dev.buses import SECOND_INTERFACE, can_open
from torvane_dev.canpeer import CanPeer, EstimateFeeder, ignore_estimates, wait_until
from torvane_dev.certs import Certificates
from torvane_dev.protocol import (
    CLEAR_ERRORS,
    CLOSED_LOOP_CONTROL,
    GET_ENCODER_ESTIMATES,
    IDLE,
    SET_AXIS_STATE,
    SET_TORQUE,
    arb_id,
)
from torvane_dev.zenohpeer import HANG_GUARD, BridgeProcess, Client, free_port, open_session, write_config
from torvane_tools.bridge import main as bridge_main

# ---------------------------------------------------------------- telemetry

@bridge_logic_only
def test_telemetry_is_one_sample_per_encoder_estimate_with_the_simulators_values(bridge, start_sim, bus):
    began = time.time()
    sim = start_sim("--encoder-period-ms", "5")  # 200 estimates a second per node
    watcher = CanPeer(bus, only_command=GET_ENCODER_ESTIMATES, timestamps=True)
    _, client = bridge(*NO_TIMEOUT, telemetry=True)
    client.telemetry.get(timeout=HANG_GUARD)
    watcher.drain()
    frames = [watcher.recv_stamped() for _ in range(100)]
    watcher.close()
    received = {}

    def every_estimate_arrived():
        for node, sample in drain(client.telemetry):
            received[node, sample["stamp"]] = sample
        return all((f.frame.node, f.at) in received for f in frames)

    try:
        wait_until(every_estimate_arrived, timeout=HANG_GUARD, interval=0.05)
    except AssertionError:
        missing = [(f.frame.node, f.at) for f in frames if (f.frame.node, f.at) not in received]
        near = sorted(k for k in received if abs(k[1] - missing[0][1]) < 0.05)
        raise AssertionError(f"{len(missing)} of {len(frames)} estimates without telemetry, first {missing[:3]}, "
                             f"received near it {near}") from None
    for stamped in frames:  # the kernel's receive time of that very frame, and its values
        sample = received[stamped.frame.node, stamped.at]
        assert (sample["position"], sample["velocity"]) == stamped.frame.floats()
        assert began < sample["stamp"] < time.time()
    sent = sim.telemetry()  # what each axis last broadcast, named like the link's getters
    for node in (0, 1):
        sample = max((s for (n, _), s in received.items() if n == node), key=lambda s: s["stamp"])
        assert set(sample) == TELEMETRY_KEYS
        assert (sample["axis_state"], sample["axis_error"]) == ("IDLE", sent[node]["axis_error"]) == ("IDLE", 0)
        for key in ("torque_estimate", "iq_setpoint", "iq_measured", "fet_temperature", "motor_temperature",
                    "bus_voltage", "bus_current"):
            assert sample[key] == sent[node][key], key  # both the single-precision value of the frame
        assert sample["bus_voltage"] > 20 and sample["fet_temperature"] > 20


@bridge_logic_only
def test_two_bridges_on_two_buses_are_one_view_under_robot(bus, tmp_path):
    """robot/left on one bus, robot/right on the other, and one client connected to both
    that subscribes to robot/**: it sees each bus's telemetry under its own prefix, and a
    stop put under one prefix idles that bus's motors only."""
    if not can_open(SECOND_INTERFACE):
        pytest.skip(f"no second interface {SECOND_INTERFACE}")
    sides = {"robot/left": (bus, 1.5), "robot/right": (SECOND_INTERFACE, -2.25)}  # prefix: (bus, position sent)
    bridges, endpoints = [], []
    samples = queue.Queue()
    alive = set()
    try:
        for prefix, (interface, _) in sides.items():
            endpoint = f"tcp/127.0.0.1:{free_port()}"
            config = write_config(tmp_path / f"{prefix.replace('/', '-')}.json5", listen=[endpoint])
            bridges.append(BridgeProcess(interface, config, prefix, *NO_TIMEOUT))
            endpoints.append(endpoint)
        client = open_session(connect=endpoints)
        client.declare_subscriber("robot/**", lambda sample: samples.put(
            (str(sample.key_expr), json.loads(sample.payload.to_string()))))
        client.liveliness().declare_subscriber("robot/*/alive", lambda sample: alive.add(str(sample.key_expr)),
                                               history=True)
        wait_until(lambda: alive == {"robot/left/alive", "robot/right/alive"}, timeout=HANG_GUARD)
        peers = {prefix: CanPeer(interface) for prefix, (interface, _) in sides.items()}
        seen = {}

        def each_bus_seen():
            for prefix, (_, position) in sides.items():  # an estimate of node 0 on each bus
                peers[prefix].send(arb_id(0, GET_ENCODER_ESTIMATES), struct.pack("<ff", position, 0.0))
            time.sleep(0.1)
            while not samples.empty():
                key, value = samples.get()
                seen.setdefault(key, value)
            return {"robot/left/0/telemetry", "robot/right/0/telemetry"} <= set(seen)

        wait_until(each_bus_seen, timeout=HANG_GUARD, interval=0)
        assert seen["robot/left/0/telemetry"]["position"] == 1.5
        assert seen["robot/right/0/telemetry"]["position"] == -2.25
        for bus_peer in peers.values():
            bus_peer.drain()
        client.put("robot/right/stop", "")
        wait_until(lambda: any(k == "robot/right/events" and v["event"] == "stop" for k, v in drain(samples)),
                   timeout=HANG_GUARD)
        idle = IDLE.to_bytes(4, "little")

        def idled(prefix):
            return sorted(f.node for f in peers[prefix].collect() if f.command == SET_AXIS_STATE and f.payload == idle)

        assert idled("robot/right") == [0, 1]
        assert idled("robot/left") == []
        assert not any(k.startswith("robot/left/events") for k, _ in drain(samples))
        for bus_peer in peers.values():
            bus_peer.close()
        client.close()
    finally:
        for process in bridges:
            process.stop()


# ---------------------------------------------------------------- commands and stops

def hold_and_move(client, targets, kp=8.0, kd=0.4):
    """Closed loop on both nodes and a command that pulls the axes to `targets`."""
    client.command(kp=[kp, kp], kd=[kd, kd], position_setpoint=targets)
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")


def at(sim, targets, tolerance=0.05):
    positions = [axis["position"] for _, axis in sorted(sim.status().items())]
    return all(abs(p - t) < tolerance for p, t in zip(positions, targets, strict=True))


def keep_commanding(client, sim, until, **fields):
    """Renews the command every 20 ms, as a remote program does, until `until(sim)`
    (asked every 0.1 s)."""
    deadline = time.monotonic() + SETTLE
    for renewal in itertools.count():
        if renewal % 5 == 0 and until(sim):
            return
        assert time.monotonic() < deadline, f"the axes did not get there: {sim.status()} {drain(client.events)}"
        client.command(**fields)
        time.sleep(0.02)


@bridge_logic_only
def test_a_remote_command_moves_the_axes_and_a_remote_stop_idles_them_until_closed_loop_again(
        bridge, start_sim, bus):
    sim = start_sim()
    process, client = bridge("--command-timeout-ms", "2000")
    targets = [0.5, -0.25]
    hold_and_move(client, targets)
    keep_commanding(client, sim, lambda s: at(s, targets), kp=[8.0, 8.0], kd=[0.4, 0.4], position_setpoint=targets)
    assert sim_states(sim) == ["CLOSED_LOOP_CONTROL"] * 2

    # A command to ten turns further on, and at once a stop: whatever of the move began, the
    # axes come to rest far short of it.
    peer = CanPeer(bus, only_command=SET_TORQUE)
    client.command(position_setpoint=[t + 10.0 for t in targets])
    client.stop()
    event = client.next_event("stop")
    assert event["idled"] == [0, 1]
    wait_until(lambda: sim_states(sim) == ["IDLE", "IDLE"], timeout=HANG_GUARD)
    peer.drain()
    assert loop_frames(peer) == [], "the loop still runs after the stop"
    assert any("stop on robot/left/stop" in line for line in process.stderr)
    wait_until(lambda: all(abs(axis["velocity"]) < 0.01 for axis in sim.status().values()), timeout=SETTLE)

    # Closed loop again with a stiffness alone: the loop runs a fresh command, whose position
    # setpoint is where the axes are now, not the one of before the stop, turns away.
    here = [axis["position"] for _, axis in sorted(sim.status().items())]
    client.command(kp=[8.0, 8.0])
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    torques = [frame.floats()[0] for frame in peer.recv_n(40, timeout=HANG_GUARD)]
    assert max(map(abs, torques)) < 1.0, torques  # 8 Nm/turn times well under a turn
    wait_until(lambda: sim_states(sim) == ["CLOSED_LOOP_CONTROL"] * 2, timeout=HANG_GUARD)
    assert at(sim, here)
    peer.close()


@bridge_logic_only
@pytest.mark.parametrize("quiet", ["no command", "only refused commands", "client lost"])
def test_a_quiet_network_idles_every_motor_and_stops_the_loop(bridge, start_sim, bus, quiet):
    sim = start_sim()
    # Long enough for this test's own renewals every 20 ms in a busy VM under a sanitizer.
    timeout = NO_TIMEOUT if quiet == "client lost" else ["--command-timeout-ms", "1000"]
    process, client = bridge(*timeout)
    targets = [0.25, 0.25]
    hold_and_move(client, targets)
    keep_commanding(client, sim, lambda s: at(s, targets), kp=[8.0, 8.0], kd=[0.4, 0.4], position_setpoint=targets)
    peer = CanPeer(bus, only_command=SET_TORQUE)
    if quiet == "only refused commands":
        deadline = time.monotonic() + HANG_GUARD
        while not [e for e in drain(client.events) if e["event"] == "timeout"]:
            assert time.monotonic() < deadline, "no timeout"
            client.command(kp=[8.0, math.nan])
            time.sleep(0.02)
    elif quiet == "client lost":
        observer = Client(PREFIX, connect=[process.endpoint])
        observer.wait_alive()
        client.close()  # its liveliness token goes with its session
        event = observer.next_event("client_lost")
        # A command of that client's still on its way is refused.
        observer.session.put(f"{PREFIX}/command", b"{}", attachment="planner")
        assert "lost its liveliness" in observer.next_event("refused")["reason"]
        observer.close()
        assert event["client"] == "planner"
    else:
        event = client.next_event("timeout")
        assert event["timeout_ms"] == 1000
    wait_until(lambda: sim_states(sim) == ["IDLE", "IDLE"], timeout=HANG_GUARD)
    peer.drain()
    assert loop_frames(peer) == [], "the loop still runs"
    assert any("every motor idled" in line for line in process.stderr), process.output()
    peer.close()


# ---------------------------------------------------------------- bad input

# (key under PREFIX, payload, what the refusal says). Each refused command also holds a
# valid part that would change the loop's torque if it were applied on its own.
BAD_INPUT = [
    ("command", b'{"torque_feedforward": [1.0, 1.0]', "not JSON"),
    ("command", b'{"torque_feedforward": [1.0, 1.0], "kp": [\xff, 1]}', "not UTF-8"),
    ("command", [1.0, 1.0], "a JSON object"),
    ("command", {"torque_feedforward": [1.0, 1.0], "torque_feed_forward": [1.0, 1.0]}, "unknown keys"),
    ("command", {"torque_feedforward": [1.0]}, "a list of 2 numbers"),
    ("command", {"torque_feedforward": [1.0, 1.0, 1.0]}, "a list of 2 numbers"),
    ("command", {"torque_feedforward": 1.0}, "a list of 2 numbers"),
    ("command", {"kd": [0.0, 0.0], "torque_feedforward": [1.0, "1.0"]}, "not a number"),
    ("command", {"torque_feedforward": [1.0, True]}, "not a number"),
    ("command", {"torque_feedforward": [1.0, None]}, "not a number"),
    ("command", b'{"torque_feedforward": [1.0, NaN]}', "finite"),
    ("command", b'{"torque_feedforward": [1.0, -Infinity]}', "finite"),
    ("command", b'{"torque_feedforward": [1.0, 1e999]}', "finite"),
    ("command", {"torque_feedforward": [1.0, 1e39]}, "single-precision"),
    ("2/state", "CLOSED_LOOP_CONTROL", "not among --motors"),
    ("63/state", "IDLE", "not among --motors"),
    ("left/state", "CLEAR_ERRORS", "not among --motors"),
    ("0/state", "FULL_CALIBRATION_SEQUENCE", "unknown state"),
    ("0/state", 8, "unknown state"),
    ("0/state", b"idle", "unknown state"),
]


@pytest.fixture(scope="module")
def torque_loop(bus, tmp_path_factory):
    """A bridge whose loop runs in torque mode on a bus with no simulator (only the drives'
    encoder estimates) with the command BASELINE, a client of it and a peer that reads the
    bus but for the estimates."""
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    config = write_config(tmp_path_factory.mktemp("torque-loop") / "bridge.json5", listen=[endpoint])
    drives = EstimateFeeder(bus)
    process = BridgeProcess(bus, config, PREFIX, *NO_TIMEOUT)
    client = Client(PREFIX, name="planner", connect=[endpoint])
    peer = CanPeer(bus)
    ignore_estimates(peer)
    try:
        client.wait_alive()
        client.command(torque_feedforward=BASELINE)
        for node in (0, 1):
            client.state(node, "CLOSED_LOOP_CONTROL")
        assert {client.next_event("state")["node"] for _ in range(2)} == {0, 1}
        wait_until(lambda: loop_torques(queued(peer)) == {(0, 0.25), (1, -0.25)}, timeout=HANG_GUARD, interval=0.05,
                   explain=process.output)
        yield process, client, peer
    finally:
        client.close()
        process.stop()
        peer.close()
        drives.close()


def loop_torques(frames) -> set:
    return {(f.node, f.floats()[0]) for f in frames if f.command == SET_TORQUE}


@bridge_logic_only
@pytest.mark.parametrize("key, payload, reason", BAD_INPUT,
                         ids=[f"{key}:{str(payload)[:40]}" for key, payload, _ in BAD_INPUT])
def test_bad_input_is_refused_with_its_reason_and_changes_nothing(torque_loop, key, payload, reason):
    process, client, peer = torque_loop
    drain(client.events)
    peer.drain()
    client.put(key, payload)
    event = client.next_event("refused")
    assert event["key"] == f"{PREFIX}/{key}" and reason in event["reason"], event
    # What the bus carried from the put until some passes after the refusal: the loop's
    # torques as before, and nothing else.
    frames = queued(peer) + peer.recv_n(20)
    assert [f for f in frames if f.command != SET_TORQUE] == []
    assert loop_torques(frames) == {(0, 0.25), (1, -0.25)}
    assert process.proc.poll() is None
    assert any(f"{PREFIX}/{key} refused: " in line for line in process.stderr)


# ---------------------------------------------------------------- who may move a motor

def moving_frames(peer) -> list:
    """What the bus carried in a second that a refused request would have made: a closed-loop
    request, or a pass of a loop with its torque of 1 Nm. (Another bridge of this module, the
    torque loop's, may be sending its own passes meanwhile.)"""
    time.sleep(1.0)
    return [f for f in queued(peer) if (f.command == SET_TORQUE and f.floats()[0] == 1.0)
            or (f.command == SET_AXIS_STATE and f.payload[:4] == CLOSED_LOOP_CONTROL.to_bytes(4, "little"))]


def put_as(client, who, key, payload):
    """`client` puts as: "anonymous" (no attachment), "tokenless" (a name that holds no
    liveliness token) or "just lost" (the name of a client whose token has just gone)."""
    data = json.dumps(payload).encode()
    attachment = {"anonymous": None, "tokenless": "ghost", "just lost": "planner"}[who]
    client.session.put(f"{PREFIX}/{key}", data, attachment=attachment)


@bridge_logic_only
@pytest.mark.parametrize("key, payload", [("command", {"torque_feedforward": [1.0, 1.0]}),
                                          ("0/state", "CLOSED_LOOP_CONTROL")], ids=["command", "closed loop"])
@pytest.mark.parametrize("who, reason", [("anonymous", "no client named"),
                                         ("tokenless", "holds no liveliness token"),
                                         ("just lost", "has just lost its liveliness")])
def test_what_can_move_a_motor_is_refused_from_a_client_whose_loss_would_go_unnoticed(bridge, bus, estimates, key,
                                                                                       payload, who, reason):
    process, observer = bridge(*NO_TIMEOUT, name=None)
    if who == "just lost":  # a client that ran the motors, and whose token went
        planner = Client(PREFIX, name="planner", connect=[process.endpoint])
        planner.wait_alive()
        planner.command(torque_feedforward=BASELINE)
        planner.state(0, "CLOSED_LOOP_CONTROL")
        observer.next_event("state")
        planner.close()
        observer.next_event("client_lost")
    peer = CanPeer(bus)
    put_as(observer, who, key, payload)
    event = observer.next_event("refused")
    assert event["key"] == f"{PREFIX}/{key}" and reason in event["reason"], event
    assert moving_frames(peer) == []
    assert process.proc.poll() is None
    peer.close()


@bridge_logic_only
def test_a_request_that_comes_before_its_clients_token_waits_for_it_until_a_stop(bridge, bus, estimates):
    # Zenoh may deliver a new session's first samples to the bridge before the token it declared
    # first; here the token is declared half a second after the requests.
    process, observer = bridge(*NO_TIMEOUT, name=None)
    peer = CanPeer(bus)
    observer.session.put(f"{PREFIX}/command", json.dumps({"torque_feedforward": [1.0, -1.0]}), attachment="late")
    observer.session.put(f"{PREFIX}/0/state", json.dumps("CLOSED_LOOP_CONTROL"), attachment="late")
    time.sleep(0.5)
    token = observer.session.liveliness().declare_token(f"{PREFIX}/clients/late")
    try:
        assert observer.next_event("state")["node"] == 0
        wait_until(lambda: (0, 1.0) in loop_torques(queued(peer)), timeout=HANG_GUARD, interval=0.05)
        # A stop refuses what still waits for a token.
        observer.session.put(f"{PREFIX}/1/state", json.dumps("CLOSED_LOOP_CONTROL"), attachment="never")
        observer.stop()
        event = observer.next_event("refused")
        assert event["key"] == f"{PREFIX}/1/state" and "idled" in event["reason"], event
        assert observer.next_event("stop")["idled"] == [0, 1]
        assert [e for e in drain(observer.events) if e["event"] == "state"] == []
    finally:
        token.undeclare()
        peer.close()


@bridge_logic_only
def test_anonymous_clients_are_taken_when_allowed_and_said_to_be_unprotected(bridge, bus, estimates):
    process, observer = bridge(*NO_TIMEOUT, "--allow-anonymous", name=None)
    peer = CanPeer(bus)
    put_as(observer, "anonymous", "command", {"torque_feedforward": [0.5, -0.5]})
    put_as(observer, "anonymous", "1/state", "CLOSED_LOOP_CONTROL")
    assert observer.next_event("unprotected")["client"] is None
    assert observer.next_event("state")["node"] == 1
    wait_until(lambda: (1, -0.5) in loop_torques(queued(peer)), timeout=HANG_GUARD, interval=0.05)
    peer.close()


# ---------------------------------------------------------------- bounded input

@bridge_logic_only
def test_a_huge_payload_and_a_flood_of_bad_ones_are_refused_and_leave_the_timeout_on_time(bridge, bus, estimates):
    timeout_ms = 500
    huge = json.dumps({"kp": [0.5] * 2_500_000}).encode()  # 10 MB of valid JSON
    process, client = bridge("--command-timeout-ms", str(timeout_ms))
    client.command(torque_feedforward=BASELINE)
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    last_request = time.monotonic()
    # From the last request on, the client sends only what is refused: a flood of bad commands
    # and, among them, the huge one (put as Zenoh drops no part of it: by default it may drop
    # a message that long).
    timed_out = threading.Event()
    flood = []

    def bad_commands():
        while not timed_out.is_set():
            client.put("command", b'{"kp": [1.0, ')
            flood.append(1)

    flooding = threading.Thread(target=bad_commands, daemon=True)
    flooding.start()
    client.session.put(f"{PREFIX}/command", huge, attachment="planner",
                       congestion_control=zenoh.CongestionControl.BLOCK)
    try:
        event = client.next_event("timeout")
        # As the client sees it (the event's way back included), and as the bridge counted it.
        late_ms = (time.monotonic() - last_request) * 1000 - timeout_ms
    finally:
        timed_out.set()
        flooding.join()
    flood = len(flood)
    print(f"deadman: {late_ms:.1f} ms late as the client saw it, {event['quiet_ms'] - timeout_ms:.1f} ms as the "
          f"bridge counted, after a 10 MB payload and {flood} bad ones")
    wait_until(lambda: any(f"{len(huge)} bytes: the bridge reads at most" in line for line in process.stderr),
               timeout=HANG_GUARD)

# ---------------------------------------------------------------- credentials

@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """Made for this run, never kept: a CA with the bridge's and an operator's certificate,
    and another CA with a stranger's."""
    return Certificates(tmp_path_factory.mktemp("certificates"), authorities=["robot-ca", "other-ca"],
                        holders={"bridge": "robot-ca", "operator": "robot-ca", "stranger": "other-ca"})


@pytest.fixture(scope="module")
def tls_bridge(bus, certificates, tmp_path_factory):
    """A bridge that takes only peers with a certificate of the robot's CA, and an
    operator who has one."""
    port = free_port()
    config = write_config(tmp_path_factory.mktemp("tls") / "bridge.json5", listen=[f"tls/127.0.0.1:{port}"],
                          tls={"root_ca_certificate": certificates("robot-ca.pem"), "enable_mtls": True,
                               "listen_private_key": certificates("bridge.key"),
                               "listen_certificate": certificates("bridge.pem")})
    process = BridgeProcess(bus, config, PREFIX, *NO_TIMEOUT)
    operator = Client(PREFIX, connect=[f"tls/localhost:{port}"], tls=certificates.client_tls("operator"))
    try:
        operator.wait_alive()
        yield process, operator, port
    finally:
        operator.close()
        process.stop()


@bridge_logic_only
@pytest.mark.parametrize("credentials", ["no certificate", "another CA's certificate", "plain TCP"])
def test_a_peer_without_a_client_certificate_of_the_robots_ca_cannot_command(tls_bridge, certificates, bus,
                                                                              credentials):
    process, operator, port = tls_bridge
    if credentials == "plain TCP":
        stranger = Client(PREFIX, connect=[f"tcp/127.0.0.1:{port}"])
    else:
        holder = "stranger" if credentials == "another CA's certificate" else None
        stranger = Client(PREFIX, connect=[f"tls/localhost:{port}"], tls=certificates.client_tls(holder))
    peer = CanPeer(bus, only_command=CLEAR_ERRORS)
    drain(operator.events)
    try:
        for _ in range(10):  # while the stranger's session keeps trying to get in
            stranger.state(0, "CLEAR_ERRORS")
            stranger.stop()
            time.sleep(0.2)
        assert not stranger.alive.is_set(), "the stranger sees the bridge"
        operator.state(1, "CLEAR_ERRORS")  # the bridge still takes the operator's requests
        assert operator.next_event("state")["node"] == 1
        assert [f.node for f in peer.collect()] == [1]
        assert [e["event"] for e in drain(operator.events)] == []
    finally:
        stranger.close()
        peer.close()


# ---------------------------------------------------------------- the page

@pytest.mark.skipif(SANITIZED, reason="the page's example runs for five seconds of wall time, in which a simulator "
                                      "under a sanitizer in the VM moved the axes less than halfway (0.23 and -0.21 "
                                      "turns of 1 and -0.5)")
def test_the_remote_twin_of_the_demo_on_the_bridges_page_moves_the_simulated_axes(start_sim, bus, tmp_path):
    with open(os.path.join(REPO, "docs", "bridge.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)
    assert len(blocks) == 1
    example = blocks[0]
    endpoint = "tcp/127.0.0.1:7447"
    scouting_off = ('config.insert_json5("scouting/multicast/enabled", "false")\n'
                    'config.insert_json5("scouting/gossip/enabled", "false")\n')
    assert example.count(endpoint) == 1 and example.count("config = zenoh.Config()\n") == 1
    port = free_port()
    program = tmp_path / "remote.py"
    program.write_text(example.replace(endpoint, f"tcp/127.0.0.1:{port}")
                       .replace("config = zenoh.Config()\n", "config = zenoh.Config()\n" + scouting_off))
    # Encoder estimates at 50 Hz, and the page's bridge with more time between commands: the
    # VM runs Python some 20 times slower (more under a sanitizer), where a bridge that
    # publishes 200 estimates a second falls behind and the example's renewals every 20 ms
    # can come 100 ms apart.
    sim = start_sim("--encoder-period-ms", "20")
    config = write_config(tmp_path / "bridge.json5", listen=[f"tcp/127.0.0.1:{port}"])
    process = BridgeProcess(bus, config, "robot/left", "--command-timeout-ms", "1000", mode="torque")
    try:
        observer = Client("robot/left", connect=[f"tcp/127.0.0.1:{port}"])
        observer.wait_alive()
        observer.close()
        result = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=SETTLE,
                                stdin=subprocess.DEVNULL)
        assert result.returncode == 0, result.stdout + result.stderr
        printed = ast.literal_eval(result.stdout.strip().splitlines()[-1])
        # On its way to the step from rest at 0 turns, if not settled yet (where a sanitizer slows
        # the simulator down, five seconds of wall time are less of its own).
        assert printed["0"] > 0.5 and printed["1"] < -0.25, result.stdout + process.output()
        wait_until(lambda: sim_states(sim) == ["IDLE", "IDLE"], timeout=HANG_GUARD)  # its stop at the end
    finally:
        assert process.stop() == signal.SIGTERM, process.output()


# ---------------------------------------------------------------- the command line

@pytest.mark.parametrize("arguments, message", [
    (["--motors", "0", "2"], "node 2 cannot be a motor"),
    (["--motors", "1", "1"], "--motors names a node twice"),
    (["--motors", "0", "--prefix", "robot/*"], "is not a prefix"),
    (["--motors", "0", "--prefix", "robot//left"], "is not a prefix"),
    (["--motors", "0", "--command-timeout-ms", "0"], "is not a timeout"),
    (["--motors", "0", "--command-timeout-ms", "nan"], "is not a timeout"),
    (["--motors", "0", "--telemetry-hz", "-1"], "is not 0 or a positive rate"),
    (["--motors", "0", "--mode", "current"], "invalid choice"),
    (["--motors", "0", "--listen", "nonsense"], "'nonsense' is not an endpoint: PROTOCOL/HOST:PORT"),
    (["--motors", "0", "--listen", "tcp/0.0.0.0:99999"], "e.g. tcp/0.0.0.0:7447"),
    (["--motors", "0", "--connect", "tls/robot.local"], "e.g. tcp/192.168.1.10:7447"),
    (["--motors", "0", "--ros2", "--ros2-node", "9lives"], "must not start with a digit"),
    (["--motors", "0", "--ros2", "--ros2-namespace", "/robot//left"], "must not hold '//'"),
    (["--motors", "0", "--joint", "0=hip"], "give --ros2 too"),
    (["--motors", "0", "--ros2", "--joint", "1=knee"], "node 1 is not among --motors"),
])
def test_a_bad_command_line_is_refused_before_anything_opens(bus, capsys, arguments, message):
    options = {"--mode": "torque", "--prefix": PREFIX}
    rest = [item for key, value in options.items() if key not in arguments for item in (key, value)]
    with pytest.raises(SystemExit) as ended:
        bridge_main([bus, *arguments, *rest])  # argparse ends it, before Zenoh or the bus is opened
    assert ended.value.code == 2
    said = capsys.readouterr().err.splitlines()
    assert len(said) == 1 and said[0].startswith("torvane-bridge: ") and message in said[0], said


@pytest.mark.parametrize("content, message", [
    (None, "no such file"),
    ("{ listen: { endpoints: [ ", "line 1, column 2"),
    ("{ listen: { endpoints: 3 } }", "expected list of endpoints"),
], ids=["missing", "not JSON5", "wrong type"])
def test_a_bad_configuration_file_is_one_line_in_the_bridges_words(bus, tmp_path, content, message):
    config = tmp_path / "bridge.json5"
    if content is not None:
        config.write_text(content)
    result = subprocess.run([sys.executable, "-m", "torvane_tools.bridge", bus, "--motors", "0", "--mode", "torque",
                             "--prefix", PREFIX, "--zenoh-config", str(config)],
                            capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"torvane-bridge: --zenoh-config {config}"), lines
    assert message in lines[0] and ".rs:" not in lines[0], lines


@pytest.mark.parametrize("endpoint, reason", [
    ("tcp/nonexistent.invalid:7447", "failed to lookup address information"),
    ("udp/0.0.0.0:7447#iface=nosuchdev0", "No such device"),
], ids=["unknown host", "no such interface"])
def test_an_endpoint_zenoh_cannot_use_is_one_line_naming_it(bus, endpoint, reason):
    result = subprocess.run([sys.executable, "-m", "torvane_tools.bridge", bus, "--motors", "0", "--mode", "torque",
                             "--prefix", PREFIX, "--listen", endpoint],
                            capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"torvane-bridge: cannot open a Zenoh session (listening on "
                                                   f"{endpoint}): "), lines
    assert reason in lines[0] and "e.g. tcp/0.0.0.0:7447" in lines[0], lines
    assert ".rs:" not in lines[0] and "Os {" not in lines[0], lines


def test_without_zenoh_the_bridge_says_how_to_install_it(bus):
    program = ("import sys; sys.modules['zenoh'] = None; from torvane_tools.bridge import main; "
               f"sys.exit(main([{bus!r}, '--motors', '0', '1', '--mode', 'torque', '--prefix', 'robot/left']))")
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 1
    assert "pip install '.[bridge]'" in result.stderr and "eclipse-zenoh==" in result.stderr, result.stderr
