"""Does the simulator keep its drives' pace on a loaded machine? Runs of torvane-sim driven by a
controller's loop (tools/torvane_dev/sim_robot_child.py: both axes held in closed loop in torque
mode), each for a while with busy processes beside it if asked; prints, per run, the longest gap
between two encoder estimates of each node as the kernel stamped their arrival, and whether the
loop's feedback guard idled a motor (it must not). Exit status 1 when it did in any run.

    tools/canbus/on-can-bus -- .venv/bin/python tools/reliability/simpace.py [--runs 10]
        [--seconds 20] [--hogs 2] [--realtime]

--hogs N starts N busy loops at ordinary priority for each run, so that a simulator without
--realtime is starved of CPU inside the machine as well; the kernel's repeats keep its pace then.
"""

import argparse
import contextlib
import itertools
import os
import signal
import subprocess
import sys
import time

from torvane_dev import program
from torvane_dev.buses import INTERFACE
from torvane_dev.canpeer import CanPeer
from torvane_dev.faultcheck import FEEDBACK_NEVER_CAME, FEEDBACK_STOPPED
from torvane_dev.procfs import cpu_ticks
from torvane_dev.protocol import GET_ENCODER_ESTIMATES
from torvane_dev.simfixture import SIM

HOG = "while True: pass"


def one_run(interface: str, seconds: float, hogs: int, realtime: bool) -> dict:
    with contextlib.ExitStack() as stack:
        sim = subprocess.Popen([SIM, "--interface", interface, "--nodes", "0", "1", "--no-stdin",
                                *(["--realtime"] if realtime else [])],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        stack.callback(sim.wait)
        stack.callback(sim.send_signal, signal.SIGTERM)
        if sim.stdout.readline().strip() != "ready":
            raise SystemExit("simpace: the simulator did not start")
        robot = subprocess.Popen([sys.executable, program("sim_robot_child.py"), interface],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if robot.stdout.readline().strip() != "ready":
            raise SystemExit("simpace: the robot program did not start: " + robot.stderr.read())
        busy = [subprocess.Popen([sys.executable, "-c", HOG]) for _ in range(hogs)]
        for hog in busy:
            stack.callback(hog.wait)
            stack.callback(hog.kill)
        peer = stack.enter_context(contextlib.closing(CanPeer(interface, only_command=GET_ENCODER_ESTIMATES,
                                                              timestamps=True)))
        peer.drain()
        arrivals = {0: [], 1: []}
        ticks_before, began = cpu_ticks(sim.pid), time.monotonic()
        until = began + seconds
        while time.monotonic() < until:
            stamped = peer.recv_stamped(timeout=seconds)
            if stamped.frame.node in arrivals:
                arrivals[stamped.frame.node].append(stamped.at)
        sim_share = (cpu_ticks(sim.pid) - ticks_before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - began)
        _, err = robot.communicate(timeout=60)  # its input closed: the program ends, its loop with it
    guard = [line for line in err.splitlines()
             if FEEDBACK_STOPPED.fullmatch(line) or FEEDBACK_NEVER_CAME.fullmatch(line)]
    gaps = {node: max((b - a for a, b in itertools.pairwise(times)), default=seconds) * 1000.0
            for node, times in arrivals.items()}
    return {"longest_gap_ms": gaps, "estimates": {node: len(times) for node, times in arrivals.items()},
            "guard_lines": guard, "sim_cpu": sim_share}



def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--interface", default=INTERFACE)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each run")
    parser.add_argument("--hogs", type=int, default=0, help="busy loops beside each run")
    parser.add_argument("--realtime", action="store_true", help="run the simulator with --realtime")
    args = parser.parse_args()
    tripped = 0
    worst = 0.0
    for run in range(1, args.runs + 1):
        r = one_run(args.interface, args.seconds, args.hogs, args.realtime)
        worst = max(worst, *r["longest_gap_ms"].values())
        tripped += bool(r["guard_lines"])
        gaps = ", ".join(f"node {node} {gap:.1f} ms" for node, gap in r["longest_gap_ms"].items())
        print(f"run {run}: longest gap between estimates: {gaps}; estimates {r['estimates']}; "
              f"the simulator used {r['sim_cpu']:.0%} of a CPU; "
              f"guard idled {'a motor: ' + r['guard_lines'][0] if r['guard_lines'] else 'nothing'}", flush=True)
    print(f"simpace: {args.runs} runs of {args.seconds:g} s (simulator {'with' if args.realtime else 'without'} "
          f"--realtime, {args.hogs} busy loops beside it on {os.cpu_count()} CPUs): longest gap {worst:.1f} ms; "
          f"the guard idled a motor in {tripped} runs")
    return 1 if tripped else 0


if __name__ == "__main__":
    sys.exit(main())
