"""torvane-bridge on the test bus when things go wrong: failures of its own, a lost link,
the heartbeats' verdict on its idles, a network that comes and goes, a killed client, the
emergency stop, and the library's lines on its standard error."""

import contextlib
import errno
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from torvane_dev.bridgetest import (
    BASELINE,
    NO_TIMEOUT,
    PREFIX,
    bridge_logic_only,
    children,
    drain,
    loop_frames,
    queued,
    sim_states,
)
from torvane_dev.buses import SECOND_INTERFACE
from torvane_dev.canpeer import CanPeer, wait_until
from torvane_dev.faultcheck import FEEDBACK_STOPPED, LOST_IDLE, PASSES_NOT_OUT, faulty, set_link, shaped
from torvane_dev.protocol import (
    CLOSED_LOOP_CONTROL,
    GET_ENCODER_ESTIMATES,
    HEARTBEAT,
    IDLE,
    SET_AXIS_STATE,
    SET_TORQUE,
    arb_id,
)
from torvane_dev.relay import Relay
from torvane_dev.zenohpeer import HANG_GUARD, Client
from torvane_tools.bridge import library_fields

# ---------------------------------------------------------------- failures of the bridge's own

# Runs torvane-bridge with one of its parts made to fail: the fault's name, then the bridge's arguments.
FAULTY_BRIDGE = r"""
import sys
import threading
import torvane_tools.bridge as bridge
import torvane_tools.bridge.bridge as assembly

fault = sys.argv.pop(1)


class Faulty:
    def __init__(self, real, method, when):
        self._real, self._method, self._when = real, method, when

    def __getattr__(self, name):
        value = getattr(self._real, name)
        if name != self._method:
            return value

        def call(*args):
            if self._when(*args):
                raise RuntimeError(f"injected: {name} failed")
            return value(*args)
        return call


class Hanging:  # a publisher whose put never returns once when(payload)

    def __init__(self, real, when):
        self._real, self._when = real, when

    def put(self, payload):
        if self._when(payload):
            threading.Event().wait()
        return self._real.put(payload)


def once(test):
    fired = []

    def when(*args):
        if not fired and test(*args):
            fired.append(True)
            return True
        return False
    return when


built = assembly.Bridge.__init__


def faulty(self, *args, **kwargs):
    built(self, *args, **kwargs)
    if fault == "event put":  # the timeout's event, on the timeout's thread
        events = self.events
        events.publisher = Faulty(events.publisher, "put", once(lambda payload: '"timeout"' in payload))
    elif fault == "telemetry put":  # on the main thread, once the motors are in closed loop
        when = once(lambda payload: b'"CLOSED_LOOP_CONTROL"' in payload)
        telemetry = self.telemetry
        telemetry.publishers = {node: Faulty(p, "put", when) for node, p in telemetry.publishers.items()}
    elif fault == "telemetry put hangs":  # a network that takes no more telemetry, once the motors are armed
        telemetry = self.telemetry
        telemetry.publishers = {node: Hanging(p, lambda payload: b'"CLOSED_LOOP_CONTROL"' in payload)
                                for node, p in telemetry.publishers.items()}
    elif fault == "controller once":
        self.deadman.controller = Faulty(self.deadman.controller, "set_axis_state", once(lambda *args: True))
    elif fault == "controller always":
        self.deadman.controller = Faulty(self.deadman.controller, "set_axis_state", lambda *args: True)


assembly.Bridge.__init__ = faulty
sys.exit(bridge.main(sys.argv[1:]))
"""


def faulty_bridge(fault):
    return {"launcher": (sys.executable, "-c", FAULTY_BRIDGE, fault)}


def arm_until_idled(client, peer):
    """Both motors in closed loop, then no command: the IDLE frames the bridge sends for it.
    The request is made again every half second until both nodes were sent CLOSED_LOOP_CONTROL:
    the bridge refuses it while a drive's estimates are not fresh (a bus just back up)."""
    peer.drain()
    armed, idled = set(), set()
    asked = [-1.0]

    def step():
        for frame in queued(peer):
            if frame.command == SET_AXIS_STATE:
                state = int.from_bytes(frame.payload[:4], "little")
                (armed if state == CLOSED_LOOP_CONTROL else idled if state == IDLE else set()).add(frame.node)
        if armed != {0, 1} and not idled and time.monotonic() - asked[0] >= 0.5:
            asked[0] = time.monotonic()
            client.command(torque_feedforward=BASELINE)
            for node in sorted({0, 1} - armed):
                client.state(node, "CLOSED_LOOP_CONTROL")
        return idled == {0, 1}
    wait_until(step, timeout=HANG_GUARD, interval=0.05)


@bridge_logic_only
@pytest.mark.parametrize("fault, where", [
    ("event put", None),  # said on standard error; the thread goes on
    ("telemetry put", "the bus's reading"),
    ("controller once", "the timeout's thread"),
])
def test_a_failure_in_a_thread_of_the_bridge_idles_every_motor_and_the_thread_carries_on(bridge, start_sim, bus,
                                                                                          fault, where):
    start_sim()
    process, client = bridge("--command-timeout-ms", "1000", telemetry=True, **faulty_bridge(fault))
    peer = CanPeer(bus, only_command=SET_AXIS_STATE)
    arm_until_idled(client, peer)  # the failure, on the way or in the timeout
    if where:
        event = client.next_event("error")
        assert event["where"] == where and "injected" in event["error"], event
        assert event["idled"] == [0, 1]
    wait_until(lambda: any("injected" in line for line in process.stderr), timeout=HANG_GUARD)
    arm_until_idled(client, peer)  # the timeout still keeps the motors
    assert process.proc.poll() is None, process.output()
    peer.close()


@bridge_logic_only
def test_a_failure_the_bridge_cannot_idle_through_ends_it_in_the_emergency_stop(bridge, start_sim, bus):
    sim = start_sim()
    process, client = bridge("--command-timeout-ms", "1000", **faulty_bridge("controller always"))
    peer = CanPeer(bus, only_command=SET_AXIS_STATE)
    arm_until_idled(client, peer)
    assert process.proc.wait(HANG_GUARD) == signal.SIGTERM, process.output()
    assert process.stop() == signal.SIGTERM
    assert "Running ESTOP" in process.stdout
    assert any("emergency stop" in line for line in process.stderr), process.output()
    wait_until(lambda: sim_states(sim) == ["IDLE", "IDLE"], timeout=HANG_GUARD)
    peer.close()


@bridge_logic_only
def test_telemetry_a_network_does_not_take_holds_up_neither_the_idle_nor_its_confirmation(bridge, start_sim, bus):
    sim = start_sim()
    process, client = bridge(*NO_TIMEOUT, telemetry=True, **faulty_bridge("telemetry put hangs"))
    client.command(torque_feedforward=BASELINE)
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    wait_until(lambda: sim_states(sim) == ["CLOSED_LOOP_CONTROL"] * 2, timeout=HANG_GUARD)

    def stuck():  # the first sample that would say CLOSED_LOOP_CONTROL has held the telemetry for good
        drain(client.telemetry)
        time.sleep(0.5)
        return client.telemetry.empty()
    wait_until(stuck, timeout=HANG_GUARD)
    client.stop()
    assert client.next_event("stop")["idled"] == [0, 1]
    assert verdicts(client, 2) == {0: "heartbeat", 1: "heartbeat"}
    assert process.proc.poll() is None, process.output()


@bridge_logic_only
def test_the_loop_holds_a_motor_only_where_a_fresh_estimate_says_it_is(bridge, bus, estimates):
    # A drive that lost power and came back somewhere else: the last estimate heard before
    # it went silent is no place to hold it at.
    feeder = estimates[bus]
    process, client = bridge(*NO_TIMEOUT)
    peer = CanPeer(bus, only_command=SET_TORQUE)
    client.command(kp=[4.0, 4.0])  # no position: each motor is held where it is armed
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    assert {client.next_event("state")["node"] for _ in range(2)} == {0, 1}
    client.stop()
    client.next_event("stop")
    listener = CanPeer(bus, only_command=GET_ENCODER_ESTIMATES)
    feeder.silence(1)

    def silent():  # node 1's last estimate is well past what the bridge takes as fresh
        listener.drain()
        time.sleep(0.4)
        return not any(frame.node == 1 for frame in queued(listener))
    wait_until(silent, timeout=HANG_GUARD)
    listener.close()
    client.command(kp=[4.0, 4.0])
    client.state(0, "CLOSED_LOOP_CONTROL")
    refused = client.next_event("refused")
    assert refused["key"] == "robot/left/0/state" and "node 1 has sent no encoder estimate for" in refused["reason"]
    peer.drain()
    assert loop_frames(peer, quiet=0.3) == [], "the loop started without a place to hold node 1 at"
    feeder.set_values(1, 3.0, 0.0)
    feeder.resume(1)
    wait_until(lambda: client.command(kp=[4.0, 4.0]) or client.state(1, "CLOSED_LOOP_CONTROL") or
               any(e["event"] == "state" for e in drain(client.events)), timeout=HANG_GUARD, interval=0.2)
    torques = [f.floats()[0] for f in peer.recv_n(40, timeout=HANG_GUARD) if f.node == 1]
    assert torques and max(map(abs, torques)) < 0.5, torques  # held at 3.0, not pulled back towards 0 (12 Nm)
    peer.close()


@bridge_logic_only
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to set the interface down and up")
@pytest.mark.parametrize("armed", [False, True], ids=["idle", "armed"])
def test_a_lost_link_is_said_and_the_bridge_keeps_its_timeout_once_the_bus_is_back(bridge, start_sim, armed):
    # The bus's interface goes down under the bridge for longer than its timeout (a cable,
    # an adapter's BUS-OFF recovery), with the motors armed or not: its reading says so on
    # the events, the bridge stays up, and once the bus is back a client arms the motors
    # again and the timeout idles them.
    interface = SECOND_INTERFACE
    start_sim(interface=interface)
    process, client = bridge("--command-timeout-ms", "1000", interface=interface)
    if armed:
        client.command(torque_feedforward=BASELINE)
        for node in (0, 1):
            client.state(node, "CLOSED_LOOP_CONTROL")
    set_link(interface, "down")
    try:
        event = client.next_event("bus")
        assert interface in event["message"] and event["errno"] == errno.ENETDOWN, event
        time.sleep(1.5)
        assert process.proc.poll() is None, process.output()
    finally:
        set_link(interface, "up")
    peer = CanPeer(interface, only_command=SET_AXIS_STATE)
    try:
        arm_until_idled(client, peer)
        assert process.proc.poll() is None, process.output()
    finally:
        peer.close()


# ---------------------------------------------------------------- idled means idled

def heartbeats(bus, node, state, stop):
    """A drive that reports `state` in its heartbeat every 50 ms, whatever it is told, until `stop`."""
    peer = CanPeer(bus)
    try:
        while not stop.wait(0.05):
            peer.send(arb_id(node, HEARTBEAT), struct.pack("<IBBB", 0, state, 0, 0))
    finally:
        peer.close()


def verdicts(client, count: int) -> dict:
    """node -> reason of the next `count` idle_confirmed events, one per node, each also
    with the one-element `nodes` that clients of the events before `node` read."""
    found = {}
    for _ in range(count):
        event = client.next_event("idle_confirmed")
        assert event["nodes"] == [event["node"]], event
        found[event["node"]] = event["reason"]
    return found


@bridge_logic_only
@pytest.mark.parametrize("stuck", [False, True], ids=["both leave closed loop", "node 1 stays in closed loop"])
def test_after_an_idle_the_heartbeats_confirm_it_or_the_node_still_in_closed_loop_is_named(bridge, start_sim, bus,
                                                                                           stuck):
    stop = threading.Event()
    if stuck:
        start_sim(nodes=(0,))
        threading.Thread(target=heartbeats, args=(bus, 1, CLOSED_LOOP_CONTROL, stop), daemon=True).start()
    else:
        start_sim()
    try:
        process, client = bridge(*NO_TIMEOUT)
        # Positions given: the stuck drive sends no estimates, and the loop holds no motor
        # at a position it has not heard.
        client.command(kp=[4.0, 4.0], position_setpoint=[0.0, 0.0])
        for node in (0, 1):
            client.state(node, "CLOSED_LOOP_CONTROL")
        assert {client.next_event("state")["node"] for _ in range(2)} == {0, 1}
        time.sleep(0.3)  # some heartbeats in closed loop
        client.stop()
        if stuck:
            event = client.next_event("idle_unconfirmed")
            assert (event["node"], event["reason"]) == (1, "closed_loop"), event
            assert event["nodes"] == event["closed_loop"] == [1] and event["silent"] == [], event
            assert verdicts(client, 1) == {0: "heartbeat"}
            wait_until(lambda: any("node 1 still reports CLOSED_LOOP_CONTROL" in line for line in process.stderr),
                       timeout=HANG_GUARD)
        else:
            assert verdicts(client, 2) == {0: "heartbeat", 1: "heartbeat"}
            client.stop()  # a second idle, confirmed again, and nothing unconfirmed meanwhile
            assert verdicts(client, 2) == {0: "heartbeat", 1: "heartbeat"}
            assert not [e for e in drain(client.events) if e["event"] == "idle_unconfirmed"]
    finally:
        stop.set()


# ---------------------------------------------------------------- a network that comes and goes

def idle_events(observer) -> set:
    """The kinds of event that came until one said why the motors were idled."""
    kinds = set()
    wait_until(lambda: kinds.update(e["event"] for e in drain(observer.events)) or kinds & {"timeout", "client_lost"},
               timeout=HANG_GUARD)
    return kinds


def renew(client, stop, period=0.05):
    """A remote program's renewals of its command, until `stop`."""
    while not stop.wait(period):
        client.command(kp=[8.0, 8.0], kd=[0.4, 0.4])


def arm(client, sim):
    """Closed loop on both nodes, asked again every half second until the simulator is there."""
    deadline = time.monotonic() + HANG_GUARD
    while sim_states(sim) != ["CLOSED_LOOP_CONTROL"] * 2:
        assert time.monotonic() < deadline, "the client could not arm the motors"
        for node in (0, 1):
            client.state(node, "CLOSED_LOOP_CONTROL")
        time.sleep(0.5)


@bridge_logic_only
@pytest.mark.parametrize("cut", ["stall", "reset"])
def test_a_network_that_comes_and_goes_idles_the_motors_and_the_client_arms_them_again_once_back(
        bridge, start_sim, cut):
    """Between the client and the bridge, a relay that stalls (nothing gets through) or resets
    (connections closed, new ones refused) and is then restored; neither side is restarted."""
    sim = start_sim()
    process, observer = bridge("--command-timeout-ms", "500", name=None)
    relay = Relay(int(process.endpoint.rsplit(":", 1)[1]))
    planner = Client(PREFIX, name="planner", telemetry=True, connect=[relay.endpoint])
    stop = threading.Event()
    renewer = threading.Thread(target=renew, args=(planner, stop), daemon=True)
    try:
        planner.wait_alive()
        renewer.start()
        arm(planner, sim)
        drain(observer.events)
        getattr(relay, cut)()
        cut_at = time.monotonic()
        wait_until(lambda: sim_states(sim) == ["IDLE", "IDLE"], timeout=HANG_GUARD)
        idled_s = time.monotonic() - cut_at
        kinds = idle_events(observer)
        relay.restore()
        restored, restored_at = time.time(), time.monotonic()
        wait_until(lambda: any(s["stamp"] > restored for _, s in drain(planner.telemetry)), timeout=HANG_GUARD)
        back_s = time.monotonic() - restored_at
        arm(planner, sim)
        armed_s = time.monotonic() - restored_at
        print(f"{cut}: idled {idled_s:.2f} s after the cut ({', '.join(sorted(kinds))}); telemetry back "
              f"{back_s:.2f} s and armed again {armed_s:.2f} s after the restore")
        assert process.proc.poll() is None
    finally:
        stop.set()
        if renewer.is_alive():
            renewer.join(HANG_GUARD)  # a renewal under way must not meet a closed session
        planner.close()
        relay.close()


# A remote program that arms both motors and renews its command until it is killed.
KILLED_CLIENT = r"""
import sys, time
from torvane_dev.zenohpeer import Client
client = Client(sys.argv[1], name="planner", connect=[sys.argv[2]])
client.wait_alive()
client.command(kp=[8.0, 8.0], kd=[0.4, 0.4])
for node in (0, 1):
    client.state(node, "CLOSED_LOOP_CONTROL")
print("armed", flush=True)
while True:
    client.command(kp=[8.0, 8.0], kd=[0.4, 0.4])
    time.sleep(0.02)
"""


@bridge_logic_only
def test_a_client_killed_without_a_goodbye_has_its_motors_idled(bridge, start_sim):
    sim = start_sim()
    process, observer = bridge("--command-timeout-ms", "500", name=None)
    program = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, PREFIX, process.endpoint],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline().strip() == "armed"
        wait_until(lambda: sim_states(sim) == ["CLOSED_LOOP_CONTROL"] * 2, timeout=HANG_GUARD)
        drain(observer.events)
        program.kill()
        killed_at = time.monotonic()
        wait_until(lambda: sim_states(sim) == ["IDLE", "IDLE"], timeout=HANG_GUARD)
        idled_s = time.monotonic() - killed_at
        kinds = idle_events(observer)
        print(f"SIGKILL: idled {idled_s:.2f} s after ({', '.join(sorted(kinds))})")
    finally:
        program.kill()
        program.wait()
        program.stdout.close()


# ---------------------------------------------------------------- the emergency stop

def closed_loop_frames(peer):
    return {f.node for f in queued(peer) if f.command == SET_AXIS_STATE and f.payload[:4] == b"\x08\0\0\0"}


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_is_the_emergency_stop_every_motor_idle_and_the_signals_number(bridge, bus, estimates, signum):
    process, client = bridge(*NO_TIMEOUT)
    peer = CanPeer(bus, only_command=SET_AXIS_STATE)
    client.command(torque_feedforward=BASELINE)
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    seen = set()
    wait_until(lambda: seen.update(closed_loop_frames(peer)) or seen == {0, 1}, timeout=HANG_GUARD, interval=0.05)
    assert process.stop(signum) == signum
    idle = [f.node for f in peer.collect() if f.payload == IDLE.to_bytes(4, "little")]
    assert sorted(set(idle)) == [0, 1]
    assert "Running ESTOP" in process.stdout
    assert client.gone.wait(HANG_GUARD), "the bridge's liveliness token outlived it"
    peer.close()


def test_the_librarys_lines_reach_the_events_and_the_real_stderr_and_so_do_the_stops(bridge, bus, estimates):
    """The stop writes its lines just before the process ends: they must still reach the
    real standard error."""
    process, client = bridge(*NO_TIMEOUT)
    client.command(torque_feedforward=BASELINE)
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    with faulty(bus, "down"):
        with shaped(bus, "overflowing"):  # the loop's frames stop getting out
            # The drives' estimates meet the same full queue, so the loop may idle a motor
            # for its stale feedback first, and say so.
            event = client.next_event("library")
            while found := FEEDBACK_STOPPED.fullmatch(event["message"]):
                assert (event["node"], event["reason"]) == (int(found[1]), "no_encoder_estimates"), event
                event = client.next_event("library")
            assert PASSES_NOT_OUT.fullmatch(event["message"]), event
            assert "node" not in event and "reason" not in event, event
            wait_until(lambda: any(PASSES_NOT_OUT.fullmatch(line) for line in process.stderr), timeout=HANG_GUARD)
        set_link(bus, "down")  # and now no IDLE frame can get out either
        # As a service manager stops a service: every process of it gets the signal.
        for child in children(process.proc.pid):
            for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                os.kill(child, signum)
        assert process.stop(signal.SIGTERM) == signal.SIGTERM
    # (The loop may have idled its motors first, the drives' estimates gone with the bus.)
    lost = {(m[1], int(m[2]), m[3]) for m in map(LOST_IDLE.fullmatch, process.stderr) if m and m[1] == "ESTOP"}
    assert lost == {("ESTOP", 0, "Network is down"), ("ESTOP", 1, "Network is down")}, process.output()


@bridge_logic_only
def test_a_killed_standard_error_tee_is_replaced_and_the_librarys_reports_still_reach_the_clients(bridge, bus,
                                                                                                    estimates):
    process, client = bridge(*NO_TIMEOUT)
    (tee,) = children(process.proc.pid)
    os.kill(tee, signal.SIGKILL)
    event = client.next_event("stderr")
    assert "a new one carries the library's lines" in event["message"], event
    client.command(torque_feedforward=BASELINE)
    for node in (0, 1):
        client.state(node, "CLOSED_LOOP_CONTROL")
    assert {client.next_event("state")["node"] for _ in range(2)} == {0, 1}
    estimates[bus].silence(1)  # the library idles the motor whose drive went silent, and says so
    event = client.next_event("library")
    while event.get("reason") != "no_encoder_estimates":
        event = client.next_event("library")
    assert event["node"] == 1, event
    wait_until(lambda: any(FEEDBACK_STOPPED.fullmatch(line) for line in process.stderr), timeout=HANG_GUARD)


# The library's lines as the bridge reads them off its standard error, and the fields their
# `library` event gains. The texts are the library's own; a tail may change, the head not.
LIBRARY_LINES = [
    ("torvane: node 1 has sent no encoder estimate for 104 ms: its motor is idled (the loop last saw 0.250 turns). "
     "Check the drive's encoder message rate and the bus.", {"node": 1, "reason": "no_encoder_estimates"}),
    ("torvane: node 0 has sent no encoder estimate in the 104 ms the loop waited for one: its motor is idled. Set "
     "the drive's encoder message rate (10 ms by default; 0 sends none) and check the bus.",
     {"node": 0, "reason": "no_encoder_estimates"}),
    ("ESTOP: node 1 on can0 still reports CLOSED_LOOP_CONTROL 300 ms after its IDLE: its motor may still be driven; "
     "check the drive and the bus", {"node": 1, "reason": "closed_loop"}),
    ("torvane: node 63 on vcan0 still reports CLOSED_LOOP_CONTROL 500 ms after its IDLE: its motor may still be "
     "driven; check the drive and the bus", {"node": 63, "reason": "closed_loop"}),
    ("ESTOP: node 0 on can0 sent no heartbeat in the 300 ms after its IDLE: the drive may be off the bus or its "
     "heartbeat turned off; whether it idled is not known", {"node": 0, "reason": "no_heartbeat"}),
    ("torvane: node 1 on my-can.1 sent no heartbeat in the 500 ms after its IDLE: the drive may be off the bus or "
     "its heartbeat turned off; whether it idled is not known", {"node": 1, "reason": "no_heartbeat"}),
    # Lines about a node that name no idle of the library's, and lines about no node.
    ("torvane: node 1 sends encoder estimates again; its motor stays idled until the program asks for "
     "CLOSED_LOOP_CONTROL again (set_axis_state)", {}),
    ("ESTOP: IDLE for node 1 not sent: No buffer space available", {}),
    ("MotorController: IDLE for node 0 still queued on can0 after 50 ms: it has not left this machine (CAN "
     "controller: BUS-OFF)", {}),
    ("torvane: the CAN controller of can0 is BUS-OFF: it sends nothing until it is restarted (by hand, or by itself "
     "with `ip link set can0 type can restart-ms 100`)", {}),
    ("ESTOP: node 5 on can0 has sent no heartbeat since the program opened the bus: whether it idled is not known "
     "(set the drive's heartbeat rate to see it)", {"node": 5, "reason": "no_heartbeat"}),
    ("torvane: can0 is down: nothing is sent or received until it is up (ip link set can0 up)", {}),
    ("Running ESTOP", {}),
    # Not the library's words: a line that only quotes one, and one of another stop.
    ("my robot: torvane: node 1 has sent no encoder estimate for 104 ms: its motor is idled", {}),
    ("ESTOP: node 1 on can0 still reports IDLE 300 ms after its IDLE", {}),
    ("torvane: node x has sent no encoder estimate for 104 ms: its motor is idled", {}),
]


@pytest.mark.host
@pytest.mark.parametrize("line, fields", LIBRARY_LINES, ids=[line[:48] for line, _ in LIBRARY_LINES])
def test_a_library_line_about_an_idled_node_gives_its_event_the_node_and_why(line, fields):
    assert library_fields(line) == fields


@bridge_logic_only
def test_a_standard_error_that_takes_nothing_holds_up_no_input(bridge, bus):
    """A full pipe (a stalled log collector) or a suspended terminal on standard error:
    the bridge's lines wait or are dropped, its inputs are still taken."""
    read_end, write_end = os.pipe()
    try:
        os.set_blocking(write_end, False)
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(write_end, b"x" * 65536)
        os.set_blocking(write_end, True)  # a full pipe, as its writer finds it
        process, client = bridge(*NO_TIMEOUT, stderr=write_end)
        peer = CanPeer(bus, only_command=SET_AXIS_STATE)
        for _ in range(3):  # each refusal is a line for standard error, which takes none
            client.put("0/state", "FULL_CALIBRATION_SEQUENCE")
            client.next_event("refused")
        client.stop()
        assert client.next_event("stop")["idled"] == [0, 1]
        assert sorted({f.node for f in peer.collect() if f.payload == IDLE.to_bytes(4, "little")}) == [0, 1]
        peer.close()
    finally:
        os.close(read_end)  # the stderr tee, stuck in its write to the full pipe, can end
        os.close(write_end)


