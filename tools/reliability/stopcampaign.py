"""The emergency stop, tried at random: thousands of seeded trials of
tools/torvane_dev/stopcampaign.py (the buses, loops, link-driven nodes, bursts,
ends: signals, crashes, signals in the interpreter's end; blocked outputs, drives
stuck in closed loop and faulty second buses it draws), each judged at the far end
of its bus and timed: every driven node's last axis-state request IDLE, the exit
status the end calls for within half a second of the signal, the first IDLE on a
healthy bus within its bound (less any time the far end's own frames show the wire
standing still: such trials are listed apart), every stuck drive named, every
failure reported. Writes the distribution of what was drawn, how many trials of
each end failed, the timings, and every failing trial with the seed and index that
draw it again.

Usage: stopcampaign.py --trials N --seed S --result PATH
"""

import argparse
import collections
import faulthandler
import statistics
import sys
import time

from torvane_dev import stopcampaign
from torvane_dev.results import write_result


def percentile(values: list[float], share: float) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> int:
    faulthandler.enable()
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--result", required=True)
    args = parser.parse_args()

    kinds = stopcampaign.bus_kinds()
    trials = stopcampaign.campaign(args.seed, args.trials, kinds)
    print(f"stopcampaign: {args.trials} trials, seed {args.seed}, buses {kinds}", flush=True)
    failed, first_idle_ms, exit_ms, stood_still, unjudged = [], [], [], [], 0
    failed_by_trigger = collections.Counter()
    started = time.monotonic()
    for trial in trials:
        try:
            ran = stopcampaign.run(trial)
        except Exception as error:  # a bench that could not set the trial up is a failure too
            failed.append({"trial": stopcampaign.describe(trial), "problems": [f"could not run: {error!r}"]})
            failed_by_trigger[trial["trigger"]] += 1
            continue
        problems = stopcampaign.judge(ran, timed=True)
        if ran.drops:
            unjudged += 1
        at = ran.said.get("signalled")
        if at is not None and not problems:
            exit_ms.append((ran.ended_at - at) * 1e3)
            timed_idle = stopcampaign.first_idle(ran)
            if timed_idle:
                delay, still = timed_idle
                first_idle_ms.append(delay * 1e3)
                if delay > stopcampaign.FIRST_IDLE_BOUND_S:
                    # late only by the time the bus stood still: counted apart, and said
                    stood_still.append({"trial": stopcampaign.describe(trial), "first_idle_ms": round(delay * 1e3, 1),
                                        "bus_stood_still_ms": round(still * 1e3, 1)})
                    print(f"stopcampaign: the bus stood still {still * 1e3:.0f} ms of the {delay * 1e3:.0f} ms "
                          f"to the first IDLE: {stopcampaign.describe(trial)}", flush=True)
        if problems:
            failed_by_trigger[trial["trigger"]] += 1
            err = ran.err[-1500:]
            failed.append({"trial": stopcampaign.describe(trial), "problems": problems, "err": err})
            # What the program said goes into the log too: a run cut short leaves no result.
            said = "".join(f"    {line}\n" for line in err.splitlines())
            print(f"stopcampaign: FAILED {stopcampaign.describe(trial)}: {problems}\n{said}", end="", flush=True)
        if (trial["index"] + 1) % 100 == 0:
            print(f"stopcampaign: {trial['index'] + 1} trials, {len(failed)} failed, "
                  f"{time.monotonic() - started:.0f} s", flush=True)

    def summary(values):
        return {"count": len(values), "p50": round(statistics.median(values), 2) if values else None,
                "p99": round(percentile(values, 0.99), 2) if values else None,
                "max": round(max(values), 2) if values else None}

    result = {
        "item": "stopcampaign",
        "passed": not failed and unjudged == 0,
        "failures": [f"{f['trial']}: {'; '.join(f['problems'])}" for f in failed]
        + ([f"{unjudged} trials could not be judged: the far end dropped frames"] if unjudged else []),
        "seed": args.seed,
        "trials": args.trials,
        "trials_failed": len(failed),
        "bus_kinds": kinds,
        "drawn": stopcampaign.tally(trials),
        "failed_by_trigger": {trigger: failed_by_trigger[trigger] for trigger in stopcampaign.ENDS},
        "signal_to_first_idle_ms": summary(first_idle_ms),
        "signal_to_exit_ms": summary(exit_ms),
        "bounds_ms": {"first_idle": stopcampaign.FIRST_IDLE_BOUND_S * 1e3, "exit": stopcampaign.EXIT_BOUND_S * 1e3},
        "late_while_the_bus_stood_still": stood_still,
        "failed": failed[:50],
    }
    write_result(args.result, result)
    return 0 if result["passed"] else 1


if __name__ == "__main__":
    sys.exit(main())
