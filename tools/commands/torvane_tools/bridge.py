"""torvane-bridge: one CAN bus on Zenoh, with the control loop kept on this computer.

It opens the link and one MotorController for the given motors, publishes every encoder
estimate the bus carries as JSON telemetry, and takes commands, state requests and stops
from Zenoh. The 2 ms loop and the emergency stop stay native, in the controller: the
network only carries telemetry out and commands in, and a network that goes quiet idles
the motors. Needs the torvane module and Zenoh's Python package (pip install '.[bridge]'
from a clone). docs/bridge.md is the whole story; `torvane-bridge --help` the short one.
"""

import argparse
import collections
import errno
import io
import json
import math
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from torvane_tools import stderr_tee
from torvane_tools.protocol import (
    CAN_EFF_FLAG,
    CAN_FRAME,
    CAN_RTR_FLAG,
    CLOSED_LOOP_CONTROL,
    GET_ENCODER_ESTIMATES,
    HEARTBEAT,
    IDLE,
    NO_SOCKETCAN,
    POSITION,
    TELEMETRY_MESSAGES,
    TORQUE,
    VELOCITY,
    arb_id,
    axis_state_name,
    command_of,
    node_of,
)

ZENOH_REQUIREMENT = "eclipse-zenoh==1.10.2"
MODES = {"position": POSITION, "velocity": VELOCITY, "torque": TORQUE}
COMMAND_FIELDS = ("position_setpoint", "velocity_setpoint", "torque_feedforward", "damping", "velocity_integrator",
                  "stiffness", "kp", "kd")
STATES = ("CLOSED_LOOP_CONTROL", "IDLE", "CLEAR_ERRORS")
MOTOR_IDS = (0, 1)  # what a MotorController drives: node id and record index at once
DEFAULT_COMMAND_TIMEOUT_MS = 100.0
FLOAT32_MAX = 3.4028234663852886e38  # a larger value becomes infinity in the records' single precision
# A heartbeat counts as an answer to an IDLE only when it was received this long after it:
# one sent before the drive took the IDLE may still be on its way.
HEARTBEAT_AFTER_IDLE_S = 0.02
BAD_INPUT, FAILED = 2, 1
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT}  # the library's emergency stop
WAIT_S = 0.25  # the longest the main thread waits in one call for a frame
# How long the commands of a client whose token went are refused: those it put before it
# went may still arrive (Zenoh delivers liveliness on a thread of its own), and must not
# re-arm the command the loss has just cleared. A client that goes on commanding after that
# is alive after all (a connection that dropped and came back).
LOST_CLIENT_GRACE_S = 1.0
# How long a request from a named client waits for the bridge to learn of its token. Zenoh
# may hand a new session's first samples to the bridge before the declaration of the token
# the session declared first (seen on a loaded machine: a client that declared its token,
# then commanded at once, was refused). The request is taken, in order, once the token is
# known, and refused as tokenless if it does not come in time or a stop comes first.
TOKEN_WAIT_S = 2.0
# The requests one client may have waiting for its token; older ones are refused.
MAX_AWAITING_TOKEN = 32
# The largest payload read at all. The largest valid command (eight fields, two numbers of
# 24 characters each) is under 700 bytes; anything beyond this is refused before decoding,
# so that no client can hold the interpreter (and with it the timeout) for long.
MAX_PAYLOAD_BYTES = 4096
# How long after an IDLE a node's heartbeat may still say CLOSED_LOOP_CONTROL before the
# bridge says its motor was not idled: five periods of an ODrive's default heartbeat
# (100 ms), so that one or two heartbeats lost on a busy bus do not make a false alarm.
IDLE_CONFIRM_S = 0.5
# A thread whose work fails this many times within FAILURE_WINDOW_S cannot carry on: the
# emergency stop ends the bridge rather than leave it idling and failing in a loop.
FAILURES_TO_GIVE_UP = 3
FAILURE_WINDOW_S = 10.0

# asm-generic/socket.h, which the socket module does not name
SO_TIMESTAMPNS = 35  # the kernel's receive time (CLOCK_REALTIME) of each frame
SO_RXQ_OVFL = 40  # the count of frames the socket had to drop
SO_RCVBUFFORCE = 33
TIMESPEC = struct.Struct("=qq")
U32 = struct.Struct("=I")
ANCILLARY_SIZE = socket.CMSG_SPACE(TIMESPEC.size) + socket.CMSG_SPACE(U32.size)
EXACT_STANDARD_ID = 0x7FF | CAN_EFF_FLAG | CAN_RTR_FLAG  # filter mask: one standard data frame id
ENCODER = struct.Struct("<ff")
HEARTBEAT_PAYLOAD = struct.Struct("<IB")
TIMEVAL = struct.Struct("=qq")
# The other messages a sample carries, decoded from the bridge's own socket as the link
# decodes them (the bytes it reads, the getters' names): command -> (layout, keys).
STATUS_MESSAGES = {
    message.command: (struct.Struct("<" + "f" * len(message.getters)), message.fields[:len(message.getters)])
    for message in TELEMETRY_MESSAGES if message.command not in (HEARTBEAT, GET_ENCODER_ESTIMATES)}


class Refused(Exception):
    """Input the bridge does not act on; the message says why."""


# ---------------------------------------------------------------- input

def _number(value, field: str, index: int) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise Refused(f"{field}[{index}] is {json.dumps(value)}, not a number")
    number = float(value)
    if not math.isfinite(number) or abs(number) > FLOAT32_MAX:
        raise Refused(f"{field}[{index}] is {value!r}: values must be finite single-precision numbers")
    return number


def _no_constants(name):
    raise Refused(f"{name} is not a number this bridge takes: values must be finite")


def parse_command(payload: bytes, motors: list) -> dict:
    """The fields a PREFIX/command payload sets, each a list with one value per motor in
    --motors order; Refused when any part of it is wrong, so that none of it is applied."""
    try:
        command = json.loads(payload.decode("utf-8"), parse_constant=_no_constants)
    except UnicodeDecodeError:
        raise Refused("the command is not UTF-8 text") from None
    except json.JSONDecodeError as error:
        raise Refused(f"the command is not JSON: {error}") from None
    except (ValueError, RecursionError):
        raise Refused("the command is not JSON this bridge can read") from None
    if not isinstance(command, dict):
        raise Refused(f"the command must be a JSON object of MotorCommand fields, not {type(command).__name__}")
    unknown = sorted(set(command) - set(COMMAND_FIELDS))
    if unknown:
        raise Refused(f"unknown keys {unknown}: a command takes {list(COMMAND_FIELDS)}")
    fields = {}
    for field, values in command.items():
        if not isinstance(values, list) or len(values) != len(motors):
            raise Refused(f"{field} must be a list of {len(motors)} numbers, one per motor of --motors "
                          f"{' '.join(map(str, motors))}, not {json.dumps(values)[:80]}")
        fields[field] = [_number(value, field, index) for index, value in enumerate(values)]
    return fields


def parse_state(payload: bytes) -> str:
    """The state a PREFIX/<node>/state payload asks for: a JSON string, or the bare word."""
    try:
        text = payload.decode("utf-8").strip()
    except UnicodeDecodeError:
        raise Refused("the state is not UTF-8 text") from None
    try:
        value = json.loads(text)
    except ValueError:
        value = text
    if value not in STATES:
        raise Refused(f"unknown state {json.dumps(value)[:80]}: one of {', '.join(STATES)}")
    return value


def node_of_key(key: str, prefix: str, motors: list) -> int:
    """The node of a PREFIX/<node>/state key; Refused unless it is one of --motors."""
    chunk = key[len(prefix) + 1:].split("/", 1)[0]
    if not chunk.isascii() or not chunk.isdigit() or int(chunk) not in motors:
        raise Refused(f"node {chunk!r} is not among --motors {' '.join(map(str, motors))}")
    return int(chunk)


# The library's lines that name a node it idled, or one whose heartbeat did not answer an
# IDLE (the emergency stop's "ESTOP:" and the feedback guard's "torvane:" forms): the
# `library` event gets that node and why, so that a client need not parse the text. The
# lines' tails carry numbers and advice that may change; what a client keys on is here.
LIBRARY_NODE_LINES = (
    (re.compile(r"torvane: node (\d+) has sent no encoder estimate (?:for \d+ ms|in the \d+ ms the loop waited for "
                r"one): its motor is idled\b"), "no_encoder_estimates"),
    (re.compile(r"(?:ESTOP|torvane): node (\d+) on \S+ still reports CLOSED_LOOP_CONTROL \d+ ms after its IDLE\b"),
     "closed_loop"),
    (re.compile(r"(?:ESTOP|torvane): node (\d+) on \S+ (?:sent no heartbeat in the \d+ ms after its IDLE|has sent no "
                r"heartbeat since the program opened the bus)\b"), "no_heartbeat"),
)


def library_fields(line: str) -> dict:
    """{"node": N, "reason": ...} for a library line of LIBRARY_NODE_LINES; {} for any other."""
    for pattern, reason in LIBRARY_NODE_LINES:
        found = pattern.match(line)
        if found:
            return {"node": int(found[1]), "reason": reason}
    return {}


def finite_or_none(value: float):
    return value if math.isfinite(value) else None


def dumps(value) -> str:
    return json.dumps(value, separators=(",", ":"), allow_nan=False)


TELEMETRY_JSON = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode  # one encoder for every sample


# ---------------------------------------------------------------- the bus, as the bridge reads it

class EncoderWatch:
    """A raw CAN socket of the bridge's own that takes only the telemetry of its motors,
    each frame with the kernel's receive time: it tells when an estimate arrives (the
    module has no callback), what a heartbeat said when, and the values a sample carries.
    Its queue holds some seconds of it at an ODrive's rates, and the kernel counts what a
    full one drops. It waits in the receive itself (SO_RCVTIMEO), not in a poll before it."""

    BUFFER_BYTES = 4 << 20

    def __init__(self, interface: str, motors: list):
        self.interface = interface
        self.motors = motors
        self.sock = None
        self.dropped = 0  # frames the kernel dropped on this socket, as it last said
        self.open()

    def open(self) -> None:
        sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        try:
            filters = b"".join(struct.pack("=II", arb_id(node, command), EXACT_STANDARD_ID)
                               for node in self.motors
                               for command in (GET_ENCODER_ESTIMATES, HEARTBEAT, *STATUS_MESSAGES))
            sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, filters)
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
            try:
                sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, self.BUFFER_BYTES)  # root (CAP_NET_ADMIN) only
            except OSError:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.BUFFER_BYTES)  # up to net.core.rmem_max
            sock.bind((self.interface,))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, TIMEVAL.pack(0, int(WAIT_S * 1e6)))
        except OSError:
            sock.close()
            raise
        self.sock = sock
        self.dropped = 0

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def receive(self):
        """The next frame, waiting WAIT_S for it at most (BlockingIOError): (can_id, payload,
        wall-clock receive time, frames the kernel has dropped on this socket so far)."""
        data, ancillary, _, _ = self.sock.recvmsg(CAN_FRAME.size, ANCILLARY_SIZE)
        can_id, length, payload = CAN_FRAME.unpack(data)
        stamp = None
        for level, kind, item in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(item) >= TIMESPEC.size:
                seconds, nanoseconds = TIMESPEC.unpack(item[:TIMESPEC.size])
                stamp = seconds + nanoseconds * 1e-9
            elif level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(item) >= 4:
                self.dropped = U32.unpack(item[:4])[0]
        return can_id, payload[:length], stamp if stamp is not None else time.time(), self.dropped


# ---------------------------------------------------------------- standard error

class LibraryLines:
    """The library writes its lines (a loop that cannot get its frames out, the bus's
    state, the emergency stop's) on file descriptor 2 from native threads. From here on
    descriptor 2 is a pipe to a `stderr_tee` process that copies everything to the real
    standard error and hands it to this object, which splits it into lines; the bridge's
    own messages go to the real standard error (sys.stderr) through OwnLines."""

    def __init__(self):
        real = os.dup(2)
        to_tee_read, to_tee_write = os.pipe()
        from_tee_read, from_tee_write = os.pipe()
        # Blocked signals stay blocked across exec: the tee starts immune to a Ctrl-C or a
        # SIGTERM sent to every process of the service, before it can ignore them itself; SIGQUIT,
        # which runs the stop too, stays blocked in it: it must outlive any stop to carry its lines.
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                                             signal.SIGQUIT})
        try:
            # The standard library is all it needs: without site (-S) and isolated (-I) an
            # interpreter starts in half the time, which a slow robot computer notices.
            self.tee = subprocess.Popen([sys.executable, "-I", "-S", stderr_tee.__file__],
                                        stdin=to_tee_read, stdout=from_tee_write, stderr=real, process_group=0)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            os.close(to_tee_read)
            os.close(from_tee_write)
        sys.stderr.flush()
        os.dup2(to_tee_write, 2)
        os.close(to_tee_write)
        sys.stderr = io.TextIOWrapper(io.FileIO(real, "w"), errors="backslashreplace", line_buffering=True,
                                      write_through=True)
        self.fd = from_tee_read
        os.set_blocking(self.fd, False)
        self._partial = b""

    def fileno(self) -> int:
        return self.fd

    def read(self):
        """The complete lines that arrived; None once the tee has ended."""
        try:
            chunk = os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return []
        if not chunk:
            return None
        *lines, self._partial = (self._partial + chunk).split(b"\n")
        return [line.decode("utf-8", "backslashreplace") for line in lines if line]


class OwnLines:
    """The bridge's own lines for the real standard error, written by a thread of their own:
    a terminal whose output is suspended, or a full pipe, holds that thread and never one
    that reports while holding the bridge's lock (the timeout's, Zenoh's). Past BACKLOG
    waiting lines, new ones are dropped, and how many is said once writing resumes."""

    BACKLOG = 1000

    def __init__(self, stream):
        self._stream = stream
        self._pending = collections.deque()
        self._dropped = 0
        self._writing = False
        self._changed = threading.Condition()
        threading.Thread(target=self._write, name="bridge stderr", daemon=True).start()

    def say(self, line: str) -> None:
        with self._changed:
            if len(self._pending) >= self.BACKLOG:
                self._dropped += 1
                return
            self._pending.append(line)
            self._changed.notify_all()

    def flush(self, timeout: float) -> None:
        """Waits until what was said is written, at most `timeout` seconds."""
        with self._changed:
            self._changed.wait_for(lambda: not self._pending and not self._writing, timeout)

    def _write(self) -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)  # they are for the main thread (main())
        while True:
            with self._changed:
                self._changed.wait_for(lambda: self._pending)
                lines = list(self._pending)
                self._pending.clear()
                dropped, self._dropped = self._dropped, 0
                self._writing = True
            if dropped:
                lines.append(f"torvane-bridge: {dropped} more lines dropped: standard error took nothing for a while")
            try:
                self._stream.write("".join(line + "\n" for line in lines))
                self._stream.flush()
            except Exception:  # noqa: BLE001 - nobody reads standard error any more; Zenoh still has the events
                pass
            with self._changed:
                self._writing = False
                self._changed.notify_all()


# ---------------------------------------------------------------- the bridge

class Bridge:
    """The controller and the link of one bus, and what Zenoh carries to and from them.

    Threads: the main thread reads the bus (telemetry, heartbeats), the library's lines
    and keeps the command timeout; Zenoh's threads deliver commands, state requests,
    stops and liveliness changes. `lock` serialises every change of the bridge's state
    and every frame the bridge itself sends."""

    def __init__(self, torvane, zenoh, session, opts, lines: LibraryLines, own_lines: OwnLines):
        self.torvane = torvane
        self.zenoh = zenoh
        self.opts = opts
        self.motors = opts.motors
        self.prefix = opts.prefix
        self.timeout_s = opts.command_timeout_ms / 1000.0
        self.telemetry_period = 1.0 / opts.telemetry_hz if opts.telemetry_hz else 0.0
        self.lines = lines
        self.own_lines = own_lines
        self.session = session
        self.lock = threading.Lock()
        # Held by whatever applies an input (Zenoh's input thread; the liveliness thread taking
        # the requests that waited for a token), so that inputs are taken in the order they came.
        # Always taken before `lock`.
        self.input_order = threading.RLock()
        self.stopping = threading.Event()
        self.threads = []
        self.watch = EncoderWatch(opts.interface, self.motors)
        self.link = torvane.ODriveSocket(opts.interface)
        self.controller = torvane.MotorController(self.link, self.motors)  # the stop signals: the stop
        self.controller.set_control_mode(torvane.ODriveControlMode(MODES[opts.mode]))
        self.loop_running = False
        self._fresh_command()
        self.last_activity = time.monotonic()
        self.idle_sent = dict.fromkeys(self.motors, 0.0)  # wall clock, as the heartbeats' stamps
        self.heartbeats = {}  # node -> (axis state, wall-clock receive time)
        self.last_published = dict.fromkeys(self.motors, 0.0)
        # What each node last broadcast besides its estimates, as the link's getters would
        # read it (0 before the first message); only the main thread touches it.
        self.latest = {node: {"torque_estimate": 0.0, "iq_setpoint": 0.0, "iq_measured": 0.0,
                              "fet_temperature": 0.0, "motor_temperature": 0.0, "bus_voltage": 0.0,
                              "bus_current": 0.0, "axis_state": axis_state_name(0), "axis_error": 0}
                       for node in self.motors}
        self.commanders = set()  # clients whose commands are applied and whose token lives
        self.lost_clients = {}  # client -> when its token went (monotonic): its commands are refused a while
        self.live_clients = set()  # clients whose liveliness token is declared
        self.awaiting_token = {}  # client -> [(arrival, sample)]: named requests before the token was known
        self.told_unprotected = set()  # clients without a token, taken (--allow-anonymous) since the last idle
        self.confirming = {}  # node -> (IDLE sent, answer due), wall clock as the heartbeats' stamps
        self.confirmed = set()  # nodes whose heartbeat has answered the last IDLE
        # How far the bus's reading has got: the receive time of the last frame it took,
        # and whether it is waiting for the next one (everything before taken).
        self.read_through = 0.0
        self.reader_waiting = False
        self.failures_lock = threading.Lock()
        self.failures = {}  # where -> the monotonic times of its last failures
        self.watch_error = None

        json_encoding = zenoh.Encoding.APPLICATION_JSON
        # Telemetry waits for a network that cannot take it rather than lose samples (only
        # the main thread, which reads the bus, waits; the kernel keeps its frames meanwhile
        # and says what it drops). Events go ahead of it, in a queue of their own, and are
        # dropped rather than wait: the timeout's thread must never be held up.
        self.events = session.declare_publisher(f"{self.prefix}/events", encoding=json_encoding,
                                                priority=zenoh.Priority.DATA_HIGH)
        # Express: each sample goes out at once, not batched with the next.
        self.telemetry = {node: session.declare_publisher(f"{self.prefix}/{node}/telemetry", encoding=json_encoding,
                                                          congestion_control=zenoh.CongestionControl.BLOCK,
                                                          express=True)
                          for node in self.motors}
        # Whether anybody subscribes, as Zenoh tells when it changes, not asked per sample.
        self.matching = dict.fromkeys(self.motors, False)
        self.matching_listeners = [self._listen_matching(node) for node in self.motors]
        # One subscriber for every input: Zenoh delivers the samples of one subscriber in the
        # order they were put, but those of several subscribers on threads of their own, so a
        # command put before a stop could otherwise be taken after it.
        self.subscribers = [
            session.declare_subscriber(f"{self.prefix}/**", self._guarded(self.on_input),
                                       allowed_origin=zenoh.Locality.REMOTE),
            session.liveliness().declare_subscriber(f"{self.prefix}/clients/*", self._guarded(self.on_client),
                                                    history=True),
        ]
        self.token = session.liveliness().declare_token(f"{self.prefix}/alive")

    def _listen_matching(self, node: int):
        def changed(status):
            self.matching[node] = status.matching
        listener = self.telemetry[node].declare_matching_listener(changed)
        self.matching[node] = self.telemetry[node].matching_status.matching
        return listener

    # -- events

    def event(self, kind: str, message: str, **details) -> None:
        """Writes an event on standard error and publishes it on PREFIX/events. A put that
        fails is said on standard error: it must not end the thread that reports."""
        self.own_lines.say(f"torvane-bridge: {message}")
        try:
            self.events.put(dumps({"event": kind, "message": message, **details, "stamp": time.time()}))
        except Exception as error:  # noqa: BLE001 - Zenoh's own errors, and anything else of a put
            self.own_lines.say(f"torvane-bridge: the {kind} event above could not be published on "
                               f"{self.prefix}/events: {error!r}")

    def refuse(self, key: str, reason: str) -> None:
        self.event("refused", f"{key} refused: {reason}", key=key, reason=reason)

    def _guarded(self, handler):
        """A Zenoh callback whose failure is handled as any thread's (failed()), not lost in Zenoh's thread."""
        def call(sample):
            try:
                handler(sample)
            except Exception as error:  # noqa: BLE001 - the bridge must not go on as if nothing happened
                self.failed(f"Zenoh's delivery of {sample.key_expr}", error)
        return call

    def failed(self, where: str, error: Exception) -> None:
        """An unexpected exception in one of the bridge's threads: every motor idled, the loop
        stopped, the failure on PREFIX/events and standard error; the thread carries on. Where
        the idle fails too, or the same work fails again and again, nothing here can be
        trusted to keep the timeout: the emergency stop ends the bridge."""
        now = time.monotonic()
        with self.failures_lock:
            recent = self.failures.setdefault(where, collections.deque(maxlen=FAILURES_TO_GIVE_UP))
            recent.append(now)
            repeated = len(recent) == FAILURES_TO_GIVE_UP and now - recent[0] < FAILURE_WINDOW_S
        text = f"{type(error).__name__}: {error}"
        try:
            with self.lock:
                self._idle_all("error", f"internal error in {where} ({text}): every motor idled, the loop stopped "
                                        f"until a CLOSED_LOOP_CONTROL request", where=where, error=text)
        except Exception as idle_error:  # noqa: BLE001
            self.emergency_stop(f"internal error in {where} ({text}), and idling the motors failed too "
                                f"({type(idle_error).__name__}: {idle_error})")
        if repeated:
            self.emergency_stop(f"{where} failed {FAILURES_TO_GIVE_UP} times within {FAILURE_WINDOW_S:g} s, "
                                f"last with {text}")

    def emergency_stop(self, why: str) -> None:
        """Ends the bridge through the library's emergency stop (every motor IDLE, exit status
        15): the bridge signals itself, and this thread waits for the end."""
        self.event("error", f"{why}: emergency stop", fatal=True)
        self.own_lines.flush(1.0)
        os.kill(os.getpid(), signal.SIGTERM)  # taken by the main thread, the only one not blocking it
        time.sleep(60.0)
        os._exit(FAILED)  # the stop did not end the process: never leave it running without its deadman

    def _thread(self, where: str, body, vital: bool = True):
        """A thread of the bridge: the stop signals are the main thread's (main()). A body
        that raises, or a vital one that ends while the bridge runs, ends the bridge."""
        def run():
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            try:
                body()
            except BaseException as error:  # noqa: BLE001
                self.emergency_stop(f"{where} ended with {type(error).__name__}: {error}")
            if vital and not self.stopping.is_set():
                self.emergency_stop(f"{where} ended")
        return threading.Thread(target=run, name=f"bridge {where}", daemon=True)

    # -- the running command

    def _fresh_command(self) -> None:
        """All 0, which in every mode applies no torque of the bridge's own: limp in POSITION and
        VELOCITY mode (their gains are 0), no torque in TORQUE mode. Positions not given by a
        command before the loop starts hold where the axes are then (_start_loop)."""
        self.command = self.torvane.MotorCommand()
        self.positions_given = set()
        self.controller.update_command(self.command)

    def _start_loop(self) -> None:
        position = self.command.position_setpoint
        for node in self.motors:
            if node not in self.positions_given:
                position[node] = self.link.getPositionEstimate(node)
        self.command.position_setpoint = position
        self.controller.update_command(self.command)
        self.controller.initialize_control_thread()
        self.loop_running = True

    def _idle_all(self, kind: str, message: str, **details) -> None:
        """The bridge's own stop: the loop stops, every motor gets IDLE, the running command
        starts afresh and the commanding clients are forgotten. Called with the lock held.
        Where the controller fails, the IDLE goes out through the link, and the failure is
        raised once everything else is done."""
        failure = None
        if self.loop_running:
            self.loop_running = False
            try:
                self.controller.stop_control_thread()
            except Exception as error:  # noqa: BLE001 - raised below, after the IDLE
                failure = error
        try:
            self.controller.set_axis_state(self.torvane.ODriveAxisState.IDLE)
        except Exception as error:  # noqa: BLE001
            failure = failure or error
            for node in self.motors:
                self.link.setAxisState(node, IDLE)
        self._idle_sent(self.motors)
        self.commanders.clear()
        self.told_unprotected.clear()
        self._refuse_awaiting(None, f"every motor was idled ({kind}) while it waited for its client's token")
        self.last_activity = time.monotonic()
        try:
            self._fresh_command()
        except Exception as error:  # noqa: BLE001
            failure = failure or error
        self.event(kind, message, idled=self.motors, **details)
        if failure is not None:
            raise failure

    def _idle_sent(self, nodes) -> None:
        """IDLE has just been sent to `nodes`: their heartbeats are watched for its answer
        (check_idle_answered). A node still awaited keeps the time its answer is due, so that
        IDLEs repeated faster than that still come to a verdict."""
        sent = time.time()
        for node in nodes:
            self.idle_sent[node] = sent
            due = self.confirming[node][1] if node in self.confirming else sent + IDLE_CONFIRM_S
            self.confirming[node] = (sent, due)
            self.confirmed.discard(node)

    def _heartbeat(self, node: int, state: int, stamp: float) -> None:
        """A heartbeat of a motor. Called with the lock held."""
        self.heartbeats[node] = (state, stamp)
        if node in self.confirming and stamp > self.confirming[node][0] + HEARTBEAT_AFTER_IDLE_S \
                and state != CLOSED_LOOP_CONTROL:
            del self.confirming[node]
            self.confirmed.add(node)
            self._verdict()

    def check_idle_answered(self) -> None:
        """Nodes whose heartbeat has not said anything but CLOSED_LOOP_CONTROL by the time
        their IDLE's answer was due: said on the events and standard error."""
        with self.lock:
            now = time.time()
            late = sorted(node for node, (_, due) in self.confirming.items() if now >= due and self._read_up_to(due))
            if not late:
                return
            for node in late:
                sent = self.confirming.pop(node)[0]
                _, at = self.heartbeats.get(node, (None, 0.0))
                # One event per node, with `node` and `reason` for clients that act on it; `nodes`,
                # `closed_loop` and `silent` as lists, as clients of one event for all had them.
                if at > sent + HEARTBEAT_AFTER_IDLE_S:
                    said, reason, closed, silent = "still reports CLOSED_LOOP_CONTROL", "closed_loop", [node], []
                else:
                    said, reason, closed, silent = "sent no heartbeat", "no_heartbeat", [], [node]
                self.event("idle_unconfirmed", f"node {node} {said} {IDLE_CONFIRM_S:g} s after its IDLE: its motor "
                                               f"may still be driven; check the drive and the bus", node=node,
                           reason=reason, nodes=[node], closed_loop=closed, silent=silent)
            self._verdict()

    def _read_up_to(self, moment: float) -> bool:
        """Whether every frame received before `moment` has been taken: a heartbeat that
        answered in time, still waiting in the socket behind a busy reader, is no silence."""
        if self.read_through >= moment:
            return True
        sock = self.watch.sock
        if not self.reader_waiting or sock is None:
            return sock is None
        try:
            readable, _, _ = select.select([sock], [], [], 0)
        except (OSError, ValueError):  # closed under us: nothing left to take
            return True
        return not readable

    def _verdict(self) -> None:
        """Once no node is awaited any more: the nodes whose heartbeat answered the IDLE."""
        if not self.confirming and self.confirmed:
            nodes = sorted(self.confirmed)
            self.confirmed.clear()
            for node in nodes:
                self.event("idle_confirmed", f"node {node} left closed loop: idle confirmed by its heartbeat",
                           node=node, reason="heartbeat", nodes=[node])

    def _closed_loop_nodes(self) -> list:
        """Motors whose last heartbeat, received well after the last IDLE sent to them, says
        CLOSED_LOOP_CONTROL."""
        return [node for node, (state, at) in sorted(self.heartbeats.items())
                if state == CLOSED_LOOP_CONTROL and at > self.idle_sent[node] + HEARTBEAT_AFTER_IDLE_S]

    # -- Zenoh's side

    def on_input(self, sample) -> None:
        with self.input_order:
            self._take_input(sample)

    def _take_input(self, sample) -> None:
        key = str(sample.key_expr)
        rest = key[len(self.prefix) + 1:]
        if rest != "command" and rest != "stop" and not (rest.endswith("/state") and rest.count("/") == 1):
            return  # anything else under the prefix (another program's keys) is not the bridge's input
        size = len(sample.payload)
        if size > MAX_PAYLOAD_BYTES and rest != "stop":
            self.refuse(key, f"{size} bytes: the bridge reads at most {MAX_PAYLOAD_BYTES} (a command is some hundred)")
            return
        if rest == "command":
            self.on_command(sample)
        elif rest == "stop":
            self.on_stop(sample)
        else:
            self.on_state(sample)

    @staticmethod
    def client_of(sample):
        """The name a sample's attachment gives; None without one."""
        if sample.attachment is None:
            return None
        try:
            return sample.attachment.to_string()
        except Exception:  # noqa: BLE001 - zenoh raises its own error for bytes that are not text
            raise Refused("the attachment must be the client's name, as UTF-8 text") from None

    def _await_token(self, client, sample) -> bool:
        """Whether the request `sample` from `client` waits for the client's token instead of
        being judged now: a named client not yet known to hold one, whose token did not just
        go, while requests take only clients with tokens (or while earlier requests of the
        same client wait, so that its requests keep their order). Called with the lock held."""
        waiting = self.awaiting_token.get(client)
        if waiting is None:
            if (client is None or client in self.live_clients or self.opts.allow_anonymous
                    or time.monotonic() - self.lost_clients.get(client, -math.inf) < LOST_CLIENT_GRACE_S):
                return False
            waiting = self.awaiting_token[client] = []
        waiting.append((time.monotonic(), sample))
        if len(waiting) > MAX_AWAITING_TOKEN:
            _, oldest = waiting.pop(0)
            self.refuse(str(oldest.key_expr), self._tokenless(client) + f" (more than {MAX_AWAITING_TOKEN} requests "
                                                                         f"waited for it)")
        return True

    def _tokenless(self, client) -> str:
        return (f"client {client!r} holds no liveliness token {self.prefix}/clients/{client}: declare it "
                f"before commanding (its loss idles the motors), or start the bridge with --allow-anonymous")

    def _refuse_awaiting(self, client, reason) -> None:
        """Refuses every request of `client` (of every client for None) that waits for its
        token. Called with the lock held."""
        for name in [client] if client is not None else list(self.awaiting_token):
            for _, sample in self.awaiting_token.pop(name, []):
                self.refuse(str(sample.key_expr), reason or self._tokenless(name))

    def expire_awaiting(self) -> None:
        """Refuses the requests that waited TOKEN_WAIT_S for a token that did not come."""
        with self.lock:
            now = time.monotonic()
            for client, waiting in list(self.awaiting_token.items()):
                while waiting and now - waiting[0][0] >= TOKEN_WAIT_S:
                    _, sample = waiting.pop(0)
                    self.refuse(str(sample.key_expr),
                                self._tokenless(client) + f" (none came within {TOKEN_WAIT_S:g} s)")
                if not waiting:
                    del self.awaiting_token[client]

    def _refusal(self, client):
        """Why a request from `client` that can move a motor is refused, or None when it is
        taken: the same rules for commands and CLOSED_LOOP_CONTROL requests. Called with the
        lock held."""
        if time.monotonic() - self.lost_clients.get(client, -math.inf) < LOST_CLIENT_GRACE_S:
            return (f"client {client!r} has just lost its liveliness: its requests are not taken until its token "
                    f"is back or {LOST_CLIENT_GRACE_S:g} s have passed")
        if client in self.live_clients:
            return None
        if not self.opts.allow_anonymous:
            if client is None:
                return (f"no client named: put with the attachment NAME of a liveliness token "
                        f"{self.prefix}/clients/NAME (its loss idles the motors), or start the bridge with "
                        f"--allow-anonymous")
            return self._tokenless(client)
        if client not in self.told_unprotected:
            self.told_unprotected.add(client)
            who = "a client with no name" if client is None else f"client {client!r}, which holds no token,"
            self.event("unprotected", f"{who} moves the motors: its loss is noticed only by the command timeout",
                       client=client)
        return None

    def on_command(self, sample) -> None:
        key = str(sample.key_expr)
        try:
            fields = parse_command(bytes(sample.payload.to_bytes()), self.motors)
            client = self.client_of(sample)
        except Refused as refusal:
            self.refuse(key, str(refusal))
            return
        with self.lock:
            if self._await_token(client, sample):
                return
            refusal = self._refusal(client)
            if refusal is None:
                self._apply(fields, client)
        if refusal:
            self.refuse(key, refusal)

    def _apply(self, fields: dict, client) -> None:
        """A command's fields into the running command. Called with the lock held."""
        for field, values in fields.items():
            current = getattr(self.command, field)
            for node, value in zip(self.motors, values, strict=True):
                current[node] = value
            setattr(self.command, field, current)
        if "position_setpoint" in fields:
            self.positions_given.update(self.motors)
        self.controller.update_command(self.command)
        self.last_activity = time.monotonic()
        if client is not None and client in self.live_clients:
            self.commanders.add(client)

    def on_state(self, sample) -> None:
        key = str(sample.key_expr)
        try:
            node = node_of_key(key, self.prefix, self.motors)
            state = parse_state(bytes(sample.payload.to_bytes()))
            client = self.client_of(sample) if state == "CLOSED_LOOP_CONTROL" else None
        except Refused as refusal:
            self.refuse(key, str(refusal))
            return
        with self.lock:
            if state == "CLOSED_LOOP_CONTROL":
                if self._await_token(client, sample):
                    return
                refusal = self._refusal(client)
                if refusal is None:
                    if not self.loop_running:
                        self._start_loop()
                    # A drive that rebooted has forgotten the mode.
                    self.link.setControlMode(node, MODES[self.opts.mode])
                    self.link.setAxisState(node, CLOSED_LOOP_CONTROL)
                    self.confirming.pop(node, None)
                    self.last_activity = time.monotonic()
                    if client is not None and client in self.live_clients:
                        self.commanders.add(client)
            elif state == "IDLE":
                refusal = None
                self.link.setAxisState(node, IDLE)
                self._idle_sent([node])
            else:
                refusal = None
                self.link.clearErrors(node)
            if refusal is None:
                self.event("state", f"node {node}: {state} sent", node=node, state=state)
        if refusal:
            self.refuse(key, refusal)

    def on_stop(self, sample) -> None:
        with self.lock:
            self._idle_all("stop", f"stop on {sample.key_expr}: every motor idled, the loop stopped until a "
                                   f"CLOSED_LOOP_CONTROL request")

    def on_client(self, sample) -> None:
        client = str(sample.key_expr)[len(self.prefix) + len("/clients/"):]
        if sample.kind != self.zenoh.SampleKind.DELETE:
            with self.input_order:
                with self.lock:
                    self.lost_clients.pop(client, None)
                    self.live_clients.add(client)
                    waiting = self.awaiting_token.pop(client, [])
                for _, request in waiting:  # in the order they came, before any later input
                    self._take_input(request)
            return
        with self.lock:
            self.live_clients.discard(client)
            self._refuse_awaiting(client, f"client {client!r} lost its liveliness while its request waited for it")
            # Its last commands may still be on their way (another thread delivers them).
            self.lost_clients[client] = time.monotonic()
            if client not in self.commanders:
                return
            self.commanders.discard(client)
            if self.commanders or not (self.loop_running or self._closed_loop_nodes()):
                return
            self._idle_all("client_lost", f"client {client!r}, the last that sent commands, lost its liveliness: "
                                          f"every motor idled", client=client)

    # -- the bus's side, on the main thread

    def check_timeout(self) -> None:
        with self.lock:
            quiet_s = time.monotonic() - self.last_activity
            if quiet_s < self.timeout_s:
                return
            closed = self._closed_loop_nodes()
            if not (self.loop_running or closed):
                return
            quiet = f"no command for {self.opts.command_timeout_ms:g} ms"
            if not self.loop_running:
                quiet += f" while node {', '.join(map(str, closed))} reports CLOSED_LOOP_CONTROL"
            # quiet_ms: when it was noticed, so how late (a held interpreter, a busy machine).
            self._idle_all("timeout", f"{quiet}: every motor idled", timeout_ms=self.opts.command_timeout_ms,
                           quiet_ms=round(quiet_s * 1000.0, 1))

    def publish_telemetry(self, node: int, payload: bytes, stamp: float) -> None:
        """One sample per encoder estimate: position and velocity from this very frame, the
        rest as the node last broadcast it."""
        if not self.matching[node]:
            return  # nobody subscribes: no sample to make
        if self.telemetry_period and stamp - self.last_published[node] < self.telemetry_period:
            return
        self.last_published[node] = stamp
        position, velocity = ENCODER.unpack_from(payload)
        sample = {"position": finite_or_none(position), "velocity": finite_or_none(velocity)}
        sample.update(self.latest[node])
        sample["stamp"] = stamp
        self.telemetry[node].put(TELEMETRY_JSON(sample))

    def read_bus(self) -> None:
        """The main thread's work, until the process ends: every frame of the bridge's
        socket, as it arrives."""
        reported_drops = 0
        last_drop_report = 0.0
        while True:
            if self.watch.sock is None:
                time.sleep(0.5)
                self._reopen_watch()
                reported_drops = 0
                continue
            self.reader_waiting = True
            try:
                can_id, payload, stamp, dropped = self.watch.receive()
            except (InterruptedError, BlockingIOError):
                continue
            except OSError as error:
                self._bus_error(error)
                continue
            finally:
                self.reader_waiting = False
            self.watch_error = None
            try:
                self.take_frame(can_id, payload, stamp)
            except Exception as error:  # noqa: BLE001 - failed() decides what the bridge does about it
                self.failed("the bus's reading", error)
            self.read_through = stamp
            if dropped != reported_drops and time.monotonic() - last_drop_report >= 1.0:
                self.event("telemetry_lost", f"{dropped - reported_drops} frames of {self.opts.interface} dropped "
                                             f"before the bridge read them: it cannot keep up; telemetry is missing "
                                             f"their estimates", frames=dropped - reported_drops)
                reported_drops, last_drop_report = dropped, time.monotonic()

    def take_frame(self, can_id: int, payload: bytes, stamp: float) -> None:
        node, command = node_of(can_id), command_of(can_id)
        if command == GET_ENCODER_ESTIMATES:
            if len(payload) >= ENCODER.size:
                self.publish_telemetry(node, payload, stamp)
        elif command == HEARTBEAT:
            if len(payload) >= HEARTBEAT_PAYLOAD.size:
                error, state = HEARTBEAT_PAYLOAD.unpack_from(payload)
                self.latest[node].update(axis_state=axis_state_name(state), axis_error=error)
                with self.lock:
                    self._heartbeat(node, state, stamp)
        else:
            layout, keys = STATUS_MESSAGES[command]
            if len(payload) >= layout.size:
                self.latest[node].update(zip(keys, map(finite_or_none, layout.unpack_from(payload)), strict=True))

    def _bus_error(self, error: OSError) -> None:
        if error.errno != self.watch_error:
            self.watch_error = error.errno
            self.event("bus", f"reading {self.opts.interface}: {error.strerror or error}", errno=error.errno)
        if error.errno == errno.ENODEV:  # the interface is gone: bind again once it is back
            self.watch.close()
        else:
            time.sleep(0.01)  # an error the socket keeps reporting must not spin

    def _reopen_watch(self) -> None:
        try:
            self.watch.open()
        except OSError:
            return
        self.event("bus", f"reading {self.opts.interface} again")
        self.watch_error = None

    def _keep_timeout(self) -> None:
        tick = min(max(self.timeout_s / 10.0, 0.002), 0.02)
        while not self.stopping.wait(tick):
            try:
                self.check_timeout()
                self.check_idle_answered()
                self.expire_awaiting()
            except Exception as error:  # noqa: BLE001 - failed() decides what the bridge does about it
                self.failed("the timeout's thread", error)

    def _forward_lines(self) -> None:
        while not self.stopping.is_set():
            try:
                if not select.select([self.lines], [], [], 0.5)[0]:
                    continue
                got = self.lines.read()
                if got is None:
                    return  # the tee has ended: nothing more will come
                for line in got:
                    self.events.put(dumps({"event": "library", "message": line, **library_fields(line),
                                           "stamp": time.time()}))
            except Exception as error:  # noqa: BLE001
                self.failed("the library's lines", error)

    def run(self) -> None:
        """Until the process ends (by a signal of the emergency stop): the bus on
        this thread, the command timeout and the library's lines on threads of their own,
        which close() stops."""
        self.threads = [self._thread("the timeout's thread", self._keep_timeout)]
        if self.lines is not None:
            self.threads.append(self._thread("the library's lines", self._forward_lines, vital=False))
        for thread in self.threads:
            thread.start()
        self.read_bus()



# ---------------------------------------------------------------- command line

def motor_id(text: str) -> int:
    try:
        number = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a node id") from None
    if number not in MOTOR_IDS:
        raise argparse.ArgumentTypeError(
            f"node {number} cannot be a motor: a MotorController drives the axes with node ids 0 and 1")
    return number


def positive_ms(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of milliseconds") from None
    if not 0.0 < value <= 3_600_000.0:
        raise argparse.ArgumentTypeError(f"{text} ms is not a timeout: more than 0, at most an hour")
    return value


def rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a rate in Hz") from None
    if not 0.0 <= value < math.inf:
        raise argparse.ArgumentTypeError(f"{text} is not 0 or a positive rate")
    return value


def key_prefix(text: str) -> str:
    chunks = text.split("/")
    if not text or any(not chunk or set(chunk) & set("*$?#") for chunk in chunks):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a prefix: chunks separated by '/', none empty, no '*', '$', '?' or '#'")
    return text


EPILOG = """\
keys (PREFIX/... ; JSON payloads):
  PREFIX/<node>/telemetry  out  one object per encoder estimate the bus carries for that node
                                (at most --telemetry-hz per node when given): position (turns),
                                velocity (turns/s), torque_estimate (Nm), iq_setpoint and
                                iq_measured (A), fet_temperature and motor_temperature (degC),
                                bus_voltage (V), bus_current (A), axis_state (name), axis_error
                                (bit field), stamp (s, wall clock, when the frame was received)
  PREFIX/command           in   {"kp": [8, 8], "position_setpoint": [0.5, -0.5], ...}: MotorCommand
                                fields, one value per motor in --motors order; the keys given
                                replace those of the running command; at most 4096 bytes
  PREFIX/<node>/state      in   "CLOSED_LOOP_CONTROL", "IDLE" or "CLEAR_ERRORS"
  PREFIX/stop              in   any value: every motor IDLE, the loop stopped until a
                                CLOSED_LOOP_CONTROL request
  PREFIX/events            out  {"event": KIND, "message": ..., "stamp": ...}: refused input,
                                timeouts, stops, state requests sent, idles confirmed or not by
                                the heartbeats, the bridge's own failures, the library's lines
  PREFIX/alive             liveliness token while the bridge runs
  PREFIX/clients/NAME      liveliness token of a commanding client, which puts its commands
                                and CLOSED_LOOP_CONTROL requests with the attachment NAME

safety:
  The loop and the emergency stop stay in the native controller. With the loop running or
  any motor reporting CLOSED_LOOP_CONTROL, no accepted command for --command-timeout-ms,
  or the loss of the last commanding client's token, idles every motor and stops the loop.
  Commands and CLOSED_LOOP_CONTROL requests are taken only from a client that holds its
  token (--allow-anonymous: from any, said on the events). A failure of the bridge's own
  idles every motor; one it cannot carry on from ends it in the emergency stop. SIGINT,
  SIGTERM, SIGHUP and SIGQUIT are the library's emergency stop: every motor IDLE, exit status
  the signal's number.

examples:
  torvane-bridge can0 --motors 0 1 --mode position --prefix robot/left --listen tcp/0.0.0.0:7447
  torvane-bridge vcan0 --motors 0 1 --mode torque --prefix robot/left --zenoh-config bridge.json5
"""


class OneLineParser(argparse.ArgumentParser):
    """A bad command line is one line, in the bridge's words, not the usage and then the error."""

    def error(self, message):
        self.exit(BAD_INPUT, f"{self.prog}: {message} ({self.prog} --help shows every option)\n")


def parse_args(argv=None):
    parser = OneLineParser(
        prog="torvane-bridge",
        description="One CAN bus of ODrives on Zenoh: telemetry out, commands in, the control loop and the "
                    "emergency stop kept on this computer (docs/bridge.md).",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("interface", metavar="IFACE", help="SocketCAN interface, e.g. can0")
    parser.add_argument("--motors", type=motor_id, nargs="+", required=True, metavar="NODE",
                        help="the motors' node ids, 0 and/or 1; command lists follow this order")
    parser.add_argument("--mode", choices=sorted(MODES), required=True, help="the controller's control mode")
    parser.add_argument("--prefix", type=key_prefix, required=True,
                        help="Zenoh key prefix of this bus, e.g. robot/left")
    parser.add_argument("--command-timeout-ms", type=positive_ms, default=DEFAULT_COMMAND_TIMEOUT_MS, metavar="MS",
                        help="idle every motor after this long without a command while the loop runs or a motor "
                             "is in closed loop (default: %(default)g)")
    parser.add_argument("--allow-anonymous", action="store_true",
                        help="take commands and CLOSED_LOOP_CONTROL requests from clients that hold no liveliness "
                             "token (default: refused); their loss is noticed only by the command timeout")
    parser.add_argument("--telemetry-hz", type=rate, default=0.0, metavar="HZ",
                        help="publish at most this many telemetry samples per node and second (default: 0, every "
                             "encoder estimate)")
    zenoh_options = parser.add_argument_group("Zenoh")
    zenoh_options.add_argument("--listen", type=endpoint("--listen"), action="append", default=[],
                               metavar="ENDPOINT",
                               help="listen on this endpoint, e.g. tcp/0.0.0.0:7447 (repeatable)")
    zenoh_options.add_argument("--connect", type=endpoint("--connect"), action="append", default=[],
                               metavar="ENDPOINT",
                               help="connect to this endpoint, e.g. tcp/192.168.1.10:7447 (repeatable)")
    zenoh_options.add_argument("--zenoh-config", metavar="FILE",
                               help="Zenoh configuration file (JSON5) for anything else: mode, scouting, TLS, access "
                                    "control; --listen and --connect replace its endpoints of their kind")
    opts = parser.parse_args(argv)
    if len(set(opts.motors)) != len(opts.motors):
        parser.error("--motors names a node twice")
    return opts


# Zenoh's locators: PROTOCOL/ADDRESS[?METADATA][#CONFIG]; those of the IP protocols have a port.
ENDPOINT = re.compile(r"(?P<protocol>[a-z0-9-]+)/(?P<address>[^?#]+)(\?[^#]*)?(#.*)?")
IP_ADDRESS = re.compile(r"(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_.-]+):(?P<port>[0-9]{1,5})")
IP_PROTOCOLS = {"tcp", "udp", "tls", "quic", "ws"}
OTHER_PROTOCOLS = {"unixsock-stream", "unixpipe", "serial", "vsock"}
RUST_LOCATION = re.compile(r"\s+at\s+\S+\.rs:\d+\.?")
RUST_OS_ERROR = re.compile(r'\[?Os \{ code: \d+, kind: \w+, message: "((?:[^"\\]|\\.)*)" \}\]?')


def endpoint(option: str):
    """An argparse type for --listen and --connect: the endpoint, or a line that shows a right one."""
    example = "tcp/0.0.0.0:7447" if option == "--listen" else "tcp/192.168.1.10:7447"

    def check(text: str) -> str:
        found = ENDPOINT.fullmatch(text)
        protocol = found["protocol"] if found else None
        if protocol in OTHER_PROTOCOLS:
            return text
        ip = IP_ADDRESS.fullmatch(found["address"]) if found and protocol in IP_PROTOCOLS else None
        if ip is None or int(ip["port"]) > 65535:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not an endpoint: PROTOCOL/HOST:PORT with PROTOCOL one of "
                f"{', '.join(sorted(IP_PROTOCOLS))}, e.g. {example}")
        return text
    check.__name__ = "endpoint"
    return check


def zenoh_words(error) -> str:
    """What a Zenoh error says, without the places in Zenoh's own source it names."""
    text = str(error)
    found = re.search(r'msg: "((?:[^"\\]|\\.)*)"', text)
    if found:
        text = found.group(1).replace('\\"', '"')
    text = RUST_LOCATION.sub("", text)
    text = RUST_OS_ERROR.sub(lambda found: found.group(1), text)
    where = re.search(r"-->\s*(\d+):(\d+)", text)
    expected = re.search(r"=\s*(.+)$", text.strip(), re.S)
    if where and expected:  # a JSON5 syntax error drawn over several lines
        text = f"line {where[1]}, column {where[2]}: {expected[1]}"
    return " ".join(text.split()).rstrip(".")


def zenoh_config(zenoh, opts):
    """The session's configuration; Refused with the bridge's own words when it is wrong."""
    example = 'e.g. { mode: "peer", listen: { endpoints: ["tcp/0.0.0.0:7447"] } }'
    if opts.zenoh_config:
        if not os.path.isfile(opts.zenoh_config):
            raise Refused(f"--zenoh-config {opts.zenoh_config}: no such file")
        try:
            config = zenoh.Config.from_file(opts.zenoh_config)
        except zenoh.ZError as error:
            raise Refused(f"--zenoh-config {opts.zenoh_config} is not a Zenoh configuration (JSON5, {example}): "
                          f"{zenoh_words(error)}") from None
    else:
        config = zenoh.Config()
    for key, endpoints in (("listen/endpoints", opts.listen), ("connect/endpoints", opts.connect)):
        if endpoints:
            try:
                config.insert_json5(key, json.dumps(endpoints))
            except zenoh.ZError as error:
                raise Refused(f"{key.split('/')[0]} endpoints {' '.join(endpoints)}: {zenoh_words(error)}") from None
    return config


def session_place(opts) -> str:
    """Where the session was to listen and connect, as the command line and the file said."""
    said = [f"{verb} {' '.join(endpoints)}" for verb, endpoints in (("listening on", opts.listen),
                                                                     ("connecting to", opts.connect)) if endpoints]
    if opts.zenoh_config:
        said.append(f"configured by {opts.zenoh_config}")
    return f" ({', '.join(said)})" if said else ""


def fail(message: str, status: int = FAILED) -> int:
    print(f"torvane-bridge: {message}", file=sys.stderr, flush=True)
    return status


def main(argv=None) -> int:
    opts = parse_args(argv)
    try:
        import zenoh
    except ImportError:
        return fail(f"Zenoh's Python package is not installed: pip install '{ZENOH_REQUIREMENT}', or install torvane "
                    f"with its bridge extra (pip install '.[bridge]' in a clone of torvane)")
    try:
        import torvane
    except ImportError as error:
        return fail(f"the torvane module cannot be imported ({error}): pip install . in a clone of torvane")
    if os.environ.get("RUST_LOG"):
        zenoh.init_log_from_env_or("error")  # Zenoh's own log, on standard output: why a peer was refused
    try:
        config = zenoh_config(zenoh, opts)
    except Refused as error:
        return fail(str(error), BAD_INPUT)
    except (OSError, ValueError) as error:
        return fail(f"--zenoh-config {opts.zenoh_config}: {error}", BAD_INPUT)
    lines = LibraryLines()
    own_lines = OwnLines(sys.stderr)
    # Only the main thread takes the signals of the emergency stop, and it never waits
    # long in one call: Zenoh's threads (started here; they start the others) and the
    # bridge's own block both. (A sanitizer's runtime, for one, runs a handler only when the
    # thread that got the signal next makes a call it intercepts, which a thread asleep in a
    # futex or a receive may not do for a long time.)
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        session = zenoh.open(config)
        bridge = Bridge(torvane, zenoh, session, opts, lines, own_lines)
    except zenoh.ZError as error:
        return fail(f"cannot open a Zenoh session{session_place(opts)}: {zenoh_words(error)} (an endpoint is an "
                    f"address of this computer to listen on, e.g. tcp/0.0.0.0:7447, or of a router or robot to "
                    f"connect to, e.g. tcp/192.168.1.10:7447; the TLS files of a configuration: docs/bridge.md)")
    except (OSError, RuntimeError) as error:
        session.close()
        text = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        if isinstance(error, OSError) and error.errno == errno.EAFNOSUPPORT:
            text = NO_SOCKETCAN
        return fail(f"cannot open CAN interface {opts.interface}: {text}")
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    own_lines.say(f"torvane-bridge: {opts.interface} motors {' '.join(map(str, opts.motors))} ({opts.mode} mode) on "
                  f"{opts.prefix}/**; command timeout {opts.command_timeout_ms:g} ms")
    try:
        bridge.run()
        why = "the bus's reading ended"
    except BaseException as error:  # noqa: BLE001
        why = f"the bus's reading ended with {type(error).__name__}: {error}"
    # Only a failure of the bridge itself gets here (a signal ends the process in the
    # emergency stop): the motors must not keep their last command.
    bridge.emergency_stop(why)
    return FAILED


if __name__ == "__main__":
    sys.exit(main())
