"""What runs a robot program may start it again after its emergency stop. Ctrl-C reaches the
whole process group: the program stops with status 2, and bash, seeing that the program did
not die of the signal, takes it as handled and carries on with its loop. The README's loop ends
on the stop's statuses; a plain loop starts a second run, which arms the motors again."""

import os
import queue
import re
import shlex
import signal
import struct
import subprocess
import sys
import threading

import pytest

from torvane_dev import program
from torvane_dev.canpeer import CanPeer, wait_until
from torvane_dev.faultcheck import HANG_GUARD

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(REPO, "README.md")
ROBOT = program("sim_robot_child.py")  # both axes in closed loop, the loop running; "ready"
RUN = "python robot.py"  # how the README's loops name the robot program
NAIVE_LOOP = f"for i in 1 2; do {RUN}; done"
SET_AXIS_STATE = 0x07
IDLE, CLOSED_LOOP_CONTROL = 1, 8
ARMED = ["CLOSED_LOOP_CONTROL"] * 2


def readme_text() -> str:
    with open(README, encoding="utf-8") as f:
        return f.read()


def readme_loop() -> str:
    """The README's shell loop that ends on the stop's statuses, as written there."""
    blocks = re.findall(r"^```sh\n(.*?)^```$", readme_text(), re.M | re.S)
    found = [block for block in blocks if RUN in block and "case $status in" in block]
    assert len(found) == 1, f"{len(found)} sh blocks of the README hold the loop that ends on the stop's statuses"
    return found[0]


def naive_loop() -> str:
    assert NAIVE_LOOP in " ".join(readme_text().split()), "the README names the loop that starts the robot again"
    return NAIVE_LOOP


def axis_states(sim) -> list:
    return [axis["state"] for _, axis in sorted(sim.status().items())]


def requested_states(frames) -> list:
    """The axis states the Set_Axis_State frames on the bus asked for, in order."""
    return [struct.unpack_from("<I", frame.payload)[0] for frame in frames if len(frame.payload) >= 4]


@pytest.mark.parametrize("loop, starts_again", [(readme_loop, False), (naive_loop, True)],
                         ids=["README's loop", "plain for loop"])
def test_ctrl_c_to_the_process_group_of_a_shell_loop(bus, start_sim, tmp_path, loop, starts_again):
    script = loop()
    assert script.count(RUN) == 1, script
    script = script.replace(RUN, shlex.join([sys.executable, ROBOT, bus]))
    sim = start_sim()
    watcher = CanPeer(bus, only_command=SET_AXIS_STATE)
    lines = queue.Queue()
    with open(tmp_path / "stderr", "w+") as errors:
        # Its input stays open: the robot program runs until a signal ends it, or until the
        # end of its input, which it would take for a request to drop its controller.
        shell = subprocess.Popen(["bash", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=errors, text=True, process_group=0)

        def pump():
            for line in shell.stdout:
                lines.put(line.rstrip("\n"))
            lines.put(None)

        threading.Thread(target=pump, daemon=True).start()

        def next_line():
            try:
                return lines.get(timeout=HANG_GUARD)
            except queue.Empty:
                errors.seek(0)
                raise AssertionError(f"the loop printed nothing for {HANG_GUARD:g} s: {errors.read()}") from None

        said = []
        try:
            said.append(next_line())
            assert said == ["ready"], said
            wait_until(lambda: axis_states(sim) == ARMED, timeout=HANG_GUARD, interval=0.05)
            os.killpg(shell.pid, signal.SIGINT)  # Ctrl-C in the loop's terminal
            while (line := next_line()) is not None:
                said.append(line)
                if line == "ready":  # a second run, which asked for closed loop again
                    wait_until(lambda: axis_states(sim) == ARMED, timeout=HANG_GUARD, interval=0.05)
                    os.killpg(shell.pid, signal.SIGTERM)
            status = shell.wait(timeout=HANG_GUARD)
            axes_after = axis_states(sim)
        finally:
            if shell.poll() is None:
                os.killpg(shell.pid, signal.SIGKILL)
                shell.wait()
            shell.stdin.close()
            shell.stdout.close()
        errors.seek(0)
        err = errors.read()
    states = requested_states(watcher.collect())
    watcher.close()

    assert said[:2] == ["ready", "Running ESTOP"], (said, err)
    assert IDLE in states, (states, err)
    after_the_stop = states[states.index(IDLE):]
    if starts_again:
        # The fault the README's loop guards against: bash went on, and run 2 armed the motors.
        assert said.count("ready") == 2, (said, err)
        assert CLOSED_LOOP_CONTROL in after_the_stop, states
    else:
        assert said == ["ready", "Running ESTOP"], (said, err)
        assert status == signal.SIGINT, err  # the loop ends with the stop's own status
        assert CLOSED_LOOP_CONTROL not in after_the_stop, states
    assert axes_after == ["IDLE", "IDLE"], err
