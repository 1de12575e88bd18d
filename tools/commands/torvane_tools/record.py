"""torvane-record: CAN buses into MCAP files that Foxglove, PlotJuggler, ROS 2 and the
`mcap` and `rosbags` Python packages open, and the same topics live in Foxglove.

  torvane-record can0                       until Ctrl-C (SIGINT) or SIGTERM
  torvane-record can0 can1 --seconds 10 -o run.mcap
  torvane-record can0 --joint 0=hip --joint 1=knee --live 8765
  torvane-record can0 --split-seconds 600   a finished file every ten minutes
  torvane-record --from-candump candump.log [-o candump.mcap]
  torvane-record --recover cut.mcap [-o whole.mcap]

It listens on sockets of its own, beside whatever programs drive the buses, and keeps
every frame with the kernel's receive time; the topics and message types are in
docs/recording.md. Each bus is read natively on a thread of its own, in batches, into a
ring that the writer empties: a frame never waits for the file, the decoding or the live
view. Frames dropped before the recorder read them (a socket's queue full, or its ring)
are counted and reported. The file is valid after any stop: on SIGINT, SIGTERM or
--seconds it is finished with its index; killed outright (SIGKILL) it keeps everything up
to its last flush, at most --flush-seconds old (a power cut loses also what the system had
not yet written to the disk), and --recover makes a finished copy of it.
"""

import argparse
import errno
import os
import re
import signal
import sys
import time

from torvane_tools import candump_log
from torvane_tools.protocol import (
    MAX_NODE,
    NO_SOCKETCAN,
)

OK, FAILED, BAD_INPUT = 0, 1, 2
STATUS_LINE_SECONDS = 1.0
SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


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
    try:
        import foxglove  # noqa: F401  (the writer's)
    except ImportError:
        raise BadInput("foxglove-sdk is missing: pip install 'torvane[record]' (or '.[record]' in a clone)") from None
    return recording


def native_capture():
    try:
        from torvane_tools import _capture
    except ImportError:
        raise BadInput("torvane-record's native part is missing: it is built with torvane (pip install '.[record]' "
                       "in a clone), not with the commands alone") from None
    return _capture


# ---- live ----

class Stop:
    """Set by SIGINT and SIGTERM: the loop finishes the file and ends."""

    def __init__(self):
        self.signal = None

    def __call__(self, signum, _frame):
        self.signal = signum


def start_capture(interfaces):
    """The buses' receive threads, reading from now on; BadInput for a bus this machine lacks."""
    capture_module = native_capture()
    try:
        capture = capture_module.Capture(interfaces)
    except OSError as exc:
        if exc.errno == errno.EAFNOSUPPORT:
            raise BadInput(NO_SOCKETCAN) from None
        if exc.errno in (errno.ENODEV, errno.EINVAL):
            raise BadInput(f"no CAN interface {exc.filename} here (`ip link` lists the interfaces)") from None
        raise Failed(f"cannot listen on {exc.filename}: {exc.strerror}") from None
    capture.start()
    return capture


class Segments:
    """The files of one record: OUTPUT itself, or OUTPUT_0.mcap, OUTPUT_1.mcap, ... when it is split."""

    def __init__(self, output, split):
        self.output = output
        self.split = split
        self.paths = []

    def claim(self):
        """The next file's name, created empty so that no other program takes it."""
        if self.split:
            stem = self.output[:-5] if self.output.endswith(".mcap") else self.output
            path = f"{stem}_{len(self.paths)}.mcap"
        else:
            path = self.output
        try:
            open(path, "xb").close()
        except FileExistsError:
            raise BadInput(f"{path} exists: name another file with -o, or move that one") from None
        except OSError as exc:
            raise BadInput(f"cannot write {path}: {exc.strerror}") from None
        self.paths.append(path)
        return path

    def describe(self):
        if len(self.paths) == 1:
            return self.paths[0]
        return f"{self.paths[0]} … {self.paths[-1]} ({len(self.paths)} files)"


def human_size(size):
    for unit in ("B", "KB", "MB", "GB"):
        if size < 1000 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    return f"{size} B"


def record_live(opts):
    interfaces = opts.interfaces
    stop = Stop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, stop)
    output = opts.output or time.strftime(f"torvane-%Y%m%d-%H%M%S-{'-'.join(interfaces)}.mcap")
    segments = Segments(output, split=opts.split_size is not None or opts.split_seconds is not None)
    path = segments.claim()
    try:
        capture = start_capture(interfaces)
    except BaseException:
        os.unlink(path)
        raise
    started = time.monotonic()
    # Every frame from here on is kept: the rings hold them while the writer starts.
    print(f"torvane-record: recording {', '.join(interfaces)} to {path} (Ctrl-C ends it)", file=sys.stderr, flush=True)
    try:
        return write_record(opts, interfaces, capture, segments, path, stop, started)
    finally:
        capture.stop(-(1 << 63))


def write_record(opts, interfaces, capture, segments, path, stop, started):
    recording = writer_module()
    writer = recording.RecordWriter(interfaces, path, joints=opts.joints, joint_frame_id=opts.frame_id)
    server = None
    if opts.live is not None:
        host, port = opts.live
        try:
            server = writer.start_live(host, port)
        except Exception as exc:  # the SDK's own error: the port taken, an address not here
            writer.finish({})
            raise Failed(f"cannot serve the live view on {host}:{port}: {exc}") from None
        print(f"torvane-record: live at ws://{host}:{server.port} (Foxglove: Open connection, Foxglove WebSocket)",
              file=sys.stderr, flush=True)
    # A signal wakes the wait at once through this pipe; the handler only marks the stop.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_read, False)
    os.set_blocking(wake_write, False)
    previous_wakeup = signal.set_wakeup_fd(wake_write)
    terminal = sys.stderr.isatty()
    end = started + opts.seconds if opts.seconds is not None else None
    next_flush = started + opts.flush_seconds
    next_status_line = started + STATUS_LINE_SECONDS
    segment_started = started
    problem = None
    dropped = 0

    def tally():
        counts = capture.counts()
        return counts, sum(c["kernel_drops"] for c in counts), sum(c["ring_drops"] for c in counts)

    try:
        while stop.signal is None and problem is None:
            now = time.monotonic()
            if end is not None and now >= end:
                break
            wake_at = [next_flush] + ([next_status_line] if terminal else []) + ([end] if end is not None else [])
            wait = min(wake_at) - now
            capture.pump(writer.encoder, max(wait, 0.0), wake_read)
            try:
                os.read(wake_read, 512)
            except BlockingIOError:
                pass
            now = time.monotonic()
            counts, kernel, ring = tally()
            dropped = kernel + ring
            problem = next((c["problem"] for c in counts if c["ended"] and c["problem"]), None)
            if now >= next_flush:
                writer.add_status(time.time_ns(), writer.frames, dropped)
                writer.flush()
                next_flush = now + opts.flush_seconds
                size = os.path.getsize(writer.path)
                if (opts.split_size is not None and size >= opts.split_size) or \
                        (opts.split_seconds is not None and now - segment_started >= opts.split_seconds):
                    writer.next_segment(segments.claim(), segment_metadata(interfaces, writer, dropped,
                                                                            now - segment_started))
                    segment_started = now
            if terminal and now >= next_status_line:
                size = sum(os.path.getsize(p) for p in segments.paths)
                sys.stderr.write(f"\rtorvane-record: {writer.frames:,} frames, {dropped:,} dropped, "
                                 f"{human_size(size)}, {now - started:,.0f} s\x1b[K")
                sys.stderr.flush()
                next_status_line = now + STATUS_LINE_SECONDS
        # What the kernel received before the stop, and nothing after it.
        capture.stop(time.time_ns())
        while capture.drain(writer.encoder) > 0:
            pass
    finally:
        signal.set_wakeup_fd(previous_wakeup)
        os.close(wake_read)
        os.close(wake_write)
        seconds = time.monotonic() - started
        counts, kernel, ring = tally()
        dropped = kernel + ring
        writer.add_status(time.time_ns(), writer.frames, dropped)
        writer.finish(segment_metadata(interfaces, writer, dropped, time.monotonic() - segment_started,
                                       kernel=kernel, ring=ring))
        if server is not None:
            server.stop()
        if terminal:
            sys.stderr.write("\r\x1b[K")
    said = []
    if kernel:
        said.append(f"the kernel dropped {kernel} frames before torvane-record read them (this machine was too "
                    f"busy to keep up): the record misses them")
    if ring:
        said.append(f"torvane-record's writer fell behind and dropped {ring} frames it had read: the record misses "
                    f"them")
    print(f"torvane-record: {writer.frames} frames from {', '.join(interfaces)} in {seconds:.1f} s in "
          f"{segments.describe()}; {'; '.join(said) if said else 'none dropped'}", file=sys.stderr)
    if problem:
        raise Failed(f"{problem}: the record ends there")
    return FAILED if dropped else OK


def segment_metadata(interfaces, writer, dropped, seconds, kernel=None, ring=None):
    metadata = {"interfaces": ",".join(interfaces), "frames": writer.frames, "dropped": dropped,
                "seconds": f"{seconds:.3f}"}
    if kernel is not None:
        metadata.update(dropped_by_kernel=kernel, dropped_by_recorder=ring)
    return metadata


# ---- candump -L logs ----

def convert_candump(opts, recording):
    source = opts.from_candump
    output = opts.output or os.path.splitext(source)[0] + ".mcap"
    try:
        with open(source, encoding="ascii", errors="replace") as lines:
            # The buses first: a record of several puts each one's topics under its name.
            interfaces = candump_log.interfaces_of(lines)
    except OSError as exc:
        raise BadInput(f"cannot read {source}: {exc.strerror}") from None
    joints = dict(opts.joints)
    if None in joints:  # --joint NODE=NAME: the log's one bus
        if len(interfaces) > 1:
            raise BadInput(f"{source} holds {', '.join(interfaces)}: name the bus, e.g. --joint "
                           f"{interfaces[0]}:NODE=NAME")
        joints[interfaces[0] if interfaces else "can0"] = joints.pop(None)

    def write(path):
        open(path, "xb").close()
        writer = recording.RecordWriter(interfaces or ["can0"], path, joints=joints,
                                        joint_frame_id=opts.frame_id)
        bus_of = {interface: index for index, interface in enumerate(interfaces)}
        batch = []

        def add_frame(stamp, interface, can_id, length, data):
            batch.append((stamp, bus_of[interface], can_id, length, data))
            if len(batch) == 4096:
                writer.add_frames(batch)
                batch.clear()

        with open(source, encoding="ascii", errors="replace") as lines:
            try:
                findings = candump_log.read_candump(lines, add_frame, opts.bitrate or candump_log.DEFAULT_BITRATE)
            except candump_log.BadLine as exc:
                raise BadInput(f"{source} {exc}") from None
        writer.add_frames(batch)
        writer.finish({"converted_from": os.path.basename(source), "frames": findings.frames,
                       "can_fd_frames_left_out": findings.fd_frames, **findings.metadata()})
        return findings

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


def size_in_bytes(text):
    match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([KMG]?)i?B?", text.strip(), re.IGNORECASE)
    if not match or float(match.group(1)) <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a size (e.g. 500M, 2G, 100000000)")
    return int(float(match.group(1)) * SIZE_UNITS[match.group(2).upper()])


def live_address(text):
    """[HOST:]PORT for the live view; the host defaults to this machine only."""
    host, _, port = text.rpartition(":")
    try:
        number = int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not [HOST:]PORT") from None
    if not 0 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"port {number} is outside 0 to 65535")
    return host.strip("[]") or "127.0.0.1", number


JOINT = re.compile(r"(?:(?P<interface>[^:=\s]+):)?(?P<node>\w+)=(?P<name>[^,=\s]+)")


def joint_name(text):
    """[IFACE:]NODE=NAME: a joint's name in /joint_states."""
    match = JOINT.fullmatch(text)
    if not match:
        raise argparse.ArgumentTypeError(f"{text!r} is not [IFACE:]NODE=NAME (e.g. 0=hip, can1:3=knee)")
    try:
        node = int(match.group("node"), 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{match.group('node')!r} is not a node id") from None
    if not 0 <= node <= MAX_NODE:
        raise argparse.ArgumentTypeError(f"node id {node} is outside 0 to {MAX_NODE}")
    return match.group("interface"), node, match.group("name")


def joints_by_bus(parser, given, interfaces):
    """{interface: {node: name}} of the --joint options, checked against the buses."""
    joints = {}
    for interface, node, name in given:
        if interface is None:
            if len(interfaces) > 1:
                parser.error(f"--joint {node}={name}: name its bus, e.g. --joint {interfaces[0]}:{node}={name}")
            interface = interfaces[0] if interfaces else None
        elif interfaces and interface not in interfaces:
            parser.error(f"--joint {interface}:{node}={name}: {interface} is not recorded here")
        names = joints.setdefault(interface, {})
        if node in names and names[node] != name:
            parser.error(f"--joint: node {node} named twice ({names[node]}, {name})")
        if name in names.values() and names.get(node) != name:
            parser.error(f"--joint: {name} names two nodes")
        names[node] = name
    return joints


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="torvane-record", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("interfaces", nargs="*", metavar="IFACE",
                        help="the SocketCAN interfaces to record into one record, e.g. can0 can1")
    parser.add_argument("-o", "--output", help="the MCAP file to write; it must not exist (default: "
                        "torvane-DATE-TIME-IFACE.mcap here; LOG's name with .mcap for --from-candump)")
    parser.add_argument("--seconds", type=positive_seconds, help="stop after this long (default: at SIGINT/SIGTERM)")
    parser.add_argument("--flush-seconds", type=positive_seconds, default=1.0, metavar="S",
                        help="hand what was recorded to the file at least this often: what a SIGKILL can lose "
                             "(default: %(default)s)")
    parser.add_argument("--joint", type=joint_name, action="append", default=[], metavar="[IFACE:]NODE=NAME",
                        help="a joint's name in /joint_states (default: node<N>); IFACE when recording several "
                             "buses; repeat for each joint")
    parser.add_argument("--frame-id", default="base_link",
                        help="/joint_states' header.frame_id (default: %(default)s, as ROS's "
                             "joint_state_broadcaster)")
    parser.add_argument("--live", type=live_address, metavar="[HOST:]PORT",
                        help="also serve the record's topics live over the Foxglove WebSocket protocol (host "
                             "default 127.0.0.1, this machine only; 0.0.0.0 for every network)")
    parser.add_argument("--split-size", type=size_in_bytes, metavar="SIZE",
                        help="start a new file once one reaches this size (e.g. 500M); the files are "
                             "OUTPUT_0.mcap, OUTPUT_1.mcap, ..., each a finished record")
    parser.add_argument("--split-seconds", type=positive_seconds, metavar="S",
                        help="start a new file every S seconds")
    parser.add_argument("--from-candump", metavar="LOG", help="convert a `candump -L` log instead of recording")
    parser.add_argument("--bitrate", type=candump_log.bitrate, metavar="BIT/S",
                        help="the bus's bit rate, for --from-candump's check of the log's stamps (default: "
                             f"{candump_log.DEFAULT_BITRATE})")
    parser.add_argument("--recover", metavar="MCAP", help="write a finished copy of a record cut short")
    opts = parser.parse_args(argv)
    given = [name for name, value in (("IFACE", opts.interfaces or None), ("--from-candump", opts.from_candump),
                                      ("--recover", opts.recover)) if value is not None]
    if len(given) != 1:
        parser.error("give one of IFACE..., --from-candump LOG or --recover MCAP")
    if not opts.interfaces:
        for option, value in (("--seconds", opts.seconds), ("--live", opts.live), ("--split-size", opts.split_size),
                              ("--split-seconds", opts.split_seconds)):
            if value is not None:
                parser.error(f"{option} is for recording interfaces")
    duplicates = sorted({name for name in opts.interfaces if opts.interfaces.count(name) > 1})
    if duplicates:
        parser.error(f"{', '.join(duplicates)} given twice")
    opts.joints = joints_by_bus(parser, opts.joint, opts.interfaces)
    if opts.bitrate is not None and opts.from_candump is None:
        parser.error("--bitrate is for --from-candump")
    return opts


def main(argv=None):
    opts = parse_args(argv)
    try:
        if opts.interfaces:
            return record_live(opts)  # the libraries come after the buses are being read
        recording = writer_module()
        if opts.from_candump is not None:
            return convert_candump(opts, recording)
        return recover(opts, recording)
    except BadInput as exc:
        print(f"torvane-record: {exc}", file=sys.stderr)
        return BAD_INPUT
    except Failed as exc:
        print(f"torvane-record: {exc}", file=sys.stderr)
        return FAILED


if __name__ == "__main__":
    sys.exit(main())
