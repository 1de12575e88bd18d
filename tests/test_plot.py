"""torvane-plot on records written here, in both forms of /joint_states (one joint a message
as the recorder wrote them before; every joint of a bus in one message, NaN for a stale one,
as it writes them now), on one bus and on two: what the plot computes, not its pixels."""

import math
import os
import struct
import subprocess

import pytest
from mcap.writer import Writer
from mcap_ros2._dynamic import serialize_dynamic

from torvane_dev.procfs import SANITIZED
from torvane_dev.simfixture import HANG_GUARD, SCRIPTS
from torvane_tools import plot, recording

# The plot is Python that calls nothing native: run with the plain build only.
pytestmark = [pytest.mark.host, pytest.mark.skipif(SANITIZED, reason="no native code of ours")]

RECORD = os.path.join(SCRIPTS, "torvane-record")
PLOT = os.path.join(SCRIPTS, "torvane-plot")
T0 = 1765000000.0
TURN = 2 * math.pi
IDLE, CLOSED_LOOP = 1, 8
STATE_NAMES = {IDLE: "IDLE", CLOSED_LOOP: "CLOSED_LOOP_CONTROL"}


class RecordFile:
    """An MCAP record as torvane-record lays it out, written message by message."""

    def __init__(self, path):
        self.stream = open(path, "wb")  # noqa: SIM115 - closed by close()
        self.writer = Writer(self.stream)
        self.writer.start(profile=recording.PROFILE, library="test_plot")
        self.schemas, self.channels, self.encoders = {}, {}, {}

    def add(self, topic, type_name, t, fields, metadata=None):
        if type_name not in self.schemas:
            self.schemas[type_name] = self.writer.register_schema(type_name, "ros2msg",
                                                                  recording.DEFINITIONS[type_name].encode())
            self.encoders[type_name] = serialize_dynamic(type_name, recording.DEFINITIONS[type_name])[type_name]
        if topic not in self.channels:
            self.channels[topic] = self.writer.register_channel(topic, "cdr", self.schemas[type_name],
                                                                metadata or {})
        stamp = round(t * 1e9)
        header = {"stamp": {"sec": stamp // 10**9, "nanosec": stamp % 10**9}, "frame_id": "can"}
        self.writer.add_message(self.channels[topic], stamp, self.encoders[type_name]({"header": header, **fields}),
                                stamp)

    def close(self):
        self.writer.finish()
        self.stream.close()


def _at(times, t):
    return any(abs(t - other) < 1e-9 for other in times)


class Drive:
    """What one drive and its program put on a bus, by time from the record's start:
    estimates every 10 ms and heartbeats every 100 ms while `reporting(t)`, commands every
    10 ms while `commanding(t)`, and the axis-state requests in `requests`."""

    def __init__(self, node, mode, reporting, commanding, states, requests=(), position=None, setpoint=None):
        self.node, self.mode = node, mode
        self.reporting, self.commanding = reporting, commanding
        self.state = states          # t -> the axis state its heartbeat tells
        self.requests = list(requests)
        self.position = position or (lambda t: 0.1 * t)
        self.setpoint = setpoint or (lambda t: 0.0)


def write_record(path, drives, joint_form, duration, buses=("",), joints_metadata=None, names=None):
    """`joint_form` "one": a /joint_states message per estimate, its one joint "node<N>";
    "all": one message per round with every joint of the bus, named from `names` (node ->
    name, default node<N>), NaN position and velocity for a joint that is not reporting."""
    out = RecordFile(path)
    names = names or {}
    steps = round(duration / 0.01)
    for bus in buses:
        prefix = f"/{bus}" if bus else ""
        metadata = {"joints": joints_metadata} if joints_metadata else None
        for step in range(steps + 1):
            rel = step * 0.01
            t = T0 + rel
            if joint_form == "all":
                joints = [(f"{names.get(d.node, f'node{d.node}')}", d) for d in sorted(drives, key=lambda d: d.node)]
                nan = math.nan
                out.add(f"{prefix}/joint_states", recording.JOINT_STATE_TYPE, t, {
                    "name": [name for name, _ in joints],
                    "position": [d.position(rel) * TURN if d.reporting(rel) else nan for _, d in joints],
                    "velocity": [0.1 * TURN if d.reporting(rel) else nan for _, d in joints], "effort": []},
                    metadata)
            for d in drives:
                topic = f"{prefix}/odrive/node{d.node}"
                if d.reporting(rel) and joint_form == "one":
                    out.add(f"{prefix}/joint_states", recording.JOINT_STATE_TYPE, t, {
                        "name": [f"node{d.node}"], "position": [d.position(rel) * TURN],
                        "velocity": [0.1 * TURN], "effort": []}, metadata)
                if d.reporting(rel) and step % 10 == 0:
                    state = d.state(rel)
                    out.add(f"{topic}/heartbeat", "torvane_msgs/msg/AxisStatus", t + 0.001, {
                        "node": d.node, "axis_error": 0, "axis_error_names": [], "axis_state": state,
                        "axis_state_name": STATE_NAMES[state]})
                    out.add(f"{topic}/get_torques", "torvane_msgs/msg/Torques", t + 0.002, {
                        "node": d.node, "torque_estimate": 0.05, "torque_target": 0.05})
                if d.commanding(rel):
                    if d.mode == "position":
                        out.add(f"{topic}/set_position", "torvane_msgs/msg/SetPosition", t + 0.003, {
                            "node": d.node, "pos_setpoint": d.setpoint(rel), "vel_feedforward": 0.0,
                            "torq_feedforward": 0.2})
                    else:
                        out.add(f"{topic}/set_torque", "torvane_msgs/msg/SetTorque", t + 0.003, {
                            "node": d.node, "torq_setpoint": 0.3})
                for when, state in d.requests:
                    if abs(when - rel) < 1e-9:
                        out.add(f"{topic}/set_axis_state", "torvane_msgs/msg/AxisStateRequest", t + 0.004, {
                            "node": d.node, "axis_state": state, "axis_state_name": STATE_NAMES[state]})
    out.close()


def guarded_drive(node=0):
    """A drive in position mode that falls silent from 2.0 s to 5.5 s: the program's
    feedback guard asks for IDLE at 2.1 s, the heartbeats that come back tell IDLE from 5.5 s;
    the program asks for closed loop again at 5.6 s, told from 5.7 s; at 6.5 s it re-arms the drive
    (IDLE, closed loop 20 ms later). The setpoint steps from 0 to 0.5 turns at 1 s; the
    position follows at 0.4, 0.1 turns short."""
    return Drive(
        node, "position",
        reporting=lambda t: not 2.0 <= t < 5.5,
        commanding=lambda t: t < 2.1 or t >= 5.6,
        states=lambda t: CLOSED_LOOP if t < 2.0 or t >= 5.7 else IDLE,
        requests=[(2.1, IDLE), (5.6, CLOSED_LOOP), (6.5, IDLE), (6.52, CLOSED_LOOP)],
        position=lambda t: 0.4 if t >= 1.0 else 0.0,
        setpoint=lambda t: 0.5 if t >= 1.0 else 0.0)


def torque_drive(node=1):
    return Drive(node, "torque", reporting=lambda t: True, commanding=lambda t: True,
                 states=lambda t: CLOSED_LOOP)


def column(columns, title):
    found = [c for c in columns if c.title == title]
    assert len(found) == 1, [c.title for c in columns]
    return found[0]


def rel(t):
    return pytest.approx(t, abs=0.006)


@pytest.fixture(scope="module", params=["one", "all"], ids=["joint-a-message", "all-joints-a-message"])
def guarded(request, tmp_path_factory):
    path = tmp_path_factory.mktemp(request.param) / "guarded.mcap"
    write_record(path, [guarded_drive(), torque_drive()], request.param, duration=7.0,
                 joints_metadata="0=hip,1=knee" if request.param == "all" else None,
                 names={0: "hip", 1: "knee"})
    return request.param, plot.collect(plot.Record(str(path)))


def test_a_silent_drive_is_a_gap_not_a_ramp(guarded):
    form, columns = guarded
    hip = column(columns, "hip (node 0)" if form == "all" else "node 0")
    # The gap runs from the last sample before the silence to the first after it.
    for quantity, last in (("position", 1.99), ("velocity", 1.99), ("torque_estimate", 1.9)):
        series = hip.series[quantity]
        assert [(rel(a), rel(b)) for a, b in series.gaps] == [(rel(last), rel(5.5))], quantity
        breaks = [t for t, v in zip(series.t, series.v, strict=True) if math.isnan(v)]
        assert len(breaks) == 1 and 1.9 < breaks[0] < 5.5, quantity
    # The setpoints stopped too (from 2.1 s to 5.6 s): their held line breaks as well.
    setpoints = hip.series["pos_setpoint"]
    assert [(rel(a), rel(b)) for a, b in setpoints.gaps] == [(rel(2.093), rel(5.603))]
    # A drive that never fell silent has no gap anywhere.
    knee = column(columns, "knee (node 1)" if form == "all" else "node 1")
    assert all(not series.gaps and not any(math.isnan(v) for v in series.v) for series in knee.series.values())


def test_axis_state_changes_and_the_guard_idle_are_marked(guarded):
    form, columns = guarded
    hip = column(columns, "hip (node 0)" if form == "all" else "node 0")
    assert [(m.kind, m.text, rel(m.t)) for m in hip.markers] == [
        ("idle_requested", "IDLE requested", rel(2.104)),            # the guard's: it stood
        ("axis_state", "IDLE", rel(5.501)),                          # the first heartbeat after the silence
        ("axis_state", "CLOSED_LOOP_CONTROL", rel(5.701)),
        ("idle_request", "IDLE request", rel(6.504)),                # the program's re-arm
    ]
    assert [(rel(a), rel(b), name) for a, b, _, name in hip.states] == [
        (rel(0.001), rel(5.501), "CLOSED_LOOP_CONTROL"), (rel(5.501), rel(5.701), "IDLE"),
        (rel(5.701), rel(7.001), "CLOSED_LOOP_CONTROL")]
    assert column(columns, "knee (node 1)" if form == "all" else "node 1").markers == []


def test_tracking_error_is_the_held_setpoint_minus_the_position_in_closed_loop(guarded):
    form, columns = guarded
    hip = column(columns, "hip (node 0)" if form == "all" else "node 0")
    error = hip.series["tracking_error"]
    assert "held" in error.label and "closed loop" in error.label
    values = {round(t, 3): v for t, v in zip(error.t, error.v, strict=True) if not math.isnan(v)}
    # Before the first setpoint and the first heartbeat there is nothing to track; the setpoint
    # of 1.0 s reaches the bus 3 ms after the estimate of 1.0 s, which still sees the one before.
    assert min(values) == pytest.approx(0.01)
    assert values[0.5] == pytest.approx(0.0) and values[1.0] == pytest.approx(-0.4)
    assert all(v == pytest.approx(0.1) for t, v in values.items() if 1.0 < t < 2.0 or t > 6.0)
    # While the heartbeats tell IDLE (from 5.5 s to 5.7 s) there is no tracking to speak of, nor
    # at 5.5 s, whose last heartbeat is the one from before the silence.
    assert not any(5.5 <= t <= 5.7 for t in values) and any(5.7 < t < 5.8 for t in values)
    assert "tracking_error" not in column(columns, "knee (node 1)" if form == "all" else "node 1").series


def test_position_mode_torque_is_a_feed_forward(guarded):
    form, columns = guarded
    hip = column(columns, "hip (node 0)" if form == "all" else "node 0")
    knee = column(columns, "knee (node 1)" if form == "all" else "node 1")
    assert hip.series["torque_feedforward_position_mode"].label == "torque feed-forward (position mode)"
    assert "commanded_torque" not in hip.series
    assert knee.series["commanded_torque"].label.startswith("torque command")
    assert not any(quantity.startswith("torque_feedforward") for quantity in knee.series)
    assert knee.series["commanded_torque"].v == pytest.approx([0.3] * len(knee.series["commanded_torque"].v))


@pytest.mark.parametrize("period, hole, breaks", [
    (0.010, 0.035, False),   # 3.5 of its intervals: jitter, not a silence
    (0.010, 0.060, True),
    (0.002, 0.040, False),   # 20 of a fast loop's intervals, but under the floor of some tens of ms
    (0.002, 0.060, True),
    (0.100, 0.350, False),   # a heartbeat's pace: its own intervals count, not a fixed time
    (0.100, 0.450, True),
])
def test_a_gap_is_measured_against_the_series_own_interval(period, hole, breaks):
    times = [i * period for i in range(50)]
    times += [times[-1] + hole + i * period for i in range(50)]
    ts, vs, gaps, interval = plot.break_gaps(times, [1.0] * len(times))
    assert interval == pytest.approx(period)
    assert [(pytest.approx(a), pytest.approx(b)) for a, b in gaps] == ([(times[49], times[50])] if breaks else [])
    assert sum(math.isnan(v) for v in vs) == breaks and len(ts) == len(times) + breaks


@pytest.mark.parametrize("state, requests, kind", [
    (CLOSED_LOOP, [(1.0, IDLE)], "idle_requested"),
    (CLOSED_LOOP, [(1.0, IDLE), (1.02, CLOSED_LOOP)], "idle_request"),   # a program re-arming its drive
    (CLOSED_LOOP, [(1.0, IDLE), (3.0, CLOSED_LOOP)], "idle_requested"),  # a stop, and a start long after
    (IDLE, [(1.0, IDLE)], "idle_request"),                               # nothing to stop
    (None, [(1.0, IDLE)], "idle_request"),                               # no heartbeat told the state
])
def test_an_idle_request_that_stops_a_closed_loop_is_told_apart(state, requests, kind):
    node = plot.NodeData("", 0)
    if state is not None:
        node.heartbeats = [(t / 10, state, STATE_NAMES[state]) for t in range(10)]
    node.state_requests = requests
    assert [(m.t, m.kind) for m in plot.markers_of(node) if m.kind != "axis_state"] == [(1.0, kind)]


@pytest.mark.parametrize("metadata, names, titles", [
    ("0=hip,1=knee", {0: "hip", 1: "knee"}, ["hip (node 0)", "knee (node 1)"]),
    (None, {}, ["node 0", "node 1"]),
    # No metadata: names the record does not tie to nodes go, in order, onto the nodes its
    # /odrive/node<N> topics name, as the recorder orders joints by node id.
    (None, {0: "hip", 1: "knee"}, ["hip (node 0)", "knee (node 1)"]),
    ("1=knee", {0: "hip", 1: "knee"}, ["hip (node 0)", "knee (node 1)"]),
    # The metadata wins over the order.
    ("0=knee,1=hip", {0: "knee", 1: "hip"}, ["knee (node 0)", "hip (node 1)"]),
], ids=["metadata", "default-names", "by-order", "partly-named", "metadata-first"])
def test_joints_are_read_by_name(tmp_path, metadata, names, titles):
    path = tmp_path / "named.mcap"
    drives = [Drive(0, "torque", lambda t: True, lambda t: True, lambda t: CLOSED_LOOP, position=lambda t: 0.25),
              Drive(1, "torque", lambda t: True, lambda t: True, lambda t: CLOSED_LOOP, position=lambda t: 0.75)]
    write_record(path, drives, "all", duration=0.5, joints_metadata=metadata, names=names)
    columns = plot.collect(plot.Record(str(path)))
    assert [c.title for c in columns] == titles
    assert [set(c.series["position"].v) for c in columns] == [{0.25}, {0.75}]


def test_two_buses_are_two_columns_each(tmp_path):
    path = tmp_path / "buses.mcap"
    write_record(path, [guarded_drive(0), torque_drive(1)], "all", duration=7.0, buses=("can0", "can1"),
                 joints_metadata="0=hip,1=knee", names={0: "hip", 1: "knee"})
    record = plot.Record(str(path))
    columns = plot.collect(record)
    assert [(c.bus, c.node, c.title) for c in columns] == [
        ("can0", 0, "can0: hip (node 0)"), ("can0", 1, "can0: knee (node 1)"),
        ("can1", 0, "can1: hip (node 0)"), ("can1", 1, "can1: knee (node 1)")]
    for c in columns:
        # Each column holds its own bus's samples only, not both buses' together.
        assert len(c.series["position"].t) == len(set(c.series["position"].t))
    assert len(columns[0].series["position"].gaps) == 1 and columns[1].series["position"].gaps == []
    assert [m.text for m in columns[2].markers][0] == "IDLE requested"
    assert set(record.nodes) == {("can0", 0), ("can0", 1), ("can1", 0), ("can1", 1)}


def test_the_window_the_csv_and_the_legends(tmp_path):
    path = tmp_path / "step.mcap"
    write_record(path, [guarded_drive(), torque_drive()], "all", duration=7.0, joints_metadata="0=hip,1=knee",
                 names={0: "hip", 1: "knee"})
    assert plot.main([str(path), "--from", "1.5", "--to", "6", "--csv", str(tmp_path / "step.csv")]) == 0
    assert (tmp_path / "step.png").read_bytes().startswith(b"\x89PNG")
    rows = [line.split(",") for line in (tmp_path / "step.csv").read_text().splitlines()]
    assert rows[0] == ["time_s", "node", "quantity", "value", "unit", "bus", "joint"]
    assert all(1.5 <= float(row[0]) <= 6 for row in rows[1:])
    errors = [(float(row[0]), float(row[3])) for row in rows[1:] if row[2] == "tracking_error"]
    assert errors and all(row[6] == "hip" for row in rows[1:] if row[2] == "tracking_error")
    assert all(value == pytest.approx(0.1) for t, value in errors if t < 2.0 or t > 5.7)
    assert not any(math.isnan(float(row[3])) for row in rows[1:])  # a gap is rows missing, not NaN

    # Every legend sits beside its axes, over no axes' data.
    import matplotlib.pyplot as plt

    fig, _ = plot.figure(plot.Record(str(path)), torque_limit=0.8)
    try:
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        legends = [ax.get_legend() for ax in fig.axes if ax.get_legend() is not None]
        assert len(legends) >= 6
        for legend in legends:
            box = legend.get_window_extent(renderer)
            for ax in fig.axes:
                assert not box.overlaps(ax.get_window_extent(renderer)), legend.get_texts()[0].get_text()
    finally:
        plt.close(fig)


def test_plot_zooms_and_writes_its_data(tmp_path):
    log = tmp_path / "loop.log"
    lines = []
    for i in range(2000):  # 4 s of a 2 ms loop with estimates every 10 ms and torques every 100 ms
        t = 1765000000 + i * 0.002
        if i % 5 == 0:
            lines.append(f"({t:.6f}) vcan0 009#{struct.pack('<ff', i / 1000, 0.5).hex()}")
        if i % 50 == 0:
            lines.append(f"({t:.6f}) vcan0 01C#{struct.pack('<ff', 0.25, 0.25).hex()}")
        lines.append(f"({t + 0.0001:.6f}) vcan0 00E#{struct.pack('<f', 0.25).hex()}")
    log.write_text("\n".join(lines) + "\n")
    assert subprocess.run([RECORD, "--from-candump", str(log)], capture_output=True, timeout=HANG_GUARD).returncode == 0
    result = subprocess.run([PLOT, str(tmp_path / "loop.mcap"), "--from", "1", "--to", "2.5", "--csv",
                             str(tmp_path / "loop.csv"), "--torque-limit", "0.8"],
                            capture_output=True, text=True, timeout=HANG_GUARD * 5)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "loop.png").read_bytes().startswith(b"\x89PNG")
    rows = [line.split(",") for line in (tmp_path / "loop.csv").read_text().splitlines()[1:]]
    assert rows and all(1.0 <= float(row[0]) <= 2.5 for row in rows)
    positions = [(float(row[0]), float(row[3])) for row in rows if row[2] == "position"]
    assert len(positions) == 151  # one every 10 ms from 1.0 s to 2.5 s
    assert all(value == pytest.approx(time_s / 2, abs=1e-6) for time_s, value in positions)  # turns, as sent
    periods = [float(row[3]) for row in rows if row[2] == "command_period"]
    assert periods and all(value == pytest.approx(2.0, abs=0.01) for value in periods)
    assert {row[2] for row in rows} >= {"commanded_torque", "torque_estimate", "velocity"}
