"""Row 9 of the benchmark: torvane-record beside `candump -L` writing a file, on the
same saturated buses in the same run.

phase_record runs in bench.py's phase process, on vcan1 and vcan2 (row 8 and the others
use vcan0). On each bus a native peer (busagent pulse) sends encoder estimates of eight
nodes, eight frames every millisecond: 8,000 frames/s, what a 1 Mbit/s bus carries of
eight-byte frames. Listening at once: torvane-record into an MCAP file, candump -L into a
file, and busagent listen (64 MiB buffer) per bus, which counts what was on the bus. Three
cases, each in its own runs: one bus; two buses into one record (`torvane-record vcan1
vcan2`, `candump -L vcan1 vcan2`); one bus with a Foxglove WebSocket client subscribed to
every topic of the recorder's live view (`--live`). Each run, both recorders are stopped
with SIGINT once the peers are done and they have had time to read what is queued; their
CPU is what the kernel charged their whole process (wait4's rusage) less what it had
charged before the peers started.
record_rows, record_notes and record_method turn the result into the report's rows.
"""

import os
import re
import signal
import socket
import subprocess
import sysconfig
import tempfile
import time

from benchutil import Agent, fmt_time_us, log

DEFAULTS = {
    "record_seconds": 8.0,  # of the peers' sending, per run
    "record_runs": 3,       # per case
}
QUICK = {"record_seconds": 3.0, "record_runs": 1}

CASES = {"one bus": ("vcan1",), "two buses": ("vcan1", "vcan2"), "one bus, live client": ("vcan1",)}
if os.environ.get("TORVANE_RECORD_BENCH_CASES"):  # a subset, while trying the row out
    CASES = {case: CASES[case] for case in os.environ["TORVANE_RECORD_BENCH_CASES"].split(",")}
NODES = 8
GAP_US = 1000  # one frame per node every millisecond: 8,000 frames/s
GOAL_CPU_RATIO = 1.5
GUARD_S = 600.0  # only catches a hang
PROBE = "7FF#00"
RECORDED = re.compile(r"torvane-record: (\d+) frames from .*?; (?:none dropped|the kernel dropped (\d+) frames)"
                      r"(?:.*?dropped (\d+) frames it had read)?")


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def _cpu_seconds_since(process, ticks_before: int) -> float:
    """CPU seconds of a child from `ticks_before` to its end; it is reaped here."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime - ticks_before / os.sysconf("SC_CLK_TCK")


def one_run(cfg: dict, work: str, run: int, buses, live: bool) -> dict:
    record_path = os.path.join(work, f"run{run}.mcap")
    log_path = os.path.join(work, f"run{run}.log")
    listeners = [Agent(cfg["agent"], "listen", "--iface", bus) for bus in buses]
    command = [os.path.join(sysconfig.get_path("scripts"), "torvane-record"), *buses, "-o", record_path]
    port = _free_port() if live else None
    if live:
        command += ["--live", f"127.0.0.1:{port}"]
    launched = time.monotonic()
    recorder = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if not recorder.stderr.readline().startswith("torvane-record: recording"):
        raise RuntimeError("torvane-record did not start")
    ready_s = time.monotonic() - launched
    # One frame before the peers, so that the record's channels exist when a live client
    # subscribes; candump starts after it and does not log it.
    for bus in buses:
        subprocess.run(["cansend", bus, PROBE], check=True, timeout=GUARD_S)
    client = None
    if live:
        from torvane_dev.foxglove_live import LiveClient

        if "live at" not in recorder.stderr.readline():
            raise RuntimeError("torvane-record did not start its live view")
        client = LiveClient(f"ws://127.0.0.1:{port}", keep=1).start(timeout=GUARD_S)
        client.wait_subscribed(["/can/frames"], timeout=GUARD_S)
    with open(log_path, "w") as log_file:
        candump = subprocess.Popen(["candump", "-L", *buses], stdout=log_file)
    time.sleep(2.0)  # all bound and idle
    before = {"record": _ticks(recorder.pid), "candump": _ticks(candump.pid)}
    rounds = int(cfg["record_seconds"] * 1e6 / GAP_US)
    started = time.monotonic()
    pulses = [Agent(cfg["agent"], "pulse", "--iface", bus, "--nodes", ",".join(str(n) for n in range(NODES)),
                    "--count", str(rounds), "--gap-us", f"{GAP_US}:{GAP_US}") for bus in buses]
    sent = sum(pulse.wait()["rounds"] * NODES for pulse in pulses)
    sending_s = time.monotonic() - started
    # What is queued is read before the stop: each one's socket holds at most its buffer. Both
    # are done once neither used more than a twentieth of a CPU in a second (the recorder's
    # writer still wakes once a second to flush).
    deadline = time.monotonic() + GUARD_S
    idle = os.sysconf("SC_CLK_TCK") // 20
    last = None
    while time.monotonic() < deadline:
        now = (_ticks(recorder.pid), _ticks(candump.pid))
        if last is not None and all(b - a <= idle for a, b in zip(last, now, strict=True)):
            break
        last = now
        time.sleep(1.0)
    live_frames = None
    if client is not None:
        client.wait_count("/can/frames", sent, timeout=30.0)
    for process in (recorder, candump):
        process.send_signal(signal.SIGINT)
    cpu = {"record": _cpu_seconds_since(recorder, before["record"]),
           "candump": _cpu_seconds_since(candump, before["candump"])}
    said = recorder.stderr.read()
    recorder.stderr.close()
    if client is not None:
        live_frames = client.stop()["/can/frames"].count
    match = RECORDED.search(said)
    if recorder.returncode not in (0, 1) or not match:
        raise RuntimeError(f"torvane-record ended with {recorder.returncode}: {said}")
    on_bus = [listener.stop() for listener in listeners]
    with open(log_path) as f:
        logged = sum(1 for _ in f)
    recorded, dropped = int(match.group(1)), int(match.group(2) or 0) + int(match.group(3) or 0)
    size = os.path.getsize(record_path)
    os.unlink(record_path)
    os.unlink(log_path)
    return {"sent": sent, "on_bus": sum(b["frames"] for b in on_bus),
            "listener_overflows": sum(b["overflows"] for b in on_bus), "sending_s": sending_s,
            "record": {"frames": recorded, "dropped": dropped, "cpu_s": cpu["record"]},
            "candump": {"frames": logged, "cpu_s": cpu["candump"]}, "mcap_bytes": size, "live_frames": live_frames,
            "ready_s": ready_s}


def phase_record(cfg: dict) -> dict:
    work = tempfile.mkdtemp(prefix="record-bench-")
    cases = {}
    for case, buses in CASES.items():
        runs = []
        for run in range(cfg["record_runs"]):
            runs.append(one_run(cfg, work, run, buses, live="live" in case))
            log(f"record {case} run {run}: {runs[-1]}")
        cases[case] = {"buses": list(buses), "runs": runs}
    os.rmdir(work)
    return {"cases": cases, "nodes": NODES, "rate_hz": NODES * 1e6 / GAP_US, "seconds": cfg["record_seconds"]}


# ---------------------------------------------------------------- the report's side

def _per_frame_us(run, who):
    frames = run[who]["frames"]
    return run[who]["cpu_s"] / frames * 1e6 if frames else float("nan")


def record_rows(r: dict, row) -> None:
    """Adds row 9 through report.py's row(): per case, frames kept and CPU per frame, each run
    judged on its own."""
    if "cases" not in r:
        return
    for case, result in r["cases"].items():
        runs = result["runs"]
        buses = " and ".join(result["buses"])
        kept = [run["record"]["frames"] == run["on_bus"] and run["record"]["dropped"] == 0 for run in runs]
        rate = sum(run["sent"] for run in runs) / sum(run["sending_s"] for run in runs)
        live = [run["live_frames"] for run in runs if run["live_frames"] is not None]
        figures = {"case": case, "runs": [{"recorded": run["record"]["frames"], "on_bus": run["on_bus"],
                                           "dropped": run["record"]["dropped"], "logged": run["candump"]["frames"],
                                           "live": run["live_frames"], "sent": run["sent"]} for run in runs]}
        row(9, f"`torvane-record`, {case} ({buses}: {r['nodes']} nodes' encoder estimates per bus at {rate:,.0f} "
               f"frames/s in all; {len(runs)} runs of {r['seconds']:g} s): frames recorded of those on the bus, "
               f"dropped, per run" + (", and frames the live client received" if live else ""),
            "; ".join(f"{run['record']['frames']:,} of {run['on_bus']:,}, {run['record']['dropped']:,} dropped"
                      + (f", live {run['live_frames']:,} of the peer's {run['sent']:,}"
                         if run["live_frames"] is not None else "")
                      for run in runs),
            "candump -L to a file: " + "; ".join(f"{run['candump']['frames']:,}" for run in runs),
            None, "every frame, none dropped, in every run" + (" (the live client too)" if live else ""),
            all(kept) and all(run["live_frames"] == run["sent"] for run in runs if run["live_frames"] is not None),
            figures)
        ratios = [_per_frame_us(run, "record") / _per_frame_us(run, "candump") for run in runs]
        row(9, f"… CPU per frame, {case} (the whole process per run: every frame into MCAP with its decoded "
               f"messages)",
            "; ".join(fmt_time_us(_per_frame_us(run, "record")) for run in runs),
            "candump -L to a file: " + "; ".join(fmt_time_us(_per_frame_us(run, "candump")) for run in runs),
            max(ratios), f"≤ {GOAL_CPU_RATIO:g}× candump's in every run (ratio: the worst run's; per run "
                         f"{', '.join(f'{value:.2f}×' for value in ratios)})",
            all(value <= GOAL_CPU_RATIO for value in ratios),
            {"case": case, "record_us": [_per_frame_us(run, "record") for run in runs],
             "candump_us": [_per_frame_us(run, "candump") for run in runs], "ratios": ratios})
    ready = sorted(run["ready_s"] for result in r["cases"].values() for run in result["runs"] if "ready_s" in run)
    if ready:
        row(9, f"… from the command to its ready line (\"recording ...\"), after which every frame is kept; "
               f"{len(ready)} starts, in this VM, where Python starts some 20 times slower than on a robot's computer",
            f"median {ready[len(ready) // 2] * 1000:,.0f} ms, longest {ready[-1] * 1000:,.0f} ms", "", None, "", None,
            {"ready_s": ready})


def record_notes(rows: list) -> list:
    notes = []
    for x in rows:
        if x["row"] != 9 or x["met"] is not False:
            continue
        f = x["figures"]
        if "ratios" in f:
            notes.append(f"Row 9 ({f['case']}): the recorder spent {', '.join(f'{v:.0f}' for v in f['record_us'])} "
                         f"µs of CPU per frame against candump's {', '.join(f'{v:.0f}' for v in f['candump_us'])} "
                         f"µs in the runs; the goal is {GOAL_CPU_RATIO:g}× in each.")
        else:
            missed = [run for run in f["runs"] if run["recorded"] != run["on_bus"] or run["dropped"]
                      or (run["live"] is not None and run["live"] != run["sent"])]
            notes.append(f"Row 9 ({f['case']}): {len(missed)} of {len(f['runs'])} runs missed frames: "
                         + "; ".join(f"{run['recorded']:,} of {run['on_bus']:,} recorded, {run['dropped']:,} dropped"
                                     + (f", live {run['live']:,}" if run["live"] is not None else "")
                                     for run in missed)
                         + ". Every drop is counted in the record's /torvane_record/status and reported when it "
                           "stops (exit status 1).")
    return notes


def record_method(r) -> str:
    if not r:
        return ""
    return (f" (9) On vcan1, and on vcan1 and vcan2 at once: busagent pulse sends encoder estimates of {r['nodes']} "
            f"nodes per bus, one frame per node every {GAP_US} µs on an absolute schedule ({r['rate_hz']:,.0f} "
            f"frames/s per bus), for {r['seconds']:g} s per run; torvane-record (into an MCAP file), candump -L (into "
            f"a file) and busagent listen (64 MiB buffer; what was on the bus) listen from before the first frame. "
            f"In the third case a Foxglove WebSocket client (tools/torvane_dev/foxglove_live.py, on the websockets "
            f"package) is subscribed to every topic of the recorder's live view. After the peers are done, the two "
            f"recorders are stopped with SIGINT once neither has used CPU for a second; frames: the recorder's own "
            f"count and the drop counts it reports, candump's lines, the client's count of /can/frames. CPU: each "
            f"process's user and system time from the kernel (wait4), less what it had used before the peers "
            f"started, divided by the frames it wrote.")
