"""candump -L logs: their lines, and the findings of where a log cannot be trusted (lines
out of order, gaps in periodic streams, stamps closer than the bus carries, candump's own
drop reports), from the reader and from `torvane-record --from-candump`."""

import os
import subprocess

import pytest
from mcap.reader import make_reader

from torvane_dev.procfs import SANITIZED
from torvane_dev.simfixture import HANG_GUARD, SCRIPTS
from torvane_tools import recording
from torvane_tools.candump_log import (
    STAMP_LATENESS,
    BadLine,
    parse_candump_line,
    parse_line,
    read_candump,
)
from torvane_tools.protocol import CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG, HEARTBEAT

# The log checks are Python that call nothing native: run with the plain build only.
pytestmark = [pytest.mark.host, pytest.mark.skipif(SANITIZED, reason="no native code of ours")]

RECORD = os.path.join(SCRIPTS, "torvane-record")
T0 = 1765000000_000000  # us
DATA = "0011223344556677"


def line(t_us, interface, ident, data=DATA):
    return f"({t_us // 1_000_000}.{t_us % 1_000_000:06d}) {interface} {ident}#{data}"


def drives(ms, interface="can0", lose=None):
    """Two drives' encoder estimates every 1 ms and heartbeats every 100 ms, `ms` long, in
    time order; `lose` (from, to) in ms leaves out what a logger lost in that stretch."""
    frames = []
    for i in range(ms * 10):  # steps of 100 us
        for ident, every, offset in (("009", 10, 0), ("029", 10, 3), ("001", 1000, 5), ("021", 1000, 8)):
            if i % every == offset % every and i >= offset:
                frames.append((T0 + i * 100, interface, ident))
    if lose:
        frames = [f for f in frames if not lose[0] * 1000 <= f[0] - T0 < lose[1] * 1000]
    return [line(*f) for f in frames]


def number_of(log, t_us, ident):
    """The line number of the frame stamped t_us with this identifier."""
    stamp = f"({t_us // 1_000_000}.{t_us % 1_000_000:06d})"
    (number,) = [n for n, text in enumerate(log, 1) if text.startswith(stamp) and f" {ident}#" in text]
    return number


def swapped(log, a):
    log = list(log)
    log[a - 1], log[a] = log[a], log[a - 1]
    return log


def stamp_us(text):
    return int(text[1:text.index(")")].replace(".", ""))


def burst(frames, every_us, idents=("009", "029"), start=T0, data=DATA, fd=None):
    """Frames on can0 every `every_us`, two identifiers taking turns; `fd` the flags nibble of
    a CAN FD line."""
    sep = "#" if fd is None else f"##{fd}"
    return [line(start + i * every_us, "can0", idents[i % 2], "") + sep[1:] + data for i in range(frames)]


def found(findings):
    """Everything the checks found, compactly, to compare whole: a finding too many fails."""
    step = findings.largest_step_back
    return {
        "out_of_order": findings.lines_out_of_order,
        "largest_step_back": step and (step.line, step.previous_line, step.interface, step.step_ns),
        "gaps": [(g.line, g.interface, g.can_id, g.gap_ns, g.usual_ns) for g in findings.stream_gaps],
        "gap_count": findings.gaps, "missing": findings.frames_missing,
        "overfull": [(o.interface, o.first_line, o.last_line, o.frames) for o in findings.overfull],
        "overfull_lines": findings.overfull_lines,
        "candump_dropped": findings.candump_dropped,
    }


NOTHING = {"out_of_order": 0, "largest_step_back": None, "gaps": [], "gap_count": 0, "missing": 0, "overfull": [],
           "overfull_lines": 0, "candump_dropped": 0}
IN_ORDER = drives(300)
LOST = drives(200, lose=(100, 130))
# Interleaved buses: each line of can1 is stamped before the can0 line above it (not a step
# back: another interface), each bus carries a frame every 500 us, together every 250 us;
# can1's logger lost 20 ms.
MIXED = [text for i in range(400) for text in (
    line(T0 + i * 500, "can0", "009"),
    *([] if 200 <= i < 240 else [line(T0 + i * 500 - 250, "can1", "009")]))]
# A stretch at 250 kbit/s: 8-byte frames take 444 us; every 200 us they pile up 244 us a
# frame, past what STAMP_LATENESS allows from the 10th frame on.
LATE_FROM = STAMP_LATENESS // 244_000 + 2
FD_64 = "00" * 64  # a CAN FD frame's 64 bytes: 572 bits at the nominal rate without BRS
# A stream slowing from 1 ms to 10 ms, that later loses 100 ms: one gap, in its new intervals.
SLOWING = [line(T0 + i * 1000, "can0", "009") for i in range(50)] + [
    line(T0 + 50_000 + i * 10_000, "can0", "009") for i in range(100) if not 60 <= i < 70]
DROPCOUNT = ["DROPCOUNT: dropped 35 CAN frames on 'can0' socket (total drops 35)",
             "DROPCOUNT: dropped 1 CAN frame on 'can0' socket (total drops 36)"]

CASES = {
    "in-order": (IN_ORDER, 1_000_000, {}),
    "one-step-back": (swapped(IN_ORDER, 50), 1_000_000, {
        "out_of_order": 1,
        "largest_step_back": (51, 50, "can0", (stamp_us(IN_ORDER[50]) - stamp_us(IN_ORDER[49])) * 1000)}),
    "lost-stretch-of-1ms-streams": (LOST, 1_000_000, {
        "gaps": [(number_of(LOST, T0 + 130_000, "009"), "can0", 0x009, 31_000_000, 1_000_000),
                 (number_of(LOST, T0 + 130_300, "029"), "can0", 0x029, 31_000_000, 1_000_000)],
        "gap_count": 2, "missing": 60}),
    "burst-fits-1mbit": (burst(200, 200), 1_000_000, {}),
    "burst-impossible-at-250kbit": (burst(200, 200), 250_000, {
        "overfull": [("can0", 1, 200, 200)], "overfull_lines": 200 - LATE_FROM + 1}),
    "fd-without-brs-too-long-for-1mbit": (burst(100, 300, data=FD_64, fd=0), 1_000_000, {
        "overfull": [("can0", 1, 100, 100)], "overfull_lines": 100 - (STAMP_LATENESS // 272_000 + 2) + 1}),
    # With BRS the data went at a rate the log does not tell: only the 30 nominal bits count.
    "fd-with-brs-and-a-step-back": (swapped(burst(100, 300, data=FD_64, fd=1), 40), 1_000_000, {
        "out_of_order": 1, "largest_step_back": (41, 40, "can0", 300_000)}),
    "fd-with-brs-still-takes-its-nominal-bits": (burst(400, 20, data=FD_64, fd=1), 1_000_000, {
        "overfull": [("can0", 1, 400, 400)], "overfull_lines": 400 - (STAMP_LATENESS // 10_000 + 2) + 1}),
    "mixed-interfaces": (MIXED, 250_000, {
        "gaps": [(number_of(MIXED, T0 + 240 * 500 - 250, "009"), "can1", 0x009, 20_500_000, 500_000)],
        "gap_count": 1, "missing": 40}),
    "stream-slowing-down-then-losing-frames": (SLOWING, 1_000_000, {
        "gaps": [(111, "can0", 0x009, 110_000_000, 10_000_000)], "gap_count": 1, "missing": 10}),
    # Two logs one after the other: one step back, and the bus's time starts again from it.
    "a-log-twice": (IN_ORDER[:200] * 2, 1_000_000, {
        "out_of_order": 1, "largest_step_back": (201, 200, "can0", (stamp_us(IN_ORDER[199]) - T0) * 1000)}),
    "candump-drop-reports": (IN_ORDER[:10] + DROPCOUNT[:1] + IN_ORDER[10:20] + DROPCOUNT[1:], 1_000_000, {
        "candump_dropped": 36}),
}


@pytest.mark.parametrize("log, bitrate, expected", CASES.values(), ids=CASES.keys())
def test_findings_of_small_logs(log, bitrate, expected):
    handed = []
    findings = read_candump(log, lambda *frame: handed.append(frame), bitrate)
    assert found(findings) == {**NOTHING, **expected}
    assert findings.clean == (not expected)
    classic = [text for text in log if "#" in text and "##" not in text]
    assert findings.frames == len(handed) == len(classic)
    assert findings.fd_frames == sum("##" in text for text in log)
    # The frames go on in the log's order, as they were.
    assert [parse_candump_line(text) for text in classic] == handed
    summary = findings.summary()
    assert len(summary) == sum(bool(expected.get(key)) for key in (
        "out_of_order", "gap_count", "overfull_lines", "candump_dropped"))
    metadata = findings.metadata()
    assert all(isinstance(value, str) for value in metadata.values())
    assert metadata["log_findings"] == ("\n".join(summary) or "none")


def test_a_log_as_candump_loses_frames_of_a_full_bus():
    """A 1 Mbit/s bus near full: two drives at 1 ms and a loop's commands, candump losing
    30 ms, later 5 ms, as it falls behind. The gaps show in every periodic stream, the heavy
    traffic itself fits the bus, and a drive late by three of its intervals is no gap."""
    log = []
    idents = ("009", "029", "00C", "02C", "01C", "03C")
    for i in range(3000):  # 3 s in 1 ms steps, six 8-byte frames each: 666 us of every 1000
        t = T0 + i * 1000
        if 1500 <= i < 1530 or 2500 <= i < 2505:
            continue
        for k, ident in enumerate(idents):
            if not (ident == "009" and i in (600, 601)):
                log.append(line(t + k * 120, "can0", ident))
    findings = read_candump(log, lambda *frame: None)
    assert found(findings) == {**NOTHING, "gap_count": 12, "missing": 6 * 30 + 6 * 5,
                               "gaps": [(number_of(log, T0 + 1_530_000 + k * 120, ident), "can0", int(ident, 16),
                                         31_000_000, 1_000_000) for k, ident in enumerate(idents[:3])]}
    assert findings.streams_with_gaps == 6
    assert (findings.largest_gap.gap_ns, findings.largest_gap.usual_ns) == (31_000_000, 1_000_000)


def test_candump_lines_of_every_kind():
    assert parse_candump_line("(1765000000.5) can0 7FF#") == (1765000000_500000000, "can0", 0x7FF, 0, b"")
    assert parse_candump_line("(1.000001) vcan0 00000123#R8") == (1_000_001_000, "vcan0",
                                                                  0x123 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, b"")
    assert parse_candump_line("(1.0) vcan0 20000004#0010000000000000")[2] == 0x4 | CAN_ERR_FLAG
    assert parse_candump_line("(1.0) vcan0 123##0AABB") is None  # CAN FD
    assert parse_line("(1.0) vcan0 123##1AABB") == (1_000_000_000, "vcan0", 0x123, b"\xaa\xbb", 1)
    assert parse_candump_line("(1.0) vcan0 001#0102030405060708_9")[2:] == (HEARTBEAT, 8, bytes(range(1, 9)))
    for bad in ("", "vcan0 123#11", "(1.0) vcan0 1234#11", "(1.0) vcan0 123#1", "(1.0) vcan0 123#112233445566778899",
                "(1.0) vcan0 123##", "(1.0) vcan0 123##0" + "00" * 65, DROPCOUNT[0]):
        with pytest.raises(ValueError):
            parse_candump_line(bad)


def test_a_line_that_is_not_candumps_is_named_with_its_number():
    with pytest.raises(BadLine) as caught:
        read_candump(IN_ORDER[:3] + ["", "(1.5) vcan0 12#GG"], lambda *frame: None)
    assert (caught.value.number, caught.value.text) == (5, "(1.5) vcan0 12#GG")


def test_from_candump_reports_the_findings_and_keeps_them_in_the_record(tmp_path):
    # A lost stretch, a step back, and a bus too slow for the burst at its end.
    log = swapped(LOST, 20) + burst(100, 200, idents=("00C", "02C"), start=T0 + 250_000)
    path = tmp_path / "bus.log"
    path.write_text("\n".join(log) + "\n")
    result = subprocess.run([RECORD, "--from-candump", str(path), "--bitrate", "250000"],
                            capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    said = result.stderr.splitlines()
    assert said[0] == f"torvane-record: {len(log)} frames from {path} in {tmp_path / 'bus.mcap'}"
    assert said[1] == f"torvane-record: where {path} cannot be trusted (checked at 250000 bit/s):"
    findings = said[2:]
    assert len(findings) == 3 and all(text.startswith("  ") for text in findings)
    assert findings[0].startswith("  1 line stamped earlier than the line before on the same interface; the "
                                  "largest step back 0.700 ms at line 21 (can0) ")
    assert findings[1].startswith("  2 gaps in 2 periodic streams, about 60 frames")
    assert "frames the logger lost, or senders that went silent" in findings[1]
    assert "can0 009 silent 31.000 ms (31 of its 1.000 ms intervals)" in findings[1]
    assert findings[2].startswith("  1 stretch of ") and "closer together than 250000 bit/s can carry" in findings[2]

    with open(tmp_path / "bus.mcap", "rb") as stream:
        reader = make_reader(stream)
        (metadata,) = [m.metadata for m in reader.iter_metadata() if m.name == "torvane-record"]
        frames = sum(1 for _ in reader.iter_messages(topics=[recording.FRAMES_TOPIC]))
    assert frames == len(log)
    assert {key: metadata[key] for key in ("frames", "log_checked_at_bitrate", "log_lines_out_of_order",
                                           "log_stream_gaps", "log_frames_missing_in_gaps", "log_candump_dropped")} \
        == {"frames": str(len(log)), "log_checked_at_bitrate": "250000", "log_lines_out_of_order": "1",
            "log_stream_gaps": "2", "log_frames_missing_in_gaps": "60", "log_candump_dropped": "0"}
    assert int(metadata["log_overfull_lines"]) > 0
    assert metadata["log_findings"] == "\n".join(text[2:] for text in findings)


def test_from_candump_says_a_clean_log_was_checked(tmp_path):
    path = tmp_path / "bus.log"
    path.write_text("\n".join(IN_ORDER) + "\n")
    result = subprocess.run([RECORD, "--from-candump", str(path), "-o", str(tmp_path / "out.mcap")],
                            capture_output=True, text=True, timeout=HANG_GUARD)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[1:] == [
        f"torvane-record: {path} checked at 1000000 bit/s: in order, no gaps in its periodic streams, no stretch "
        "faster than the bus"]
