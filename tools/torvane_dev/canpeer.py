"""A raw SocketCAN endpoint that plays the ODrive side of the bus in tests."""

import atexit
import contextlib
import errno
import os
import select
import socket
import struct
import subprocess
import sys
import time
from typing import NamedTuple

from torvane_dev.protocol import (
    CAN_FRAME,
    CAN_RAW_FD_FRAMES,
    CANFD_BRS,
    CANFD_FRAME,
    CLEAR_ERRORS,
    GET_ENCODER_ESTIMATES,
    HEARTBEAT,
    MAX_NODE,
    SO_RCVBUFFORCE,
    SO_TIMESTAMPNS,
    arb_id,
    command_filter,
    command_of,
    node_of,
)

# clearErrors(63): what a test sends after its setup, so that reading the bus up
# to this frame leaves only what came after it, and that nothing came before it.
MARKER = arb_id(MAX_NODE, CLEAR_ERRORS)

SO_MEMINFO = 55
CAN_INV_FILTER = 0x20000000
CAN_RAW_JOIN_FILTERS = 6
COMMAND_MASK = 0x1F
TIMESPEC = struct.Struct("=qq")
# Only catches a bus that never falls quiet; collecting never takes this long.
COLLECT_GIVE_UP_S = 300.0
SK_MEMINFO_RMEM_ALLOC, SK_MEMINFO_RCVBUF, SK_MEMINFO_DROPS = 0, 1, 8


def socket_meminfo(sock: socket.socket) -> tuple:
    """The kernel's memory figures of a socket (SK_MEMINFO_*): queued bytes, limit, drops."""
    return struct.unpack("=9I", sock.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))


def f32(*values: float) -> bytes:
    return struct.pack("<" + "f" * len(values), *values)


def as_f32(value: float) -> float:
    """The value rounded to single precision, as the native side sees it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


class Frame(NamedTuple):
    can_id: int
    dlc: int
    data: bytes  # all eight data bytes as delivered

    @property
    def payload(self) -> bytes:
        return self.data[: self.dlc]

    @property
    def node(self) -> int:
        return node_of(self.can_id)

    @property
    def command(self) -> int:
        return command_of(self.can_id)

    def floats(self) -> tuple:
        return struct.unpack("<" + "f" * (self.dlc // 4), self.payload)


class StampedFrame(NamedTuple):
    at: float  # when the kernel received it, seconds on the time.time() clock
    frame: Frame


class CanPeer:
    def __init__(self, interface: str, only_command: int | None = None, buffer_bytes: int = 8 << 20,
                 timestamps: bool = False):
        self.interface = interface
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        if timestamps:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        if only_command is not None:
            # receive standard data frames of one command id only, from any node
            self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, command_filter(only_command))
        # Room for a burst of control-loop frames while a slow test reads them.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, buffer_bytes)  # root only
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer_bytes)
        self.sock.bind((interface,))

    def close(self) -> None:
        self.sock.close()

    def send_fd(self, can_id: int, data: bytes, bit_rate_switch: bool = False) -> None:
        """Sends a CAN FD frame of len(data) bytes (a valid FD length, up to 64); the
        interface must carry CAN FD (MTU 72: vcan does)."""
        self.sock.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_FD_FRAMES, 1)
        self.sock.send(CANFD_FRAME.pack(can_id, len(data), CANFD_BRS if bit_rate_switch else 0, data.ljust(64, b"\0")))

    def send(self, can_id: int, data: bytes = b"", dlc: int | None = None, queue_timeout: float = 10.0) -> None:
        """Sends a classic frame; `dlc` may differ from len(data) to forge short frames.
        A real controller's transmit queue holds ten frames: while it is full (ENOBUFS)
        the frame is offered again, as a node on a busy bus waits its turn."""
        length = len(data) if dlc is None else dlc
        frame = CAN_FRAME.pack(can_id, length, data.ljust(8, b"\0"))
        deadline = time.monotonic() + queue_timeout
        while True:
            try:
                self.sock.send(frame)
                return
            except OSError as error:
                if error.errno != errno.ENOBUFS or time.monotonic() > deadline:
                    raise
            time.sleep(0.001)

    def _wait(self, timeout: float) -> None:
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError(f"no frame on {self.interface} within {timeout} s")

    def recv(self, timeout: float = 10.0) -> Frame:
        self._wait(timeout)
        can_id, dlc, data = CAN_FRAME.unpack(self.sock.recv(CAN_FRAME.size))
        return Frame(can_id, dlc, data)

    def recv_stamped(self, timeout: float = 10.0) -> StampedFrame:
        """The next frame with the kernel's receive time (the peer needs timestamps=True)."""
        self._wait(timeout)
        data, ancillary, _, _ = self.sock.recvmsg(CAN_FRAME.size, socket.CMSG_SPACE(TIMESPEC.size))
        stamps = [item for level, kind, item in ancillary if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS]
        if not stamps:
            raise AssertionError("no receive timestamp: open the peer with timestamps=True")
        seconds, nanoseconds = TIMESPEC.unpack(stamps[0][:TIMESPEC.size])
        return StampedFrame(seconds + nanoseconds * 1e-9, Frame(*CAN_FRAME.unpack(data)))

    def recv_n(self, count: int, timeout: float = 10.0) -> list[Frame]:
        return [self.recv(timeout) for _ in range(count)]

    def collect(self, quiet: float = 0.5, past_interface_down: bool = False, stamped: bool = False,
                give_up_after: float = COLLECT_GIVE_UP_S) -> list:
        """Every frame queued for this socket, until none comes for `quiet` seconds.
        `past_interface_down` reads on past the ENETDOWN an interface set down reports once;
        `stamped` gives StampedFrames (the peer needs timestamps=True). A bus that never
        falls quiet (a sender nobody stopped) fails after `give_up_after` seconds."""
        receive = self.recv_stamped if stamped else self.recv
        frames = []
        give_up_at = time.monotonic() + give_up_after
        while True:
            if time.monotonic() > give_up_at:
                raise AssertionError(f"{self.interface}: frames still coming after {give_up_after:.0f} s, never "
                                     f"{quiet} s of quiet; last {frames[-3:]}")
            try:
                frames.append(receive(timeout=quiet))
            except TimeoutError:
                return frames
            except OSError as error:
                if not past_interface_down or error.errno != errno.ENETDOWN:
                    raise

    def dropped(self) -> int:
        """Frames the kernel dropped because this socket's receive queue was full."""
        return socket_meminfo(self.sock)[SK_MEMINFO_DROPS]

    def drain_through(self, can_id: int, timeout: float = 10.0) -> None:
        """Reads frames up to and including the next one with `can_id`. A real CAN
        controller hands other sockets a frame only once it has left (its echo), so
        a drain right after sending can miss frames still on their way; a marker
        sent last on the same socket comes after all of them."""
        while self.recv(timeout).can_id != can_id:
            pass

    def drain(self) -> None:
        while select.select([self.sock], [], [], 0)[0]:
            self.sock.recv(CAN_FRAME.size)

    def assert_silent(self, seconds: float = 0.2) -> None:
        ready, _, _ = select.select([self.sock], [], [], seconds)
        if ready:
            frame = CAN_FRAME.unpack(self.sock.recv(CAN_FRAME.size))
            raise AssertionError(f"unexpected frame on the bus: {frame}")


def wait_until(predicate, timeout: float = 10.0, interval: float = 0.01, explain=None):
    """Polls `predicate` until it returns a true value; fails after `timeout` seconds, with
    what `explain()` returns (e.g. a child's output) in the message. A look may be a round
    trip to a child (the simulator's `status`), which costs both a share of the emulated
    machine's CPU that the tests beside it need: 10 ms apart by default."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            detail = f"\n{explain()}" if explain is not None else ""
            raise AssertionError(f"condition not met within {timeout} s{detail}")
        time.sleep(interval)


def ignore_estimates(peer: "CanPeer") -> None:
    """From now on `peer` receives every frame but encoder estimates and heartbeats
    (those of a feeder on its interface)."""
    # Inverted filters each let through all but one command; joined, a frame must pass both.
    everything_but_the_drives = b"".join(struct.pack("=II", command | CAN_INV_FILTER, COMMAND_MASK)
                                         for command in (GET_ENCODER_ESTIMATES, HEARTBEAT))
    peer.sock.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_JOIN_FILTERS, 1)
    peer.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER, everything_but_the_drives)


class _FeederProcess:
    """estimate_feeder.py, one per process that feeds, started on first use."""

    _running = None

    @classmethod
    def get(cls) -> "_FeederProcess":
        if cls._running is None or cls._running.process.poll() is not None:
            cls._running = cls()
            atexit.register(cls._running.close)
        return cls._running

    def __init__(self):
        program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "estimate_feeder.py")
        self.process = subprocess.Popen([sys.executable, program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        if self.process.stdout.readline() != "feeding\n":
            self.process.kill()
            raise RuntimeError("the estimate feeder did not start")

    def say(self, *words) -> None:
        self.process.stdin.write(" ".join(map(str, words)) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if answer != "ok\n":
            raise RuntimeError(f"the estimate feeder did not take {words}: {answer!r}")

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class EstimateFeeder:
    """Encoder estimates for `nodes` on `interface` every 10 ms, and their heartbeats
    every 100 ms, as ODrives broadcast them by default: a controller's loop commands
    only motors whose estimates keep arriving, and the emergency stop reads in the
    heartbeats whether its IDLE was obeyed. A heartbeat's axis state is the one the
    node's last SET_AXIS_STATE on the interface asked for (IDLE before any); a node in
    `stuck_in_closed_loop` (or given to stick_in_closed_loop()) says
    CLOSED_LOOP_CONTROL whatever it is told, as a drive that ignores IDLE. They come
    from a process of its own (estimate_feeder.py), so that nothing the test's
    interpreter does holds them up. set_values() changes what a node sends;
    silence() stops a node's estimates and heartbeat, as a drive whose power went,
    and resume() starts them again. With `loopback` False (a feeder at the far end
    of a pair or a wire) the far end's own listeners do not see its frames. With
    `own_process` it feeds from a process of its own, which ends with it: for an
    interface a test deletes, as the kernel can hold up for hundreds of milliseconds
    the calls of a process that has a socket on an interface being taken away, and
    the drives on the other buses must not fall silent meanwhile."""

    def __init__(self, interface: str, nodes=(0, 1), values=None, loopback: bool = True, stuck_in_closed_loop=(),
                 own_process: bool = False):
        self.interface = interface
        self._own_process = own_process
        self._feeder = _FeederProcess() if own_process else _FeederProcess.get()
        values = dict(values or {})
        for node in nodes:
            position, velocity = values.get(node, (0.0, 0.0))
            self._feeder.say("feed", interface, int(loopback), node, repr(float(position)), repr(float(velocity)))
        for node in stuck_in_closed_loop:
            self.stick_in_closed_loop(node)

    def stick_in_closed_loop(self, node: int) -> None:
        """From now on `node`'s heartbeat says CLOSED_LOOP_CONTROL, whatever it is told."""
        self._feeder.say("stick", self.interface, node)

    def set_values(self, node: int, position: float, velocity: float) -> None:
        self._feeder.say("values", self.interface, node, repr(float(position)), repr(float(velocity)))

    def silence(self, node: int) -> None:
        self._feeder.say("silence", self.interface, node)

    def resume(self, node: int) -> None:
        self._feeder.say("resume", self.interface, node)

    def close(self) -> None:
        if self._feeder is not None:
            if self._own_process:
                self._feeder.close()
            else:
                self._feeder.say("unfeed", self.interface)
            self._feeder = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
