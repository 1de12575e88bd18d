"""torvane-record: a CAN bus into one MCAP file that Foxglove, PlotJuggler, ROS 2 and the
`mcap` and `rosbags` Python packages open.

  torvane-record vcan0                      until Ctrl-C (SIGINT) or SIGTERM
  torvane-record vcan0 --seconds 10 -o run.mcap
  torvane-record --from-candump candump.log [-o candump.mcap]
  torvane-record --recover cut.mcap [-o whole.mcap]

It listens on its own socket, beside whatever programs drive the bus, and keeps every
frame with the kernel's receive time; the topics and message types are in
docs/recording.md. Frames the kernel had to drop before the recorder read them (its
socket's queue full) are counted and reported. The file is valid after any stop: on
SIGINT, SIGTERM or --seconds it is finished with its index; killed outright (SIGKILL) it
keeps everything up to its last flush, at most --flush-seconds old (a power cut loses also
what the system had not yet written to the disk), and --recover makes a finished copy of it.
"""

import argparse
import errno
import os
import select
import signal
import socket
import struct
import sys
import time

from torvane_tools import candump_log
from torvane_tools.protocol import (
    CAN_ERR_MASK,
    CAN_FRAME,
    CAN_RAW_ERR_FILTER,
    NO_SOCKETCAN,
    SK_MEMINFO_DROPS,
    SO_MEMINFO,
    SO_RCVBUFFORCE,
    SO_RXQ_OVFL,
    SO_TIMESTAMPNS,
)

OK, FAILED, BAD_INPUT = 0, 1, 2
TIMESPEC = struct.Struct("=qq")
U32 = struct.Struct("=I")
ANCILLARY_SIZE = socket.CMSG_SPACE(TIMESPEC.size) + socket.CMSG_SPACE(U32.size)
RECEIVE_BUFFER = 8 << 20  # bytes: a second of a full 1 Mbit/s bus many times over
# Frames read between looks at the clock and at the signals: on a bus faster than this
# process the socket is never empty, and the flushes and the stop must still come.
BATCH = 256


class BadInput(Exception):
    """One line for the user, exit status 2; nothing written."""


class Failed(Exception):
    """One line for the user, exit status 1."""


def writer_module():
    """The recording module, whose libraries come with the record extra."""
    try:
        from torvane_tools import recording
    except ImportError as exc:
        raise BadInput(f"{exc.name} is missing: pip install 'torvane[record]' (or '.[record]' in a clone)") from None
    return recording


# ---- live ----

class Stop:
    """Set by SIGINT and SIGTERM: the loop finishes the file and ends."""

    def __init__(self):
        self.signal = None

    def __call__(self, signum, _frame):
        self.signal = signum


def open_socket(interface):
    try:
        sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    except OSError as exc:
        if exc.errno == errno.EAFNOSUPPORT:
            raise BadInput(NO_SOCKETCAN) from None
        raise
    try:
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
        sock.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_ERR_FILTER, CAN_ERR_MASK)
        try:
            sock.bind((interface,))
        except OSError as exc:
            if exc.errno in (errno.ENODEV, errno.EINVAL) or isinstance(exc, socket.gaierror):
                raise BadInput(f"no CAN interface {interface} here (`ip link` lists the interfaces)") from None
            raise
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def record_live(opts, recording):
    sock = open_socket(opts.interface)
    output = opts.output or time.strftime(f"torvane-%Y%m%d-%H%M%S-{opts.interface}.mcap")
    try:
        stream = open(output, "xb")
    except FileExistsError:
        sock.close()
        raise BadInput(f"{output} exists: name another file with -o, or move that one") from None
    except OSError as exc:
        sock.close()
        raise BadInput(f"cannot write {output}: {exc.strerror}") from None
    stop = Stop()
    # A signal wakes the wait at once through this pipe; the handler only marks the stop.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_read, False)
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, stop)
    writer = recording.RecordWriter(stream)
    counts = writer.counts
    interface = opts.interface
    started = time.monotonic()
    end = started + opts.seconds if opts.seconds is not None else None
    next_flush = started + opts.flush_seconds
    print(f"torvane-record: recording {interface} to {output} (Ctrl-C ends it)", file=sys.stderr, flush=True)
    problem = None
    try:
        while stop.signal is None and problem is None:
            now = time.monotonic()
            if end is not None and now >= end:
                break
            if now >= next_flush:
                counts.dropped = max(counts.dropped, dropped_by_socket(sock))
                writer.add_status(time.time_ns(), interface)
                writer.flush()
                next_flush = now + opts.flush_seconds
            wait = next_flush - now if end is None else min(next_flush, end) - now
            readable, _, _ = select.select([sock, wake_read], [], [], max(wait, 0.0))
            if sock in readable:
                problem = drain(sock, interface, writer, until=next_flush if end is None else min(next_flush, end),
                                stop=stop)
        if problem is None:
            # What the kernel received before the stop, and nothing after it.
            problem = drain(sock, interface, writer, stamped_by=time.time_ns())
    finally:
        signal.set_wakeup_fd(-1)
        os.close(wake_read)
        os.close(wake_write)
        seconds = time.monotonic() - started
        # A frame carries the socket's drop count as it was when the frame was queued:
        # frames dropped after the last one read are only in the socket's own count.
        counts.dropped = max(counts.dropped, dropped_by_socket(sock))
        writer.add_status(time.time_ns(), interface)
        writer.finish({"interface": interface, "frames": counts.frames, "dropped_by_kernel": counts.dropped,
                       "seconds": f"{seconds:.3f}"})
        stream.close()
        sock.close()
    dropped = ("none dropped" if not counts.dropped else
               f"the kernel dropped {counts.dropped} frames before torvane-record read them (this machine was too "
               f"busy to keep up): the record misses them")
    print(f"torvane-record: {counts.frames} frames from {interface} in {seconds:.1f} s in {output}; {dropped}",
          file=sys.stderr)
    if problem:
        raise Failed(f"{problem}: the record ends there")
    return FAILED if counts.dropped else OK


def dropped_by_socket(sock):
    try:
        return struct.unpack_from("=9I", sock.getsockopt(socket.SOL_SOCKET, SO_MEMINFO, 36))[SK_MEMINFO_DROPS]
    except OSError:
        return 0


def drain(sock, interface, writer, until=None, stop=None, stamped_by=None):
    """Records the frames waiting on the socket, oldest first, until it is empty. On a bus
    faster than this process it never is: a read while recording also ends once the clock
    reaches `until` or a stop signal came, and the read after a stop ends at the first
    frame the kernel stamped after `stamped_by` (left out). What went wrong with the
    interface, or None."""
    counts = writer.counts
    add_frame = writer.add_frame
    unpack = CAN_FRAME.unpack
    frame_size = CAN_FRAME.size
    ancillary_size = ANCILLARY_SIZE
    read = 0
    while True:
        read += 1
        if until is not None and read % BATCH == 0 and (stop.signal is not None or time.monotonic() >= until):
            return None
        try:
            data, ancdata, _flags, _ = sock.recvmsg(frame_size, ancillary_size)
        except BlockingIOError:
            return None
        except InterruptedError:
            continue
        except OSError as exc:
            if exc.errno in (errno.ENETDOWN, errno.ENODEV):
                return f"{interface} went {'down' if exc.errno == errno.ENETDOWN else 'away'}"
            raise
        if len(data) != frame_size:
            continue
        stamp = None
        for level, kind, payload in ancdata:
            if kind == SO_TIMESTAMPNS and level == socket.SOL_SOCKET:
                seconds, nanoseconds = TIMESPEC.unpack_from(payload)
                stamp = seconds * 1_000_000_000 + nanoseconds
            elif kind == SO_RXQ_OVFL and level == socket.SOL_SOCKET:
                # The count as the frame was queued: one read at a flush may be newer.
                counts.dropped = max(counts.dropped, U32.unpack_from(payload)[0])
        if stamped_by is not None and stamp is not None and stamp > stamped_by:
            return None
        can_id, length, payload = unpack(data)
        add_frame(stamp if stamp is not None else time.time_ns(), interface, can_id, length, payload)


# ---- candump -L logs ----

def convert_candump(opts, recording):
    source = opts.from_candump
    output = opts.output or os.path.splitext(source)[0] + ".mcap"
    try:
        lines = open(source, encoding="ascii", errors="replace")
    except OSError as exc:
        raise BadInput(f"cannot read {source}: {exc.strerror}") from None

    def write(path):
        with open(path, "xb") as stream:
            writer = recording.RecordWriter(stream)
            try:
                findings = candump_log.read_candump(lines, writer.add_frame,
                                                       opts.bitrate or candump_log.DEFAULT_BITRATE)
            except candump_log.BadLine as exc:
                raise BadInput(f"{source} {exc}") from None
            writer.finish({"converted_from": os.path.basename(source), "frames": findings.frames,
                           "can_fd_frames_left_out": findings.fd_frames, **findings.metadata()})
            return findings

    with lines:
        try:
            findings = recording.replace_atomically(output, write)
        except FileExistsError:
            raise BadInput(f"{output} exists: name another file with -o, or move that one") from None
    skipped = f"; {findings.fd_frames} CAN FD frames left out (classic frames only)" if findings.fd_frames else ""
    print(f"torvane-record: {findings.frames} frames from {source} in {output}{skipped}", file=sys.stderr)
    print("\n".join(findings.report(source)), file=sys.stderr)
    return OK


def recover(opts, recording):
    source = opts.recover
    output = opts.output or os.path.splitext(source)[0] + "-recovered.mcap"
    if not os.path.isfile(source):
        raise BadInput(f"no file {source}")
    try:
        copied = recording.replace_atomically(output, lambda path: recording.recover(source, path))
    except FileExistsError:
        raise BadInput(f"{output} exists: name another file with -o, or move that one") from None
    print(f"torvane-record: {copied} messages of {source} in {output}", file=sys.stderr)
    return OK


# ---- command line ----

def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError("give a positive number of seconds")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="torvane-record", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("interface", nargs="?", help="the SocketCAN interface to record, e.g. can0")
    parser.add_argument("-o", "--output", help="the MCAP file to write; it must not exist (default: "
                        "torvane-DATE-TIME-IFACE.mcap here; LOG's name with .mcap for --from-candump)")
    parser.add_argument("--seconds", type=positive_seconds, help="stop after this long (default: at SIGINT/SIGTERM)")
    parser.add_argument("--flush-seconds", type=positive_seconds, default=1.0, metavar="S",
                        help="hand what was recorded to the file at least this often: what a SIGKILL can lose "
                             "(default: %(default)s)")
    parser.add_argument("--from-candump", metavar="LOG", help="convert a `candump -L` log instead of recording")
    parser.add_argument("--bitrate", type=candump_log.bitrate, metavar="BIT/S",
                        help="the bus's bit rate, for --from-candump's check of the log's stamps (default: "
                             f"{candump_log.DEFAULT_BITRATE})")
    parser.add_argument("--recover", metavar="MCAP", help="write a finished copy of a record cut short")
    opts = parser.parse_args(argv)
    given = [name for name, value in (("IFACE", opts.interface), ("--from-candump", opts.from_candump),
                                      ("--recover", opts.recover)) if value is not None]
    if len(given) != 1:
        parser.error("give one of IFACE, --from-candump LOG or --recover MCAP")
    if opts.seconds is not None and opts.interface is None:
        parser.error("--seconds is for recording an interface")
    if opts.bitrate is not None and opts.from_candump is None:
        parser.error("--bitrate is for --from-candump")
    return opts


def main(argv=None):
    opts = parse_args(argv)
    try:
        recording = writer_module()
        if opts.from_candump is not None:
            return convert_candump(opts, recording)
        if opts.recover is not None:
            return recover(opts, recording)
        return record_live(opts, recording)
    except BadInput as exc:
        print(f"torvane-record: {exc}", file=sys.stderr)
        return BAD_INPUT
    except Failed as exc:
        print(f"torvane-record: {exc}", file=sys.stderr)
        return FAILED


if __name__ == "__main__":
    sys.exit(main())
