"""Emergency stop on SIGINT and SIGTERM, in child processes on the bus."""

import os
import signal
import subprocess
import sys
import time

import pytest

from torvane_dev import program
from torvane_dev.buses import SECOND_INTERFACE, own_interface
from torvane_dev.busrate import faulty_queue_commands
from torvane_dev.canpeer import CanPeer
from torvane_dev.faultcheck import (
    FEEDBACK_NEVER_CAME,
    FEEDBACK_RESUMED,
    FEEDBACK_STOPPED,
    HANG_GUARD,
    IDLE_NOT_LAST,
    LOST_IDLE,
    cycle_link,
    stop_reports,
)
from torvane_dev.protocol import arb_id

# The drives' encoder estimates keep coming while the programs' loops run.
pytestmark = pytest.mark.usefixtures("estimates")

CHILD = program("estop_child.py")
IDLE = bytes([1, 0, 0, 0])


def run_child(bus, scenario, *signums, ignoring=()):
    """Starts the child (with the signals in `ignoring` ignored from its start, as nohup
    does), signals it once it is ready (with each signal given, back to back); returns
    (status, stdout, stderr, idle frames)."""
    watcher = CanPeer(bus, only_command=7)

    def ignore():
        for signum in ignoring:
            signal.signal(signum, signal.SIG_IGN)

    child = subprocess.Popen([sys.executable, CHILD, bus, scenario], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=ignore if ignoring else None)
    try:
        assert child.stdout.readline() == "ready\n"
        for signum in signums:
            os.kill(child.pid, signum)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    frames = []
    while True:
        try:
            frames.append(watcher.recv(timeout=0.2))
        except TimeoutError:
            break
    watcher.close()
    return child.returncode, "ready\n" + out, err, [(f.can_id, f.payload) for f in frames]


STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT]


@pytest.mark.parametrize("signum", STOP_SIGNALS, ids=[s.name for s in STOP_SIGNALS])
def test_signal_stops_every_controller_and_exits_with_its_number(bus, signum):
    status, out, err, frames = run_child(bus, "two-running", signum)
    assert status == signum, err
    assert out.count("Running ESTOP\n") == 2
    assert "KeyboardInterrupt" not in err and "Traceback" not in err
    # registration order: controller [0, 1] first, then controller [1]; each motor's
    # IDLE ahead of what is queued, then the same behind it, and once more where a
    # loop's pass was in progress when the signal came
    idle = [(arb_id(0, 7), IDLE), (arb_id(1, 7), IDLE), (arb_id(1, 7), IDLE)]
    assert frames in (idle * 2, idle * 3)


@pytest.mark.parametrize("signums", [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT)], ids=str)
def test_a_second_signal_during_the_stop_sends_nothing_twice(bus, signums):
    # Sent back to back, the second signal's handler runs as soon as the first one's
    # returns, inside the stop: it must add no frame and no line, and the process ends
    # with the number of the signal that began the stop.
    status, out, err, frames = run_child(bus, "two-running", *signums)
    assert status in signums, err
    assert out.count("Running ESTOP\n") == 2
    idle = [(arb_id(0, 7), IDLE), (arb_id(1, 7), IDLE), (arb_id(1, 7), IDLE)]
    assert frames in (idle * 2, idle * 3)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, ip and tc to make a bus that refuses frames")
def test_an_idle_the_program_asks_for_is_sent_while_the_stop_runs(bus):
    # Once the stop has begun every command of the program is refused, but never an IDLE:
    # a program that idles a node itself must not be kept from it. A bus whose queue
    # refuses every frame keeps the stop offering its IDLE again for a while, during
    # which the program's thread asks for IDLE of node 9 every 5 ms.
    refusing = own_interface("vcrefuse")
    subprocess.run(["ip", "link", "del", refusing], capture_output=True)
    subprocess.run(["ip", "link", "add", refusing, "type", "vcan"], check=True)
    subprocess.run(["ip", "link", "set", refusing, "up"], check=True)
    try:
        for command in faulty_queue_commands(refusing, "tbf rate 8bit burst 16 limit 48"):
            subprocess.run(command, check=True, capture_output=True)
        status, out, err, frames = run_child(bus, f"idle-while-stopping:{refusing}", signal.SIGTERM)
    finally:
        subprocess.run(["ip", "link", "del", refusing], capture_output=True)
    assert status == signal.SIGTERM, err
    first_stop_idle = frames.index((arb_id(0, 7), IDLE))
    assert (arb_id(9, 7), IDLE) in frames[first_stop_idle:], frames


def test_a_program_started_with_sighup_ignored_outlives_its_terminal(bus):
    # nohup: the program asked to go on when its terminal goes away. The stop leaves SIGHUP
    # ignored, and a later SIGTERM still stops every controller.
    status, out, err, frames = run_child(bus, "two-running", signal.SIGHUP, signal.SIGTERM, ignoring=[signal.SIGHUP])
    assert status == signal.SIGTERM, err
    assert out.count("Running ESTOP\n") == 2
    assert "no longer runs the emergency stop" not in err


def test_a_dropped_controller_is_not_stopped(bus):
    status, out, err, frames = run_child(bus, "one-dropped", signal.SIGTERM)
    assert status == signal.SIGTERM, err
    assert out.count("Running ESTOP") == 1
    # the destructor idled motor 0 before the signal; the stop idles motor 1 only,
    # ahead of what is queued and behind it
    assert frames == [(arb_id(0, 7), IDLE), (arb_id(1, 7), IDLE), (arb_id(1, 7), IDLE)]


def test_once_installed_the_stop_stays_even_with_no_controller_left(bus):
    status, out, err, frames = run_child(bus, "all-dropped", signal.SIGINT)
    assert status == signal.SIGINT, err
    assert "Running ESTOP" not in out and "KeyboardInterrupt" not in err
    assert frames == [(arb_id(0, 7), IDLE)]


@pytest.mark.parametrize("scenario", ["none", "failed-construction"])
def test_without_a_controller_sigint_keeps_pythons_behaviour(bus, scenario):
    status, out, err, frames = run_child(bus, scenario, signal.SIGINT)
    assert "KeyboardInterrupt" in err
    assert status == -signal.SIGINT  # Python re-raises an unhandled interrupt as the signal
    assert "Running ESTOP" not in out and frames == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to set the interface down and up")
@pytest.mark.parametrize("end", ["SIGINT", "SIGTERM", "drop"])
def test_an_interface_cycled_down_and_up_still_idles_every_motor(end):
    # Setting an interface down and up again (the usual recovery from BUS-OFF) leaves
    # an error pending on every socket bound to it; none of it may cost an IDLE.
    interface = SECOND_INTERFACE
    watcher = CanPeer(interface, only_command=7)
    child = subprocess.Popen([sys.executable, CHILD, interface, "one-running"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        cycle_link(interface)
        time.sleep(0.2)  # the loop meets the pending error too
        if end == "drop":
            child.stdin.write("drop\n")
            child.stdin.flush()
            assert child.stdout.readline() == "dropped\n"
        else:
            # Its input stays open until it has ended: at the end of its input it
            # would drop the controller itself.
            child.send_signal(getattr(signal, end))
            child.wait(timeout=HANG_GUARD)
        out, err = child.communicate(timeout=HANG_GUARD)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        for pipe in (child.stdin, child.stdout, child.stderr):
            pipe.close()
    frames = watcher.collect(past_interface_down=True)
    watcher.close()
    assert child.returncode == (0 if end == "drop" else getattr(signal, end)), err
    # A CAN controller can take longer than the loop's bound on stale feedback to come
    # back up: then the loop has idled the motor itself, its drive's estimates gone
    # meanwhile, and said so. Its IDLE went out, or was refused while the interface
    # was down and said to be. A vcan comes back at once, and none of this happens.
    lines = err.splitlines()
    stopped = [line for line in lines if FEEDBACK_STOPPED.fullmatch(line) or FEEDBACK_NEVER_CAME.fullmatch(line)]
    blind = bool(stopped)
    loops_own = stopped + [line for line in lines if FEEDBACK_RESUMED.fullmatch(line)]
    refused_while_down = [line for line in lines
                          if blind and (m := LOST_IDLE.fullmatch(line) or IDLE_NOT_LAST.fullmatch(line))
                          and m[1] == "MotorController" and m[3] == "Network is down"]
    rest = "\n".join(line for line in lines if line not in loops_own and line not in refused_while_down)
    reports = stop_reports(rest, "MotorController" if end == "drop" else "ESTOP")
    assert (reports.lost, reports.still_queued, reports.not_last, reports.other) == ({}, {}, {}, []), err
    # a drop whose IDLE found nothing of the program's queued idles the motor once; a
    # stop ahead of what is queued and behind it, and once more behind a pass of the
    # loop that was in progress at the signal; where the loop idled it first, what of
    # its own IDLE (ahead and behind) got out
    counts = {1} if end == "drop" else {2, 3}
    if blind:
        counts |= {n + more for n in counts for more in (1, 2)}
    assert [(f.can_id, f.payload) for f in frames] in [[(arb_id(0, 7), IDLE)] * n for n in counts], err
