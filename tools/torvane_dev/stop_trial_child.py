"""A robot program for one trial of the stop campaign (torvane_dev.stopcampaign):
controllers on a main bus and perhaps a second bus, loops running, nodes driven
through a link alone, a burst of CLOSED_LOOP_CONTROL requests just before the end,
and an end: a signal it sends itself, a crash it gives itself, dropping every
controller, or the interpreter's exit (where a finalizer may hold the controllers
while the campaign signals it).

Usage: stop_trial_child.py TRIAL-JSON REPORT-FD

It says what it does on REPORT-FD, one line each: "ready", then "signalled TIME"
(before a signal or a crash), "dropping TIME" or "exiting TIME" (TIME on
time.time()'s clock), right before the end; at the interpreter's exit also
"reached TIME" when its end reaches the controllers, and "finalizing TIME" when it
reaches the finalizer that holds them, which then waits for the campaign's signal.
Its standard output and standard error are the trial's own (either may be made a
full pipe nobody reads, as the trial says).
"""

import contextlib
import faulthandler
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time

trial = json.loads(sys.argv[1])
report_fd = int(sys.argv[2])
# A crash, SIGQUIT before the stop took it: no core file of every trial on the disk.
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def enable_faulthandler():
    # As pytest does: on a copy of standard error, which a blocked one does not hold up.
    faulthandler.enable(file=os.fdopen(os.dup(2), "w"))


if trial.get("faulthandler") == "before":
    enable_faulthandler()  # before the module installs its handlers, which chain to it

import torvane  # noqa: E402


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


class HoldsTheControllers:
    """A module global whose finalizer runs at the interpreter's end with the
    controllers alive (it holds their list), says so and waits there for the
    campaign's signal; a robot program's logger or bus recorder flushing at exit."""

    def __init__(self, held):
        self.held, self.write, self.fd, self.now, self.sleep = held, os.write, report_fd, time.time, time.sleep

    def __del__(self):
        self.write(self.fd, f"finalizing {self.now()!r}\n".encode())
        for _ in range(1000):  # ten seconds: the signal's stop ends the process long before
            self.sleep(0.01)


controllers_reached = ControllersReached()
controllers = []
if trial["trigger"].startswith("finalizing+"):
    holds_the_controllers = HoldsTheControllers(controllers)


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
if trial.get("faulthandler") == "after":
    enable_faulthandler()  # after the module's handlers: it chains to them

# Nodes no controller has, put in closed loop and given torque through a link by
# the program itself, to the end.
link_driven = trial.get("link_driven")
driving = threading.Event()
if link_driven:
    driver = main if link_driven["link"] == "main" else other
    for node in link_driven["nodes"]:
        driver.setAxisState(node, CLOSED_LOOP)

    def drive():
        while not driving.wait(0.01):
            try:
                for node in link_driven["nodes"]:
                    driver.torque_command(node, 0.05)
            except Exception:  # noqa: BLE001 - a link that refuses once the stop has begun
                return

    driver_thread = threading.Thread(target=drive, daemon=True)
    driver_thread.start()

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
if end in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"):
    say(f"signalled {time.time()!r}")
    os.kill(os.getpid(), getattr(signal, end))
    while True:  # the emergency stop ends the process
        time.sleep(0.01)
elif end == "SIGSEGV":
    import ctypes

    say(f"signalled {time.time()!r}")
    ctypes.string_at(0)  # reads address 0: a bug in an extension, as the kernel sees it
elif end == "SIGABRT":
    say(f"signalled {time.time()!r}")
    os.abort()  # as a failed assertion in an extension
elif end.startswith("finalizing+"):
    # A normal end: the program's own thread is done, and the interpreter's end reaches
    # the finalizer that holds the controllers, where the campaign signals it.
    driving.set()
    if link_driven:
        driver_thread.join()
    say(f"exiting {time.time()!r}")
    sys.exit(0)
elif end == "del":
    say(f"dropping {time.time()!r}")
    mine.clear()
    while controllers:  # in the order they were made: list.clear() would drop the last first
        del controllers[0]
    sys.exit(0)
else:
    say(f"exiting {time.time()!r}")
    sys.exit(0)  # the controllers are dropped as the interpreter ends
