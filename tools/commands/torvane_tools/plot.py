"""torvane-plot: a PNG to tune gains from, drawn from a torvane-record MCAP file.

  torvane-plot run.mcap                         run.png beside it
  torvane-plot run.mcap --from 2.5 --to 4 -o step.png --csv step.csv

One column per node: position with the setpoints the bus carried, velocity, the torque
the commands asked for beside the drive's torque estimate (drawn as the samples it is,
at the drive's own rate), and how the command period was spread, from the frames' kernel
receive times. Positions are in turns, as torvane and the drive count them. --from/--to
(seconds from the record's start) zoom on a step; --csv writes the plotted values.
"""

import argparse
import csv
import math
import os
import statistics
import sys
import tempfile

OK, BAD_INPUT = 0, 2
TURN = 2.0 * math.pi
RUN_BREAK_MS = 1000.0


class BadInput(Exception):
    """One line for the user, exit status 2."""


def _series():
    return {"t": [], "v": []}


class NodeData:
    """What the record says about one node, times in seconds since the epoch."""

    def __init__(self):
        self.position = _series()          # turns
        self.velocity = _series()          # turn/s
        self.torque_estimate = _series()   # Nm
        self.commanded_torque = _series()  # Nm: SET_TORQUE, or the feed-forward of the others
        self.pos_setpoint = _series()      # turns, SET_POSITION
        self.vel_setpoint = _series()      # turn/s, SET_VELOCITY
        self.command_times = []            # every setpoint command, of whichever kind


class Record:
    def __init__(self, path):
        from torvane_tools import recording

        found, self.cut = recording.read_decoded(path, topics=[recording.JOINT_STATES_TOPIC, "/odrive/"])
        self.nodes = {}
        times = [stamp for messages in found.values() for stamp, _ in messages[:1]]
        if not times:
            raise BadInput(f"{path} holds no ODrive telemetry or commands"
                           + (" (it is not a whole MCAP file)" if self.cut else ""))
        self.origin = min(times) / 1e9
        for stamp, message in found.get(recording.JOINT_STATES_TOPIC, ()):
            t = stamp / 1e9
            for i, name in enumerate(message.name):
                if not name.startswith("node"):
                    continue
                node = self.node(int(name[4:]))
                node.position["t"].append(t)
                node.position["v"].append(message.position[i] / TURN)
                node.velocity["t"].append(t)
                node.velocity["v"].append(message.velocity[i] / TURN)
        for topic, messages in found.items():
            if not topic.startswith("/odrive/node"):
                continue
            number, _, kind = topic[len("/odrive/node"):].partition("/")
            node = self.node(int(number))
            for stamp, message in messages:
                t = stamp / 1e9
                if kind == "get_torques":
                    node.torque_estimate["t"].append(t)
                    node.torque_estimate["v"].append(message.torque_estimate)
                elif kind == "set_torque":
                    node.command_times.append(t)
                    node.commanded_torque["t"].append(t)
                    node.commanded_torque["v"].append(message.torq_setpoint)
                elif kind in ("set_position", "set_velocity"):
                    node.command_times.append(t)
                    node.commanded_torque["t"].append(t)
                    node.commanded_torque["v"].append(message.torq_feedforward)
                    if kind == "set_position":
                        node.pos_setpoint["t"].append(t)
                        node.pos_setpoint["v"].append(message.pos_setpoint)
                    else:
                        node.vel_setpoint["t"].append(t)
                        node.vel_setpoint["v"].append(message.vel_setpoint)
        for node in self.nodes.values():
            node.command_times.sort()

    def node(self, number):
        return self.nodes.setdefault(number, NodeData())



def _window(series, origin, start, end):
    """(times from the origin, values) of a series within [start, end] seconds."""
    ts, vs = [], []
    for t, v in zip(series["t"], series["v"], strict=True):
        rel = t - origin
        if (start is None or rel >= start) and (end is None or rel <= end):
            ts.append(rel)
            vs.append(v)
    return ts, vs


def _median_period_ms(times):
    gaps = [b - a for a, b in zip(times, times[1:], strict=False)]
    return statistics.median(gaps) * 1000 if gaps else None


def _use_writable_caches():
    """matplotlib and fontconfig keep caches under the home folder; where that cannot be
    written (a read-only home, as in a VM) they print warnings: a temporary folder instead."""
    home_cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    probe = home_cache
    while not os.path.exists(probe):
        probe = os.path.dirname(probe)
    if not (os.path.isdir(probe) and os.access(probe, os.W_OK)):
        cache = tempfile.mkdtemp(prefix="torvane-plot-")
        os.environ.setdefault("MPLCONFIGDIR", os.path.join(cache, "matplotlib"))
        os.environ["XDG_CACHE_HOME"] = cache


def draw(record, path, *, start=None, end=None, phases=(), setpoints=None, torque_limit=None, title=None,
         csv_path=None):
    """Draws the record into the PNG `path`. `phases`: (name, start, end) in seconds since
    the epoch, shaded and labelled; `setpoints`: node -> (times, positions) in seconds since
    the epoch and turns, for setpoints a program kept to itself (a torque-mode loop sends
    only torques); `torque_limit`: Nm, marked on the torque panels."""
    _use_writable_caches()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    origin = record.origin
    nodes = sorted(record.nodes)
    fig, axes = plt.subplots(4, len(nodes), figsize=(5.5 * len(nodes) + 1, 11), squeeze=False,
                             gridspec_kw={"height_ratios": [3, 2, 3, 2]})
    rows = []
    for column, number in enumerate(nodes):
        node = record.nodes[number]
        pos_ax, vel_ax, torque_ax, period_ax = (axes[row][column] for row in range(4))
        for ax in (vel_ax, torque_ax):
            ax.sharex(pos_ax)

        def plot(ax, series, label, unit, quantity, *style, number=number, **keywords):
            ts, vs = _window(series, origin, start, end)
            if ts:
                ax.plot(ts, vs, *style, label=label, **keywords)
                rows.extend((t, number, quantity, v, unit) for t, v in zip(ts, vs, strict=True))
            return ts

        if setpoints and number in setpoints:
            times, values = setpoints[number]
            plot(pos_ax, {"t": times, "v": values}, "setpoint (the program's)", "turn", "setpoint", "--",
                 color="tab:gray")
        plot(pos_ax, node.pos_setpoint, "setpoint (SET_POSITION)", "turn", "pos_setpoint", "--", color="tab:gray",
             drawstyle="steps-post")
        plot(pos_ax, node.position, "position estimate", "turn", "position", color="tab:blue")
        pos_ax.set_title(f"node {number}")
        pos_ax.set_ylabel("position (turns)")

        plot(vel_ax, node.vel_setpoint, "setpoint (SET_VELOCITY)", "turn/s", "vel_setpoint", "--", color="tab:gray",
             drawstyle="steps-post")
        plot(vel_ax, node.velocity, "velocity estimate", "turn/s", "velocity", color="tab:blue")
        vel_ax.set_ylabel("velocity (turns/s)")

        plot(torque_ax, node.commanded_torque, "commanded torque (the bus's commands)", "Nm", "commanded_torque",
             color="tab:orange", drawstyle="steps-post", linewidth=1)
        estimate_period = _median_period_ms(node.torque_estimate["t"])
        every = f", every {estimate_period:.0f} ms" if estimate_period else ""
        # The drive reports its estimate at its own rate: samples, not a held value.
        plot(torque_ax, node.torque_estimate, f"torque estimate (the drive's samples{every})", "Nm",
             "torque_estimate", "o-", color="tab:red", markersize=3, linewidth=0.6)
        if torque_limit is not None:
            for sign in (1, -1):
                torque_ax.axhline(sign * torque_limit, color="black", linestyle=":", linewidth=1,
                                  label="the drive's torque limit" if sign > 0 else None)
        torque_ax.set_ylabel("torque (Nm)")
        torque_ax.set_xlabel("time (s) from the record's start")

        times = [t - origin for t in node.command_times
                 if (start is None or t - origin >= start) and (end is None or t - origin <= end)]
        pairs = [(b, (b - a) * 1000) for a, b in zip(times, times[1:], strict=False)]
        # A pause longer than this is between two runs of a loop, not a period of one.
        gaps = [gap for _, gap in pairs if gap <= RUN_BREAK_MS]
        breaks = len(pairs) - len(gaps)
        if gaps:
            period_ax.hist(gaps, bins=60, color="tab:green")
            period_ax.set_yscale("log")
            period_ax.ticklabel_format(axis="x", useOffset=False)
            ordered = sorted(gaps)
            between = f"; {breaks} pauses over {RUN_BREAK_MS / 1000:g} s between runs left out" if breaks else ""
            period_ax.set_title(f"command period: median {statistics.median(gaps):.2f} ms, "
                                f"99% under {ordered[int(0.99 * (len(ordered) - 1))]:.2f} ms,\n"
                                f"longest {ordered[-1]:.2f} ms ({len(times)} commands{between})", fontsize=9)
            rows.extend((t, number, "command_period", gap, "ms") for t, gap in pairs)
        else:
            period_ax.set_title("no setpoint commands in this window", fontsize=9)
        period_ax.set_xlabel("time between setpoint commands (ms)")
        period_ax.set_ylabel("commands")

        for ax in (pos_ax, vel_ax, torque_ax):
            for name, phase_start, phase_end in phases:
                left, right = phase_start - origin, phase_end - origin
                if (end is not None and left > end) or (start is not None and right < start):
                    continue
                ax.axvspan(left, right, color="0.93" if phases.index((name, phase_start, phase_end)) % 2 else "0.97")
                if ax is pos_ax:
                    ax.text(max(left, start if start is not None else left), 1.0, f" {name}",
                            transform=ax.get_xaxis_transform(), va="top", fontsize=8, color="0.35")
            ax.grid(True, alpha=0.3)
            if ax.get_legend_handles_labels()[0]:
                ax.legend(loc="best", fontsize=7)
    window = ""
    if start is not None or end is not None:
        window = f" ({start or 0:g} s to {'the end' if end is None else f'{end:g} s'})"
    fig.suptitle((title or "torvane record") + window + (" - record cut short" if record.cut else ""))
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    if csv_path:
        with open(csv_path, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(["time_s", "node", "quantity", "value", "unit"])
            for t, number, quantity, value, unit in sorted(rows, key=lambda row: (row[1], row[2], row[0])):
                writer.writerow([f"{t:.6f}", number, quantity, repr(value), unit])


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError("give seconds from the record's start, 0 or more")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="torvane-plot", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("record", help="an MCAP file of torvane-record")
    parser.add_argument("-o", "--output", help="the PNG to write (default: the record's name with .png)")
    parser.add_argument("--from", dest="start", type=seconds, metavar="S", help="seconds from the record's start")
    parser.add_argument("--to", dest="end", type=seconds, metavar="S", help="seconds from the record's start")
    parser.add_argument("--torque-limit", type=float, metavar="NM", help="mark the drive's torque limit")
    parser.add_argument("--csv", metavar="FILE", help="also write the plotted values to this CSV file")
    opts = parser.parse_args(argv)
    if opts.start is not None and opts.end is not None and opts.end <= opts.start:
        parser.error("--to must come after --from")
    output = opts.output or os.path.splitext(opts.record)[0] + ".png"
    try:
        if not os.path.isfile(opts.record):
            raise BadInput(f"no file {opts.record}")
        try:
            record = Record(opts.record)
        except ImportError as exc:
            raise BadInput(f"{exc.name} is missing: pip install 'torvane[record]' (or '.[record]' in a clone)") \
                from None
        except Exception as exc:
            if type(exc).__module__.startswith("mcap"):
                raise BadInput(f"{opts.record} is not an MCAP record: {exc}") from None
            raise
        draw(record, output, start=opts.start, end=opts.end, torque_limit=opts.torque_limit,
             title=os.path.basename(opts.record), csv_path=opts.csv)
    except BadInput as exc:
        print(f"torvane-plot: {exc}", file=sys.stderr)
        return BAD_INPUT
    cut = " (the record was cut short: it shows what was flushed)" if record.cut else ""
    print(f"torvane-plot: {output}{cut}", file=sys.stderr)
    return OK


if __name__ == "__main__":
    sys.exit(main())
