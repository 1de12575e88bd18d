"""A bus that carries fewer frames than the control loop sends. The loop must put
fresh commands on it, never a backlog; the emergency stop's IDLE frames must get
ahead of what is queued and still be each axis's last frame; the loop must say
that its passes are not getting out. Judged at the far end of the bus, which sees
only what has left the queue: the other end of a vxcan pair, or the other SJA1000
controller of one wire."""

import contextlib
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

import pytest

import torvane
from torvane_dev.buses import WIRE, own_interface
from torvane_dev.busrate import deep_transmit_queue, throttled
from torvane_dev.canpeer import CanPeer, EstimateFeeder, ignore_estimates
from torvane_dev.faultcheck import (
    FAULT_CHILD,
    FEEDBACK_NEVER_CAME,
    FEEDBACK_STOPPED,
    HANG_GUARD,
    IDLE_PAYLOAD,
    PASSES_NOT_OUT,
    echoes_on_transmission,
    start_guarded,
    stop_reports,
)
from torvane_dev.protocol import (
    CLOSED_LOOP_CONTROL,
    SET_AXIS_STATE,
    SET_LIMITS,
    SET_POS_GAIN,
    SET_POSITION,
    SET_TORQUE,
    SET_VEL_GAINS,
)

# Well below what one motor's torque loop sends (a frame every pass, some 400 a
# second), yet enough to show that frames do get through.
THROTTLED_FPS = 150
FRAME_SECONDS = 1 / THROTTLED_FPS
# A backlog of this many frames, queued from Python just before a stop, takes some
# 0.7 s to drain at THROTTLED_FPS: far longer than a stop may take.
BACKLOG = 100
# What the machine may add to a measured latency: the VM's scheduling, Python's own
# pace. A command queued behind a full send buffer would be 1.5 s late and more.
MACHINE_ALLOWANCE = 0.25

# Each times the loop or the stop against a throttled bus's rate: with no other test beside it.
pytestmark = pytest.mark.alone

needs_tc = pytest.mark.skipif(shutil.which("tc") is None or os.geteuid() != 0,
                              reason="needs root and tc (iproute2) to shape the bus")


def _ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=60)


@pytest.fixture
def far_end(bus):
    """(near, far): torvane sends on `near`; a peer on `far` sees what left near's
    queue. The bench's wire between two SJA1000 controllers, or a vxcan pair. The
    near controller's transmit queue is raised from the driver's ten frames to a
    thousand, as robots commonly do against ENOBUFS: a queue that can hold a
    backlog is what this is about. The drives' encoder estimates come from the far
    end, every 10 ms."""
    if WIRE:
        with deep_transmit_queue(WIRE[0]), EstimateFeeder(WIRE[1], loopback=False):
            yield WIRE
        return
    near, far = own_interface("vxnear"), own_interface("vxfar")
    _ip("link", "del", near)
    made = _ip("link", "add", near, "type", "vxcan", "peer", "name", far)
    if made.returncode != 0:
        pytest.skip(f"no vxcan pair here: {made.stderr.strip()}")
    try:
        for interface in (near, far):
            _ip("link", "set", interface, "up")
        with EstimateFeeder(far, loopback=False):
            yield near, far
    finally:
        _ip("link", "del", near)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


@needs_tc
def test_a_throttled_bus_gets_fresh_commands_not_a_backlog(far_end, capfd):
    # Each command carries, as its torque, the moment Python gave it: at the far
    # end its age is the receive time minus that moment.
    near, far = far_end
    listener = CanPeer(far, only_command=SET_TORQUE, timestamps=True)
    with throttled(near, THROTTLED_FPS):
        link = torvane.ODriveSocket(near)
        ctrl = torvane.MotorController(link, [0])
        cmd = torvane.MotorCommand()  # kp = kd = 0: the torque sent is the feed-forward
        ctrl.set_control_mode(torvane.ODriveControlMode.TORQUE)
        started = time.time()
        ctrl.update_command(cmd)
        ctrl.initialize_control_thread()
        while time.time() - started < 3.0:
            cmd.torque_feedforward = [time.time() - started, 0.0]
            ctrl.update_command(cmd)
            time.sleep(0.001)
        ctrl.stop_control_thread()
        stamped = listener.collect(quiet=1.0, stamped=True)
        del ctrl
    listener.close()
    ages = [at - started - frame.floats()[0] for at, frame in stamped if frame.floats()[0] > 0]
    assert len(ages) > 50, f"only {len(ages)} commands reached the far end"
    # A pass waits for the one before it to leave, and Python refreshes the command
    # every millisecond or so: a few frame times, where a queue would give seconds.
    assert statistics.median(ages) < 5 * FRAME_SECONDS + MACHINE_ALLOWANCE / 2, sorted(ages)[-20:]
    assert percentile(ages, 0.99) < 20 * FRAME_SECONDS + MACHINE_ALLOWANCE, sorted(ages)[-20:]
    # ... and says that the bus cannot keep up, naming it, once (a report comes at
    # most every few seconds).
    reports = [line for line in capfd.readouterr().err.splitlines() if PASSES_NOT_OUT.fullmatch(line)]
    assert len(reports) == 1 and PASSES_NOT_OUT.fullmatch(reports[0])[1] == near, reports
    assert "held back behind frames still queued" in reports[0]


def signal_child_on_far_end(near, far, signum, *options, mode="torque"):
    """fault_child.py on `near` with loops on [0, 1] and [1] (torque mode unless
    told), signalled once ready; returns the time of the signal, how the child ended
    and the axis-state and setpoint frames the far end received, with their receive
    times."""
    listener = CanPeer(far, timestamps=True, buffer_bytes=64 << 20)
    child, guard, kill = start_guarded([sys.executable, FAULT_CHILD, near, mode, *options])
    try:
        calls_line, ready = child.stdout.readline(), child.stdout.readline()
        assert ready == "ready\n", (calls_line, ready, child.stderr.read()[-2000:])
        signalled = time.time()
        child.send_signal(signum)
        out, err = child.communicate(timeout=HANG_GUARD)
    finally:
        guard.cancel()
        kill()
        child.wait()
    stamped = [s for s in listener.collect(quiet=2.0, stamped=True) if s.frame.node in (0, 1)]
    listener.close()
    return signalled, child.returncode, out, err, stamped


def is_idle(frame):
    return frame.command == SET_AXIS_STATE and frame.payload == IDLE_PAYLOAD


@needs_tc
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_the_stop_is_on_the_wire_within_a_pass_on_a_throttled_bus(far_end, signum):
    # Only the loops' frames are queued: the IDLE frames (three: the controllers
    # drive [0, 1] and [1]) overtake them, three more follow at once behind what is
    # queued, and three more behind a pass that was under way at the signal, so that
    # a torque frame never comes last.
    near, far = far_end
    with throttled(near, THROTTLED_FPS):
        signalled, status, out, err, stamped = signal_child_on_far_end(near, far, signum)
    assert status == signum and out == "Running ESTOP\n" * 2, (status, out, err)
    idle_at = [at for at, frame in stamped if is_idle(frame)]
    # A loop whose drive's estimates stopped coming idles that motor itself, with one IDLE
    # frame and a line: on a host loaded enough to hold the far end's estimates back past
    # the loop's bound, that is the loop doing right, one IDLE more, not a stop gone wrong.
    guard_idles = sum(bool(FEEDBACK_STOPPED.fullmatch(line) or FEEDBACK_NEVER_CAME.fullmatch(line))
                      for line in err.splitlines())
    assert 6 <= len(idle_at) <= 9 + guard_idles, ([frame for _, frame in stamped[-12:]], err)
    # one pass of both loops (three torque frames), the IDLE frames, and the frame
    # already on its way when the signal came
    bound = (3 + len(idle_at) + 1) * FRAME_SECONDS + MACHINE_ALLOWANCE
    late = max(idle_at) - signalled
    assert late < bound, f"the last IDLE frame came {late:.3f} s after the signal"
    for node in (0, 1):
        last = [frame for _, frame in stamped if frame.node == node][-1]
        assert is_idle(last), f"node {node}'s last frame is {last}"


@needs_tc
@pytest.mark.parametrize("mode, queued_on", [
    ("torque", []),
    ("torque", ["--second-link"]),
    # loops that send nothing, so that only the second link has frames queued
    ("voltage", ["--second-link"]),
], ids=["the-controllers-link", "a-second-link", "a-second-link-only"])
def test_the_stops_idle_overtakes_a_backlog_and_stays_the_last_word(far_end, mode, queued_on):
    # Python queued a backlog and, behind it, asked for closed-loop control on both
    # axes, on the controllers' own link or on another link of the program; then
    # the signal. The IDLE frames get ahead of the backlog, and neither request may
    # follow the IDLE onto the bus without another IDLE after it.
    near, far = far_end
    with throttled(near, THROTTLED_FPS):
        signalled, status, out, err, stamped = signal_child_on_far_end(near, far, signal.SIGTERM, "--backlog",
                                                                       str(BACKLOG), *queued_on, mode=mode)
    assert status == signal.SIGTERM and out == "Running ESTOP\n" * 2, (status, out, err)
    closed_loop = bytes([CLOSED_LOOP_CONTROL, 0, 0, 0])
    for node in (0, 1):
        mine = [(at, frame) for at, frame in stamped if frame.node == node]
        first_idle = next(at for at, frame in mine if is_idle(frame))
        request = next((at for at, frame in mine if frame.command == SET_AXIS_STATE and frame.payload == closed_loop),
                       None)
        assert request is not None, f"node {node} never got the closed-loop request queued before the signal"
        assert first_idle < request, f"node {node}'s first IDLE did not get ahead of the backlog"
        assert first_idle - signalled < (3 + 1) * FRAME_SECONDS + MACHINE_ALLOWANCE, first_idle - signalled
        assert is_idle(mine[-1][1]), f"node {node}'s last frame is {mine[-1][1]}, not IDLE"
    # every IDLE frame went out; none was reported lost or unable to follow the
    # queue (at 150 frames a second, the last of them may well leave after the stop
    # stopped watching, and be said to be still queued: that is no loss)
    reports = stop_reports(err)
    assert (reports.lost, reports.not_last, reports.other) == ({}, {}, []), err


POSITION_COMMAND = dict(position_setpoint=[0.5, -0.25], velocity_setpoint=[0.0, 0.0], torque_feedforward=[0.125, -0.5],
                        stiffness=[20.0, 22.5], damping=[1.25, 1.5], velocity_integrator=[2.5, 2.0])


def expected_pass():
    """The six frames of one position-mode pass over [0, 1] with POSITION_COMMAND
    and no telemetry (kp = kd = 0: the torque is the feed-forward)."""
    c = POSITION_COMMAND
    frames = []
    for i in (0, 1):
        frames += [(i, SET_POS_GAIN, struct.pack("<f", c["stiffness"][i])),
                   (i, SET_VEL_GAINS, struct.pack("<ff", c["damping"][i], c["velocity_integrator"][i])),
                   (i, SET_POSITION, struct.pack("<fhh", c["position_setpoint"][i], 0,
                                                 int(c["torque_feedforward"][i] * 1000)))]
    return frames


def test_a_healthy_bus_carries_every_pass_whole_and_every_burst(far_end, capfd):
    near, far = far_end
    # A real controller hands the host's other sockets a frame once it has left,
    # and without going through its receive FIFO, which the emulated SJA1000 at
    # the far end overruns at full speed.
    listener = CanPeer(near if echoes_on_transmission(near) else far, buffer_bytes=64 << 20)
    ignore_estimates(listener)  # on a wire, the near end hears the drives' estimates too
    link = torvane.ODriveSocket(near)
    ctrl = torvane.MotorController(link, [0, 1])
    cmd = torvane.MotorCommand()
    for name, value in POSITION_COMMAND.items():
        setattr(cmd, name, value)
    ctrl.update_command(cmd)
    ctrl.set_control_mode(torvane.ODriveControlMode.POSITION)
    ctrl.initialize_control_thread()
    time.sleep(0.5)
    for value in range(100):  # setup commands from Python, in a burst, while the loop runs
        link.setLimits(5, float(value), 2.0)
    time.sleep(0.5)
    ctrl.stop_control_thread()
    frames = listener.collect(quiet=1.0)
    listener.close()
    del ctrl

    limits = [f.floats()[0] for f in frames if f.node == 5 and f.command == SET_LIMITS]
    assert limits == [float(v) for v in range(100)]
    loop = [(f.node, f.command, f.payload) for f in frames
            if f.node in (0, 1) and f.command in (SET_POS_GAIN, SET_VEL_GAINS, SET_POSITION)]
    one_pass = expected_pass()
    passes, rest = divmod(len(loop), len(one_pass))
    assert passes > 20 and rest == 0, f"{len(loop)} loop frames: not whole passes"
    assert loop == one_pass * passes, "a pass went out changed, reordered or in part"
    assert capfd.readouterr().err == ""


@needs_tc
def test_a_full_standard_error_costs_the_loops_their_lines_never_a_pass(far_end):
    # Standard error is a pipe nobody reads (a stalled log collector) and the bus
    # cannot keep up, so the loops have something to say every few seconds: they
    # keep sending all the same, and the stop still ends the process.
    near, far = far_end
    unread, full = os.pipe()
    os.set_blocking(full, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(full, b"x" * 4096)
    os.set_blocking(full, True)  # as the child gets it: a write to it waits for a reader
    listener = CanPeer(far, only_command=SET_TORQUE, timestamps=True, buffer_bytes=64 << 20)
    with throttled(near, THROTTLED_FPS):
        child = subprocess.Popen([sys.executable, FAULT_CHILD, near, "torque"], stdout=subprocess.PIPE, stderr=full,
                                 text=True)
        os.close(full)
        try:
            assert child.stdout.readline().startswith("calls ")
            assert child.stdout.readline() == "ready\n"
            ready = time.time()
            time.sleep(3.0)  # each loop reports once after a second, every 5 s after that
            signalled = time.time()
            child.send_signal(signal.SIGINT)
            status = child.wait(timeout=HANG_GUARD)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
            os.close(unread)
    stamped = listener.collect(quiet=2.0, stamped=True)
    listener.close()
    assert status == signal.SIGINT
    # some 300 frames fit the bus in those two seconds; a loop blocked in its report sends none
    during = [frame for at, frame in stamped if ready + 1.0 <= at < signalled]
    assert len(during) > 50, f"{len(during)} setpoints reached the far end while standard error was full"
