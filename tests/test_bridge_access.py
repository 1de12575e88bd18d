"""torvane-bridge with docs/bridge-access.json5, the shipped configuration that ties a client's
name to its certificate: mutual TLS, and Zenoh's access control by certificate common name. One
bridge for the module on the test bus, TLS on loopback, three holders of certificates of the
robot's CA: the planner (CN planner, a peer) commands; the viewer (CN viewer, a client of the
bridge's session) only watches; the guest (CN guest, named nowhere in the file) gets nothing.

What the bridge's session refuses it drops on arrival, before the bridge sees it. Zenoh's log of
its access control (RUST_LOG at trace, on the bridge's standard output) names each refused put
and token with the session that sent it (and a session that matches no subject once, when it
connects: everything it sends is refused unlogged); the tests wait for that line, then show that
nothing of it reached the bridge (no event) or the bus, while the same request from the planner
does."""

import json
import os
import re
import select
import time
from pathlib import Path

import pytest

from torvane_dev.buses import WIRE
from torvane_dev.canpeer import CanPeer, ignore_estimates, wait_until
from torvane_dev.certs import Certificates
from torvane_dev.protocol import CLEAR_ERRORS, CLOSED_LOOP_CONTROL, IDLE, SET_AXIS_STATE, SET_TORQUE
from torvane_dev.zenohpeer import HANG_GUARD, BridgeProcess, Client, free_port

REPO = Path(__file__).resolve().parent.parent
SHIPPED = REPO / "docs" / "bridge-access.json5"
PLACEHOLDER_FOLDER = "/etc/torvane/"  # the shipped file's certificates: robot-ca.pem, bridge.pem, bridge.key
PREFIX = "robot/left"  # the shipped file's prefix
NO_TIMEOUT = ["--command-timeout-ms", "3600000"]
# Each decision of Zenoh's access control, e.g. "<zid> on ...CertCommonName(viewer)... is
# unauthorized to Put (ingress) on robot/left/stop"; a session that matches no subject is said
# once, when it connects.
ACL_LOG = "zenoh::net::routing::interceptor::access_control=trace"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))
# As the bridge's other tests of its Python logic: what is under test here is Zenoh's
# configuration and the bridge's Python, which see no difference between buses or builds.
pytestmark = pytest.mark.skipif(SANITIZED or WIRE is not None,
                                reason="the bridge's Python logic: run on vcan with the plain build")


class Access:
    """The module's bridge and the three holders' sessions. The planner's token is declared
    once, by hold_planner_token(), and kept: a client whose token went is refused for a second."""

    def __init__(self, process, planner, viewer, guest):
        self.process, self.planner, self.viewer, self.guest = process, planner, viewer, guest
        self.planner_token = None

    def hold_planner_token(self) -> None:
        if self.planner_token is None:
            self.planner_token = self.planner.session.liveliness().declare_token(f"{PREFIX}/clients/planner")

    def holder(self, name) -> Client:
        return {"planner": self.planner, "viewer": self.viewer, "guest": self.guest}[name]

    def zenoh_log(self, since=0) -> list[str]:
        return [ANSI.sub("", line) for line in self.process.stdout[since:]]

    def wait_logged(self, pattern, since=0) -> None:
        """Until Zenoh's log has a line matching `pattern` (since line `since`); a failure as
        soon as the bridge says anything on the events instead (the planner's are drained
        before each request): what was to be refused has reached it."""
        def logged():
            return any(re.search(pattern, line) for line in self.zenoh_log(since))

        wait_until(lambda: logged() or self.planner.events.qsize(), timeout=HANG_GUARD, interval=0.02,
                   explain=lambda: f"no line matching {pattern!r} in Zenoh's log; its last lines:\n"
                                   + "\n".join(self.zenoh_log()[-15:]))
        assert logged(), f"the bridge got what was to be refused: {list(self.planner.events.queue)}"

    def wait_refused(self, client, message, key, since) -> None:
        """Until the bridge's access control has logged that it refused `message` ("Put",
        "Liveliness Token") on PREFIX/`key` from `client`'s session (since line `since`)."""
        zid = re.escape(str(client.session.info.zid()))
        self.wait_logged(rf"\b{zid}\b.* is unauthorized to {message} \(ingress\) on {re.escape(f'{PREFIX}/{key}')}\s*$",
                         since)


@pytest.fixture(scope="module")
def access(bus, tmp_path_factory):
    folder = tmp_path_factory.mktemp("access")
    certificates = Certificates(folder / "certificates", authorities=["robot-ca"],
                                holders={name: "robot-ca" for name in ("bridge", "planner", "viewer", "guest")})
    shipped = SHIPPED.read_text(encoding="utf-8")
    assert all(f'"{PLACEHOLDER_FOLDER}{name}"' in shipped for name in ("robot-ca.pem", "bridge.pem", "bridge.key")), \
        f"{SHIPPED} no longer names its certificates under {PLACEHOLDER_FOLDER}"
    config = folder / SHIPPED.name
    config.write_text(shipped.replace(PLACEHOLDER_FOLDER, f"{certificates.folder}/"), encoding="utf-8")
    port = free_port()
    process = BridgeProcess(bus, str(config), PREFIX, *NO_TIMEOUT, "--listen", f"tls/127.0.0.1:{port}",
                            env={**os.environ, "RUST_LOG": ACL_LOG})
    connect = [f"tls/localhost:{port}"]
    sessions = []
    try:
        # The planner a peer, the others clients of the bridge's session: the file serves both. A
        # client's session opens only where it can connect at once, so after the bridge is up.
        for name, mode in (("planner", "peer"), ("viewer", "client"), ("guest", "client")):
            sessions.append(Client(PREFIX, connect=connect, tls=certificates.client_tls(name), mode=mode))
            try:
                if name != "guest":
                    sessions[-1].wait_alive()
            except AssertionError:
                raise AssertionError("the bridge did not come up:\n" + process.output()) from None
        access = Access(process, *sessions)
        guest = re.escape(str(access.guest.session.info.zid()))
        access.wait_logged(rf"\b{guest} did not match any configured ACL subject\. Default permission `Deny`")
        yield access
    finally:
        for session in sessions:
            session.close()
        process.stop()


def put(client, key, payload, attachment=None) -> None:
    client.session.put(f"{PREFIX}/{key}", json.dumps(payload).encode(), attachment=attachment)


def drain(q) -> list:
    items = []
    while not q.empty():
        items.append(q.get())
    return items


def queued(peer) -> list:
    """What the bus carried that the peer has not read yet, as (node, command, requested state
    of a SET_AXIS_STATE, else None)."""
    frames = []
    while select.select([peer.sock], [], [], 0)[0]:
        frame = peer.recv()
        state = int.from_bytes(frame.payload[:4], "little") if frame.command == SET_AXIS_STATE else None
        frames.append((frame.node, frame.command, state))
    return frames


def bus_peer(bus) -> CanPeer:
    """A peer that reads what the bridge sends from now on, not the drives' estimates (nor those
    that came between its opening and its filter)."""
    peer = CanPeer(bus)
    ignore_estimates(peer)
    peer.drain()
    return peer


def next_event(client, kind, **fields) -> dict:
    """The next event of that kind with those fields (others are passed over)."""
    deadline = time.monotonic() + HANG_GUARD
    while True:
        event = client.next_event(kind, timeout=max(deadline - time.monotonic(), 0.001))
        if all(event.get(name) == value for name, value in fields.items()):
            return event


def settle(access, stop) -> None:
    """Until the bridge's verdict on each IDLE of the `stop` event: nothing of it left to come."""
    idled = set(stop["idled"])
    deadline = time.monotonic() + HANG_GUARD
    while idled:
        event = access.viewer.events.get(timeout=max(deadline - time.monotonic(), 0.001))
        if event["event"] in ("idle_confirmed", "idle_unconfirmed"):
            idled.discard(event["node"])


def stop_and_settle(access) -> None:
    put(access.planner, "stop", "")
    settle(access, next_event(access.viewer, "stop"))


def wait_frames(peer, until) -> list:
    """The frames the bus carries (as queued() gives them) until `until(frames)`."""
    frames = []

    def arrived():
        frames.extend(queued(peer))
        return until(frames)

    wait_until(arrived, timeout=HANG_GUARD, explain=lambda: f"the bus carried {frames}")
    return frames


def test_no_other_certificate_can_hold_the_planners_name(access, bus, estimates):
    # Before the planner has ever held its token: the name is free for whoever may take it.
    assert access.planner_token is None, "this test needs a bridge that has never seen the planner's token"
    drain(access.planner.events)
    drain(access.viewer.events)
    peer = bus_peer(bus)
    since = len(access.process.stdout)
    token = access.viewer.session.liveliness().declare_token(f"{PREFIX}/clients/planner")
    try:
        access.wait_refused(access.viewer, "Liveliness Token", "clients/planner", since)
        # The bridge has not learned of that token: the planner's request under its own name
        # waits for one, and is refused when none comes.
        put(access.planner, "0/state", "CLOSED_LOOP_CONTROL", attachment="planner")
        refusal = next_event(access.planner, "refused")
        assert refusal["key"] == f"{PREFIX}/0/state" and "holds no liveliness token" in refusal["reason"], refusal
        assert (0, SET_AXIS_STATE, CLOSED_LOOP_CONTROL) not in queued(peer)
        # Once the planner's certificate holds it, the same request is taken.
        access.hold_planner_token()
        put(access.planner, "0/state", "CLOSED_LOOP_CONTROL", attachment="planner")
        next_event(access.viewer, "state", node=0, state="CLOSED_LOOP_CONTROL")
        wait_frames(peer, lambda frames: (0, SET_AXIS_STATE, CLOSED_LOOP_CONTROL) in frames)
        stop_and_settle(access)
    finally:
        token.undeclare()
        peer.close()


# The same requests from each holder: (key under PREFIX, payload, the name it is put under;
# OWN_NAME: the holder's own, whose token it declares first).
OWN_NAME = object()
REQUESTS = {
    "closed loop as planner": ("0/state", "CLOSED_LOOP_CONTROL", "planner"),
    "closed loop as itself": ("0/state", "CLOSED_LOOP_CONTROL", OWN_NAME),
    "clear errors": ("0/state", "CLEAR_ERRORS", None),  # the bridge takes it from anyone
    "stop": ("stop", "", None),  # so too
}
# What the bridge does with a request it gets: the event (kind, fields), and the frames it sends.
TAKEN = {
    "closed loop as planner": ("state", {"node": 0, "state": "CLOSED_LOOP_CONTROL"},
                               {(0, SET_AXIS_STATE, CLOSED_LOOP_CONTROL)}),
    "clear errors": ("state", {"node": 0, "state": "CLEAR_ERRORS"}, {(0, CLEAR_ERRORS, None)}),
    "stop": ("stop", {"idled": [0, 1]}, {(0, SET_AXIS_STATE, IDLE), (1, SET_AXIS_STATE, IDLE)}),
}
CASES = [("planner", "closed loop as planner"), ("planner", "clear errors"), ("planner", "stop"),
         ("viewer", "closed loop as planner"), ("viewer", "closed loop as itself"), ("viewer", "clear errors"),
         ("viewer", "stop"),
         ("guest", "closed loop as planner"), ("guest", "closed loop as itself"), ("guest", "stop")]


@pytest.mark.parametrize("holder, request_name", CASES, ids=[f"{holder}:{request}" for holder, request in CASES])
def test_only_the_planners_certificate_commands(access, bus, estimates, holder, request_name):
    key, payload, name = REQUESTS[request_name]
    access.hold_planner_token()  # so that only the access control can stop a request under its name
    client = access.holder(holder)
    for session in (access.planner, access.viewer, client):
        drain(session.events)
    peer = bus_peer(bus)
    since = len(access.process.stdout)
    token = None
    try:
        if name is OWN_NAME:
            name = holder
            token = client.session.liveliness().declare_token(f"{PREFIX}/clients/{holder}")
            access.wait_refused(client, "Liveliness Token", f"clients/{holder}", since)
        put(client, key, payload, attachment=name)
        if holder == "planner":
            kind, fields, frames = TAKEN[request_name]
            event = next_event(access.viewer, kind, **fields)  # the viewer watches the events
            wait_frames(peer, lambda seen: frames <= set(seen))
            if request_name == "stop":
                settle(access, event)
            elif request_name == "closed loop as planner":
                stop_and_settle(access)
            return
        if holder == "viewer":
            access.wait_refused(client, "Put", key, since)
        # (The guest matches no subject: its puts are refused unlogged, with everything else
        # it sends, as the log said when it connected.)
        # Then the planner's clearing of node 1's errors: what reaches the bridge now is that alone.
        put(access.planner, "1/state", "CLEAR_ERRORS")
        for watcher in (access.viewer, access.planner):
            first = watcher.events.get(timeout=HANG_GUARD)
            assert (first["event"], first.get("node"), first.get("state")) == ("state", 1, "CLEAR_ERRORS"), first
        assert wait_frames(peer, lambda frames: (1, CLEAR_ERRORS, None) in frames) == [(1, CLEAR_ERRORS, None)]
        assert drain(access.guest.events) == [] and not access.guest.alive.is_set(), "the guest hears the bridge"
    finally:
        if token is not None:
            token.undeclare()
        peer.close()


def test_the_planners_command_is_applied_and_the_viewers_under_its_name_is_not(access, bus, estimates):
    access.hold_planner_token()
    drain(access.planner.events)
    drain(access.viewer.events)
    peer = CanPeer(bus, only_command=SET_TORQUE)

    def torques(count=20) -> set:
        peer.drain()
        return {(frame.node, frame.floats()[0]) for frame in peer.recv_n(count, timeout=HANG_GUARD)}

    try:
        put(access.planner, "command", {"torque_feedforward": [0.25, -0.25]}, attachment="planner")
        for node in (0, 1):
            put(access.planner, f"{node}/state", "CLOSED_LOOP_CONTROL", attachment="planner")
        wait_until(lambda: torques() == {(0, 0.25), (1, -0.25)}, timeout=HANG_GUARD, interval=0)
        for node in (0, 1):
            next_event(access.planner, "state", node=node, state="CLOSED_LOOP_CONTROL")
        drain(access.planner.events)
        since = len(access.process.stdout)
        put(access.viewer, "command", {"torque_feedforward": [1.0, 1.0]}, attachment="planner")
        access.wait_refused(access.viewer, "Put", "command", since)
        assert torques() == {(0, 0.25), (1, -0.25)}
        stop_and_settle(access)
    finally:
        peer.close()


def test_the_viewer_gets_the_telemetry(access, estimates):
    samples = {}
    subscriber = access.viewer.session.declare_subscriber(
        f"{PREFIX}/*/telemetry", lambda sample: samples.setdefault(str(sample.key_expr), sample.payload.to_string()))
    try:
        wait_until(lambda: set(samples) == {f"{PREFIX}/0/telemetry", f"{PREFIX}/1/telemetry"}, timeout=HANG_GUARD)
    finally:
        subscriber.undeclare()
    # The drives' estimates, as the feeder sends them.
    assert all(json.loads(sample)["position"] == 0.0 for sample in samples.values()), samples
