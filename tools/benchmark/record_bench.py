"""Row 9 of the benchmark: torvane-record beside `candump -L` writing a file, on the
same saturated bus in the same run.

phase_record runs in bench.py's phase process, on vcan1 (row 8 and the others use
vcan0). A native peer (busagent pulse) sends encoder estimates of eight nodes, eight
frames every millisecond: 8,000 frames/s, what a 1 Mbit/s bus carries of eight-byte
frames. Listening at once: torvane-record into an MCAP file, candump -L into a file,
and busagent listen (64 MiB buffer), which counts what was on the bus. Each run,
both recorders are stopped with SIGINT once the peer is done and they have had time
to read what is queued; their CPU is what the kernel charged their whole process
(wait4's rusage) less what it had charged before the peer started.
record_rows, record_notes and record_method turn the result into the report's rows.
"""

import os
import re
import signal
import subprocess
import sysconfig
import tempfile
import time

from benchutil import Agent, fmt_time_us, log, ratio

DEFAULTS = {
    "record_seconds": 8.0,  # of the peer's sending, per run
    "record_runs": 2,
}
QUICK = {"record_seconds": 3.0, "record_runs": 1}

BUS = "vcan1"
NODES = 8
GAP_US = 1000  # one frame per node every millisecond: 8,000 frames/s
GOAL_CPU_RATIO = 1.5
GUARD_S = 600.0  # only catches a hang
RECORDED = re.compile(r"torvane-record: (\d+) frames from .*?; (?:none dropped|the kernel dropped (\d+) frames)")


def _ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def _cpu_seconds_since(process, ticks_before: int) -> float:
    """CPU seconds of a child from `ticks_before` to its end; it is reaped here."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime - ticks_before / os.sysconf("SC_CLK_TCK")


def one_run(cfg: dict, work: str, run: int) -> dict:
    record_path = os.path.join(work, f"run{run}.mcap")
    log_path = os.path.join(work, f"run{run}.log")
    listener = Agent(cfg["agent"], "listen", "--iface", BUS)
    recorder = subprocess.Popen([os.path.join(sysconfig.get_path("scripts"), "torvane-record"), BUS, "-o",
                                 record_path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if not recorder.stderr.readline().startswith("torvane-record: recording"):
        raise RuntimeError("torvane-record did not start")
    with open(log_path, "w") as log_file:
        candump = subprocess.Popen(["candump", "-L", BUS], stdout=log_file)
    time.sleep(2.0)  # both bound and idle
    before = {"record": _ticks(recorder.pid), "candump": _ticks(candump.pid)}
    rounds = int(cfg["record_seconds"] * 1e6 / GAP_US)
    started = time.monotonic()
    pulse = Agent(cfg["agent"], "pulse", "--iface", BUS, "--nodes", ",".join(str(n) for n in range(NODES)),
                  "--count", str(rounds), "--gap-us", f"{GAP_US}:{GAP_US}")
    sent = pulse.wait()["rounds"] * NODES
    sending_s = time.monotonic() - started
    # What is queued is read before the stop: each one's socket holds at most its buffer.
    deadline = time.monotonic() + GUARD_S
    last = None
    while time.monotonic() < deadline:
        now = (_ticks(recorder.pid), _ticks(candump.pid))
        if now == last:
            break
        last = now
        time.sleep(1.0)
    for process in (recorder, candump):
        process.send_signal(signal.SIGINT)
    cpu = {"record": _cpu_seconds_since(recorder, before["record"]),
           "candump": _cpu_seconds_since(candump, before["candump"])}
    said = recorder.stderr.read()
    recorder.stderr.close()
    match = RECORDED.search(said)
    if recorder.returncode not in (0, 1) or not match:
        raise RuntimeError(f"torvane-record ended with {recorder.returncode}: {said}")
    on_bus = listener.stop()
    with open(log_path) as f:
        logged = sum(1 for _ in f)
    recorded, dropped = int(match.group(1)), int(match.group(2) or 0)
    size = os.path.getsize(record_path)
    os.unlink(record_path)
    os.unlink(log_path)
    return {"sent": sent, "on_bus": on_bus["frames"], "listener_overflows": on_bus["overflows"],
            "sending_s": sending_s, "record": {"frames": recorded, "dropped": dropped, "cpu_s": cpu["record"]},
            "candump": {"frames": logged, "cpu_s": cpu["candump"]}, "mcap_bytes": size}


def phase_record(cfg: dict) -> dict:
    work = tempfile.mkdtemp(prefix="record-bench-")
    runs = []
    for run in range(cfg["record_runs"]):
        runs.append(one_run(cfg, work, run))
        log(f"record run {run}: {runs[-1]}")
    os.rmdir(work)
    return {"runs": runs, "nodes": NODES, "rate_hz": NODES * 1e6 / GAP_US, "seconds": cfg["record_seconds"]}


# ---------------------------------------------------------------- the report's side

def _per_frame_us(runs, who):
    frames = sum(run[who]["frames"] for run in runs)
    return sum(run[who]["cpu_s"] for run in runs) / frames * 1e6 if frames else float("nan")


def record_rows(r: dict, row) -> None:
    """Adds row 9 through report.py's row()."""
    runs = r["runs"]
    on_bus = sum(run["on_bus"] for run in runs)
    recorded = sum(run["record"]["frames"] for run in runs)
    dropped = sum(run["record"]["dropped"] for run in runs)
    logged = sum(run["candump"]["frames"] for run in runs)
    rate = sum(run["sent"] for run in runs) / sum(run["sending_s"] for run in runs)
    record_us, candump_us = _per_frame_us(runs, "record"), _per_frame_us(runs, "candump")
    row(9, f"`torvane-record` on a saturated bus ({r['nodes']} nodes' encoder estimates at {rate:,.0f} frames/s; "
           f"the peer's schedule: {r['rate_hz']:,.0f} frames/s, what a 1 Mbit/s bus carries; {len(runs)} runs of "
           f"{r['seconds']:g} s): frames recorded of those on the "
           f"bus, dropped by the kernel before it read them",
        f"{recorded:,} of {on_bus:,}; {dropped:,} dropped", f"candump -L to a file: {logged:,} of {on_bus:,}",
        None, "none dropped", dropped == 0 and recorded == on_bus,
        {"recorded": recorded, "on_bus": on_bus, "dropped": dropped, "logged": logged, "rate": rate})
    row(9, "… CPU per frame (the whole process, over the runs: every frame into MCAP with its decoded messages)",
        fmt_time_us(record_us), f"candump -L to a file: {fmt_time_us(candump_us)}", ratio(record_us, candump_us),
        f"≤ {GOAL_CPU_RATIO:g}× candump's", record_us <= GOAL_CPU_RATIO * candump_us,
        {"record_us": record_us, "candump_us": candump_us})


def record_notes(rows: list) -> list:
    notes = []
    for x in rows:
        if x["row"] != 9 or x["met"] is not False:
            continue
        f = x["figures"]
        if "record_us" in f:
            notes.append(f"Row 9: the recorder spends {f['record_us']:.0f} µs of CPU per frame against candump's "
                         f"{f['candump_us']:.0f} µs: it is Python, and per frame it reads the frame with its "
                         f"ancillary data, packs a can_msgs/msg/Frame and the decoded message (here a JointState), "
                         f"and hands both to the mcap writer, where candump formats one line of text in C.")
        elif "dropped" in f:
            notes.append(f"Row 9: the recorder kept {f['recorded']:,} of the {f['on_bus']:,} frames on the bus "
                         f"({f['dropped']:,} dropped by the kernel when its 8 MiB socket buffer was full): at this "
                         f"CPU per frame it falls behind a full bus on this machine, and its buffer only postpones "
                         f"the drops. Every drop is counted in the record's /torvane_record/status and reported when "
                         f"it stops (exit status 1).")
    return notes


def record_method(r) -> str:
    if not r:
        return ""
    return (f" (9) On vcan1: busagent pulse sends encoder estimates of {r['nodes']} nodes, one frame per node every "
            f"{GAP_US} µs on an absolute schedule ({r['rate_hz']:,.0f} frames/s), for {r['seconds']:g} s per run; "
            f"torvane-record (into an MCAP file), candump -L (into a file) and busagent listen (64 MiB buffer; what "
            f"was on the bus) listen from before the first frame. After the peer is done, the two recorders are "
            f"stopped with SIGINT once neither has used CPU for a second; frames: the recorder's own count and "
            f"the kernel's drop count it reports, candump's lines. CPU: each process's user and system time from "
            f"the kernel (wait4), less what it had used before the peer started, divided by the frames it wrote.")
