"""Row 8 of the benchmark: torvane-bridge, measured from a remote Zenoh subscriber.

phase_bridge runs in bench.py's phase process, which plays the remote side: Zenoh peers on
TCP loopback (multicast scouting off) beside a bridge on vcan0 (motors 0 and 1, position
mode, its loop running; with --ros2 when this bridge has it). Each run starts a fresh bridge
beside a native peer that plays the drives for the whole run (busagent drives): encoder
estimates of both nodes at 100 Hz, an ODrive's default, or 200 Hz in the windows that say so,
with no gap between windows, so that the library's feedback guard never finds an estimate
stale and idles a motor (were one idled all the same, the run says so and arms it again).
Windows of these kinds take turns in each run:
  idle      estimates flow, nobody subscribes, no commands (the bridge publishes only what
            somebody subscribes to): the loop's period and the bridge's CPU with every
            estimate to read and nothing to publish;
  busy      a subscriber of the JSON telemetry and a command put at 50 Hz: frame arrival ->
            callback, command put -> its frame on the bus, the bridge's CPU, the loop's period;
  plain     a plain Zenoh publisher process puts the same JSON at the same rate to a
            subscriber in this process, the bridge as in idle: put -> callback, the limit of
            the first figure;
  idle200   as idle, estimates at 200 Hz: what the bridge spends on an estimate nobody reads;
  full      estimates at 200 Hz, the JSON subscriber, no commands: samples lost, CPU;
  ros       (--ros2) only a plain Zenoh subscriber of 0/joint_states/**: header.stamp ->
            callback, the bridge's CPU per message;
  plainros  (--ros2) the plain publisher puts bytes of the JointState's size at 100 Hz.
Each run is judged on its own. bridge_rows, bridge_notes and bridge_method turn the result
into the report's rows.
"""

import collections
import itertools
import json
import math
import os
import queue
import select
import shlex
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from benchutil import fmt_ms, fmt_ratio, fmt_time_us, log, summary

DEFAULTS = {
    "bridge_seconds": 4.0,  # per window
    "bridge_windows": 2,  # rounds of idle, busy and plain windows per run
    "bridge_runs": 3,  # fresh bridges, each judged on its own
}
QUICK = {"bridge_seconds": 2.0, "bridge_windows": 1, "bridge_runs": 1}

BUS = "vcan0"
PREFIX = "bench"
# The bridge's CPU per telemetry sample as first built, measured by this row in the
# emulated VM: the figure its goal halves.
FIRST_BRIDGE_CPU_PER_SAMPLE_US = 2040.0
CPU_GOAL_US = FIRST_BRIDGE_CPU_PER_SAMPLE_US / 2
LATENCY_GOAL = 1.5  # the bridge's telemetry p50 and p99 at most this many times the plain pair's
LOOP_GOAL = 0.10  # the loop's p99 period busy against idle
SATURATED = 0.9  # a share of one CPU at which the bridge's interpreter has nothing left
RATE_HZ = 100  # encoder estimates per node and second: an ODrive's default
FULL_HZ = 200  # ... in the idle200 and full windows
COMMAND_HZ = 50
NODES = (0, 1)
# Another command that stands for torvane-bridge (a build of another revision), while trying
# the row out; the results name it.
BRIDGE_COMMAND = shlex.split(os.environ.get("TORVANE_BRIDGE_BENCH_COMMAND", ""))
ROS_DOMAIN = 0
ROS_KEY = f"{ROS_DOMAIN}/joint_states/**"
SET_POSITION = 0x0C
FRAME = struct.Struct("=IB3x8s")
TIMESPEC = struct.Struct("=qq")
SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
SO_MEMINFO = 55
EXACT_STANDARD_ID = 0x7FF | 0x80000000 | 0x40000000
GUARD_S = 60.0  # only catches a hang
FIRST_SAMPLE_S = 15.0  # how long a new subscriber waits for its first sample before the window goes on without
DRAIN_S = 15.0  # how long the samples of a window's last estimates are awaited
# After a subscriber is undeclared, before an idle window: time for the bridge to learn
# that nobody subscribes (over loopback it takes milliseconds).
SETTLE_S = 0.3
STEP_S = 0.02  # the main thread's pace while it waits: events read, motors armed again

# The plain pair's publisher, its publishers declared as the bridge's are: the JSON with
# JSON's encoding and blocking congestion control, joint_states as rmw_zenoh with ROS 2's
# default QoS (reliable, keep last: dropping), neither express. "json ROUNDS GAP": the same
# JSON as the bridge's telemetry for both nodes per round, its stamp taken right before the
# JSON is made, as the bridge's is the frame's arrival. "bytes ROUNDS GAP SIZE ATTACHMENT":
# per round one payload of SIZE bytes (with an attachment of ATTACHMENT bytes, as
# rmw_zenoh's), laid out as a CDR message: a 4-byte encapsulation header, then the stamp
# (sec int32, nanosec uint32) taken right before the put, then the round.
PLAIN_PUBLISHER = r"""
import json, struct, sys, time
import zenoh
from torvane_dev.zenohpeer import open_session
session = open_session(listen=[sys.argv[1]])
publishers = [session.declare_publisher(f"plain/{node}/telemetry", encoding=zenoh.Encoding.APPLICATION_JSON,
                                        congestion_control=zenoh.CongestionControl.BLOCK) for node in (0, 1)]
joint_states = session.declare_publisher("plain/joint_states", reliability=zenoh.Reliability.RELIABLE,
                                         congestion_control=zenoh.CongestionControl.DROP)
print("ready", flush=True)
for line in sys.stdin:
    kind, rounds, gap, *rest = line.split()
    rounds, gap = int(rounds), float(gap)
    if kind == "bytes":
        message, attachment = bytearray(int(rest[0])), bytes(int(rest[1])) or None
    start = time.monotonic()
    for k in range(rounds):
        time.sleep(max(0.0, start + k * gap - time.monotonic()))
        if kind == "json":
            for node, publisher in enumerate(publishers):
                stamp = time.time()
                publisher.put(json.dumps({
                    "position": float(k + 1), "velocity": -float(k + 1), "torque_estimate": 0.0, "iq_setpoint": 0.0,
                    "iq_measured": 0.0, "fet_temperature": 25.0, "motor_temperature": 25.0, "bus_voltage": 24.0,
                    "bus_current": 0.08, "axis_state": "CLOSED_LOOP_CONTROL", "axis_error": 0, "stamp": stamp,
                }, separators=(",", ":")))
        else:
            stamp = time.time()
            seconds = int(stamp)
            struct.pack_into("<iII", message, 4, seconds, int((stamp - seconds) * 1e9), k + 1)
            joint_states.put(bytes(message), attachment=attachment)
    print("done", flush=True)
session.close()
"""


def _cpu_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, every thread of the process


def _children(pid: int) -> list:
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            out += [int(child) for child in f.read().split()]
    return out


def bridge_has_ros2(bridge: list) -> tuple:
    """(whether this torvane-bridge has --ros2, what said so): its --help names the option."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    done = subprocess.run([*bridge, "--help"], capture_output=True, text=True, timeout=GUARD_S, env=env)
    if done.returncode != 0:
        return False, f"`torvane-bridge --help` exited with {done.returncode}"
    if "--ros2" in done.stdout:
        return True, "`torvane-bridge --help` names --ros2"
    return False, "this torvane-bridge has no --ros2 (its --help does not name it)"


def joint_state(payload: bytes) -> tuple:
    """(header.stamp in seconds, names, positions) of a sensor_msgs/msg/JointState in CDR,
    little endian: a 4-byte encapsulation header, then the fields, each aligned to its size
    counted from the end of that header. ValueError for anything else."""
    if len(payload) < 16 or payload[:2] not in (b"\x00\x01", b"\x00\x03"):
        raise ValueError("not little-endian CDR")
    body = memoryview(payload)[4:]
    at = 0

    def align(size):
        nonlocal at
        at = (at + size - 1) // size * size

    def take(layout):
        nonlocal at
        align(min(layout.size, 8) if layout.format[-1] in "dq" else 4)
        values = layout.unpack_from(body, at)
        at += layout.size
        return values

    def string():
        nonlocal at
        (length,) = take(U32)
        if length == 0 or at + length > len(body):
            raise ValueError("a string runs past the message")
        text = bytes(body[at:at + length - 1]).decode("utf-8")
        at += length
        return text

    try:
        seconds, nanoseconds = take(STAMP)
        string()  # frame_id
        (count,) = take(U32)
        names = [string() for _ in range(count)]
        (count,) = take(U32)
        align(8)
        positions = struct.unpack_from(f"<{count}d", body, at) if count else ()
    except struct.error:
        raise ValueError("the message ends early") from None
    return seconds + nanoseconds * 1e-9, names, list(positions)


U32 = struct.Struct("<I")
STAMP = struct.Struct("<iI")


class Stamped:
    """A raw CAN socket that keeps every SET_POSITION of node 0 in the kernel's queue, each
    with its receive time; read between windows (reading during one would compete with the
    subscriber for this interpreter)."""

    def __init__(self, interface):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                             struct.pack("=II", SET_POSITION, EXACT_STANDARD_ID))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        self.sock.bind((interface,))
        self.sock.setblocking(False)
        self.frames = []  # (receive time, position setpoint) of everything read so far

    def read(self) -> int:
        """Takes what is queued into `frames`; how many."""
        before = len(self.frames)
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(FRAME.size, socket.CMSG_SPACE(TIMESPEC.size))
            except BlockingIOError:
                return len(self.frames) - before
            seconds, nanoseconds = TIMESPEC.unpack(ancillary[0][2][:TIMESPEC.size])
            self.frames.append((seconds + nanoseconds * 1e-9, struct.unpack_from("<f", FRAME.unpack(data)[2])[0]))

    def wait_first(self, timeout: float) -> bool:
        """Whether a frame came within `timeout` seconds (it is kept)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))[0] and self.read():
                return True
        return False

    def dropped(self) -> int:
        return struct.unpack("=9I", self.sock.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))[8]

    def close(self) -> None:
        self.sock.close()


class Drives:
    """busagent drives: the drives' encoder estimates of both nodes for a whole run. mark()
    changes the gap from the next round on and answers with the rounds sent so far: round k
    carries position k + 1, so the positions a window saw sent are those after its first
    mark, up to its last."""

    def __init__(self, agent: str, interface: str, hz: int):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        self.proc = subprocess.Popen([agent, "drives", "--iface", interface, "--nodes", ",".join(map(str, NODES)),
                                      "--gap-us", str(1_000_000 // hz)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1, env=env)

    def mark(self, hz: int = 0) -> int:
        self.proc.stdin.write(f"{1_000_000 // hz if hz else 0}\n")
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            raise RuntimeError(f"busagent drives stopped answering: {line!r}")
        return int(line)

    def stop(self) -> int:
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.wait(timeout=GUARD_S)
        return json.loads(out.strip().splitlines()[-1])["rounds"]


class Received:
    """What the subscribers of this process got, appended by Zenoh's threads: (callback
    time, key, payload, attachment size)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def __call__(self, sample):
        now = time.time()
        attachment = sample.attachment
        item = (now, str(sample.key_expr), bytes(sample.payload.to_bytes()),
                len(attachment.to_bytes()) if attachment is not None else 0)
        with self.lock:
            self.items.append(item)

    def since(self, index: int) -> list:
        with self.lock:
            return self.items[index:]

    def take(self) -> list:
        with self.lock:
            items, self.items = self.items, []
        return items


def _telemetry(items, prefix: str):
    """(callback time, node, position, stamp) of the JSON telemetry samples under `prefix`."""
    out = []
    for now, key, payload, _ in items:
        if key.startswith(prefix) and key.endswith("/telemetry"):
            sample = json.loads(payload)
            out.append((now, int(key.split("/")[-2]), sample["position"], sample["stamp"]))
    return out


def _round_of(positions) -> int | None:
    """The drives' round a JointState carries: the newest of its joints' positions, which the
    bridge gives in radians (the drives send k + 1 turns)."""
    rounds = [round(p / (2 * math.pi)) for p in positions if math.isfinite(p)]
    return max(rounds) if rounds else None


def _json_round(item):
    now, key, payload, _ = item
    if not key.endswith("/telemetry"):
        return None
    return int(key.split("/")[-2]), json.loads(payload)["position"]


def _ros_round(item):
    try:
        return "joint_states", _round_of(joint_state(item[2])[2])
    except ValueError:
        return None


def _plain_bytes_round(item):
    return ("joint_states", U32.unpack_from(item[2], 12)[0]) if item[1] == "plain/joint_states" else None


# What a window's samples say of the drives' rounds (or the plain publisher's): item ->
# (stream, round) or None; and the streams each has.
STREAMS = {"busy": (_json_round, NODES), "full": (_json_round, NODES), "plain": (_json_round, NODES),
           "ros": (_ros_round, ("joint_states",)), "plainros": (_plain_bytes_round, ("joint_states",)),
           "idle": (None, ()), "idle200": (None, ())}


class Progress:
    """How far the samples of a window have got, read as they come: per stream (a node's
    telemetry, the joint states) the newest round seen, and when the last sample came."""

    def __init__(self, received: Received, streams):
        self.received = received
        self.round_of, self.streams = streams
        self.index = 0
        self.newest = {}
        self.changed = time.monotonic()

    def update(self) -> None:
        items = self.received.since(self.index)
        if items:
            self.index += len(items)
            self.changed = time.monotonic()
        for item in items:
            got = self.round_of(item)
            if got is not None and got[1] is not None:
                stream, r = got
                self.newest[stream] = max(r, self.newest.get(stream, r))

    def past(self, last: int) -> bool:
        """A sample of a round after `last` has come for every stream."""
        self.update()
        return all(self.newest.get(stream, -1) > last for stream in self.streams)

    def reached(self, last: int) -> bool:
        self.update()
        return all(self.newest.get(stream, -1) >= last for stream in self.streams)

    def quiet(self, seconds: float) -> bool:
        self.update()
        return time.monotonic() - self.changed >= seconds


class Run:
    """One run: a fresh bridge and drives, the windows, and what they measured."""

    def __init__(self, cfg: dict, number: int, bridge: list, ros2: bool, plain, plain_received: Received):
        from torvane_dev.zenohpeer import BridgeProcess, Client, free_port, write_config

        self.cfg, self.number, self.ros2 = cfg, number, ros2
        self.plain, self.plain_received = plain, plain_received
        self.seconds = cfg["bridge_seconds"]
        self.work = tempfile.mkdtemp(prefix="bridge-bench-")
        endpoint = f"tcp/127.0.0.1:{free_port()}"
        config = write_config(os.path.join(self.work, "bridge.json5"), listen=[endpoint])
        # The drives first: the loop is armed with estimates already flowing.
        self.drives = Drives(cfg["agent"], BUS, RATE_HZ)
        self.loop = Stamped(BUS)
        options = ["--command-timeout-ms", "600000"]
        env = dict(os.environ)
        if ros2:
            options.append("--ros2")
            env["ROS_DOMAIN_ID"] = str(ROS_DOMAIN)
        started = time.monotonic()
        self.bridge = BridgeProcess(BUS, config, PREFIX, *options, mode="position", env=env, launcher=bridge)
        self.client = None
        try:
            self.client = Client(PREFIX, name="bench", connect=[endpoint])
            self.client.wait_alive(GUARD_S)
        except BaseException:
            self.close()
            raise
        self.start_s = time.monotonic() - started
        self.received = Received()
        self.windows = []
        self.rearmed = []  # the idles the events told of, each answered with CLOSED_LOOP_CONTROL
        self.refused = []  # what the bridge refused, as its events said
        self.kind = "arming"
        self.puts = {}  # command value -> time.time() right before its put
        self.values = (-float(n) for n in itertools.count(1))  # never a position the drives send
        self.ros_size = None  # (payload, attachment) bytes of the bridge's JointState, once one came

    def close(self) -> int | None:
        status = None
        if self.client:
            self.client.close()
        try:
            status = self.bridge.stop()
        finally:
            self.drives.stop()
            self.loop_dropped = self.loop.dropped()
            self.loop.close()
            shutil.rmtree(self.work, ignore_errors=True)
        return status

    # -- keeping the loop armed

    def keep_armed(self) -> None:
        """Reads the bridge's events; a motor idled (the feedback guard's "no encoder
        estimate", or an idle of the bridge's own) gets CLOSED_LOOP_CONTROL again, and the
        run notes it."""
        while True:
            try:
                event = self.client.events.get_nowait()
            except queue.Empty:
                return
            nodes = list(event.get("idled") or [])
            if event.get("event") == "library" and event.get("reason") == "no_encoder_estimates":
                nodes = [event["node"]]
            if event.get("event") == "refused":
                self.refused.append(event.get("message", ""))
            if nodes:
                who = ("the feedback guard (no encoder estimate)" if event.get("event") == "library"
                       else f"the bridge ({event.get('event')} event)")
                self.rearmed.append({"window": len(self.windows), "kind": self.kind, "event": event.get("event"),
                                     "by": who, "nodes": nodes, "message": event.get("message", "")})
                for node in nodes:
                    self.client.state(node, "CLOSED_LOOP_CONTROL")

    def wait(self, seconds: float, until=None) -> bool:
        """Waits `seconds` at most, keeping the loop armed; True as soon as `until()` is."""
        deadline = time.monotonic() + seconds
        while True:
            self.keep_armed()
            if until is not None and until():
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(STEP_S, left))

    def arm(self) -> None:
        """CLOSED_LOOP_CONTROL for both nodes, then the loop's first SET_POSITION."""
        self.client.command(position_setpoint=[0.0, 0.0])
        asked = time.monotonic()
        for node in NODES:
            self.client.state(node, "CLOSED_LOOP_CONTROL")
        self.armed_s = time.monotonic() - asked if self.loop.wait_first(GUARD_S / 4) else None
        self.keep_armed()

    # -- windows

    def subscribe(self, key: str):
        """A subscriber of this run's bridge, once its first sample has come (None if none did)."""
        self.received.take()
        subscriber = self.client.session.declare_subscriber(key, self.received)
        declared = time.monotonic()
        got = self.wait(FIRST_SAMPLE_S, lambda: self.received.since(0))
        return subscriber, (time.monotonic() - declared if got else None)

    def window(self, kind: str) -> None:
        self.kind = kind
        log(f"bridge run {self.number + 1}: {kind} window")
        hz = FULL_HZ if kind in ("idle200", "full") else RATE_HZ
        subscriber, window = None, {"kind": kind}
        if kind in ("busy", "full"):
            subscriber, window["first_sample_s"] = self.subscribe(f"{PREFIX}/*/telemetry")
        elif kind == "ros":
            subscriber, window["first_sample_s"] = self.subscribe(ROS_KEY)
        elif kind.startswith("idle"):
            self.wait(SETTLE_S)
        self.received.take()
        self.plain_received.take()
        progress = Progress(self.plain_received if kind.startswith("plain") else self.received, STREAMS[kind])
        tree = [self.bridge.proc.pid, *_children(self.bridge.proc.pid)]
        first = self.drives.mark(hz if hz != RATE_HZ else 0)
        ticks0, wall0, plain0 = sum(map(_cpu_ticks, tree)), time.time(), _cpu_ticks(self.plain.pid)
        rounds = int(self.seconds * RATE_HZ)  # of the plain publisher
        if kind == "busy":
            start = time.monotonic()
            for k in itertools.count():
                if time.monotonic() - start >= self.seconds:
                    break
                value = next(self.values)
                self.puts[value] = time.time()
                self.client.command(position_setpoint=[value, value])
                self.wait(start + (k + 1) / COMMAND_HZ - time.monotonic())
        elif kind in ("plain", "plainros"):
            if kind == "plain":
                self.plain.stdin.write(f"json {rounds} {1 / RATE_HZ}\n")
            else:
                self.plain.stdin.write(f"bytes {rounds} {1 / RATE_HZ} {self.ros_size[0]} {self.ros_size[1]}\n")
            self.plain.stdin.flush()
            if not self.wait(GUARD_S, lambda: select.select([self.plain.stdout], [], [], 0)[0]) \
                    or self.plain.stdout.readline().strip() != "done":
                raise RuntimeError("the plain publisher stopped")
        else:
            self.wait(self.seconds)
        wall1, ticks1, plain1 = time.time(), sum(map(_cpu_ticks, tree)), _cpu_ticks(self.plain.pid)
        last = self.drives.mark(RATE_HZ if hz != RATE_HZ else 0)
        window.update(start=wall0, end=wall1, first=first, last=last, estimates=(last - first) * len(NODES),
                      cpu_s=(ticks1 - ticks0) / os.sysconf("SC_CLK_TCK"),
                      plain_cpu_s=(plain1 - plain0) / os.sysconf("SC_CLK_TCK"))
        # The samples still on their way: those of the window's last estimates have come once
        # one of a later estimate has, for each stream (Zenoh keeps a publisher's order), or
        # never will; the plain publisher has stopped, so its last or a second of quiet.
        if kind.startswith("plain"):
            self.wait(DRAIN_S, lambda: progress.reached(rounds) or progress.quiet(1.0))
        elif subscriber is not None:
            self.wait(DRAIN_S, lambda: progress.past(last))
        if kind in ("busy", "full"):
            samples = [(now, node, p, stamp) for now, node, p, stamp in _telemetry(self.received.take(), PREFIX)
                       if first < p <= last]
            window["latency_us"] = [(now - stamp) * 1e6 for now, _, _, stamp in samples]
            window["samples"] = len(samples)
            window["lost"] = window["estimates"] - len({(node, p) for _, node, p, _ in samples})
        elif kind == "ros":
            self._ros_window(window, self.received.take(), first, last)
        elif kind in ("plain", "plainros"):
            self._plain_window(window, self.plain_received.take(), kind,
                               rounds * len(NODES) if kind == "plain" else rounds)
        if subscriber is not None:
            subscriber.undeclare()
        window["loop_frames"] = self.loop.read()
        self.windows.append(window)

    def _ros_window(self, window, items, first, last) -> None:
        latencies, rounds, undecodable, sizes, attachments = [], set(), 0, [], []
        for now, _, payload, attachment in items:
            try:
                stamp, _, positions = joint_state(payload)
            except ValueError:
                undecodable += 1
                continue
            r = _round_of(positions)
            if r is None or not first < r <= last:
                continue
            latencies.append((now - stamp) * 1e6)
            rounds.add(r)
            sizes.append(len(payload))
            attachments.append(attachment)
        window.update(latency_us=latencies, messages=len(latencies), rounds_seen=len(rounds),
                      rounds=last - first, undecodable=undecodable)
        if sizes:
            self.ros_size = (int(statistics.median(sizes)), int(statistics.median(attachments)))
        window["size"], window["attachment"] = self.ros_size or (None, None)

    def _plain_window(self, window, items, kind, sent) -> None:
        if kind == "plain":
            samples = _telemetry(items, "plain/")
            window["latency_us"] = [(now - stamp) * 1e6 for now, _, _, stamp in samples]
            window["lost"] = sent - len({(node, p) for _, node, p, _ in samples})
        else:
            stamps = [(now, STAMP.unpack_from(payload, 4), U32.unpack_from(payload, 12)[0])
                      for now, key, payload, _ in items if key == "plain/joint_states"]
            window["latency_us"] = [(now - (s + ns * 1e-9)) * 1e6 for now, (s, ns), _ in stamps]
            window["lost"] = sent - len({r for _, _, r in stamps})
        window["sent"] = sent
        window["samples"] = len(window["latency_us"])

    # -- the run's figures

    def result(self, status) -> dict:
        frames = self.loop.frames
        # A command's frame: the first SET_POSITION of node 0 carrying its value.
        first_seen = {}
        for stamp, setpoint in frames:
            first_seen.setdefault(setpoint, stamp)
        command_us = [(first_seen[v] - put) * 1e6 for v, put in self.puts.items() if v in first_seen]
        windows = self.windows

        def of(kind):
            return [w for w in windows if w["kind"] == kind]

        def pooled(kind, key="latency_us"):
            return [x for w in of(kind) for x in w.get(key, [])]

        def total(kind, key):
            return sum(w.get(key, 0) for w in of(kind))

        def seconds(kind):
            return sum(w["end"] - w["start"] for w in of(kind))

        def share(kind, key="cpu_s"):
            return total(kind, key) / seconds(kind) if of(kind) else None

        def above(kind, base, count, key="cpu_s"):
            """CPU seconds per `count` (samples, messages, estimates) of `kind`'s windows, above
            the share of `base`'s over the same time; None when there is nothing to divide by."""
            if not of(kind) or not of(base) or not count:
                return None
            return (share(kind, key) - share(base, key)) * seconds(kind) / count * 1e6

        def periods(kind):
            out = []
            for w in of(kind):
                inside = [stamp for stamp, _ in frames if w["start"] <= stamp <= w["end"]]
                out += [(b - a) * 1e3 for a, b in itertools.pairwise(inside)]
            return out

        def lost(kind, sent_key="estimates"):
            return {"lost": total(kind, "lost"), "sent": total(kind, sent_key), "samples": total(kind, "samples"),
                    "unsubscribed": sum(1 for w in of(kind) if w.get("first_sample_s", 0) is None)}

        rate = {kind: total(kind, "estimates") / seconds(kind) for kind in ("idle", "idle200") if of(kind)}
        read_us = None
        if len(rate) == 2 and rate["idle200"] > rate["idle"]:
            read_us = (share("idle200") - share("idle")) / (rate["idle200"] - rate["idle"]) * 1e6
        cpu = {kind: share(kind) for kind in ("idle", "busy", "idle200", "full", "ros")}
        cpu.update(per_sample_us=above("busy", "idle", total("busy", "samples")),
                   full_per_sample_us=above("full", "idle200", total("full", "samples")),
                   read_per_estimate_us=read_us,
                   ros_per_message_us=above("ros", "idle", total("ros", "messages")),
                   # The plain publisher's CPU per sample it put, above its own while the bridge idles:
                   # what making the same JSON in Python and putting it with Zenoh costs.
                   plain_per_sample_us=above("plain", "idle", total("plain", "sent"), "plain_cpu_s"))
        result = {
            "telemetry_us": summary(pooled("busy")), "plain_us": summary(pooled("plain")),
            "full_us": summary(pooled("full")),
            "lost": {"busy": lost("busy"), "plain": lost("plain", "sent"), "full": lost("full")},
            "command_us": summary(command_us), "commands": {"put": len(self.puts), "seen": len(command_us)},
            "cpu": cpu,
            "period_ms": {"idle": summary(periods("idle")), "busy": summary(periods("busy"))},
            "loop_frames": {kind: total(kind, "loop_frames") for kind in ("idle", "busy")},
            "armed_s": self.armed_s, "start_s": self.start_s, "rearmed": self.rearmed,
            "refused": self.refused[:5], "refused_count": len(self.refused),
            "loop_frames_dropped": self.loop_dropped, "bridge_status": status,
            "windows": [{k: v for k, v in w.items() if k != "latency_us"} for w in windows],
        }
        if self.ros2:
            ros = of("ros")
            result["ros"] = {"ros_us": summary(pooled("ros")), "plain_us": summary(pooled("plainros")),
                             "messages": total("ros", "messages"), "rounds": total("ros", "rounds"),
                             "rounds_seen": total("ros", "rounds_seen"), "undecodable": total("ros", "undecodable"),
                             "plain": lost("plainros", "sent"),
                             "size": ros[-1]["size"] if ros else None,
                             "attachment": ros[-1]["attachment"] if ros else None,
                             "unsubscribed": sum(1 for w in ros if w["first_sample_s"] is None)}
        return result


def phase_bridge(cfg: dict) -> dict:
    from torvane_dev.zenohpeer import BRIDGE, free_port, open_session

    bridge = BRIDGE_COMMAND or [BRIDGE]
    ros2, ros2_said = bridge_has_ros2(bridge)
    log(f"bridge: {ros2_said}")
    plain_endpoint = f"tcp/127.0.0.1:{free_port()}"
    plain = subprocess.Popen([sys.executable, "-c", PLAIN_PUBLISHER, plain_endpoint], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
    plain_session = None
    runs = []
    kinds = ["idle", "busy", "plain"] * cfg["bridge_windows"] + ["idle200", "full"]
    if ros2:
        kinds += ["ros", "plainros"]
    try:
        if plain.stdout.readline().strip() != "ready":
            raise RuntimeError("the plain publisher did not start")
        plain_received = Received()
        plain_session = open_session(connect=[plain_endpoint])
        plain_session.declare_subscriber("plain/**", plain_received)
        for number in range(cfg["bridge_runs"]):
            run = Run(cfg, number, bridge, ros2, plain, plain_received)
            status = None
            try:
                run.arm()
                for kind in kinds:
                    if kind == "plainros" and not run.ros_size:
                        continue  # no JointState came: no size to put
                    run.window(kind)
            finally:
                status = run.close()
            runs.append(run.result(status))
            log(f"bridge run {number + 1}: telemetry {runs[-1]['telemetry_us']}, plain {runs[-1]['plain_us']}, "
                f"cpu {runs[-1]['cpu']}, commands {runs[-1]['commands']}, rearmed {len(runs[-1]['rearmed'])}")
    finally:
        if plain_session:
            plain_session.close()
        plain.stdin.close()
        plain.wait(timeout=GUARD_S)
    return {"runs": runs, "ros2": {"available": ros2, "said": ros2_said}, "bridge_command": BRIDGE_COMMAND or None,
            "rate_hz": RATE_HZ, "full_hz": FULL_HZ,
            "command_hz": COMMAND_HZ, "window_s": cfg["bridge_seconds"], "windows": cfg["bridge_windows"],
            "ros_key": ROS_KEY}


# ---------------------------------------------------------------- the report's side

def _join(values) -> str:
    return "; ".join(values)


def _rearm_text(run) -> str:
    counts, nodes = collections.Counter(), collections.defaultdict(set)
    for x in run["rearmed"]:
        counts[x.get("by", x["event"]), x["kind"]] += 1
        nodes[x.get("by", x["event"]), x["kind"]].update(x["nodes"])
    said = "; ".join(f"{who}, node{'s' if len(nodes[who, kind]) > 1 else ''} "
                     f"{', '.join(map(str, sorted(nodes[who, kind])))}, in {kind} windows: "
                     f"{count} {'time' if count == 1 else 'times'}" for (who, kind), count in counts.items())
    return f"motors were idled ({said}) and armed again"


def _loop_why(run) -> str:
    """Why a run's loop put no SET_POSITION of node 0 where one was expected."""
    if run["armed_s"] is None:
        return "the loop sent no SET_POSITION after CLOSED_LOOP_CONTROL for both nodes"
    if run["rearmed"]:
        return _rearm_text(run)
    if run["refused_count"]:
        return f"the bridge refused {run['refused_count']} inputs, first: {run['refused'][0]}"
    return "the loop sent no SET_POSITION of node 0 in these windows"


def _telemetry_why(run, kind="busy") -> str:
    lost = run["lost"][kind]
    if lost["unsubscribed"]:
        return (f"in {lost['unsubscribed']} of its {kind} windows no sample came within {FIRST_SAMPLE_S:g} s of "
                f"subscribing")
    return f"no sample carried the estimates the drives sent in the {kind} windows"


def _shares(run, kind) -> list:
    """The bridge's CPU share of one CPU in each of a run's windows of `kind`."""
    return [w["cpu_s"] / (w["end"] - w["start"]) for w in run["windows"] if w["kind"] == kind]


# The windows in which the bridge does the same work: the estimates at 100 Hz, nobody
# subscribed to it, no commands (in the plain ones the plain pair runs beside it).
SAME_WORK = ("idle", "plain", "plainros")


def _cpu_noise_us(run, kind, count):
    """The run's own noise in a CPU figure per sample (or message) of `kind`'s windows: what
    the spread of the bridge's shares in the windows where it did the same work makes of it.
    None with fewer than two such windows."""
    same = [x for k in SAME_WORK for x in _shares(run, k)]
    seconds = sum(w["end"] - w["start"] for w in run["windows"] if w["kind"] == kind)
    if len(same) < 2 or not count:
        return None
    return (max(same) - min(same)) * seconds / count * 1e6


def _loop_passes(run) -> float | None:
    """The loop's fewest passes per second in a window of the run: a host that lends the VM's
    CPUs to other work shows as fewer (a loop of 2 ms makes some 500)."""
    rates = [w["loop_frames"] / (w["end"] - w["start"]) for w in run["windows"] if "loop_frames" in w]
    return min(rates) if rates else None


def _nothing(run_number, what, why) -> str:
    return f"run {run_number}: nothing measured ({what}: {why})"


def bridge_rows(b: dict, row, r: dict) -> None:
    """Adds row 8 through report.py's row(), each run judged on its own; `r` is every
    result, for row 3's figure."""
    if "runs" not in b:
        row(8, "torvane-bridge: figures of an earlier form of this row (one pooled run); run it again", "n/a", "",
            None, "", None, {})
        return
    runs = b["runs"]
    n = len(runs)
    each = f"{n} runs" if n > 1 else "1 run"
    numbered = list(enumerate(runs, 1))

    def measured_line(line, measure, figures_of, baseline, ratios, goal, meets, empty, extra):
        """A line whose runs each have a figure (figures_of(run) -> text, or None with
        empty(run) -> (what, why) when that run measured nothing)."""
        cells, missing = [], []
        for number, run in numbered:
            text = figures_of(run)
            if text is None:
                what, why = empty(run)
                missing.append({"run": number, "what": what, "why": why})
                cells.append(_nothing(number, what, why))
            else:
                cells.append(text)
        met = None
        if goal:
            met = not missing and all(meets(run) for run in runs)
        elif missing:
            goal, met = "measured in every run", False
        worst = min((x for x in ratios if x is not None), default=None) if ratios else None
        row(8, measure, _join(cells), baseline, worst, goal, met, {"line": line, "missing": missing, **extra})

    def ratio_of(p, t):
        return p / t if t and p and not math.isnan(p) and not math.isnan(t) else None

    # Telemetry p50 and p99 against the plain pair, per run.
    def telemetry_empty(run):
        if not run["telemetry_us"]["n"]:
            return f"0 of {run['lost']['busy']['sent']} samples", _telemetry_why(run)
        return (f"the plain pair: 0 of {run['lost']['plain']['sent']} samples",
                "none of the plain publisher's samples reached this process's subscriber")

    for q in ("p50", "p99"):
        ratios = [ratio_of(run["plain_us"][q], run["telemetry_us"][q]) for run in runs]
        per_run = ", ".join(fmt_ratio(1 / x) if x else "—" for x in ratios)
        samples = _join(f"{run['lost']['busy']['samples']} of {run['lost']['busy']['sent']}" for run in runs)
        plain_samples = _join(f"{run['lost']['plain']['samples']} of {run['lost']['plain']['sent']}" for run in runs)
        measure = (f"Bridge telemetry, a CAN frame's arrival → a remote Zenoh subscriber's callback: {q} per run "
                   f"(encoder estimates of both nodes at {b['rate_hz']} Hz, an ODrive's default, and a command at "
                   f"{b['command_hz']} Hz; {each}; samples: {samples})" if q == "p50" else f"… {q} per run")
        measured_line(
            f"telemetry_{q}", measure,
            lambda run, q=q: (fmt_time_us(run["telemetry_us"][q])
                              if run["telemetry_us"]["n"] and run["plain_us"]["n"] else None),
            "plain Zenoh pair, the same JSON put → callback: "
            + _join(fmt_time_us(run["plain_us"][q]) for run in runs)
            + (f" (samples: {plain_samples})" if q == "p50" else ""),
            ratios, f"≤ {LATENCY_GOAL:g}× the plain pair's in every run (bridge ÷ plain per run: {per_run})",
            lambda run, q=q: run["telemetry_us"][q] <= LATENCY_GOAL * run["plain_us"][q], telemetry_empty,
            {"quantile": q, "bridge_us": [run["telemetry_us"][q] for run in runs],
             "plain_us": [run["plain_us"][q] for run in runs]})

    # 200 Hz: none lost.
    measured_line(
        "full", f"… both nodes at {b['full_hz']} Hz, no commands: telemetry samples received of the estimates sent; "
                f"arrival → callback p50 / p99, per run",
        lambda run: (f"{run['lost']['full']['sent'] - run['lost']['full']['lost']:,} of "
                     f"{run['lost']['full']['sent']:,}, {fmt_time_us(run['full_us']['p50'])} / "
                     f"{fmt_time_us(run['full_us']['p99'])}") if run["full_us"]["n"] else None,
        "", None, "none lost in every run",
        lambda run: run["lost"]["full"]["lost"] == 0 and run["lost"]["full"]["sent"] > 0,
        lambda run: (f"0 of {run['lost']['full']['sent']} samples", _telemetry_why(run, "full")),
        {"lost": [run["lost"]["full"] for run in runs]})

    # Commands.
    def command_why(run):
        if run["commands"]["put"] == 0:
            return "no command was put"
        if run["loop_frames"]["busy"] == 0:
            return _loop_why(run)
        if run["refused_count"]:
            return f"the bridge refused {run['refused_count']} inputs, first: {run['refused'][0]}"
        return "the loop's frames never carried the commands' setpoints"

    measured_line(
        "command", "… a remote `PREFIX/command` put → its frame on the bus (the loop's next pass), p50 / p99 per run "
                   "(commands seen of those put: "
                   + _join(f"{run['commands']['seen']} of {run['commands']['put']}" for run in runs)
                   + f"; {b['command_hz']} Hz)",
        lambda run: (f"{fmt_time_us(run['command_us']['p50'])} / {fmt_time_us(run['command_us']['p99'])}"
                     if run["commands"]["seen"] else None),
        "", None, "", None,
        lambda run: (f"0 of {run['commands']['put']} commands seen", command_why(run)),
        {"command_us": [run["command_us"] for run in runs]})

    # CPU shares.
    def pct(x):
        return "n/a" if x is None else f"{x:.0%}"

    row(8, f"… the bridge's CPU (all its threads and its standard-error tee), share of one CPU, per run: at "
           f"{b['rate_hz']} Hz with the subscriber and commands / at {b['full_hz']} Hz with the subscriber / "
           f"idle (estimates at {b['rate_hz']} Hz, nobody subscribed, the loop running) / idle at {b['full_hz']} Hz",
        _join(f"{pct(c['busy'])} / {pct(c['full'])} / {pct(c['idle'])} / {pct(c['idle200'])}"
              for c in (run["cpu"] for run in runs)),
        f"an estimate read with nobody subscribed (idle at {b['full_hz']} Hz above idle at {b['rate_hz']} Hz, per "
        f"extra estimate; a difference of two shares of few windows, so noisy): "
        + _join(fmt_time_us(run["cpu"]["read_per_estimate_us"]) for run in runs)
        + f"; a sample at {b['full_hz']} Hz above idle at {b['full_hz']} Hz: "
        + _join(fmt_time_us(run["cpu"]["full_per_sample_us"]) for run in runs),
        None, "", None, {"line": "cpu_shares", "cpu": [run["cpu"] for run in runs]})

    # CPU per sample: the goal, judged with the run's own noise.
    def cpu_text(run):
        if run["cpu"]["per_sample_us"] is None:
            return None
        noise = _cpu_noise_us(run, "busy", run["lost"]["busy"]["samples"])
        return fmt_time_us(run["cpu"]["per_sample_us"]) + (f" (±{fmt_time_us(noise)})" if noise is not None else "")

    def cpu_meets(run):
        noise = _cpu_noise_us(run, "busy", run["lost"]["busy"]["samples"]) or 0.0
        return run["cpu"]["per_sample_us"] + noise <= CPU_GOAL_US

    measured_line(
        "cpu", f"… the bridge's CPU per telemetry sample at {b['rate_hz']} Hz (its JSON and put, and the commands), "
               f"above its idle share, per run, ± the run's own noise (what its shares differ by, per sample, in the "
               f"windows where it does the same work: idle and plain). The idle windows have the same estimates with "
               f"nobody subscribed, so reading and decoding an estimate is in the idle share, not here; the first "
               f"figure "
               f"({fmt_time_us(FIRST_BRIDGE_CPU_PER_SAMPLE_US)}), taken when the idle windows had no estimates, "
               f"counted it (the line above prices it). Beside: the plain pair's publisher making the same JSON and "
               f"putting it, above its own idle share",
        cpu_text,
        "plain Zenoh publisher: " + _join(fmt_time_us(run["cpu"]["plain_per_sample_us"]) for run in runs),
        None, f"≤ half the bridge's first figure here ({fmt_time_us(FIRST_BRIDGE_CPU_PER_SAMPLE_US)}) = "
              f"{fmt_time_us(CPU_GOAL_US)} in every run, noise included",
        cpu_meets, lambda run: ("no telemetry sample to divide by", _telemetry_why(run)),
        {"cpu_us": [run["cpu"]["per_sample_us"] for run in runs],
         "noise_us": [_cpu_noise_us(run, "busy", run["lost"]["busy"]["samples"]) for run in runs],
         "same_shares": [[x for k in SAME_WORK for x in _shares(run, k)] for run in runs],
         "loop_passes": [_loop_passes(run) for run in runs],
         "read_us": [run["cpu"]["read_per_estimate_us"] for run in runs],
         "plain_us": [run["cpu"]["plain_per_sample_us"] for run in runs], "cpu_limit_us": CPU_GOAL_US})

    # The loop's period, busy against idle.
    def change(run):
        pb, pi = run["period_ms"]["busy"], run["period_ms"]["idle"]
        return pb["p99"] / pi["p99"] - 1 if pb["n"] and pi["n"] else None

    row3 = ""
    if "loop_torvane" in r:
        row3 = f"; row 3, interpreter idle: {fmt_ms(r['loop_torvane']['idle']['period_ms']['p99'])}"
    measured_line(
        "period", "… the bridge's control loop, 2 motors in position mode: period p99 with the bridge busy / idle, "
                  "per run (n = " + _join(f"{run['period_ms']['busy']['n']} / {run['period_ms']['idle']['n']}"
                                          for run in runs) + ")",
        lambda run: (f"{fmt_ms(run['period_ms']['busy']['p99'])} / {fmt_ms(run['period_ms']['idle']['p99'])} "
                     f"({change(run):+.0%})") if change(run) is not None else None,
        "p50: " + _join(f"{fmt_ms(run['period_ms']['busy']['p50'])} / {fmt_ms(run['period_ms']['idle']['p50'])}"
                        for run in runs) + row3,
        None, f"p99 unchanged (within ±{LOOP_GOAL:.0%}) in every run", lambda run: abs(change(run)) <= LOOP_GOAL,
        lambda run: (f"n = {run['period_ms']['busy']['n']} / {run['period_ms']['idle']['n']} periods", _loop_why(run)),
        {"change": [change(run) for run in runs]})

    # ROS 2: /joint_states beside the plain pair, and the bridge's CPU per message.
    ros2 = b.get("ros2", {})
    if not ros2.get("available"):
        row(8, f"… ROS 2 `/joint_states` (CDR sensor_msgs/msg/JointState, `--ros2`), header.stamp → a plain Zenoh "
               f"subscriber's callback on `{b.get('ros_key', ROS_KEY)}`",
            f"not measured: {ros2.get('said', 'no --ros2')}", "", None, "", None,
            {"line": "ros", "not_measured": ros2.get("said")})
        return

    def ros_why(run):
        ros = run["ros"]
        if ros["unsubscribed"]:
            return f"no message came within {FIRST_SAMPLE_S:g} s of subscribing"
        if ros["undecodable"]:
            return f"{ros['undecodable']} messages were not a little-endian CDR JointState"
        return "no message carried the estimates the drives sent in the window"

    sizes = _join(f"{run['ros']['size']} + {run['ros']['attachment']}" if run["ros"]["size"] else "—" for run in runs)
    measured_line(
        "ros", f"… ROS 2 `/joint_states` (CDR sensor_msgs/msg/JointState, `--ros2`, domain {ROS_DOMAIN}): "
               f"header.stamp, the newest estimate's arrival → a plain Zenoh subscriber's callback on "
               f"`{b['ros_key']}`, nobody else subscribed: p50 / p99 per run (messages received, and the drives' "
               f"rounds they carried of those sent: "
               + _join(f"{run['ros']['messages']}, {run['ros']['rounds_seen']} of {run['ros']['rounds']}"
                       for run in runs) + ")",
        lambda run: (f"{fmt_time_us(run['ros']['ros_us']['p50'])} / {fmt_time_us(run['ros']['ros_us']['p99'])}"
                     if run["ros"]["ros_us"]["n"] else None),
        f"plain Zenoh pair, bytes of the same size (payload + attachment bytes: {sizes}) put → callback: "
        + _join(f"{fmt_time_us(run['ros']['plain_us']['p50'])} / {fmt_time_us(run['ros']['plain_us']['p99'])}"
                for run in runs),
        [ratio_of(run["ros"]["plain_us"]["p50"], run["ros"]["ros_us"]["p50"]) for run in runs], "", None,
        lambda run: (f"0 of {run['ros']['rounds']} rounds", ros_why(run)),
        {"ros": [run["ros"] for run in runs]})
    measured_line(
        "ros_cpu", "… the bridge's CPU per `/joint_states` message, only the ROS subscriber, above its idle share, "
                   "per run, ± the run's own noise",
        lambda run: (fmt_time_us(run["cpu"]["ros_per_message_us"])
                     + (f" (±{fmt_time_us(noise)})" if (noise := _cpu_noise_us(run, "ros", run["ros"]["messages"]))
                        is not None else "") if run["cpu"]["ros_per_message_us"] is not None else None),
        "CPU share with the ROS subscriber: " + _join(pct(run["cpu"]["ros"]) for run in runs), None, "", None,
        lambda run: ("no message to divide by", ros_why(run)), {"cpu_us": [run["cpu"]["ros_per_message_us"]
                                                                           for run in runs]})


LINE_NAMES = {"telemetry_p50": "the telemetry's p50", "telemetry_p99": "the telemetry's p99",
              "full": "the 200 Hz line", "command": "the command → frame line", "cpu": "the CPU per sample",
              "period": "the loop's period", "ros": "the ROS 2 line", "ros_cpu": "the CPU per /joint_states message"}


def bridge_notes(rows: list) -> list:
    notes, said = [], set()
    lines = {x["figures"].get("line"): x for x in rows if x["row"] == 8}
    for x in rows:
        if x["row"] != 8 or x["met"] is not False:
            continue
        f = x["figures"]
        for missing in f.get("missing", []):
            if (missing["run"], missing["what"], missing["why"]) in said:
                continue  # the p99 line's, the same as the p50 line's
            said.add((missing["run"], missing["what"], missing["why"]))
            notes.append(f"Row 8, run {missing['run']}: {LINE_NAMES.get(f['line'], f['line'])} measured nothing "
                         f"({missing['what']}): {missing['why']}.")
        if f.get("missing"):
            continue
        if f["line"] in ("telemetry_p50", "telemetry_p99"):
            cpu = lines.get("cpu", {}).get("figures", {})
            notes.append(f"Row 8: telemetry reached the remote subscriber at {f['quantile']} "
                         + ", ".join(fmt_ratio(t / p) for t, p in zip(f["bridge_us"], f["plain_us"], strict=True))
                         + f" the plain pair's time in the runs ({fmt_us_list(f['bridge_us'])} against "
                           f"{fmt_us_list(f['plain_us'])}): a sample waits for the bridge's Python"
                         + (f", which spent {fmt_us_list(cpu['cpu_us'])} of CPU per sample" if cpu.get("cpu_us")
                            else "") + ".")
        elif f["line"] == "cpu":
            text = (f"Row 8: a telemetry sample took {fmt_us_list(f['cpu_us'])} of the bridge's CPU in the runs (its "
                    f"JSON, Zenoh's put and, in these windows, the commands), against {fmt_time_us(f['cpu_limit_us'])} "
                    f"wanted in each; the plain pair's publisher spent {fmt_us_list(f['plain_us'])} on the same JSON "
                    f"and put. Reading and decoding the estimate came on top, at {fmt_us_list(f['read_us'])} per "
                    f"estimate as far as the idle windows tell.")
            unresolved = [(n, cpu, noise, shares, passes) for n, (cpu, noise, shares, passes)
                          in enumerate(zip(f["cpu_us"], f["noise_us"], f["same_shares"],
                                           f["loop_passes"], strict=True), 1)
                          if cpu is not None and noise and cpu <= f["cpu_limit_us"] < cpu + noise]
            for n, cpu, noise, shares, passes in unresolved:
                text += (f" Run {n} cannot be judged: in the windows where the bridge did the same work (idle and "
                         f"plain) it took {', '.join(f'{x:.0%}' for x in shares)} of a CPU, which makes its figure "
                         f"{fmt_time_us(cpu)} ± {fmt_time_us(noise)}; the guest charges a task for time the host "
                         f"gave the VM's CPUs to other work"
                         + (f" (the loop made as few as {passes:.0f} of its some 500 passes a second)" if passes
                            else "") + ".")
            notes.append(text)
        elif f["line"] == "period":
            notes.append("Row 8: the bridge's loop p99 period moved "
                         + ", ".join(f"{c:+.0%}" for c in f["change"])
                         + " between busy and idle windows in the runs: the loop is native and takes no interpreter "
                           "lock, so what it lost is CPU time, on a machine whose two CPUs the bridge's interpreter, "
                           "the subscriber and the peers share.")
        elif f["line"] == "full":
            notes.append("Row 8: at 200 Hz per node the subscriber missed "
                         + ", ".join(f"{x['lost']} of {x['sent']}" for x in f["lost"])
                         + " samples in the runs: the bridge could not keep up, or said it dropped frames "
                           "(telemetry_lost events).")
        else:
            notes.append(f"Row 8: {x['measure']}: goal {x['goal']} not met.")
    return notes


def rearm_notes(b: dict) -> list:
    """What the runs did to keep the loop armed, said whether or not a goal was met."""
    notes = []
    for number, run in enumerate(b.get("runs", []), 1):
        if run["rearmed"]:
            first = run["rearmed"][0]
            notes.append(f"Row 8, run {number}: {_rearm_text(run)} with CLOSED_LOOP_CONTROL (first: "
                         f"\"{first['message']}\"); the loop's periods of those windows have the gap in them.")
        saturated = [kind for kind in ("busy", "full", "ros") if (run["cpu"].get(kind) or 0) >= SATURATED]
        if saturated:
            notes.append(f"Row 8, run {number}: the bridge used "
                         + ", ".join(f"{run['cpu'][kind]:.0%}" for kind in saturated)
                         + f" of a CPU in its {', '.join(saturated)} windows: its interpreter had no time to spare, "
                           f"samples queued behind each other, and the CPU per sample or message of those windows, "
                           f"a difference of two shares, understates what the work would take.")
        if run.get("bridge_status") not in (15, None):
            notes.append(f"Row 8, run {number}: the bridge ended with status {run['bridge_status']} when signalled "
                         f"(SIGTERM, its emergency stop, ends it with 15).")
    return notes


def fmt_us_list(values) -> str:
    return ", ".join(fmt_time_us(v) for v in values)


def bridge_method(b) -> str:
    if not b or "runs" not in b:
        return ""
    ros = (f" With --ros2 (this bridge has it: {b['ros2']['said']}; ROS_DOMAIN_ID=0), two windows more: ros "
           f"(only a plain Zenoh subscriber of {b['ros_key']}; each CDR JointState decoded: its header.stamp, the "
           f"kernel's receive time of the newest estimate in it, against the callback's time.time(); its positions, "
           f"in radians, name the drives' round) and plainros (the plain publisher puts, per round at "
           f"{b['rate_hz']} Hz, bytes of the size the bridge's messages had, with an attachment of the size of "
           f"theirs, the stamp right before the put); the bridge's CPU per message is the ros windows' share above "
           f"the idle windows', times their time, divided by the messages received (work the bridge does for "
           f"them with nobody subscribed is in the idle share, and not in this figure)."
           if b["ros2"]["available"] else
           f" The ROS 2 line is measured only when the bridge has --ros2 ({b['ros2']['said']}).")
    command = (f" The bridge: `{shlex.join(b['bridge_command'])}` (TORVANE_BRIDGE_BENCH_COMMAND), not the installed "
               f"torvane-bridge." if b.get("bridge_command") else "")
    return (f" (8) torvane-bridge on vcan0 (motors 0 and 1, position mode, --command-timeout-ms 600000, its loop "
            f"armed with CLOSED_LOOP_CONTROL for both nodes) and, in the bench's phase process, remote Zenoh peers on "
            f"TCP loopback with multicast scouting off. {len(b['runs'])} runs, each with a fresh bridge and judged on "
            f"its own. In each, a native peer (busagent drives) plays the drives from before the bridge starts to "
            f"after it ends: encoder estimates of both nodes at {b['rate_hz']} Hz on an absolute schedule, "
            f"{b['full_hz']} Hz in the windows that say so, with no gap, so that the library's feedback guard "
            f"(no estimate for 100 ms: the motor idled) has no reason to act; the bench reads the bridge's events "
            f"throughout and answers any idle with CLOSED_LOOP_CONTROL, and the report says so. Windows of "
            f"{b['window_s']:g} s take turns, {b['windows']} of each of the first three kinds and one of the others: "
            f"idle (the estimates flow, nobody subscribes to the telemetry, no commands; the bridge publishes only "
            f"what somebody subscribes to), busy (a subscriber of PREFIX/*/telemetry, declared before the window "
            f"until its first sample came, and a command put at {b['command_hz']} Hz), plain (a plain Zenoh "
            f"publisher process puts the same JSON at the same "
            f"rate to a subscriber in this process, its publishers declared as the bridge's are; the bridge as in "
            f"idle), idle200 (as idle, at {b['full_hz']} Hz) "
            f"and full ({b['full_hz']} Hz, the subscriber, no commands). The drives answer each window's start and "
            f"end with the rounds they have sent, so a window's estimates are known by their positions; after it, "
            f"the samples of its last estimates are awaited until one of a later estimate has come for each node. "
            f"Telemetry: the callback's time.time() minus the sample's stamp, the kernel's receive time of the frame "
            f"(for the plain pair, time.time() right before the JSON was made). Lost: the window's estimates against "
            f"the distinct ones that arrived. A command: its position setpoint is unique (negative, never a "
            f"position the drives send); the first SET_POSITION of node 0 carrying it, stamped by the kernel at a "
            f"listener on the same vcan, minus time.time() right before the put (a command the next one replaced "
            f"before the loop's next pass has no frame of its own and is not counted). CPU: utime and stime of the "
            f"bridge's processes over each window. An estimate's reading: idle200's share above idle's, divided by "
            f"the extra estimates per second (a difference of few windows' shares: noisy, shown, not judged). Per "
            f"telemetry sample: the busy windows' share above the idle windows', times their time, divided by the "
            f"samples received, given with the run's own noise: the same for the spread of the bridge's shares in "
            f"the windows where it does the same work (idle and plain: the estimates, nobody subscribed to it, no "
            f"commands), and judged against the goal with it added. The idle windows have the same "
            f"estimates, so reading and decoding them is in the "
            f"idle share and not in this figure; the bridge's first figure "
            f"({fmt_time_us(FIRST_BRIDGE_CPU_PER_SAMPLE_US)}), whose half is the goal, was taken when the idle "
            f"windows had no estimates and counted it. At {b['full_hz']} Hz the line shows the share above idle200, "
            f"no commands. The shares are the guest kernel's accounting, which can charge a task for time the host, "
            f"busy with other work, did not run the VM's CPUs, so the runs' figures scatter with the host's load. "
            f"Period: that listener's stamps of node 0's SET_POSITION, as in (3).{ros}{command} A line of a run "
            f"that measured nothing says so and why, and counts as not met.")
