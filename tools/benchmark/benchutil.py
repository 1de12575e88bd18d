"""What the benchmark's phases (bench.py, bridge_bench.py) and its report (report.py)
share: the log line, percentiles, the native bus agent, and how figures are written."""

import json
import math
import os
import statistics
import subprocess
import sys
import time


def log(message: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def percentile(values, p: float) -> float:
    """Linear interpolation between closest ranks (numpy's default)."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = (len(ordered) - 1) * p / 100.0
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def summary(values) -> dict:
    return {"n": len(values), "p50": percentile(values, 50), "p99": percentile(values, 99),
            "max": max(values) if values else float("nan"), "min": min(values) if values else float("nan")}


class Agent:
    """busagent in a child process."""

    def __init__(self, path: str, *args: str, pass_fds=()):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        self.proc = subprocess.Popen([path, *args], stdout=subprocess.PIPE, text=True, pass_fds=pass_fds, env=env)
        if args[0] == "listen":
            line = self.proc.stdout.readline()
            if line.strip() != "ready":
                raise RuntimeError(f"busagent listen did not start: {line!r}")

    def stop(self) -> dict:
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.wait()

    def wait(self) -> dict:
        out, _ = self.proc.communicate(timeout=600)
        if self.proc.returncode != 0:
            raise RuntimeError(f"busagent exited with {self.proc.returncode}")
        return json.loads(out.strip().splitlines()[-1])


def fmt_time_us(us: float) -> str:
    if us is None or math.isnan(us):
        return "n/a"
    if us < 0:  # a difference of two noisy figures
        return "-" + fmt_time_us(-us)
    if us >= 1e6:
        return f"{us / 1e6:.3g} s"
    if us >= 1000:
        return f"{us / 1000:.3g} ms" if us < 10000 else f"{us / 1000:.1f} ms"
    return f"{us:.3g} µs" if us < 100 else f"{us:.0f} µs"


def fmt_ms(ms: float) -> str:
    return fmt_time_us(ms * 1000)


def fmt_rate(rate: float) -> str:
    return f"{rate:,.0f}/s"


def fmt_ratio(value) -> str:
    if value is None or math.isnan(value) or math.isinf(value):
        return "—"
    return f"{value:.3g}×" if value < 100 else f"{value:,.0f}×"


def ratio(numerator: float, denominator: float):
    if denominator in (0, None) or numerator is None:
        return None
    return numerator / denominator


def median(values):
    return statistics.median(values) if values else float("nan")
