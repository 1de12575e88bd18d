"""A robot program for one trial of the stop campaign (torvane_dev.stopcampaign):
controllers on a main bus and perhaps a second bus, loops running, a burst of
CLOSED_LOOP_CONTROL requests just before the end, and an end: a signal it sends
itself, dropping every controller, or the interpreter's exit.

Usage: stop_trial_child.py TRIAL-JSON REPORT-FD

It says what it does on REPORT-FD, one line each: "ready", then "signalled TIME",
"dropping TIME" or "exiting TIME" (TIME on time.time()'s clock), right before the
end; at the interpreter's exit also "reached TIME" when its end reaches the
controllers. Its standard output and standard error are the trial's own (either
may be made a full pipe nobody reads, as the trial says).
"""

import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import torvane

trial = json.loads(sys.argv[1])
report_fd = int(sys.argv[2])


def say(line: str) -> None:
    os.write(report_fd, f"{line}\n".encode())


MODES = {name.lower(): getattr(torvane.ODriveControlMode, name) for name in ("VOLTAGE", "TORQUE", "VELOCITY",
                                                                               "POSITION")}
CLOSED_LOOP = torvane.ODriveAxisState.CLOSED_LOOP_CONTROL
# argv: CPU, SECONDS, the loop thread's stat file. It holds the CPU until SECONDS
# after a byte arrives on its standard input (written right before the signal), so
# that when the loop goes on is counted from the signal, however slow this program
# is to get there; never longer than MOST_S in all.
SPINNER = """
import os, sys, time
MOST_S = 3.0
os.sched_setaffinity(0, {int(sys.argv[1])})
looked_until = time.monotonic() + 1.0
while time.monotonic() < looked_until:
    with open(sys.argv[3]) as stat:
        if stat.read().rpartition(")")[2].split()[0] == "R":
            break
os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
print("spinning", flush=True)
os.set_blocking(0, False)
until = time.monotonic() + MOST_S
while time.monotonic() < until:
    try:
        if os.read(0, 1):
            until = min(until, time.monotonic() + float(sys.argv[2]))
    except BlockingIOError:
        pass
"""


class ControllersReached:
    """Says when the interpreter's end reaches this program's controllers: what it
    does before (threads, atexit, other modules) is not the stop's time. The end
    finalizes the module's globals (this finalizer runs before any of them is
    cleared) or clears them in the order they were made, and this one is made
    right before the controllers' list. Everything it needs it holds itself, as
    the other globals may be gone by then."""

    def __init__(self):
        self.write, self.fd, self.now = os.write, report_fd, time.time

    def __del__(self):
        self.write(self.fd, f"reached {self.now()!r}\n".encode())


controllers_reached = ControllersReached()
controllers = []


def command():
    cmd = torvane.MotorCommand()
    cmd.kp = [0.5, 0.5]
    cmd.kd = [0.05, 0.05]
    cmd.stiffness = [5.0, 5.0]
    cmd.damping = [0.1, 0.1]
    return cmd


def build(link, setup):
    ctrl = torvane.MotorController(link, setup["motors"])
    ctrl.update_command(command())
    ctrl.set_control_mode(MODES[setup["mode"]])
    if setup.get("running", True):
        ctrl.initialize_control_thread()
    controllers.append(ctrl)
    return ctrl


second = trial.get("second")
if second and second["first"]:
    build(torvane.ODriveSocket(second["interface"]), {"motors": [0, 1], "mode": "torque"})
main = torvane.ODriveSocket(trial["interface"])
other = torvane.ODriveSocket(trial["interface"])  # a second link of the program's, used only from Python
mine = [build(main, setup) for setup in trial["controllers"]]
if second and not second["first"]:
    build(torvane.ODriveSocket(second["interface"]), {"motors": [0, 1], "mode": "torque"})

starve = trial.get("starve")
if starve:
    # The loop's thread (the newest of its name) gets a CPU of its own, which a
    # real-time spinner takes later, so that a pass in progress is held up for as
    # long as that spins.
    def named(tid):
        with open(f"/proc/self/task/{tid}/comm") as comm:
            return comm.read().strip()

    loop_thread = max(int(tid) for tid in os.listdir("/proc/self/task") if named(tid) == "torvane-loop")
    os.sched_setaffinity(loop_thread, {starve["cpu"]})

say("ready")
time.sleep(trial["run_s"])
if second and second["fault"] == "vanishing":
    # As an unplugged adapter: the interface is gone under the second controller.
    subprocess.run(["ip", "link", "delete", second["interface"]], check=True, capture_output=True)
    time.sleep(0.05)

for stream in trial.get("blocked", []):
    # A pipe nobody reads, full: a stalled log collector.
    unread, full = os.pipe()
    os.set_blocking(full, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(full, bytes(4096))
    os.set_blocking(full, True)
    os.dup2(full, {"stdout": 1, "stderr": 2}[stream])

if starve:
    # The spinner is a process of its own: a thread of ours would stop spinning
    # whenever it waits for the interpreter's lock, and let the loop go on. It holds
    # the loop up while the loop is in a pass, not while it sleeps between two: on
    # the loop's CPU it sees the loop's thread runnable (preempted mid-pass) before it
    # turns real-time.
    spinner = subprocess.Popen([sys.executable, "-c", SPINNER, str(starve["cpu"]), str(starve["held_after_signal_s"]),
                                f"/proc/{os.getpid()}/task/{loop_thread}/stat"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    spinner.stdout.readline()  # spinning
    time.sleep(starve["signal_after_s"])

burst = trial.get("burst")
if burst:
    nodes = sorted({node for setup in trial["controllers"] for node in setup["motors"]})
    for _ in range(burst["count"]):
        if burst["sender"] == "controller":
            mine[0].set_axis_state(CLOSED_LOOP)
        else:
            sender = other if burst["sender"] == "other-link" else main
            for node in nodes:
                sender.setAxisState(node, CLOSED_LOOP)
if trial["offset_s"]:
    time.sleep(trial["offset_s"])

if starve:
    os.write(spinner.stdin.fileno(), b"!")  # the loop's thread goes on a set time after this
end = trial["trigger"]
if end in ("SIGINT", "SIGTERM"):
    say(f"signalled {time.time()!r}")
    os.kill(os.getpid(), getattr(signal, end))
    while True:  # the emergency stop ends the process
        time.sleep(0.01)
elif end == "del":
    say(f"dropping {time.time()!r}")
    mine.clear()
    while controllers:  # in the order they were made: list.clear() would drop the last first
        del controllers[0]
    sys.exit(0)
else:
    say(f"exiting {time.time()!r}")
    sys.exit(0)  # the controllers are dropped as the interpreter ends
