"""A loop never drives blind: a motor whose encoder estimates stop arriving (or never
came) is idled and named, the other motors go on, and only the program moves it again."""

import os
import shutil
import struct
import threading
import time

import pytest

import torvane
from torvane_dev.busrate import frames_per_second, throttled
from torvane_dev.canpeer import MARKER, EstimateFeeder, ignore_estimates, wait_until
from torvane_dev.faultcheck import (
    FEEDBACK_NEVER_CAME,
    FEEDBACK_RESUMED,
    FEEDBACK_STOPPED,
    IDLE_NO_HEARTBEAT,
    IDLE_PAYLOAD,
    IDLE_STILL_CLOSED_LOOP,
    PASSES_NOT_OUT,
)
from torvane_dev.protocol import (
    CLOSED_LOOP_CONTROL,
    GET_ENCODER_ESTIMATES,
    HEARTBEAT,
    IDLE,
    SET_AXIS_STATE,
    SET_POSITION,
    SET_TORQUE,
    arb_id,
)

GUARD_ANSWER_S = 0.5  # how long the library reads a node's heartbeat after the guard's IDLE

Mode = torvane.ODriveControlMode


def frames_for(peer, seconds):
    """(node, command, payload) of what the bus carried for `seconds`."""
    seen, until = [], time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            frame = peer.recv(timeout=max(until - time.monotonic(), 0.001))
        except TimeoutError:
            break
        if frame.can_id != MARKER:
            seen.append((frame.node, frame.command, frame.payload))
    return seen


def torques(frames, node):
    return [f for f in frames if f[0] == node and f[1] == SET_TORQUE]


def idles(frames, node):
    return [f for f in frames if f[0] == node and f[1] == SET_AXIS_STATE and f[2] == IDLE_PAYLOAD]


@pytest.fixture
def torque_loop(controller, bus, estimates):
    """Both motors in torque mode with a loop running on fresh estimates; node 0's
    drive reports 0.613 turns."""
    estimates[bus].set_values(0, 0.613, 0.0)
    ctrl = controller([0, 1], Mode.TORQUE, {"kp": [2.0, 2.0], "position_setpoint": [5.0, 5.0]}, start=True)
    return ctrl, estimates[bus]


def after_idle(frames, node):
    """What the bus carried for `node` after its last IDLE."""
    last = max(k for k, f in enumerate(frames) if f[0] == node and f[1] == SET_AXIS_STATE and f[2] == IDLE_PAYLOAD)
    return [f for f in frames[last + 1:] if f[0] == node]


def test_a_node_going_silent_is_idled_and_named_while_the_other_motor_goes_on(torque_loop, peer, capfd):
    ctrl, feeder = torque_loop
    before = frames_for(peer, 0.3)
    assert torques(before, 0) and torques(before, 1) and not idles(before, 0)
    feeder.silence(0)
    seen = frames_for(peer, 1.5)
    # IDLE ahead of anything queued and behind it; nothing of the loop for node 0
    # after it, while node 1 keeps getting its torque.
    assert 1 <= len(idles(seen, 0)) <= 2, seen
    assert after_idle(seen, 0) == []
    assert len(torques(seen[-50:], 1)) > 10
    err = capfd.readouterr().err
    lines = [m for m in map(FEEDBACK_STOPPED.fullmatch, err.splitlines()) if m]
    assert [(m[1], m[3]) for m in lines] == [("0", "0.613")], err
    ctrl.stop_control_thread()


def test_a_node_that_never_sends_an_estimate_gets_no_command(bus, peer, capfd):
    # A drive whose encoder message rate is 0: nothing of it in the cache, ever.
    ignore_estimates(peer)
    with EstimateFeeder(bus, nodes=(1,)):
        link = torvane.ODriveSocket(bus)
        ctrl = torvane.MotorController(link, [0, 1])
        ctrl.set_control_mode(Mode.TORQUE)
        ctrl.initialize_control_thread()
        seen = frames_for(peer, 1.0)
        ctrl.stop_control_thread()
    assert torques(seen, 0) == [] and len(idles(seen, 0)) in (1, 2), seen
    assert len(torques(seen, 1)) > 10
    err = capfd.readouterr().err.splitlines()
    assert [m[1] for m in map(FEEDBACK_NEVER_CAME.fullmatch, err) if m] == ["0"], err


def test_estimates_resuming_keep_the_motor_idled_until_the_program_rearms_it(torque_loop, peer, capfd):
    ctrl, feeder = torque_loop
    feeder.silence(0)
    wait_until(lambda: any(map(FEEDBACK_STOPPED.fullmatch, capfd.readouterr().err.splitlines())))
    peer.drain()
    feeder.resume(0)
    seen = frames_for(peer, 1.0)
    assert torques(seen, 0) == [], "the loop moved an idled motor again by itself"
    err = capfd.readouterr().err.splitlines()
    assert [m[1] for m in map(FEEDBACK_RESUMED.fullmatch, err) if m] == ["0"], err
    # The program's decision: CLOSED_LOOP_CONTROL re-arms it, on fresh estimates.
    ctrl.set_axis_state(torvane.ODriveAxisState.CLOSED_LOOP_CONTROL)
    seen = frames_for(peer, 0.5)
    assert len(torques(seen, 0)) > 10 and len(torques(seen, 1)) > 10
    assert not any(map(FEEDBACK_STOPPED.fullmatch, capfd.readouterr().err.splitlines()))
    ctrl.stop_control_thread()


def test_a_rearmed_motor_whose_estimates_are_still_missing_is_idled_again(torque_loop, peer, capfd):
    ctrl, feeder = torque_loop
    feeder.silence(0)
    wait_until(lambda: any(map(FEEDBACK_STOPPED.fullmatch, capfd.readouterr().err.splitlines())))
    peer.drain()
    ctrl.set_axis_state(torvane.ODriveAxisState.CLOSED_LOOP_CONTROL)
    seen = frames_for(peer, 1.0)
    assert torques(seen, 0) == [] and idles(seen, 0), seen
    assert after_idle(seen, 0) == []
    ctrl.stop_control_thread()


def torque_values(frames, node):
    return [struct.unpack("<f", f[2][:4])[0] for f in torques(frames, node)]


def position_setpoints(frames, node):
    """(position, velocity feed-forward, torque feed-forward) of each SET_POSITION to `node`."""
    return [(struct.unpack("<f", f[2][:4])[0], *(count / 1000 for count in struct.unpack("<hh", f[2][4:8])))
            for f in frames if f[0] == node and f[1] == SET_POSITION]


@pytest.mark.parametrize("mode", [Mode.TORQUE, Mode.POSITION])
@pytest.mark.parametrize("rearm_through", ["the controller", "another link"])
def test_a_rearmed_motor_is_held_where_it_is_until_the_program_commands_it(controller, bus, estimates, peer, capfd,
                                                                          mode, rearm_through):
    # The drive rebooted while silent and came back at 0 turns; the program's last setpoint
    # is 5 turns. Re-armed, the motor is held at 0 (no feed-forward), not pulled toward 5,
    # until the program gives a command after the re-arm. A re-arm through any link of the
    # process counts: the loop must not wait while the drive runs unsupervised.
    feeder = estimates[bus]
    feeder.set_values(0, 0.613, 0.0)
    ctrl = controller([0, 1], mode, {"kp": [2.0, 2.0], "stiffness": [5.0, 5.0], "position_setpoint": [5.0, 5.0],
                                     "velocity_setpoint": [1.0, 1.0], "torque_feedforward": [0.25, 0.25]},
                      start=True)
    feeder.silence(0)
    wait_until(lambda: any(map(FEEDBACK_STOPPED.fullmatch, capfd.readouterr().err.splitlines())))
    feeder.set_values(0, 0.0, 0.0)
    feeder.resume(0)
    peer.drain()
    if rearm_through == "the controller":
        ctrl.set_axis_state(torvane.ODriveAxisState.CLOSED_LOOP_CONTROL)
    else:
        torvane.ODriveSocket(bus).setAxisState(0, torvane.ODriveAxisState.CLOSED_LOOP_CONTROL)
    held = frames_for(peer, 0.5)
    command = torvane.MotorCommand()
    command.kp, command.stiffness, command.position_setpoint = [2.0, 2.0], [5.0, 5.0], [1.5, 5.0]
    ctrl.update_command(command)
    followed = frames_for(peer, 0.5)
    ctrl.stop_control_thread()
    if mode == Mode.TORQUE:
        assert torque_values(held, 0) and set(torque_values(held, 0)) == {0.0}, held
        assert torque_values(followed, 0)[-1] == pytest.approx(3.0), followed  # kp·(1.5 − 0)
    else:
        assert position_setpoints(held, 0) and set(position_setpoints(held, 0)) == {(0.0, 0.0, 0.0)}, held
        assert position_setpoints(followed, 0)[-1] == (1.5, 0.0, 3.0), followed
    # node 1 was never idled: it follows the program throughout
    assert torques(held, 1) or position_setpoints(held, 1)


class Paced(threading.Thread):
    """One frame of node 0 every `period_s`, from a thread of the test, skipping `skip`
    of every `cycle` (a drive whose message rate is slower than the default, on a bus
    that loses one now and then), until stopped."""

    def __init__(self, peer, period_s, can_id, payload, skip=0, cycle=1):
        super().__init__(daemon=True)
        self.peer, self.period_s, self.can_id, self.payload = peer, period_s, can_id, payload
        self.skip, self.cycle = skip, cycle
        self.done = threading.Event()

    def run(self):
        count = 0
        while not self.done.wait(self.period_s):
            count += 1
            if count % self.cycle >= self.skip:
                self.peer.send(self.can_id, self.payload)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join()


@pytest.mark.parametrize("period_s", [0.02, 0.05])
def test_a_drive_set_to_a_slower_pace_is_not_taken_for_a_silent_one(bus, peer, capfd, period_s):
    # A drive sending its estimates every 20 or 50 ms, two of every six lost: gaps of
    # three periods (up to 150 ms), which a bound of ten of its own periods allows.
    ignore_estimates(peer)
    with Paced(peer, period_s, arb_id(0, GET_ENCODER_ESTIMATES), struct.pack("<ff", 0.25, 0.0), skip=2, cycle=6):
        link = torvane.ODriveSocket(bus)
        ctrl = torvane.MotorController(link, [0])
        ctrl.set_control_mode(Mode.TORQUE)
        ctrl.initialize_control_thread()
        seen = frames_for(peer, 2.0)
        ctrl.stop_control_thread()
    err = capfd.readouterr().err.splitlines()
    assert [line for line in err if FEEDBACK_STOPPED.fullmatch(line) or FEEDBACK_NEVER_CAME.fullmatch(line)] == [], err
    assert idles(seen, 0) == [] and len(torques(seen, 0)) > 100


@pytest.mark.parametrize(("heartbeat_state", "said"), [
    (CLOSED_LOOP_CONTROL, IDLE_STILL_CLOSED_LOOP),  # a drive that did not take the IDLE
    (None, IDLE_NO_HEARTBEAT),  # a drive without power, or its heartbeat turned off
    (IDLE, None),  # the heartbeat says it idled: nothing to add
], ids=["stays-closed-loop", "no-heartbeat", "idled"])
def test_after_the_guards_idle_the_heartbeat_tells_whether_the_drive_took_it(bus, peer, capfd, heartbeat_state,
                                                                               said):
    # Node 0 never sends an estimate: the loop idles it, then reads its heartbeat.
    ignore_estimates(peer)
    beat = struct.pack("<IB3x", 0, heartbeat_state or 0)
    with Paced(peer, 0.1 if heartbeat_state is not None else 3600.0, arb_id(0, HEARTBEAT), beat):
        link = torvane.ODriveSocket(bus)
        ctrl = torvane.MotorController(link, [0])
        ctrl.set_control_mode(Mode.TORQUE)
        ctrl.initialize_control_thread()
        err = []
        wait_until(lambda: err.extend(capfd.readouterr().err.splitlines()) or any(map(FEEDBACK_NEVER_CAME.fullmatch,
                                                                                      err)))
        if said is not None:
            wait_until(lambda: err.extend(capfd.readouterr().err.splitlines()) or any(map(said.fullmatch, err)))
        else:
            time.sleep(2 * GUARD_ANSWER_S)  # nothing comes of an answered IDLE: waited out
            err.extend(capfd.readouterr().err.splitlines())
        ctrl.stop_control_thread()
    answers = [m.groups() for line in err for m in (IDLE_STILL_CLOSED_LOOP.fullmatch(line),
                                                     IDLE_NO_HEARTBEAT.fullmatch(line)) if m]
    if said is None:
        assert answers == [], err
    else:
        assert [said.fullmatch(line).group(1, 2) for line in err if said.fullmatch(line)] == [("torvane", "0")], err
        assert len(answers) == 1 and int(answers[0][3]) >= 500, err


@pytest.mark.skipif(shutil.which("tc") is None or os.geteuid() != 0, reason="needs root and tc to shape the bus")
@pytest.mark.alone  # the loop must keep its full rate
def test_a_bus_at_250_kbits_the_loop_keeps_full_idles_no_motor(bus, start_sim, controller, capfd):
    # Two motors in position mode (three frames a pass each: some 3,000 frames/s) on a
    # queue that lets out what 250 kbit/s carries (some 1,850): the loop's passes are
    # held back, the simulated drives' estimates still come every 10 ms, and neither
    # motor is taken for one whose feedback stopped.
    with throttled(bus, frames_per_second(250_000)):
        sim = start_sim()
        ctrl = controller([0, 1], Mode.POSITION, {"stiffness": [5.0, 5.0], "damping": [0.1, 0.1],
                                                  "position_setpoint": [0.5, -0.5]}, closed_loop=True, start=True)
        time.sleep(3.0)
        states = [axis["state"] for _, axis in sorted(sim.status().items())]
        ctrl.stop_control_thread()
    err = capfd.readouterr().err.splitlines()
    assert [line for line in err if FEEDBACK_STOPPED.fullmatch(line) or FEEDBACK_NEVER_CAME.fullmatch(line)] == [], err
    assert states == ["CLOSED_LOOP_CONTROL"] * 2, err
    # It was busy: the loop said its passes were not all getting out.
    assert any(PASSES_NOT_OUT.fullmatch(line) for line in err), err
