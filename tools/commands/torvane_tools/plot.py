"""torvane-plot: a PNG to tune gains from, drawn from a torvane-record MCAP file.

  torvane-plot run.mcap                         run.png beside it
  torvane-plot run.mcap --from 2.5 --to 4 -o step.png --csv step.csv

One column per drive (per bus and node, titled with its joint's name): the axis state its
heartbeats told, with the IDLE requests the bus carried; position with the setpoints the bus
carried; the tracking error (setpoint minus position); velocity; the torque the commands
carried beside the drive's torque estimate (drawn as the samples it is, at the drive's own
rate); and how the command period was spread, from the frames' kernel receive times. Where a
series went quiet for much longer than its usual interval the line breaks and the gap is
shaded: nothing arrived then. Positions are in turns, as torvane and the drive count them.
--from/--to (seconds from the record's start) zoom on a step; --csv writes the plotted values.
"""

import argparse
import bisect
import csv
import math
import os
import re
import statistics
import sys
import tempfile
from dataclasses import dataclass, field

from torvane_tools.protocol import CLOSED_LOOP_CONTROL, IDLE

OK, BAD_INPUT = 0, 2
TURN = 2.0 * math.pi
RUN_BREAK_MS = 1000.0
# A series silent for longer than this many of its own median intervals, and for at least
# GAP_FLOOR_S, has a gap: a line drawn across it would show values nobody sent.
GAP_FACTOR = 4.0
GAP_FLOOR_S = 0.05
# An IDLE request followed this soon by a request for closed loop is a program re-arming its
# drive; one that stands is a stop (torvane's feedback guard, its emergency stop, a program's).
REARM_S = 0.5

_JOINT_STATES = re.compile(r"^(?:/(?P<bus>[^/]+))?/joint_states$")
_ODRIVE = re.compile(r"^(?:/(?P<bus>[^/]+))?/odrive/node(?P<node>\d+)/(?P<kind>[a-z_]+)$")
_DEFAULT_JOINT = re.compile(r"^node(\d+)$")


class BadInput(Exception):
    """One line for the user, exit status 2."""


def _series():
    return {"t": [], "v": []}


class NodeData:
    """What the record says about one drive, times in seconds since the epoch."""

    def __init__(self, bus, node):
        self.bus = bus                     # "" in a record of one bus
        self.node = node                   # None for a joint whose node the record does not tell
        self.joint = None                  # its name in /joint_states
        self.position = _series()          # turns
        self.velocity = _series()          # turn/s
        self.torque_estimate = _series()   # Nm
        self.torque_command = _series()    # Nm, SET_TORQUE
        self.position_feedforward = _series()  # Nm, SET_POSITION's torq_feedforward
        self.velocity_feedforward = _series()  # Nm, SET_VELOCITY's torq_feedforward
        self.pos_setpoint = _series()      # turns, SET_POSITION
        self.vel_setpoint = _series()      # turn/s, SET_VELOCITY
        self.command_times = []            # every setpoint command, of whichever kind
        self.heartbeats = []               # (t, axis state, its name)
        self.state_requests = []           # (t, axis state), SET_AXIS_STATE

    @property
    def title(self):
        node = "node ?" if self.node is None else f"node {self.node}"
        name = f"{self.joint} ({node})" if self.joint and self.joint != f"node{self.node}" else node
        return f"{self.bus}: {name}" if self.bus else name

    def sort(self):
        for series in (self.position, self.velocity, self.torque_estimate, self.torque_command,
                       self.position_feedforward, self.velocity_feedforward, self.pos_setpoint, self.vel_setpoint):
            if any(b < a for a, b in zip(series["t"], series["t"][1:], strict=False)):
                pairs = sorted(zip(series["t"], series["v"], strict=True), key=lambda pair: pair[0])
                series["t"], series["v"] = [t for t, _ in pairs], [v for _, v in pairs]
        self.command_times.sort()
        self.heartbeats.sort(key=lambda beat: beat[0])
        self.state_requests.sort(key=lambda request: request[0])


def parse_joints(text, bus):
    """node -> joint name from a /joint_states channel's `joints` metadata ("0=hip,1=knee";
    an entry may name its bus, "can1:0=hip")."""
    names = {}
    for item in text.split(","):
        key, equals, name = item.strip().partition("=")
        iface, colon, number = key.strip().rpartition(":")
        if not equals or not number.strip().isdigit() or (colon and bus and iface != bus):
            continue
        names[int(number)] = name.strip()
    return names


class Record:
    def __init__(self, path):
        from mcap_ros2.decoder import DecoderFactory

        from torvane_tools import recording

        self.columns = {}   # (bus, node) -> NodeData; (bus, joint name) where the node is not known
        self.cut = False
        joint_states = {}   # bus -> [(t, message)]
        joint_names = {}    # bus -> node -> name, from the channel's metadata
        factory, decoders = DecoderFactory(), {}
        try:
            for schema, channel, message in recording.iter_records(path):
                joints = _JOINT_STATES.match(channel.topic)
                odrive = None if joints else _ODRIVE.match(channel.topic)
                if not (joints or odrive):
                    continue
                decoder = decoders.get(channel.id)
                if decoder is None:
                    decoder = decoders[channel.id] = factory.decoder_for(channel.message_encoding, schema)
                decoded, t = decoder(message.data), message.log_time / 1e9
                if joints:
                    bus = joints["bus"] or ""
                    joint_states.setdefault(bus, []).append((t, decoded))
                    if bus not in joint_names and channel.metadata.get("joints"):
                        joint_names[bus] = parse_joints(channel.metadata["joints"], bus)
                else:
                    self._odrive(self.column(odrive["bus"] or "", int(odrive["node"])), odrive["kind"], t, decoded)
        except recording.CutShort:
            self.cut = True
        for bus, messages in joint_states.items():
            self._joint_states(bus, messages, joint_names.get(bus, {}))
        firsts = [series["t"][0] for node in self.columns.values()
                  for series in (node.position, node.velocity, node.torque_estimate, node.torque_command,
                                 node.position_feedforward, node.velocity_feedforward) if series["t"]]
        firsts += [times[0][0] for node in self.columns.values()
                   for times in (node.heartbeats, node.state_requests) if times]
        if not firsts:
            raise BadInput(f"{path} holds no ODrive telemetry or commands"
                           + (" (it is not a whole MCAP file)" if self.cut else ""))
        self.origin = min(firsts)
        for node in self.columns.values():
            node.sort()

    @property
    def nodes(self):
        """The drives by node id in a record of one bus; by (bus, node) in one of several."""
        if len({bus for bus, _ in self.columns}) == 1:
            return {node: data for (_, node), data in self.columns.items()}
        return dict(self.columns)

    def column(self, bus, node, joint=None):
        key = (bus, node if node is not None else joint)
        if key not in self.columns:
            self.columns[key] = NodeData(bus, node)
        if joint is not None:
            self.columns[key].joint = joint
        return self.columns[key]

    @staticmethod
    def _odrive(node, kind, t, message):
        if kind == "get_torques":
            node.torque_estimate["t"].append(t)
            node.torque_estimate["v"].append(message.torque_estimate)
        elif kind == "heartbeat":
            node.heartbeats.append((t, message.axis_state, message.axis_state_name))
        elif kind == "set_axis_state":
            node.state_requests.append((t, message.axis_state))
        elif kind == "set_torque":
            node.command_times.append(t)
            node.torque_command["t"].append(t)
            node.torque_command["v"].append(message.torq_setpoint)
        elif kind == "set_position":
            node.command_times.append(t)
            node.position_feedforward["t"].append(t)
            node.position_feedforward["v"].append(message.torq_feedforward)
            node.pos_setpoint["t"].append(t)
            node.pos_setpoint["v"].append(message.pos_setpoint)
        elif kind == "set_velocity":
            node.command_times.append(t)
            node.velocity_feedforward["t"].append(t)
            node.velocity_feedforward["v"].append(message.torq_feedforward)
            node.vel_setpoint["t"].append(t)
            node.vel_setpoint["v"].append(message.vel_setpoint)

    def _joint_states(self, bus, messages, named):
        """Positions and velocities by joint, from either form of /joint_states: one joint
        "node<N>" a message, or every joint of the bus in one message (NaN for a stale one)."""
        names = list(dict.fromkeys(name for _, message in messages for name in message.name))
        by_name = {name: node for node, name in named.items()}
        nodes = {}
        for name in names:
            default = _DEFAULT_JOINT.match(name)
            if name in by_name:
                nodes[name] = by_name[name]
            elif default:
                nodes[name] = int(default.group(1))
        # The rest in order onto the bus's other nodes, as the recorder orders joints by node id,
        # where the record's /odrive/node<N> topics name as many nodes as are left.
        unnamed = [name for name in names if name not in nodes]
        free = sorted(node for key_bus, node in self.columns
                      if key_bus == bus and isinstance(node, int) and node not in nodes.values())
        if unnamed and len(free) == len(unnamed):
            nodes.update(zip(unnamed, free, strict=True))
        for t, message in messages:
            for i, name in enumerate(message.name):
                node = self.column(bus, nodes.get(name), name)
                for values, series in ((message.position, node.position), (message.velocity, node.velocity)):
                    # NaN is the recorder's word for a stale joint: no sample, not a value.
                    if i < len(values) and math.isfinite(values[i]):
                        series["t"].append(t)
                        series["v"].append(values[i] / TURN)


# ---- what the plot shows ----

@dataclass
class Series:
    """One plotted line: times in seconds from the record's start, NaN where a gap breaks it."""
    quantity: str                 # its name in the CSV
    label: str
    unit: str
    t: list
    v: list
    gaps: list = field(default_factory=list)  # (from, to): the samples around a silence
    interval: float | None = None             # median time between samples, s


@dataclass
class Marker:
    t: float     # seconds from the record's start
    kind: str    # "axis_state": a heartbeat told a new state; "idle_requested": an IDLE request
                 # sent in closed loop that stood (a guard's or a stop's); "idle_request": another
    text: str


@dataclass
class Column:
    title: str
    bus: str
    node: int | None
    joint: str | None
    series: dict                  # quantity -> Series
    markers: list                 # Marker, in time order
    states: list                  # (from, to, state, name): the axis state the heartbeats told
    command_periods: list         # (t, ms between this setpoint command and the one before)


def break_gaps(times, values):
    """(times, values) with a NaN one usual interval after the last sample before each gap,
    the gaps (last sample before, first after) and the median interval."""
    pairs = [(t, v) for t, v in zip(times, values, strict=True) if v is not None and math.isfinite(v)]
    if len(pairs) < 2:
        return [t for t, _ in pairs], [v for _, v in pairs], [], None
    interval = statistics.median(b[0] - a[0] for a, b in zip(pairs, pairs[1:], strict=False))
    limit = max(GAP_FACTOR * interval, GAP_FLOOR_S)
    ts, vs, gaps = [pairs[0][0]], [pairs[0][1]], []
    for (before, _), (after, value) in zip(pairs, pairs[1:], strict=False):
        if after - before > limit:
            ts.append(before + max(interval, 1e-6))
            vs.append(math.nan)
            gaps.append((before, after))
        ts.append(after)
        vs.append(value)
    return ts, vs, gaps, interval


def _make(quantity, label, unit, times, values, origin, start, end):
    ts, vs, found, interval = break_gaps(times, values)
    keep = [(t - origin, v) for t, v in zip(ts, vs, strict=True) if _inside(t - origin, start, end)]
    clipped = []
    for before, after in found:
        left, right = before - origin, after - origin
        if (end is not None and left > end) or (start is not None and right < start):
            continue
        clipped.append((left if start is None else max(left, start), right if end is None else min(right, end)))
    return Series(quantity, label, unit, [t for t, _ in keep], [v for _, v in keep], clipped, interval)


def _inside(t, start, end):
    return (start is None or t >= start) and (end is None or t <= end)


def _state_at(heartbeats, times, t):
    """The axis state of the last heartbeat at or before t; None before the first."""
    i = bisect.bisect_right(times, t)
    return heartbeats[i - 1][1] if i else None


def tracking_error(position, setpoint, heartbeats):
    """(times, setpoint minus position) at each position estimate, the setpoint the last one
    sent before it (the drive holds what it was sent), while the drive was in closed loop as
    far as its heartbeats tell: where the record has heartbeats, only while the last one said
    CLOSED_LOOP_CONTROL and came within the heartbeats' own gap limit."""
    beat_times = [beat[0] for beat in heartbeats]
    _, _, _, interval = break_gaps(beat_times, [0.0] * len(beat_times))
    fresh = max(GAP_FACTOR * (interval or 0.0), GAP_FLOOR_S)
    times, errors = [], []
    for t, value in zip(position["t"], position["v"], strict=True):
        i = bisect.bisect_right(setpoint["t"], t)
        if not i:
            continue
        if heartbeats:
            beat = bisect.bisect_right(beat_times, t)
            if not beat or heartbeats[beat - 1][1] != CLOSED_LOOP_CONTROL or t - beat_times[beat - 1] > fresh:
                continue
        times.append(t)
        errors.append(setpoint["v"][i - 1] - value)
    return times, errors


def markers_of(node):
    """Axis-state changes and IDLE requests, times in seconds since the epoch."""
    found = []
    previous = None
    for t, state, name in node.heartbeats:
        if previous is not None and state != previous:
            found.append(Marker(t, "axis_state", name))
        previous = state
    beat_times = [beat[0] for beat in node.heartbeats]
    for t, state in node.state_requests:
        if state != IDLE:
            continue
        rearmed = any(t < later <= t + REARM_S and again == CLOSED_LOOP_CONTROL
                      for later, again in node.state_requests)
        if _state_at(node.heartbeats, beat_times, t) == CLOSED_LOOP_CONTROL and not rearmed:
            found.append(Marker(t, "idle_requested", "IDLE requested"))
        else:
            found.append(Marker(t, "idle_request", "IDLE request"))
    found.sort(key=lambda marker: marker.t)
    return found


def collect(record, *, start=None, end=None, setpoints=None):
    """The columns the plot draws, in the order it draws them. `start`/`end`: seconds from
    the record's start; `setpoints`: node (or (bus, node)) -> (times, positions) in seconds
    since the epoch and turns, setpoints a program kept to itself."""
    origin = record.origin
    columns = []

    def order(key):
        bus, node = key
        return (bus, isinstance(node, str), node)

    for key in sorted(record.columns, key=order):
        node = record.columns[key]
        made = {}

        def add(quantity, label, unit, series, made=made):
            if series["t"]:
                made[quantity] = _make(quantity, label, unit, series["t"], series["v"], origin, start, end)

        own = None
        if setpoints:
            own = setpoints.get(key, setpoints.get(node.node) if len({b for b, _ in record.columns}) == 1 else None)
        if own is not None:
            add("setpoint", "setpoint (the program's)", "turn", {"t": list(own[0]), "v": list(own[1])})
        add("pos_setpoint", "setpoint (SET_POSITION, held until the next)", "turn", node.pos_setpoint)
        add("position", "position estimate", "turn", node.position)
        if node.pos_setpoint["t"]:
            held, source = node.pos_setpoint, "SET_POSITION"
        elif own is not None:
            held, source = {"t": list(own[0]), "v": list(own[1])}, "the program's setpoint"
        else:
            held = None
        if held is not None:
            times, errors = tracking_error(node.position, held, node.heartbeats)
            add("tracking_error", f"{source} (held) - position estimate, in closed loop", "turn",
                {"t": times, "v": errors})
        add("vel_setpoint", "setpoint (SET_VELOCITY, held until the next)", "turn/s", node.vel_setpoint)
        add("velocity", "velocity estimate", "turn/s", node.velocity)
        add("commanded_torque", "torque command (SET_TORQUE)", "Nm", node.torque_command)
        # In position and velocity mode the drive's own loop makes the torque: the bus carries
        # only a feed-forward added to it.
        add("torque_feedforward_position_mode", "torque feed-forward (position mode)", "Nm",
            node.position_feedforward)
        add("torque_feedforward_velocity_mode", "torque feed-forward (velocity mode)", "Nm",
            node.velocity_feedforward)
        add("torque_estimate", "torque estimate (the drive's samples)", "Nm", node.torque_estimate)
        if "torque_estimate" in made and made["torque_estimate"].interval:
            made["torque_estimate"].label = ("torque estimate (the drive's samples, "
                                             f"every {made['torque_estimate'].interval * 1000:.0f} ms)")

        markers = [Marker(m.t - origin, m.kind, m.text) for m in markers_of(node) if _inside(m.t - origin, start, end)]
        states = []
        beats = node.heartbeats
        for i, (t, state, name) in enumerate(beats):
            if i and beats[i - 1][1] == state:
                continue
            following = next((later for later, again, _ in beats[i + 1:] if again != state), beats[-1][0])
            left, right = t - origin, following - origin
            if (end is not None and left > end) or (start is not None and right < start):
                continue
            states.append((left if start is None else max(left, start), right if end is None else min(right, end),
                           state, name))
        times = [t - origin for t in node.command_times if _inside(t - origin, start, end)]
        periods = [(b, (b - a) * 1000) for a, b in zip(times, times[1:], strict=False)]
        columns.append(Column(node.title, node.bus, node.node, node.joint, made, markers, states, periods))
    return columns


# ---- the picture ----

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


STYLES = {
    "setpoint": dict(linestyle="--", color="tab:gray"),
    "pos_setpoint": dict(linestyle="--", color="tab:gray", drawstyle="steps-post"),
    "position": dict(color="tab:blue"),
    "tracking_error": dict(color="tab:purple", linewidth=1),
    "vel_setpoint": dict(linestyle="--", color="tab:gray", drawstyle="steps-post"),
    "velocity": dict(color="tab:blue"),
    "commanded_torque": dict(color="tab:orange", drawstyle="steps-post", linewidth=1),
    "torque_feedforward_position_mode": dict(color="tab:olive", drawstyle="steps-post", linewidth=1),
    "torque_feedforward_velocity_mode": dict(color="tab:olive", drawstyle="steps-post", linewidth=1),
    # The drive reports its estimate at its own rate: samples, not a held value.
    "torque_estimate": dict(marker="o", color="tab:red", markersize=3, linewidth=0.6),
}
PANELS = (("position", ("setpoint", "pos_setpoint", "position"), "position (turns)"),
          ("tracking", ("tracking_error",), "tracking error (turns)"),
          ("velocity", ("vel_setpoint", "velocity"), "velocity (turns/s)"),
          ("torque", ("commanded_torque", "torque_feedforward_position_mode", "torque_feedforward_velocity_mode",
                      "torque_estimate"), "torque (Nm)"))
# Gaps shaded where their silence says most: the drive's estimates (it stopped reporting);
# the commands' gaps are a bar along the bottom; the tracking error's follow from the others.
SHADED = {"position": "no position estimate arrived", "velocity": "no velocity estimate arrived",
          "torque_estimate": "no torque estimate arrived"}
BARRED = {"setpoint": "no setpoint from the program", "pos_setpoint": "no SET_POSITION on the bus",
          "vel_setpoint": "no SET_VELOCITY on the bus", "commanded_torque": "no SET_TORQUE on the bus",
          "torque_feedforward_position_mode": "no SET_POSITION on the bus",
          "torque_feedforward_velocity_mode": "no SET_VELOCITY on the bus"}
STATE_COLORS = {CLOSED_LOOP_CONTROL: "tab:green", IDLE: "0.75"}


def draw(record, path, *, start=None, end=None, phases=(), setpoints=None, torque_limit=None, title=None,
         csv_path=None):
    """Draws the record into the PNG `path`. `phases`: (name, start, end) in seconds since
    the epoch, shaded and labelled; `setpoints`: node -> (times, positions) in seconds since
    the epoch and turns, for setpoints a program kept to itself (a torque-mode loop sends
    only torques); `torque_limit`: Nm, marked on the torque panels. Returns the columns drawn."""
    import matplotlib.pyplot as plt

    fig, columns = figure(record, start=start, end=end, phases=phases, setpoints=setpoints,
                          torque_limit=torque_limit, title=title)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    if csv_path:
        write_csv(columns, csv_path)
    return columns


def figure(record, *, start=None, end=None, phases=(), setpoints=None, torque_limit=None, title=None):
    """The matplotlib figure of draw(), and the columns it shows."""
    _use_writable_caches()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    origin = record.origin
    columns = collect(record, start=start, end=end, setpoints=setpoints)
    fig, axes = plt.subplots(6, len(columns), figsize=(8.5 * len(columns) + 0.5, 15), squeeze=False,
                             gridspec_kw={"height_ratios": [0.45, 3, 1.6, 2, 3, 2]}, layout="constrained")
    for index, column in enumerate(columns):
        strip = axes[0][index]
        data_axes = {name: axes[row + 1][index] for row, (name, _, _) in enumerate(PANELS)}
        period_ax = axes[5][index]
        for ax in (*data_axes.values(),):
            ax.sharex(strip)

        # The axis state as a band, its changes and the IDLE requests through every panel.
        # The band below, the phases' names above it.
        band = (0, 0.55) if phases else (0, 1)
        for left, right, state, name in column.states:
            strip.broken_barh([(left, right - left)], band, color=STATE_COLORS.get(state, "tab:orange"), alpha=0.6)
            strip.text(left, band[1] / 2, f" {name}", va="center", fontsize=7, clip_on=True)
        for marker in column.markers:
            if marker.kind != "axis_state":
                strip.annotate(marker.text, (marker.t, 1.0), xytext=(0, 2), textcoords="offset points",
                               fontsize=7, ha="center", va="bottom", annotation_clip=False,
                               color="tab:red" if marker.kind == "idle_requested" else "0.3")
        strip.set_ylim(0, 1)
        strip.set_yticks([])
        strip.tick_params(labelbottom=False)
        strip.set_title(column.title, pad=14)
        for name, start_t, end_t in phases:
            strip.text((start_t + end_t) / 2 - origin, 0.78, name, fontsize=7, color="0.35", ha="center",
                       va="center", clip_on=True)

        for panel, quantities, ylabel in PANELS:
            ax = data_axes[panel]
            for quantity in quantities:
                series = column.series.get(quantity)
                if series is None:
                    continue
                ax.plot(series.t, series.v, label=series.label, **STYLES[quantity])
                for number, (left, right) in enumerate(series.gaps):
                    if quantity in SHADED:
                        ax.axvspan(left, right, color="tab:red", alpha=0.12, linewidth=0,
                                   label=SHADED[quantity] if number == 0 else None)
                    elif quantity in BARRED:
                        ax.axvspan(left, right, ymin=0, ymax=0.02, color="0.4", linewidth=0,
                                   label=BARRED[quantity] if number == 0 else None)
            if panel == "tracking" and "tracking_error" not in column.series:
                ax.text(0.5, 0.5, "no position setpoints in this window", transform=ax.transAxes, ha="center",
                        va="center", fontsize=8, color="0.4")
            if panel == "tracking":
                ax.axhline(0, color="0.6", linewidth=0.6)
            if panel == "torque" and torque_limit is not None:
                for sign in (1, -1):
                    ax.axhline(sign * torque_limit, color="black", linestyle=":", linewidth=1,
                               label="the drive's torque limit" if sign > 0 else None)
            seen = set()
            for marker in column.markers:
                style = {"axis_state": dict(color="tab:green", linestyle=":", linewidth=1),
                         "idle_requested": dict(color="tab:red", linewidth=1.2),
                         "idle_request": dict(color="0.3", linestyle="--", linewidth=0.8)}[marker.kind]
                label = {"axis_state": "axis state changed (heartbeat)",
                         "idle_requested": "IDLE requested in closed loop (a guard or a stop)",
                         "idle_request": "IDLE request"}[marker.kind]
                # Named once, in the position panel's legend.
                ax.axvline(marker.t, label=None if marker.kind in seen or panel != "position" else label, **style)
                seen.add(marker.kind)
            for number, (_, phase_start, phase_end) in enumerate(phases):
                left, right = phase_start - origin, phase_end - origin
                if (end is not None and left > end) or (start is not None and right < start):
                    continue
                ax.axvspan(left, right, color="0.93" if number % 2 else "0.97", zorder=0)
            ax.set_ylabel(ylabel)
            ax.grid(True, alpha=0.3)
            if ax.get_legend_handles_labels()[0]:
                ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=7, borderaxespad=0)
        data_axes["torque"].set_xlabel("time (s) from the record's start")
        if start is not None or end is not None:
            strip.set_xlim(start if start is not None else None, end if end is not None else None)

        gaps = [gap for _, gap in column.command_periods if gap <= RUN_BREAK_MS]
        breaks = len(column.command_periods) - len(gaps)
        if gaps:
            period_ax.hist(gaps, bins=60, color="tab:green")
            period_ax.set_yscale("log")
            period_ax.ticklabel_format(axis="x", useOffset=False)
            ordered = sorted(gaps)
            # A pause longer than RUN_BREAK_MS is between two runs of a loop, not a period of one.
            between = f"; {breaks} pauses over {RUN_BREAK_MS / 1000:g} s between runs left out" if breaks else ""
            period_ax.set_title(f"command period: median {statistics.median(gaps):.2f} ms, "
                                f"99% under {ordered[int(0.99 * (len(ordered) - 1))]:.2f} ms,\n"
                                f"longest {ordered[-1]:.2f} ms ({len(column.command_periods) + 1} commands{between})",
                                fontsize=9)
        else:
            period_ax.set_title("no setpoint commands in this window", fontsize=9)
        period_ax.set_xlabel("time between setpoint commands (ms)")
        period_ax.set_ylabel("commands")
    window = ""
    if start is not None or end is not None:
        window = f" ({start or 0:g} s to {'the end' if end is None else f'{end:g} s'})"
    fig.suptitle((title or "torvane record") + window + (" - record cut short" if record.cut else ""))
    return fig, columns


def write_csv(columns, path):
    rows = []
    for column in columns:
        node = "" if column.node is None else column.node
        for series in column.series.values():
            rows.extend((t, node, series.quantity, v, series.unit, column.bus, column.joint or "")
                        for t, v in zip(series.t, series.v, strict=True) if math.isfinite(v))
        rows.extend((t, node, "command_period", gap, "ms", column.bus, column.joint or "")
                    for t, gap in column.command_periods)
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["time_s", "node", "quantity", "value", "unit", "bus", "joint"])
        for t, node, quantity, value, unit, bus, joint in sorted(rows, key=lambda row: (row[5], str(row[1]), row[2],
                                                                                         row[0])):
            writer.writerow([f"{t:.6f}", node, quantity, repr(value), unit, bus, joint])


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
