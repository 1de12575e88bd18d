"""The emergency stop on buses and at moments no named test picked: a few trials of
the seeded campaign (tools/reliability runs thousands), and the scenarios that once
left a motor running. Every trial is judged at the far end of its bus, which sees
what left the queue: each motor's last axis-state request must be IDLE."""

import os
import shutil

import pytest

import torvane
from torvane_dev import stopcampaign
from torvane_dev.buses import WIRE
from torvane_dev.canpeer import CanPeer, EstimateFeeder
from torvane_dev.faultcheck import HANG_GUARD, stop_reports
from torvane_dev.procfs import SANITIZED
from torvane_dev.protocol import CLOSED_LOOP_CONTROL, HEARTBEAT, IDLE, SET_AXIS_STATE, arb_id

pytestmark = [pytest.mark.skipif(shutil.which("tc") is None or os.geteuid() != 0,
                                 reason="needs root, tc and ip (iproute2) to make and shape buses"),
              # Its trials hold CPUs with real-time spinners and time the stop against the bus.
              pytest.mark.alone]

# Trials per run of the suite; a failing one is drawn again with
# stopcampaign.replay(SEED, index, stopcampaign.bus_kinds()).
SEED = int(os.environ.get("TORVANE_STOP_CAMPAIGN_SEED", "28"))
TRIALS = 8
ATTEMPTS_TO_CATCH_A_PASS = 8


def trial(**fields):
    base = {"bus": {"kind": "vxcan", "rate": None}, "controllers": [{"motors": [0, 1], "mode": "torque"}],
            "burst": None, "offset_s": 0.0, "run_s": 0.3, "trigger": "SIGTERM", "blocked": [], "second": None}
    return base | fields


# The named scenarios below make buses of their own (a vxcan pair, a vcan beside it) whatever
# bus the suite runs on: on real controllers they would repeat the vcan run.
own_buses = pytest.mark.skipif(WIRE is not None, reason="runs on buses of its own: run with the vcan suite")
# The fast-drain case: the IDLE overtakes the closed-loop requests still queued only
# when a few are left as it goes out, which depends on the moment; bursts of every
# length up to a dozen find that moment, shared out among the four ways of sending
# them (each length once). Under a sanitizer each way's longest burst is enough to run
# the stop's code; the others add minutes.
FAST_DRAIN_WAYS = [("other-link", True), ("other-link", False), ("controller", True), ("controller", False)]


def fast_drain_bursts(way: int) -> list:
    bursts = [count for count in range(1, 13) if count % len(FAST_DRAIN_WAYS) == way]
    return bursts[-1:] if SANITIZED else bursts


# A sanitized build runs the named scenarios below; the random trials add minutes to every run.
@pytest.mark.skipif(SANITIZED, reason="the campaign's random trials run with the plain build")
@pytest.mark.parametrize("index", range(TRIALS))
def test_a_seeded_trial_of_the_campaign(index):
    drawn = stopcampaign.replay(SEED, index, stopcampaign.bus_kinds())
    ran = stopcampaign.run(drawn)
    assert stopcampaign.judge(ran) == [], stopcampaign.describe(drawn) + "\n" + ran.err[-3000:]
    # on the wire, the far end's own frames witness it, should a late IDLE need excusing
    assert bool(ran.witness) == (drawn["bus"]["kind"] == "wire")


def heartbeat_saying(peer, node, state=None):
    """The axis state in `node`'s next heartbeat, or, given `state`, once one says it."""
    while True:
        frame = peer.recv(timeout=HANG_GUARD)
        if frame.node == node and (state is None or frame.payload[4] == state):
            return frame.payload[4]


@pytest.mark.parametrize("kind", stopcampaign.bus_kinds())
def test_the_far_ends_drives_heartbeat_the_state_they_were_last_asked_for(kind):
    # The stop reads in the heartbeats whether its IDLE was obeyed: the campaign's drives
    # answer the requests the program sends, seen from the far end (a feeder there
    # without loopback on a pair, with it on the wire), and a stuck one never leaves
    # closed loop.
    with stopcampaign.main_bus(kind, None) as (near, far), \
            EstimateFeeder(far, loopback=near == far or kind == "wire", stuck_in_closed_loop=[1]) as feeder:
        heartbeats = CanPeer(near, only_command=HEARTBEAT)
        link = torvane.ODriveSocket(near)
        assert heartbeat_saying(heartbeats, 0) == IDLE  # before any request
        assert heartbeat_saying(heartbeats, 1) == CLOSED_LOOP_CONTROL
        for node in (0, 1):
            link.setAxisState(node, torvane.ODriveAxisState.CLOSED_LOOP_CONTROL)
        heartbeat_saying(heartbeats, 0, CLOSED_LOOP_CONTROL)
        for node in (0, 1):
            link.setAxisState(node, torvane.ODriveAxisState.IDLE)
        heartbeat_saying(heartbeats, 0, IDLE)
        assert heartbeat_saying(heartbeats, 1) == CLOSED_LOOP_CONTROL
        # a state no drive enters (the tests send any int, and garbled payloads) is refused:
        # the axis stays where it is, and the drive goes on
        heartbeats.send(arb_id(0, SET_AXIS_STATE), (0x108).to_bytes(4, "little"))
        heartbeats.send(arb_id(0, SET_AXIS_STATE), bytes([CLOSED_LOOP_CONTROL, 0, 0, 1]))
        for _ in range(2):  # a whole round after both
            heartbeat_saying(heartbeats, 1)
        assert heartbeat_saying(heartbeats, 0) == IDLE
        # a drive without power says nothing, heartbeat included
        feeder.silence(0)
        heartbeat_saying(heartbeats, 1)  # past a round that was going out as it fell silent
        assert [(frame.node, frame.payload[4]) for frame in heartbeats.recv_n(3, timeout=HANG_GUARD)] \
            == [(1, CLOSED_LOOP_CONTROL)] * 3
        heartbeats.close()


@pytest.mark.host
def test_the_long_campaign_draws_every_end_and_drive_and_says_what_it_drew():
    # What tools/reliability runs: 2,000 trials, each end and option among them (the
    # new ones rarer than the four common ends), every one of them described.
    trials = stopcampaign.campaign(SEED, 2000, ["vcan", "vxcan", "wire"])
    drawn = stopcampaign.tally(trials)
    assert set(drawn["trigger"]) == set(stopcampaign.ENDS)
    assert min(drawn["trigger"][end] for end in ("SIGINT", "SIGTERM", "del", "exit")) \
        > max(drawn["trigger"][end] for end in set(stopcampaign.ENDS) - {"SIGINT", "SIGTERM", "del", "exit"})
    assert set(drawn["faulthandler"]) == {"none", "before", "after"}
    assert {"none", "controller's motor", "link-driven node"} <= set(drawn["stuck in closed loop"])
    assert len(drawn["link-driven nodes"]) > 4
    for drawn_trial in trials:
        # only where the stop runs is a link-driven node's IDLE or a stuck drive's report owed
        if not stopcampaign.stop_runs(drawn_trial["trigger"]):
            assert not drawn_trial.get("link_driven") and not drawn_trial.get("stuck")
        assert set(drawn_trial.get("stuck", [])) <= set(stopcampaign.driven_nodes(drawn_trial))
        assert stopcampaign.describe(drawn_trial)


STEADY = [i * 0.01 for i in range(100)]  # the drives' frames every 10 ms for a second


@pytest.mark.parametrize(("witness", "start", "end", "still"), [
    ([], 0.3, 0.5, 0.0),  # no witness (vcan, vxcan): nothing is excused
    (STEADY, 0.3, 0.5, 0.0),  # a bus that moved throughout
    ([at for at in STEADY if not 0.3 < at < 0.46], 0.305, 0.47, 0.135),  # 155 ms of a 160 ms gap inside
    ([at for at in STEADY if not 0.2 < at < 0.35], 0.3, 0.5, 0.03),  # only the part inside the window counts
    ([at for at in STEADY if not 0.3 < at < 0.32], 0.3, 0.5, 0.0),  # one frame late is no standing still
])
def test_the_time_the_wire_stood_still_is_read_from_its_witness(witness, start, end, still):
    assert stopcampaign.bus_stood_still(witness, start, end) == pytest.approx(still, abs=1e-9)


# A sanitizer takes SIGSEGV for itself (our suite's ASan refuses other handlers for it), and
# reports a deliberate fault as the error it is.
SEGV_IS_THE_SANITIZERS = pytest.mark.skipif(SANITIZED, reason="the sanitizer's own handler takes SIGSEGV")
# The ends and drives the stop must cover beyond SIGINT and SIGTERM, each a trial on a
# vxcan pair of its own (a loop in torque mode on nodes 0 and 1 unless it says otherwise),
# judged as the campaign judges: every driven node's last command IDLE at the far end,
# the exit status, the standard output and error the end calls for.
SCENARIOS = [
    # The lost terminal and Ctrl-\, each beside something only the stop covers: nodes the
    # program drives through a link alone, and a drive that ignores its IDLE, which is named
    # once the stop has read its heartbeats (the others answer theirs and are not).
    pytest.param({"trigger": "SIGHUP", "link_driven": {"nodes": [2, 3, 4, 5], "link": "other"}},
                 id="SIGHUP-exits-1-link-driven-nodes"),
    pytest.param({"trigger": "SIGQUIT", "stuck": [1]}, id="SIGQUIT-exits-3-stuck-motor-named"),
    # A crash: the IDLE frames go out from the signal handler, and the process dies by it. As
    # under pytest, faulthandler was there first, and is chained to after the IDLE frames.
    pytest.param({"trigger": "SIGSEGV", "faulthandler": "before",
                  "controllers": [{"motors": [0, 1], "mode": "position"}, {"motors": [1], "mode": "velocity"}]},
                 id="SIGSEGV-faulthandler-first", marks=SEGV_IS_THE_SANITIZERS),
    pytest.param({"trigger": "SIGABRT", "faulthandler": "after", "link_driven": {"nodes": [3], "link": "main"}},
                 id="SIGABRT-faulthandler-after-link-driven"),
    pytest.param({"trigger": "SIGTERM", "link_driven": {"nodes": [2, 5], "link": "main"},
                  "bus": {"kind": "vxcan", "rate": 250_000}, "burst": {"sender": "link", "count": 6}},
                 id="link-driven-nodes-on-the-controllers-link-SIGTERM"),
    pytest.param({"trigger": "SIGINT", "stuck": [3], "link_driven": {"nodes": [2, 3], "link": "other"},
                  "second": {"fault": "vanishing", "first": False}}, id="stuck-link-driven-node-beside-a-vanished-bus"),
    # The signal lands while the interpreter's end runs a finalizer that holds the controllers.
    pytest.param({"trigger": "finalizing+SIGINT", "link_driven": {"nodes": [4], "link": "other"}},
                 id="SIGINT-in-the-interpreters-end-link-driven"),
]


@own_buses
@pytest.mark.parametrize("fields", SCENARIOS)
def test_every_end_leaves_every_driven_node_idle(fields):
    drawn = trial(**fields)
    ran = stopcampaign.run(drawn)
    assert stopcampaign.judge(ran) == [], stopcampaign.describe(drawn) + "\n" + ran.err[-3000:]


@own_buses
@pytest.mark.parametrize("way", range(len(FAST_DRAIN_WAYS)),
                         ids=[f"{sender}-{'loop' if running else 'no-loop'}" for sender, running in FAST_DRAIN_WAYS])
def test_requests_on_a_bus_that_drains_fast_never_follow_the_idle(way):
    # A bus a little faster than 250 kbit/s empties a dozen frames in a few
    # milliseconds: the IDLE that overtook the closed-loop requests must still be
    # followed by another, however quickly the queue drained, and whether or not a
    # loop of the controller's has frames of its own queued behind them.
    sender, running = FAST_DRAIN_WAYS[way]
    failed = {}
    for count in fast_drain_bursts(way):
        ran = stopcampaign.run(trial(bus={"kind": "vxcan", "rate": 250_000},
                                     controllers=[{"motors": [0, 1], "mode": "torque", "running": running}],
                                     burst={"sender": sender, "count": count}))
        problems = stopcampaign.judge(ran)
        if problems:
            failed[count] = (problems, ran.err[-1000:])
    assert not failed, f"bursts of {sorted(failed)} requests: {failed}"


@own_buses
# At the interpreter's exit the time counts from when its end reaches the controllers:
# what it does before (threads, atexit, other modules) took from 20 to 60 ms here.
@pytest.mark.parametrize("trigger, said", [("SIGTERM", "signalled"), ("del", "dropping"), ("exit", "reached")])
def test_a_refusing_bus_registered_first_holds_up_no_other_bus(trigger, said):
    # An arm on an adapter whose queue is full (nobody acknowledges), wheels on a
    # healthy bus: the wheels' IDLE goes out at once, while the stop (or, when the
    # controllers are dropped, the stop's watcher) is still offering the arm's refused
    # frames again, to the end of its budget.
    ran = stopcampaign.run(trial(second={"fault": "refusing", "first": True}, trigger=trigger))
    assert stopcampaign.judge(ran) == [], ran.err[-3000:]
    # Held up, the wheels' IDLE would wait out the refused frames' budget, most of the
    # time to the end. Not held up, it waits only for what comes before it: at a drop,
    # the arm's controller is dropped first and its loop's thread joined, which under
    # a sanitizer took a quarter of the time to the end.
    if trigger == "exit" and SANITIZED:
        # Under AddressSanitizer on a loaded emulated machine, the interpreter's end once took
        # 265 of the 431 ms from reaching the controllers to its end before the wheels' IDLE:
        # there the share tells a hold-up from a slow end no more; the plain build checks it.
        return
    began = ran.said[said]
    first_idle = min(s.at for s in ran.frames if stopcampaign.is_idle(s.frame))
    assert first_idle - began < (ran.ended_at - began) / 2, (first_idle - began, ran.ended_at - began)


@own_buses
def test_a_pass_held_up_when_the_signal_lands_is_followed_by_an_idle():
    # The loop's thread is held up mid-pass by a real-time thread on its CPU (a
    # robot's other work) from before the signal until 0.2 s after it, long after
    # the gate closed and well before the process must end: when it goes on, nothing
    # more of the pass may reach the bus, or an IDLE must follow it. The long list
    # makes a pass last long enough to be caught in.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs: one for the held-up loop, one for the stop")
    # Where the spinner caught the loop between two passes instead, nothing was in
    # flight and there is nothing late to say: a few tries, each judged, and the late
    # pass said in one at least.
    said = []
    for _ in range(ATTEMPTS_TO_CATCH_A_PASS):
        ran = stopcampaign.run(trial(controllers=[{"motors": [0] * 2000, "mode": "torque"}],
                                     starve={"cpu": 1, "signal_after_s": 0.1, "held_after_signal_s": 0.2}))
        assert stopcampaign.judge(ran) == [], ran.err[-3000:]
        said = [line for line in stop_reports(ran.err).other if stopcampaign.LATE_SEND.fullmatch(line)]
        if said:
            break
    assert said, "no try caught the loop in a pass, or a pass it caught was not said to have been late"
