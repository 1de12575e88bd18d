"""What the bridge does when its own work fails: every motor idled and the thread goes
on; work that keeps failing, or a failure the idle cannot get past, ends the bridge in
the library's emergency stop, rather than leave it failing in a loop without its deadman."""

import collections
import os
import signal
import threading
import time

from torvane_tools.bridge.stderr_lines import STOP_SIGNALS

FAILED = 1
# A job that fails this many times within FAILURE_WINDOW_S cannot carry on.
FAILURES_TO_GIVE_UP = 3
FAILURE_WINDOW_S = 10.0


class Failures:
    """Counts failures per job (the bus's reading, the timeout's thread, Zenoh's delivery
    of input, ...: a fixed few, never a key a client chose), so that failures of the same
    work add up whatever key or sample each came with."""

    def __init__(self, events, own_lines, idle_all, stopping: threading.Event):
        self.events = events
        self.own_lines = own_lines
        self.idle_all = idle_all  # (kind, message, **details): the command gate's stop
        self.stopping = stopping
        self._lock = threading.Lock()
        self._recent = {}  # job -> the monotonic times of its last failures

    def failed(self, job: str, error: Exception, detail: str = "") -> None:
        """An unexpected exception in `job` (`detail`: what it was doing, e.g. a key): every
        motor idled, the loop stopped, the failure on the events; the thread carries on."""
        now = time.monotonic()
        with self._lock:
            recent = self._recent.setdefault(job, collections.deque(maxlen=FAILURES_TO_GIVE_UP))
            recent.append(now)
            repeated = len(recent) == FAILURES_TO_GIVE_UP and now - recent[0] < FAILURE_WINDOW_S
        text = f"{type(error).__name__}: {error}"
        where = f"{job} ({detail})" if detail else job
        try:
            self.idle_all("error", f"internal error in {where} ({text}): every motor idled, the loop stopped "
                                   f"until a CLOSED_LOOP_CONTROL request", where=job, error=text)
        except Exception as idle_error:  # noqa: BLE001
            self.emergency_stop(f"internal error in {where} ({text}), and idling the motors failed too "
                                f"({type(idle_error).__name__}: {idle_error})")
        if repeated:
            self.emergency_stop(f"{job} failed {FAILURES_TO_GIVE_UP} times within {FAILURE_WINDOW_S:g} s, "
                                f"last with {text}")

    def guarded(self, job: str, handler):
        """A Zenoh callback whose failure is handled as any thread's, not lost in Zenoh's thread."""
        def call(sample):
            try:
                handler(sample)
            except Exception as error:  # noqa: BLE001 - the bridge must not go on as if nothing happened
                self.failed(job, error, str(sample.key_expr))
        return call

    def emergency_stop(self, why: str) -> None:
        """Ends the bridge through the library's emergency stop (every motor IDLE, exit status
        15): the bridge signals itself, and this thread waits for the end."""
        self.events.event("error", f"{why}: emergency stop", fatal=True)
        self.own_lines.flush(1.0)
        os.kill(os.getpid(), signal.SIGTERM)  # taken by the main thread, the only one not blocking it
        time.sleep(60.0)
        os._exit(FAILED)  # the stop did not end the process: never leave it running without its deadman

    def thread(self, job: str, body, vital: bool = True) -> threading.Thread:
        """A thread of the bridge: the stop signals are the main thread's. A body that raises,
        or a vital one that ends while the bridge runs, ends the bridge."""
        def run():
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            try:
                body()
            except BaseException as error:  # noqa: BLE001
                self.emergency_stop(f"{job} ended with {type(error).__name__}: {error}")
            if vital and not self.stopping.is_set():
                self.emergency_stop(f"{job} ended")
        return threading.Thread(target=run, name=f"bridge {job}", daemon=True)
