"""The emergency stop, tried at random: each trial draws a bus (vcan, a vxcan pair,
the wire between two SJA1000 controllers; unthrottled or shaped to a bitrate with
the priority bands under the bucket), the controllers and their loops, nodes the
program drives through a link alone, a burst of CLOSED_LOOP_CONTROL requests just
before the end, the end itself (SIGINT, SIGTERM, SIGHUP, SIGQUIT, a crash by
SIGSEGV or SIGABRT with or without Python's faulthandler, dropping every
controller, the interpreter's exit, SIGINT or SIGTERM while the interpreter's end
runs a finalizer), standard output or standard error blocked, a drive whose
heartbeat stays in closed loop, and a second bus that refuses frames or vanishes.
It runs stop_trial_child.py on it, and judges what the far end of the bus received
and what the program said. Shared by tests/test_stop_campaign.py (a few trials, and
the named scenarios) and tools/reliability/stopcampaign.py (thousands).

A trial is a dict (JSON for the child); every trial of a campaign is drawn from
one seed and its index, so a failing one is run again with `replay(seed, index)`.
"""

import collections
import contextlib
import itertools
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from typing import NamedTuple

from torvane_dev import program
from torvane_dev.buses import INTERFACE, WIRE, is_virtual, own_interface
from torvane_dev.busrate import deep_transmit_queue, faulty_queue_commands, frames_per_second, throttled
from torvane_dev.canpeer import CanPeer, EstimateFeeder, ignore_estimates
from torvane_dev.faultcheck import (
    HANG_GUARD,
    IDLE_NO_HEARTBEAT,
    IDLE_PAYLOAD,
    IDLE_STILL_CLOSED_LOOP,
    LATE_SEND,
    blind_motors_idle_lost,
    stop_reports,
)
from torvane_dev.protocol import GET_ENCODER_ESTIMATES, SET_AXIS_STATE, TELEMETRY

CHILD = program("stop_trial_child.py")
# A vxcan pair: what leaves NEAR's queue arrives at FAR.
NEAR, FAR = own_interface("vxtrialnear"), own_interface("vxtrialfar")
SECOND = own_interface("vctrial2_")  # the second bus, a vcan of its own
OWN_VCAN = own_interface("vctrial1_")  # the main bus where the bench's own is a CAN controller
RATES = (None, 1_000_000, 500_000, 250_000, 64_000)
MODES = ("torque", "velocity", "position", "voltage")
# The ends a trial draws from, with their weights: the first four are the common ones.
ENDS = {"SIGINT": 6, "SIGTERM": 6, "del": 6, "exit": 6, "SIGHUP": 2, "SIGQUIT": 2, "SIGSEGV": 2, "SIGABRT": 1,
        "finalizing+SIGINT": 2, "finalizing+SIGTERM": 1}
# Signals that run the emergency stop, and the process's exit status after it.
STOP_SIGNALS = {"SIGINT": 2, "SIGTERM": 15, "SIGHUP": 1, "SIGQUIT": 3}
# Crashes the program gives itself: the stop puts its IDLE frames out, and the process
# dies by the same signal.
CRASHES = {"SIGSEGV": -signal.SIGSEGV, "SIGABRT": -signal.SIGABRT}
# What Python's faulthandler, chained to after the IDLE frames, says first of each.
FAULTHANDLER_SAYS = {"SIGSEGV": "Fatal Python error: Segmentation fault", "SIGABRT": "Fatal Python error: Aborted"}
# "finalizing+SIG": the program ends normally, and while the interpreter's end runs a
# finalizer that holds the controllers, the campaign sends it SIG.
FINALIZING = "finalizing+"
# Nodes a program may drive through a link alone, beside the controllers' 0 and 1.
LINK_NODES = (2, 3, 4, 5)
# A queue of three frames that never drains: every frame past them is refused with
# ENOBUFS, as on an adapter whose bus nobody acknowledges.
REFUSING = "tbf rate 8bit burst 16 limit 48"
# The bounds a trial is held to where it is timed (the reliability campaign; the
# tests time nothing): the process ends within half a second of its signal, and on a
# bus that is not refusing, the first IDLE frame reaches the far end within
# FIRST_IDLE_BOUND_S. The benchmark's row 7 puts it there in a few milliseconds at
# p99 on the emulated bench; the bound leaves room for a bus shaped to 64 kbit/s
# (a frame every 2 ms) and for a busy VM.
EXIT_BOUND_S = 0.5
FIRST_IDLE_BOUND_S = 0.05
# On the wire the far end's drives' frames witness the bus itself: a CAN controller
# hands its own frame back to the far end's listener only once the frame has left.
# A gap in them longer than this (two of the drives' 10 ms periods) is time the
# bus, or the emulator under it, stood still, whatever the program did meanwhile;
# a first IDLE that is late only by such time is not held against the stop, and the
# campaign counts those trials apart.
WITNESS_GAP_S = 0.02

# What the stop says of an IDLE frame the kernel refused on a bus that is gone.
GONE = {"No such device or address", "No such device", "Network is down"}
REFUSED = "No buffer space available"


def is_idle(frame) -> bool:
    return frame.command == SET_AXIS_STATE and frame.payload == IDLE_PAYLOAD


def bus_kinds() -> list[str]:
    """The kinds of main bus this bench has: vcan (a listener there sees a frame when
    the kernel takes it; the bench's own, or one made for the trial), a vxcan pair and
    the SJA1000 wire (seen once it has left)."""
    kinds = ["vcan", "vxcan"]
    if WIRE:
        kinds.append("wire")
    return kinds


def signal_of(trigger: str):
    """The signal a trigger sends (or the crash it gives itself); None for the ends without one."""
    name = trigger.removeprefix(FINALIZING)
    return name if name in STOP_SIGNALS or name in CRASHES else None


def stop_runs(trigger: str) -> bool:
    """Whether the end runs the emergency stop (rather than the controllers' destructors)."""
    return signal_of(trigger) is not None


def expected_status(trigger: str) -> int:
    name = trigger.removeprefix(FINALIZING)
    return STOP_SIGNALS.get(name, CRASHES.get(name, 0))


def draw(rng: random.Random, kinds: list[str]) -> dict:
    kind = rng.choice(kinds)
    controllers = []
    for _ in range(rng.choice((1, 1, 2))):
        motors = rng.choice(([0, 1], [0], [1], [1, 0]))
        controllers.append({"motors": motors, "mode": rng.choice(MODES), "running": rng.random() < 0.8})
    trial = {
        "bus": {"kind": kind, "rate": None if kind == "vcan" else rng.choice(RATES)},
        "controllers": controllers,
        "burst": None if rng.random() < 0.25 else {"sender": rng.choice(("other-link", "link", "controller")),
                                                   "count": rng.randint(1, 12)},
        "offset_s": rng.choice((0.0, 0.0, rng.uniform(0.0, 0.005), rng.uniform(0.0, 0.05))),
        "run_s": rng.uniform(0.1, 0.4),
        "trigger": rng.choices(list(ENDS), weights=list(ENDS.values()))[0],
        "blocked": rng.choice(([], [], [], ["stdout"], ["stderr"], ["stdout", "stderr"])),
        "second": None,
    }
    if rng.random() < 0.35:
        trial["second"] = {"fault": rng.choice(("refusing", "vanishing")), "first": rng.random() < 0.5}
    if stop_runs(trial["trigger"]):
        # what only the stop idles: nodes no controller has, and drives that ignore their IDLE
        if rng.random() < 0.3:
            trial["link_driven"] = {"nodes": sorted(rng.sample(LINK_NODES, rng.randint(1, len(LINK_NODES)))),
                                    "link": rng.choice(("main", "other"))}
        if rng.random() < 0.25:
            trial["stuck"] = [rng.choice(driven_nodes(trial))]
    if trial["trigger"] in CRASHES:
        trial["faulthandler"] = rng.choice((None, "before", "after"))
    return trial


def controllers_nodes(trial: dict) -> list[int]:
    return sorted({node for setup in trial["controllers"] for node in setup["motors"]})


def link_driven_nodes(trial: dict) -> list[int]:
    return list((trial.get("link_driven") or {}).get("nodes", []))


def driven_nodes(trial: dict) -> list[int]:
    """Every node the program drives on the main bus: the controllers' and the link's own."""
    return sorted(set(controllers_nodes(trial)) | set(link_driven_nodes(trial)))


def campaign(seed: int, count: int, kinds: list[str]) -> list[dict]:
    rng = random.Random(seed)
    trials = []
    for index in range(count):
        trial = draw(rng, kinds)
        trial.update(seed=seed, index=index)
        trials.append(trial)
    return trials


def replay(seed: int, index: int, kinds: list[str]) -> dict:
    """Trial `index` of the campaign of `seed`, drawn again."""
    return campaign(seed, index + 1, kinds)[index]


def _run(*args) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


@contextlib.contextmanager
def main_bus(kind: str, rate):
    """(near, far) for the trial: the child sends on near, the far end listens on far."""
    if kind == "vcan":
        if is_virtual(INTERFACE):
            yield INTERFACE, INTERFACE
            return
        with _vcan(OWN_VCAN):
            yield OWN_VCAN, OWN_VCAN
        return
    if kind == "wire":
        near, far = WIRE
        made = contextlib.nullcontext()
    else:
        near, far = NEAR, FAR
        _run("ip", "link", "del", NEAR)
        result = _run("ip", "link", "add", NEAR, "type", "vxcan", "peer", "name", FAR)
        if result.returncode != 0:
            raise RuntimeError(f"no vxcan pair: {result.stderr.strip()}")
        for interface in (NEAR, FAR):
            _run("ip", "link", "set", interface, "up")
        made = contextlib.ExitStack()
        made.callback(_run, "ip", "link", "del", NEAR)
    with made, contextlib.ExitStack() as shaping:
        if rate:
            shaping.enter_context(throttled(near, frames_per_second(rate)))
            shaping.enter_context(deep_transmit_queue(near))
        yield near, far


@contextlib.contextmanager
def _vcan(name: str):
    _run("ip", "link", "del", name)
    _run("ip", "link", "add", name, "type", "vcan")
    _run("ip", "link", "set", name, "up")
    try:
        yield name
    finally:
        _run("ip", "link", "del", name)


@contextlib.contextmanager
def _second_bus(fault):
    # The second controller's drives send their estimates there too: past the fault of
    # a refusing bus, and until a vanishing one is gone. From a feeder process of its own:
    # one that goes on trying a vanished interface every round, or waits in the kernel
    # while it is taken away, falls behind on the main bus too (measured: its longest gap
    # there 60-110 ms, against 20-30 ms from a process of its own), and the stop would
    # hear no heartbeat from drives that are there.
    with _vcan(SECOND), EstimateFeeder(SECOND, own_process=True):
        if fault == "refusing":
            for command in faulty_queue_commands(SECOND, REFUSING):
                _run(*command)
        yield SECOND


class Ran(NamedTuple):
    trial: dict
    status: int
    said: dict  # what the child reported: "ready", then "signalled"/"dropping"/"exiting" (and "reached") and when
    out: str
    err: str
    ended_at: float  # time.time() when it had ended
    frames: list  # StampedFrames of every command seen at the far end (or on vcan, at acceptance)
    on_wire: bool
    drops: int  # frames the far end's socket had to drop: nothing can be judged then
    witness: list  # on the wire, when each of the far end's own estimate frames left it
    far_lost: int = 0  # on the wire: frames the near end sent that the far end's controller lost
    interface: str = ""  # the main bus's interface as the program named it


def _counted(interface: str, name: str) -> int:
    with open(f"/sys/class/net/{interface}/statistics/{name}") as count:
        return int(count.read())


def wire_counts(near: str, far: str) -> tuple:
    """(frames the near controller sent, frames the far one received) so far."""
    return _counted(near, "tx_packets"), _counted(far, "rx_packets")


def run(trial: dict) -> Ran:
    """Sets up the trial's buses, runs the child on them and collects what the far end saw."""
    bus = trial["bus"]
    second = trial.get("second")
    with contextlib.ExitStack() as stack:
        near, far = stack.enter_context(main_bus(bus["kind"], bus["rate"]))
        child_trial = dict(trial, interface=near)
        if second:
            child_trial["second"] = dict(second, interface=stack.enter_context(_second_bus(second["fault"])))
        listener = stack.enter_context(contextlib.closing(CanPeer(far, timestamps=True, buffer_bytes=64 << 20)))
        witnessed = bus["kind"] == "wire"
        counted_before = wire_counts(near, far) if witnessed else (0, 0)
        if not witnessed:
            ignore_estimates(listener)
        # Fresh encoder estimates from the far end, as the drives send them, so that the
        # program's loops command their motors; on the wire the far end's listener sees
        # them too, as they leave, to witness the bus. They end with the program, so that
        # the far end then falls quiet.
        # Heartbeats too, each with the state its node was last asked for, or stuck in closed loop.
        feeder = EstimateFeeder(far, nodes=sorted({0, 1} | set(link_driven_nodes(trial))),
                                loopback=near == far or witnessed, stuck_in_closed_loop=trial.get("stuck", []))
        stack.callback(feeder.close)
        report_read, report_write = os.pipe()
        child = subprocess.Popen([sys.executable, CHILD, json.dumps(child_trial), str(report_write)],
                                 pass_fds=(report_write,), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
        os.close(report_write)
        said = {}
        reader = threading.Thread(target=_read_reports, args=(report_read, said, child, trial["trigger"]))
        reader.start()
        guard = threading.Timer(HANG_GUARD, child.kill)
        guard.start()
        try:
            out, err = child.communicate()
            ended_at = time.time()
        finally:
            guard.cancel()
            if child.poll() is None:
                child.kill()
                child.wait()
            feeder.close()
            reader.join()
        heard = listener.collect(quiet=0.5, stamped=True)
        drops = listener.dropped()
        # Frames that were on the wire but that the far end's controller lost before any
        # socket saw them: the emulated SJA1000's receive FIFO overflows when its CPU is
        # held up, and a burst such as the stop's IDLE frames can go missing there.
        counted_after = wire_counts(near, far) if witnessed else (0, 0)
        far_lost = (counted_after[0] - counted_before[0]) - (counted_after[1] - counted_before[1])
    # In the order the far end's kernel took them in (each stamped as it arrived, before
    # it waits in a per-CPU backlog), not the order a socket read them: frames that
    # arrived on two CPUs a moment apart can be handed to sockets the other way round
    # when one of those CPUs is held up, as an emulated machine's often are.
    frames = sorted((s for s in heard if s.frame.command not in TELEMETRY), key=lambda s: s.at)
    witness = [s.at for s in heard if witnessed and s.frame.command == GET_ENCODER_ESTIMATES]
    return Ran(trial, child.returncode, said, out, err, ended_at, frames, bus["kind"] != "vcan", drops, witness,
               far_lost, near)


def _read_reports(report_read: int, said: dict, child: subprocess.Popen, trigger: str) -> None:
    """What the child says, as it says it (it closes the descriptor): at "finalizing" a
    finalizing trigger's signal goes out, and its time is the trial's "signalled"."""
    with os.fdopen(report_read) as lines:
        for line in lines:
            key, _, value = line.strip().partition(" ")
            said[key] = float(value) if value else True
            if key == "finalizing" and trigger.startswith(FINALIZING):
                said["signalled"] = time.time()
                child.send_signal(getattr(signal, trigger.removeprefix(FINALIZING)))


def bus_stood_still(witness: list, start: float, end: float) -> float:
    """Seconds within [start, end] the bus stood still: the witness's gaps there, each
    less WITNESS_GAP_S. Nothing without a witness."""
    still = 0.0
    for earlier, later in itertools.pairwise(sorted(witness)):
        if later - earlier > WITNESS_GAP_S:
            still += max(0.0, min(later, end) - max(earlier, start) - WITNESS_GAP_S)
    return still


def first_idle(ran: Ran):
    """(seconds from the signal to the first IDLE at the far end, seconds of them the bus
    stood still), or None where there is no such IDLE to time."""
    at = ran.said.get("signalled")
    idle = [s.at for s in ran.frames if is_idle(s.frame) and at is not None and s.at >= at]
    if not idle:
        return None
    return min(idle) - at, bus_stood_still(ran.witness, at, min(idle))


def judge(ran: Ran, timed: bool = False) -> list[str]:
    """What must hold after a trial, as sentences; none means it held. `timed` holds
    it to EXIT_BOUND_S and FIRST_IDLE_BOUND_S as well."""
    trial = ran.trial
    problems = []
    end = trial["trigger"]
    stopped = stop_runs(end)  # the emergency stop ran: a signal, a crash, a signal in the interpreter's end
    crashed = end in CRASHES
    if "ready" not in ran.said:
        return [f"the program did not get ready: status {ran.status}, {ran.err[-1500:]!r}"]
    if ran.drops:
        return [f"the far end dropped {ran.drops} frames; nothing can be judged"]
    if end.startswith(FINALIZING) and "signalled" not in ran.said:
        return [f"the interpreter's end never reached the finalizer: status {ran.status}, {ran.err[-1500:]!r}"]
    if ran.status != expected_status(end):
        problems.append(f"exit status {ran.status}, not {expected_status(end)}")
    second = trial.get("second")
    alive = len(trial["controllers"]) + (1 if second else 0)
    # A crash's stop says nothing on standard output: it runs in the signal handler.
    if stopped and not crashed and "stdout" not in trial["blocked"] and ran.out != "Running ESTOP\n" * alive:
        problems.append(f"standard output {ran.out!r}, not {alive} \"Running ESTOP\" lines")

    # Every motor on the main bus: the last command it got is IDLE; where the stop ran,
    # also every node the program put in closed loop through a link alone.
    nodes = driven_nodes(trial) if stopped else controllers_nodes(trial)
    for node in nodes:
        commands = [stamped.frame for stamped in ran.frames if stamped.frame.node == node]
        if not commands or not is_idle(commands[-1]):
            states = "".join(str(f.payload[0]) for f in commands if f.command == SET_AXIS_STATE)
            last = commands[-1] if commands else None
            problems.append(f"node {node}'s last command is {last}, not IDLE (its axis states in order: {states})"
                            + (f"; the far end's controller lost {ran.far_lost} of the frames the near end sent, so "
                               f"the IDLE may have been on the wire unseen" if ran.far_lost > 0 else ""))

    err = ran.err
    if crashed and trial.get("faulthandler"):
        # Python's faulthandler, chained to after the IDLE frames, writes its report on the
        # standard error it was given (a copy of the real one, as under pytest) and re-raises.
        said, _, report = err.partition(FAULTHANDLER_SAYS[end])
        if not report:
            problems.append(f"Python's faulthandler did not report the crash: the stop did not chain to it: "
                            f"{err[-1500:]!r}")
        err = said

    # What went wrong is said, and nothing else is.
    if "stderr" not in trial["blocked"]:
        who = "ESTOP" if stopped else "MotorController"
        reports = stop_reports(err, who)
        vanished = second is not None and second["fault"] == "vanishing"
        stuck = set(trial.get("stuck", []))
        still_closed, no_heartbeat, unexpected = collections.Counter(), [], []
        for line in reports.other:
            if (match := IDLE_STILL_CLOSED_LOOP.fullmatch(line)) and match[1] == "ESTOP" and match[3] == ran.interface:
                still_closed[int(match[2])] += 1
            elif (match := IDLE_NO_HEARTBEAT.fullmatch(line)) and vanished and match[3] == SECOND:
                no_heartbeat.append(line)  # nobody feeds a bus that is gone
            elif not (LATE_SEND.fullmatch(line) or line.startswith("torvane: ")
                      or (vanished and blind_motors_idle_lost(line, GONE))):
                unexpected.append(line)
        if unexpected:
            problems.append(f"unexpected standard error: {unexpected[:4]}")
        # Each drive that ignored its IDLE is named once, after the stop (a crash's stop
        # has no time to wait for heartbeats: there it may be named or not), and no other is.
        if set(still_closed) - stuck or (not crashed and set(still_closed) != stuck):
            problems.append(f"the stop said nodes {sorted(still_closed)} still report CLOSED_LOOP_CONTROL, "
                            f"where the drives stuck in closed loop are {sorted(stuck)}")
        if any(count > 1 for count in still_closed.values()):
            problems.append(f"nodes still in closed loop were named more than once: {dict(still_closed)}")
        if second and second["fault"] == "vanishing":
            if reports.reasons - GONE - {REFUSED}:
                problems.append(f"IDLE frames on the vanished bus reported {reports.reasons}")
            for node in (0, 1):
                if reports.lost[node] < 1 and not crashed:
                    problems.append(f"the vanished bus's IDLE for node {node} was not reported lost")
        elif second:
            # the refusing bus: each motor's IDLE refused, or taken and still queued
            for node in (0, 1):
                if reports.lost[node] + reports.still_queued[node] < 1 and not crashed:
                    problems.append(f"the refusing bus's IDLE for node {node} was not reported")
            if reports.reasons - {REFUSED}:
                problems.append(f"IDLE frames on the refusing bus reported {reports.reasons}")
        else:
            if reports.lost or reports.not_last:
                problems.append(f"IDLE frames reported lost on a bus that takes them: {dict(reports.lost)}, "
                                f"{dict(reports.not_last)}")

    if timed and stopped:
        at = ran.said.get("signalled")
        if at is not None:
            if ran.ended_at - at > EXIT_BOUND_S:
                problems.append(f"the process ended {ran.ended_at - at:.3f} s after its signal")
            timed_idle = first_idle(ran)
            if nodes and timed_idle:
                delay, still = timed_idle
                if delay - still > FIRST_IDLE_BOUND_S:
                    problems.append(f"the first IDLE reached the far end {delay:.3f} s after the signal"
                                    + (f" ({still:.3f} s of it with the bus standing still)" if still else ""))
    return problems


def describe(trial: dict) -> str:
    """One line a person reads: what was drawn."""
    bus = trial["bus"]
    parts = [f"seed {trial.get('seed')} trial {trial.get('index')}: {bus['kind']}"
             + (f" at {bus['rate'] // 1000} kbit/s" if bus["rate"] else ""),
             "controllers " + ", ".join(f"{c['motors']} {c['mode']}{'' if c.get('running', True) else ' (no loop)'}"
                                        for c in trial["controllers"])]
    if trial.get("link_driven"):
        parts.append(f"nodes {trial['link_driven']['nodes']} driven through the {trial['link_driven']['link']} link")
    if trial.get("stuck"):
        parts.append(f"node {', '.join(map(str, trial['stuck']))}'s drive stuck in closed loop")
    if trial.get("burst"):
        parts.append(f"{trial['burst']['count']} CLOSED_LOOP_CONTROL from the {trial['burst']['sender']}")
    end = trial["trigger"]
    if end in CRASHES:
        end = f"a crash by {end}" + (f" (faulthandler enabled {trial['faulthandler']} the controllers)"
                                     if trial.get("faulthandler") else "")
    elif end.startswith(FINALIZING):
        end = f"the interpreter's end, {end.removeprefix(FINALIZING)} in a finalizer"
    parts.append(f"then {end} after {trial['offset_s'] * 1e3:.1f} ms")
    if trial["blocked"]:
        parts.append("blocked " + "+".join(trial["blocked"]))
    if trial.get("second"):
        parts.append(f"a {trial['second']['fault']} second bus "
                     + ("registered first" if trial["second"]["first"] else "registered after"))
    return "; ".join(parts)


def tally(trials: list[dict]) -> dict:
    """The distribution of what was drawn, for the reliability page."""
    counts = collections.defaultdict(collections.Counter)
    for trial in trials:
        bus = trial["bus"]
        counts["bus"][bus["kind"] + (f"@{bus['rate'] // 1000}k" if bus["rate"] else "")] += 1
        counts["controllers"][len(trial["controllers"])] += 1
        for setup in trial["controllers"]:
            counts["modes"][setup["mode"] if setup.get("running", True) else "no loop"] += 1
        counts["burst"][trial["burst"]["sender"] if trial.get("burst") else "none"] += 1
        counts["trigger"][trial["trigger"]] += 1
        if trial["trigger"] in CRASHES:
            counts["faulthandler"][trial.get("faulthandler") or "none"] += 1
        link_driven = trial.get("link_driven")
        counts["link-driven nodes"][f"{len(link_driven['nodes'])} through the {link_driven['link']} link"
                                    if link_driven else "none"] += 1
        stuck = set(trial.get("stuck", []))
        counts["stuck in closed loop"]["controller's motor" if stuck & set(controllers_nodes(trial))
                                       else "link-driven node" if stuck else "none"] += 1
        counts["blocked"]["+".join(trial["blocked"]) or "none"] += 1
        second = trial.get("second")
        counts["second bus"][f"{second['fault']}, {'first' if second['first'] else 'after'}" if second
                             else "none"] += 1
    return {key: dict(value) for key, value in counts.items()}

