"""The deadman: the running command, who may change it, and what idles the motors.

Every way in (the bridge's JSON keys, ROS 2 topics) hands its requests to the one
Deadman, and the rules are the same for all: a request that can move a motor (a
command, a CLOSED_LOOP_CONTROL request) is taken only from a client that holds a
liveliness token, whose loss then idles the motors; with the loop running or a motor in
closed loop, no accepted command for the command timeout idles every motor and stops
the loop; a stop idles them at once. The loop starts holding each motor where it is,
and never at a position that is not fresh.
"""

import collections
import threading
import time

from torvane_tools.protocol import CLOSED_LOOP_CONTROL, IDLE

# How long the commands of a client whose token went are refused: those it put before it
# went may still arrive (Zenoh delivers liveliness on a thread of its own), and must not
# re-arm the command the loss has just cleared. A client that goes on commanding after that
# is alive after all (a connection that dropped and came back).
LOST_CLIENT_GRACE_S = 1.0
# How long a request from a named client waits for the bridge to learn of its token. Zenoh
# may hand a new session's first samples to the bridge before the declaration of the token
# the session declared first (seen on a loaded machine: a client that declared its token,
# then commanded at once, was refused). The request is taken, in order, once the token is
# known, and refused as tokenless if it does not come in time or a stop comes first.
TOKEN_WAIT_S = 2.0
# The requests one client may have waiting for its token; older ones are refused.
MAX_AWAITING_TOKEN = 32
# The clients that may have requests waiting for their token at once; requests of others
# are refused at once as tokenless. Names are the clients' own choice: nothing a peer
# sends may make the bridge's memory grow without bound.
MAX_CLIENTS_AWAITING = 64
# The unprotected clients the bridge remembers having warned about since the last idle.
MAX_TOLD_UNPROTECTED = 256
# The lost clients whose late requests are refused; past it, the oldest are forgotten first.
MAX_LOST_CLIENTS = 1024
# How recent an encoder estimate must be for the loop to hold a motor where it says: an
# estimate older than this may be from before the drive rebooted or was moved by hand
# (an ODrive sends one every 10 ms by default; the library idles a motor whose estimates
# stop for some 100 ms).
HOLD_ESTIMATE_S = 0.25


class Deadman:
    """The one owner of the command state. `lock` serialises every change of it and every
    frame the bridge itself sends; `input_order` is held by whatever applies a request, so
    that requests are taken in the order they came (it is taken before `lock`)."""

    def __init__(self, torvane, link, controller, motors: list, mode: int, timeout_ms: float, allow_anonymous: bool,
                 events, idle_watch, estimate, token_name):
        self.torvane = torvane
        self.link = link
        self.controller = controller
        self.motors = motors
        self.mode = mode
        self.timeout_ms = timeout_ms
        self.timeout_s = timeout_ms / 1000.0
        self.allow_anonymous = allow_anonymous
        self.events = events
        self.idle_watch = idle_watch
        self.estimate = estimate  # node -> (position in turns, receive time) of its last estimate, or None
        self.token_name = token_name  # client -> the liveliness token it must hold, for the refusals' words
        self.lock = threading.Lock()
        self.input_order = threading.RLock()
        self.loop_running = False
        self.running = None
        self.positions_given = set()
        self._fresh_command()
        self.last_activity = time.monotonic()
        self.commanders = set()  # clients whose commands were taken and whose token lives
        self.live_clients = set()  # clients whose liveliness token is declared
        self.lost_clients = collections.OrderedDict()  # client -> when its token went (monotonic), oldest first
        self.awaiting_token = {}  # client -> [(arrival, key, act)]: requests before the token was known
        self.told_unprotected = collections.OrderedDict()  # tokenless clients taken (--allow-anonymous)

    # -- requests

    def command(self, client, key: str, fields: dict) -> None:
        """A command: {field: {node: value}}, each value already checked."""
        self.submit(client, key, lambda: self._apply(fields, client))

    def arm(self, client, key: str, node: int) -> None:
        """A CLOSED_LOOP_CONTROL request for `node`."""
        self.submit(client, key, lambda: self._arm(node, client, key))

    # Requests that move nothing are taken from anyone, but in their turn too: a stop must
    # never come between the requests of a client that waited for its token and are being
    # taken now (they would undo it).

    def idle(self, key: str, node: int) -> None:
        with self.input_order, self.lock:
            self.link.setAxisState(node, IDLE)
            self.idle_watch.idle_sent([node])
        self.events.event("state", f"node {node}: IDLE sent", node=node, state="IDLE")

    def clear_errors(self, key: str, node: int) -> None:
        with self.input_order, self.lock:
            self.link.clearErrors(node)
        self.events.event("state", f"node {node}: CLEAR_ERRORS sent", node=node, state="CLEAR_ERRORS")

    def stop(self, key: str) -> None:
        with self.input_order, self.lock:
            self.idle_all("stop", f"stop on {key}: every motor idled, the loop stopped until a CLOSED_LOOP_CONTROL "
                                  f"request")

    def submit(self, client, key: str, act) -> None:
        """`act()`, with the lock held, once `client` may move the motors; refused otherwise."""
        with self.input_order:
            with self.lock:
                if self._await_token(client, key, act):
                    return
                refusal = self._refusal(client)
                if refusal is None:
                    refusal = act()
            if refusal:
                self.events.refuse(key, refusal)

    def _apply(self, fields: dict, client):
        for field, values in fields.items():
            current = getattr(self.running, field)
            for node, value in values.items():
                current[node] = value
            setattr(self.running, field, current)
        if "position_setpoint" in fields:
            self.positions_given.update(fields["position_setpoint"])
        self.controller.update_command(self.running)
        self._taken(client)
        return None

    def _arm(self, node: int, client, key: str):
        """Closed loop for `node`: the loop starts first if it is not running. A motor whose
        position no command has given is held where its latest estimate says, which must be
        fresh; so is a motor armed again (a drive that rebooted). Nothing changes unless every
        position to hold is known."""
        holding = [node] if self.loop_running else sorted(set(self.motors) - {node}) + [node]
        holds = {}
        for motor in holding:
            if motor not in self.positions_given:
                hold = self._fresh_position(motor)
                if isinstance(hold, str):
                    return hold
                holds[motor] = hold
        if holds:
            position = self.running.position_setpoint
            for motor, hold in holds.items():
                position[motor] = hold
            self.running.position_setpoint = position
            self.controller.update_command(self.running)
        if not self.loop_running:
            self.controller.initialize_control_thread()
            self.loop_running = True
        # A drive that rebooted has forgotten the mode.
        self.link.setControlMode(node, self.mode)
        self.link.setAxisState(node, CLOSED_LOOP_CONTROL)
        self.idle_watch.armed(node)
        self._taken(client)
        self.events.event("state", f"node {node}: CLOSED_LOOP_CONTROL sent", node=node, state="CLOSED_LOOP_CONTROL")
        return None

    def _fresh_position(self, node: int):
        """The position to hold `node` at (turns), or why there is none."""
        estimate = self.estimate(node)
        age = None if estimate is None else time.time() - estimate[1]
        if age is None or age > HOLD_ESTIMATE_S:
            said = "no encoder estimate yet" if age is None else f"no encoder estimate for {age * 1000:.0f} ms"
            return (f"node {node} has sent {said}: the loop would hold it at a position that may no longer be "
                    f"its own; give position_setpoint, or wait for the drive's estimates")
        return estimate[0]

    def _taken(self, client) -> None:
        self.last_activity = time.monotonic()
        if client is not None and client in self.live_clients:
            self.commanders.add(client)

    # -- who may move the motors

    def _lost_recently(self, client) -> bool:
        now = time.monotonic()
        while self.lost_clients and now - next(iter(self.lost_clients.values())) >= LOST_CLIENT_GRACE_S:
            self.lost_clients.popitem(last=False)
        return client in self.lost_clients

    def _await_token(self, client, key: str, act) -> bool:
        """Whether the request waits for the client's token instead of being judged now: a
        named client not yet known to hold one, whose token did not just go, while requests
        take only clients with tokens (or while earlier requests of the same client wait, so
        that its requests keep their order)."""
        waiting = self.awaiting_token.get(client)
        if waiting is None:
            if (client is None or client in self.live_clients or self.allow_anonymous
                    or self._lost_recently(client) or len(self.awaiting_token) >= MAX_CLIENTS_AWAITING):
                return False
            waiting = self.awaiting_token[client] = []
        waiting.append((time.monotonic(), key, act))
        if len(waiting) > MAX_AWAITING_TOKEN:
            _, oldest, _ = waiting.pop(0)
            self.events.refuse(oldest, self._tokenless(client) + f" (more than {MAX_AWAITING_TOKEN} requests waited "
                                                                 f"for it)")
        return True

    def _tokenless(self, client) -> str:
        return (f"client {client!r} holds no liveliness token {self.token_name(client)}: declare it before "
                f"commanding (its loss idles the motors), or start the bridge with --allow-anonymous")

    def _refusal(self, client):
        """Why a request from `client` that can move a motor is refused, or None when it is
        taken: the same rules for commands and CLOSED_LOOP_CONTROL requests."""
        if self._lost_recently(client):
            return (f"client {client!r} has just lost its liveliness: its requests are not taken until its token "
                    f"is back or {LOST_CLIENT_GRACE_S:g} s have passed")
        if client in self.live_clients:
            return None
        if not self.allow_anonymous:
            if client is None:
                return (f"no client named: put with the attachment NAME of a liveliness token "
                        f"{self.token_name('NAME')} (its loss idles the motors), or start the bridge with "
                        f"--allow-anonymous")
            return self._tokenless(client)
        if client not in self.told_unprotected:
            self.told_unprotected[client] = True
            if len(self.told_unprotected) > MAX_TOLD_UNPROTECTED:
                self.told_unprotected.popitem(last=False)
            who = "a client with no name" if client is None else f"client {client!r}, which holds no token,"
            self.events.event("unprotected", f"{who} moves the motors: its loss is noticed only by the command "
                                             f"timeout", client=client)
        return None

    def _refuse_awaiting(self, client, reason) -> None:
        """Refuses every request of `client` (of every client for None) that waits for its token."""
        for name in [client] if client is not None else list(self.awaiting_token):
            for _, key, _ in self.awaiting_token.pop(name, []):
                self.events.refuse(key, reason or self._tokenless(name))

    def expire_awaiting(self) -> None:
        """Refuses the requests that waited TOKEN_WAIT_S for a token that did not come."""
        with self.lock:
            now = time.monotonic()
            for client, waiting in list(self.awaiting_token.items()):
                while waiting and now - waiting[0][0] >= TOKEN_WAIT_S:
                    _, key, _ = waiting.pop(0)
                    self.events.refuse(key, self._tokenless(client) + f" (none came within {TOKEN_WAIT_S:g} s)")
                if not waiting:
                    del self.awaiting_token[client]

    def client_alive(self, client) -> None:
        """`client`'s token is declared: the requests that waited for it are taken, in order,
        before any later request."""
        with self.input_order:
            with self.lock:
                self.lost_clients.pop(client, None)
                self.live_clients.add(client)
                waiting = self.awaiting_token.pop(client, [])
            for _, key, act in waiting:
                with self.lock:
                    refusal = self._refusal(client) or act()
                if refusal:
                    self.events.refuse(key, refusal)

    def client_lost(self, client) -> None:
        """`client`'s token went: if it was the last that commanded, every motor is idled."""
        with self.lock:
            self.live_clients.discard(client)
            self._refuse_awaiting(client, f"client {client!r} lost its liveliness while its request waited for it")
            # Its last commands may still be on their way (another thread delivers them).
            self.lost_clients.pop(client, None)
            self.lost_clients[client] = time.monotonic()
            self._lost_recently(None)  # forgets those whose grace is over
            while len(self.lost_clients) > MAX_LOST_CLIENTS:
                self.lost_clients.popitem(last=False)
            if client not in self.commanders:
                return
            self.commanders.discard(client)
            if self.commanders or not (self.loop_running or self.idle_watch.closed_loop_nodes()):
                return
            self.idle_all("client_lost", f"client {client!r}, the last that sent commands, lost its liveliness: "
                                         f"every motor idled", client=client)

    # -- what idles the motors

    def check_timeout(self) -> None:
        with self.lock:
            quiet_s = time.monotonic() - self.last_activity
            if quiet_s < self.timeout_s:
                return
            closed = self.idle_watch.closed_loop_nodes()
            if not (self.loop_running or closed):
                return
            quiet = f"no command for {self.timeout_ms:g} ms"
            if not self.loop_running:
                quiet += f" while node {', '.join(map(str, closed))} reports CLOSED_LOOP_CONTROL"
            # quiet_ms: when it was noticed, so how late (a held interpreter, a busy machine).
            self.idle_all("timeout", f"{quiet}: every motor idled", timeout_ms=self.timeout_ms,
                          quiet_ms=round(quiet_s * 1000.0, 1))

    def idle_all(self, kind: str, message: str, **details) -> None:
        """The bridge's own stop: the loop stops, every motor gets IDLE, the running command
        starts afresh and the commanding clients are forgotten. Called with the lock held.
        Where the controller fails, the IDLE goes out through the link, and the failure is
        raised once everything else is done."""
        failure = None
        if self.loop_running:
            self.loop_running = False
            try:
                self.controller.stop_control_thread()
            except Exception as error:  # noqa: BLE001 - raised below, after the IDLE
                failure = error
        try:
            self.controller.set_axis_state(self.torvane.ODriveAxisState.IDLE)
        except Exception as error:  # noqa: BLE001
            failure = failure or error
            for node in self.motors:
                self.link.setAxisState(node, IDLE)
        self.idle_watch.idle_sent(self.motors)
        self.commanders.clear()
        self.told_unprotected.clear()
        self._refuse_awaiting(None, f"every motor was idled ({kind}) while it waited for its client's token")
        self.last_activity = time.monotonic()
        try:
            self._fresh_command()
        except Exception as error:  # noqa: BLE001
            failure = failure or error
        self.events.event(kind, message, idled=self.motors, **details)
        if failure is not None:
            raise failure

    def idle_all_locked(self, kind: str, message: str, **details) -> None:
        with self.lock:
            self.idle_all(kind, message, **details)

    def _fresh_command(self) -> None:
        """All 0, which in every mode applies no torque of the bridge's own: limp in POSITION and
        VELOCITY mode (their gains are 0), no torque in TORQUE mode. Positions not given by a
        command hold where the axes are when they are armed (_arm)."""
        self.running = self.torvane.MotorCommand()
        self.positions_given = set()
        self.controller.update_command(self.running)
