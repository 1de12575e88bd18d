"""`candump -L` logs: their lines, and where a log cannot be trusted.

candump falls behind a full bus without a word: its socket's queue overflows and the kernel
drops what does not fit (with `-d` it prints a DROPCOUNT line for them, which this reader
counts). A log does not say what it lost, but it shows as far as its stamps go:

- lines stamped earlier than the line before them on the same interface;
- gaps in periodic streams (one interface and identifier, e.g. a drive's encoder estimates
  every 1-10 ms) longer than several of the stream's own intervals: frames the logger lost,
  or a sender that went silent;
- more frames in a stretch than the bus's bit rate can carry: stamps that cannot be true.

read_candump() hands every classic frame to a callback and returns the findings as a
LogFindings, with a short summary for people and a dict for a record's metadata.
"""

import argparse
import re
from collections import deque
from dataclasses import dataclass, field

from torvane_tools.protocol import CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG

DEFAULT_BITRATE = 1_000_000  # bit/s
# candump -L: "(1700000000.123456) vcan0 123#0011223344556677", "123#R" for a remote frame,
# an eight-digit identifier for an extended frame (or an error frame, its flag included),
# "123##<flags><data>" for a CAN FD frame.
CANDUMP_LINE = re.compile(r"\((\d+)\.(\d{1,9})\)\s+(\S+)\s+([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})(#{1,2})(\S*)")
# What `candump -d` writes among the frames when its socket's queue overflowed.
DROPCOUNT_LINE = re.compile(r"DROPCOUNT: dropped (\d+) CAN frames? on '([^']*)' socket \(total drops (\d+)\)")
CANFD_BRS = 0x1  # the flags nibble after "##": the data went at the data phase's bit rate

# Bits of a frame on the wire, stuff bits left out (so the least it can take): a classic
# frame is 47 bits around its data with an 11-bit identifier, 67 with a 29-bit one (SOF,
# identifier, RTR/SRR/IDE, reserved, DLC, CRC and its delimiter, ACK, EOF, the pause
# after it). A CAN FD frame is 30 bits (49 extended) at the nominal rate around what
# goes at the data phase's rate; when that rate is unknown (BRS set) only those count.
CLASSIC_BITS = {False: 47, True: 67}
FD_NOMINAL_BITS = {False: 30, True: 49}
# A stamp may come this long after the bus carried its frame: adapters hand frames over in
# batches (a USB adapter once a millisecond) and the kernel stamps them as they come in, so
# a batch's stamps lie closer together than the bus could carry them.
STAMP_LATENESS = 2_000_000  # ns
# A stream is periodic when most of its last intervals lie near their median.
STREAM_WINDOW = 16          # intervals
# A gap in a periodic stream: longer than this many of its usual intervals.
GAP_INTERVALS = 4
# Long intervals one after the other are the stream's new rate, not gaps.
RATE_CHANGE_GAPS = 3
EXAMPLES = 3                # of each finding, in the summary and the findings


class BadLine(ValueError):
    """A line that is not a `candump -L` line."""

    def __init__(self, number, text):
        super().__init__(f"line {number} is not a `candump -L` line: {text.strip()[:80]!r}")
        self.number = number
        self.text = text.strip()[:80]


def parse_line(line):
    """(stamp_ns, interface, can_id with flags, data, fd_flags) of one `candump -L` line;
    fd_flags is None for a classic frame. ValueError for anything else."""
    match = CANDUMP_LINE.fullmatch(line.strip())
    if not match:
        raise ValueError
    seconds, fraction, interface, ident, hashes, rest = match.groups()
    stamp = int(seconds) * 1_000_000_000 + int(fraction.ljust(9, "0"))
    can_id = int(ident, 16)
    if len(ident) == 8 and not can_id & CAN_ERR_FLAG:
        can_id |= CAN_EFF_FLAG
    if hashes == "##":
        if not rest:
            raise ValueError
        data = bytes.fromhex(rest[1:])
        if len(data) > 64:
            raise ValueError
        return stamp, interface, can_id, data, int(rest[0], 16)
    if rest.upper().startswith("R"):
        length = int(rest[1:], 16) if len(rest) > 1 else 0
        return stamp, interface, can_id | CAN_RTR_FLAG, bytes(min(length, 8)), None
    data = bytes.fromhex(rest.split("_")[0])  # "_L" after the data: a length code past 8 for 8 bytes
    if len(data) > 8:
        raise ValueError
    return stamp, interface, can_id, data, None


def parse_candump_line(line):
    """(stamp_ns, interface, can_id with flags, length, data) of one `candump -L` line, or
    None for a CAN FD frame; ValueError for anything else."""
    stamp, interface, can_id, data, fd_flags = parse_line(line)
    if fd_flags is not None:
        return None
    if can_id & CAN_RTR_FLAG:
        return stamp, interface, can_id, len(data), b""
    return stamp, interface, can_id, len(data), data


def frame_bits(can_id, data, fd_flags):
    """The fewest bits the frame takes on the wire; 0 for an error frame, which is the
    controller's report, not a frame the bus carried."""
    if can_id & CAN_ERR_FLAG:
        return 0
    extended = bool(can_id & CAN_EFF_FLAG)
    if fd_flags is None:
        return CLASSIC_BITS[extended] + (0 if can_id & CAN_RTR_FLAG else 8 * len(data))
    if fd_flags & CANFD_BRS:
        return FD_NOMINAL_BITS[extended]
    # ESI, DLC, the data, the stuff count and the CRC (17 bits up to 16 bytes, 21 past them).
    return FD_NOMINAL_BITS[extended] + 1 + 4 + 8 * len(data) + 4 + (17 if len(data) <= 16 else 21)


# ---- findings ----

@dataclass
class StepBack:
    """A line stamped earlier than the line before it on the same interface."""
    line: int
    previous_line: int
    interface: str
    step_ns: int


@dataclass
class StreamGap:
    """A periodic stream silent for more than GAP_INTERVALS of its usual intervals."""
    line: int            # the stream's first frame after the gap
    previous_line: int   # and its last before it
    interface: str
    can_id: int          # with its flags
    gap_ns: int
    usual_ns: int        # the stream's usual interval

    @property
    def missing(self) -> int:
        """Frames the stream would have sent in the gap at its usual rate."""
        return max(round(self.gap_ns / self.usual_ns) - 1, 1)


@dataclass
class Overfull:
    """Frames stamped closer together than the bus's bit rate can carry, even with
    STAMP_LATENESS allowed."""
    interface: str
    first_line: int      # where the bus last had time to spare
    last_line: int       # the last line whose stamp cannot be true
    frames: int
    span_ns: int         # from the first frame's stamp to the last's
    needed_ns: int       # what the frames take at the bit rate, at the least


@dataclass
class DropReport:
    """A DROPCOUNT line of `candump -d`."""
    line: int
    interface: str
    dropped: int


@dataclass
class LogFindings:
    bitrate: int                    # bit/s, what the stamps were checked against
    frames: int = 0                 # classic frames, handed on
    fd_frames: int = 0              # CAN FD frames, checked but not handed on
    lines_out_of_order: int = 0
    largest_step_back: StepBack | None = None
    steps_back: list = field(default_factory=list)      # the first EXAMPLES
    gaps: int = 0
    streams_with_gaps: int = 0
    frames_missing: int = 0         # as the gaps' streams would have sent them
    largest_gap: StreamGap | None = None                # in the stream's own intervals
    stream_gaps: list = field(default_factory=list)     # the first EXAMPLES
    overfull_stretches: int = 0
    overfull_lines: int = 0         # lines whose stamps the bus cannot have carried
    worst_overfull: Overfull | None = None              # the most time short
    overfull: list = field(default_factory=list)        # the first EXAMPLES
    candump_dropped: int = 0        # as candump's own DROPCOUNT lines count them
    candump_drop_lines: int = 0
    drop_reports: list = field(default_factory=list)    # the first EXAMPLES

    @property
    def clean(self) -> bool:
        return not (self.lines_out_of_order or self.gaps or self.overfull_stretches or self.candump_dropped)

    def summary(self) -> list[str]:
        """A few lines for people: counts, where the first findings are, and the worst."""
        lines = []
        if self.candump_dropped:
            where = [f"{r.line} ({r.dropped} on {r.interface})" for r in self.drop_reports]
            lines.append(f"candump reported {counted(self.candump_dropped, 'frame')} dropped (its socket's queue "
                         f"overflowed) in {counted(self.candump_drop_lines, 'DROPCOUNT line')}"
                         f"{first_at(2, where)}")
        if self.lines_out_of_order:
            largest = self.largest_step_back
            lines.append(f"{counted(self.lines_out_of_order, 'line')} stamped earlier than the line before on the "
                         f"same interface{first_at(self.lines_out_of_order, [s.line for s in self.steps_back])}; "
                         f"the largest step back {ms(largest.step_ns)} at line {largest.line} ({largest.interface}) "
                         f"(microseconds can be two CPUs taking frames in at once; more, a log edited or pieced "
                         f"together)")
        if self.gaps:
            largest = self.largest_gap
            lines.append(f"{counted(self.gaps, 'gap')} in {counted(self.streams_with_gaps, 'periodic stream')}, "
                         f"about {counted(self.frames_missing, 'frame')} at the streams' own rates: frames the "
                         f"logger lost, or senders that went silent"
                         f"{first_at(self.gaps, [gap.line for gap in self.stream_gaps], 'before')}; the longest "
                         f"{largest.interface} {can_id_text(largest.can_id)} silent {ms(largest.gap_ns)} "
                         f"({largest.gap_ns / largest.usual_ns:.0f} of its {ms(largest.usual_ns)} intervals) "
                         f"before line {largest.line}")
        if self.overfull_stretches:
            worst = self.worst_overfull
            stretches = [f"{o.first_line}-{o.last_line}" for o in self.overfull]
            lines.append(f"{counted(self.overfull_stretches, 'stretch', 'stretches')} of "
                         f"{counted(self.overfull_lines, 'line')} stamped closer together than {self.bitrate} bit/s "
                         f"can carry (stamps that cannot be true, or a bus at another rate; vcan has none)"
                         f"{first_at(self.overfull_stretches, stretches)}"
                         f"; the worst "
                         f"{worst.interface} lines {worst.first_line}-{worst.last_line}: "
                         f"{counted(worst.frames, 'frame')} within {ms(worst.span_ns)} that take at least "
                         f"{ms(worst.needed_ns)}")
        return lines

    def report(self, source) -> list[str]:
        """What a conversion says of the log: the summary under a heading, or that the
        checks found nothing."""
        summary = self.summary()
        if not summary:
            return [f"torvane-record: {source} checked at {self.bitrate} bit/s: in order, no gaps in its periodic "
                    f"streams, no stretch faster than the bus"]
        return [f"torvane-record: where {source} cannot be trusted (checked at {self.bitrate} bit/s):"] + [
            f"  {line}" for line in summary]

    def metadata(self) -> dict[str, str]:
        """The findings for a record's metadata: counts, and the summary's lines."""
        return {
            "log_checked_at_bitrate": str(self.bitrate),
            "log_lines_out_of_order": str(self.lines_out_of_order),
            "log_largest_step_back_ns": str(self.largest_step_back.step_ns if self.largest_step_back else 0),
            "log_stream_gaps": str(self.gaps),
            "log_frames_missing_in_gaps": str(self.frames_missing),
            "log_overfull_lines": str(self.overfull_lines),
            "log_candump_dropped": str(self.candump_dropped),
            "log_findings": "\n".join(self.summary()) or "none",
        }


def first_at(count, lines, where="at"):
    """Where the first of several findings are."""
    return f", first {where} lines {', '.join(str(line) for line in lines)}" if count > 1 else ""


def counted(count, word, words=None):
    return f"{count} {word if count == 1 else words or word + 's'}"


def ms(ns):
    return f"{ns / 1e6:.3f} ms"


def can_id_text(can_id):
    digits = f"{can_id & 0x1FFFFFFF:08X}" if can_id & CAN_EFF_FLAG else f"{can_id & 0x7FF:03X}"
    return digits + ("#R" if can_id & CAN_RTR_FLAG else "")


def bitrate(text):
    """--bitrate's value: a positive whole number of bit/s."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of bit/s") from None
    if value <= 0:
        raise argparse.ArgumentTypeError("give a positive number of bit/s, e.g. 250000")
    return value


# ---- the checks, line by line ----

class _Stream:
    """One interface's frames of one identifier, and whether they come at a steady rate."""
    __slots__ = ("last", "last_line", "intervals", "since_estimate", "usual", "pending")

    def __init__(self, stamp, line):
        self.last, self.last_line = stamp, line
        self.intervals = deque(maxlen=STREAM_WINDOW)
        self.since_estimate = 0
        self.usual = 0        # ns; 0 until the stream is known to be periodic
        self.pending = []     # gaps not yet followed by the stream's usual rate

    def estimate(self):
        ordered = sorted(self.intervals)
        median = ordered[len(ordered) // 2]
        quarter = len(ordered) // 4
        # Periodic: the middle half of the intervals within a factor 1.5 of their median.
        regular = median > 0 and ordered[quarter] * 3 >= median * 2 and ordered[-1 - quarter] * 2 <= median * 3
        self.usual = median if regular else 0
        self.since_estimate = 0


class _Bus:
    """One interface: its last line, and the earliest the bus can have ended its last frame."""
    __slots__ = ("interface", "last", "last_line", "earliest_end", "start_line", "start", "frames", "needed",
                 "stretch")

    def __init__(self, interface):
        self.interface = interface
        self.last = self.earliest_end = None
        self.stretch = None   # the Overfull being extended, if the last line was one

    def start_over(self, number, stamp, earliest_end, duration):
        """From this frame on, with nothing before it on the bus."""
        self.earliest_end = earliest_end
        self.start_line, self.start = number, stamp
        self.frames, self.needed = 1, duration
        self.stretch = None


def interfaces_of(lines):
    """The interfaces a log's frames came from, in the order they first appear; lines that
    are not frames are left to read_candump to judge."""
    found = {}
    for line in lines:
        match = CANDUMP_LINE.fullmatch(line.strip())
        if match:
            found.setdefault(match.group(3))
    return list(found)


def read_candump(lines, add_frame, bitrate=DEFAULT_BITRATE):
    """Reads a `candump -L` log: add_frame(stamp_ns, interface, can_id, length, data) for each
    classic frame in the log's order, then the findings. BadLine for a line that is not
    candump's."""
    findings = LogFindings(bitrate=bitrate)
    buses = {}
    streams = {}
    gap_streams = set()
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            stamp, interface, can_id, data, fd_flags = parse_line(line)
        except ValueError:
            dropped = DROPCOUNT_LINE.fullmatch(line.strip())
            if dropped is None:
                raise BadLine(number, line) from None
            findings.candump_dropped += int(dropped[1])
            findings.candump_drop_lines += 1
            if len(findings.drop_reports) < EXAMPLES:
                findings.drop_reports.append(DropReport(number, dropped[2], int(dropped[1])))
            continue
        if fd_flags is None:
            findings.frames += 1
            add_frame(stamp, interface, can_id, len(data), b"" if can_id & CAN_RTR_FLAG else data)
        else:
            findings.fd_frames += 1

        bus = buses.get(interface)
        if bus is None:
            bus = buses[interface] = _Bus(interface)
        stepped_back = bus.last is not None and stamp < bus.last
        if stepped_back:
            step = StepBack(number, bus.last_line, interface, bus.last - stamp)
            findings.lines_out_of_order += 1
            if len(findings.steps_back) < EXAMPLES:
                findings.steps_back.append(step)
            if findings.largest_step_back is None or step.step_ns > findings.largest_step_back.step_ns:
                findings.largest_step_back = step
        bus.last, bus.last_line = stamp, number

        bits = frame_bits(can_id, data, fd_flags)
        if bits:
            _check_bus_time(findings, bus, number, stamp, bits * 1_000_000_000 // bitrate, stepped_back)
            _check_stream(findings, streams, gap_streams, interface, can_id, number, stamp)
    findings.streams_with_gaps = len(gap_streams)
    return findings


def _check_bus_time(findings, bus, number, stamp, duration, stepped_back):
    """The earliest the bus can have ended each frame, from the frames before it: never
    before its stamp less STAMP_LATENESS, and each frame after the one before. A frame
    whose earliest end comes after its stamp was not on a bus at this rate."""
    earliest = stamp - STAMP_LATENESS
    if stepped_back or bus.earliest_end is None:
        # A step back puts the frames' order on the bus in doubt: start again from here.
        bus.start_over(number, stamp, earliest, duration)
        return
    end = bus.earliest_end + duration
    if end <= earliest:  # the bus had time to spare before this frame
        bus.start_over(number, stamp, earliest, duration)
        return
    bus.earliest_end = end
    bus.frames += 1
    bus.needed += duration
    if end <= stamp:
        bus.stretch = None
        return
    findings.overfull_lines += 1
    stretch = bus.stretch
    if stretch is None:
        stretch = bus.stretch = Overfull(bus.interface, bus.start_line, number, 0, 0, 0)
        findings.overfull_stretches += 1
        if len(findings.overfull) < EXAMPLES:
            findings.overfull.append(stretch)
    stretch.last_line, stretch.frames = number, bus.frames
    stretch.span_ns, stretch.needed_ns = stamp - bus.start, bus.needed
    worst = findings.worst_overfull
    if worst is None or stretch.needed_ns - stretch.span_ns > worst.needed_ns - worst.span_ns:
        findings.worst_overfull = stretch


def _check_stream(findings, streams, gap_streams, interface, can_id, number, stamp):
    key = (interface, can_id)
    stream = streams.get(key)
    if stream is None:
        streams[key] = _Stream(stamp, number)
        return
    interval = stamp - stream.last
    if interval < 0:  # out of order: counted as such, no interval
        return
    previous_line = stream.last_line
    stream.last, stream.last_line = stamp, number
    usual = stream.usual
    if usual and interval > GAP_INTERVALS * usual:
        stream.pending.append(StreamGap(number, previous_line, interface, can_id, interval, usual))
        if len(stream.pending) >= RATE_CHANGE_GAPS:
            # The stream slowed down, or comes in bursts now: learn it again.
            stream.pending.clear()
            stream.intervals.clear()
            stream.usual = 0
            stream.since_estimate = 0
        return
    if stream.pending:
        # Back at its rate after the gaps: they were gaps.
        gap_streams.add(key)
        for gap in stream.pending:
            findings.gaps += 1
            findings.frames_missing += gap.missing
            if len(findings.stream_gaps) < EXAMPLES:
                findings.stream_gaps.append(gap)
            largest = findings.largest_gap
            if largest is None or gap.gap_ns * largest.usual_ns > largest.gap_ns * gap.usual_ns:
                findings.largest_gap = gap
        stream.pending.clear()
    stream.intervals.append(interval)
    stream.since_estimate += 1
    if len(stream.intervals) == STREAM_WINDOW and stream.since_estimate >= STREAM_WINDOW // 2:
        stream.estimate()
