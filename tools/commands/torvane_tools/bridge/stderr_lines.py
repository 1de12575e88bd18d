"""Standard error while the bridge runs: the library's lines, which its native threads
write on descriptor 2, go to the real standard error and to the bridge's events; the
bridge's own lines go to the real standard error from a thread of their own."""

import collections
import io
import os
import signal
import subprocess
import sys
import threading

from torvane_tools import stderr_tee

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT}  # the library's emergency stop


class LibraryLines:
    """The library writes its lines (a loop that cannot get its frames out, the bus's
    state, the emergency stop's) on file descriptor 2 from native threads. From here on
    descriptor 2 is a pipe to a `stderr_tee` process that copies everything to the real
    standard error and hands it to this object, which splits it into lines; the bridge's
    own messages go to the real standard error (sys.stderr) through OwnLines.

    A tee that ends while the bridge runs (killed by someone) is replaced at once, so that
    the emergency stop's lines still reach the clients; if no new one can start,
    descriptor 2 becomes the real standard error again, so that they still reach that."""

    def __init__(self):
        self.real = os.dup(2)
        self.fd = -1
        self.tee = None
        sys.stderr.flush()
        self._start_tee()
        sys.stderr = io.TextIOWrapper(io.FileIO(os.dup(self.real), "w"), errors="backslashreplace",
                                      line_buffering=True, write_through=True)

    def _start_tee(self) -> None:
        to_tee_read, to_tee_write = os.pipe()
        from_tee_read, from_tee_write = os.pipe()
        # Blocked signals stay blocked across exec: the tee starts immune to a Ctrl-C or a
        # SIGTERM sent to every process of the service, before it can ignore them itself; SIGQUIT,
        # which runs the stop too, stays blocked in it: it must outlive any stop to carry its lines.
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            # The standard library is all it needs: without site (-S) and isolated (-I) an
            # interpreter starts in half the time, which a slow robot computer notices.
            self.tee = subprocess.Popen([sys.executable, "-I", "-S", stderr_tee.__file__],
                                        stdin=to_tee_read, stdout=from_tee_write, stderr=self.real,
                                        process_group=0)
        except BaseException:
            os.close(to_tee_write)
            os.close(from_tee_read)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            os.close(to_tee_read)
            os.close(from_tee_write)
        os.dup2(to_tee_write, 2)
        os.close(to_tee_write)
        os.set_blocking(from_tee_read, False)
        self.fd = from_tee_read
        self._partial = b""

    def fileno(self) -> int:
        return self.fd

    def read(self):
        """The complete lines that arrived; None once the tee has ended."""
        try:
            chunk = os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return []
        if not chunk:
            return None
        *lines, self._partial = (self._partial + chunk).split(b"\n")
        return [line.decode("utf-8", "backslashreplace") for line in lines if line]

    def restart(self) -> str:
        """After the tee ended: a new one in its place, or the real standard error on
        descriptor 2. Says what became of the lines, for the events."""
        ended = self.tee
        os.close(self.fd)
        self.fd = -1
        try:
            status = ended.wait(1.0)
        except subprocess.TimeoutExpired:
            status = None
        what = f"the standard error tee ended (status {status})" if status is not None else \
            "the standard error tee closed its output"
        try:
            self._start_tee()
        except OSError as error:
            os.dup2(self.real, 2)
            return (f"{what}, and no new one could start ({error}): the library's lines now go only to the real "
                    f"standard error")
        return f"{what}: a new one carries the library's lines"


class OwnLines:
    """The bridge's own lines for the real standard error, written by a thread of their own:
    a terminal whose output is suspended, or a full pipe, holds that thread and never one
    that reports while holding the bridge's lock (the timeout's, Zenoh's). Past BACKLOG
    waiting lines, new ones are dropped, and how many is said once writing resumes."""

    BACKLOG = 1000

    def __init__(self, stream):
        self._stream = stream
        self._pending = collections.deque()
        self._dropped = 0
        self._writing = False
        self._changed = threading.Condition()
        threading.Thread(target=self._write, name="bridge stderr", daemon=True).start()

    def say(self, line: str) -> None:
        with self._changed:
            if len(self._pending) >= self.BACKLOG:
                self._dropped += 1
                return
            self._pending.append(line)
            self._changed.notify_all()

    def flush(self, timeout: float) -> None:
        """Waits until what was said is written, at most `timeout` seconds."""
        with self._changed:
            self._changed.wait_for(lambda: not self._pending and not self._writing, timeout)

    def _write(self) -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)  # they are for the main thread (main())
        while True:
            with self._changed:
                self._changed.wait_for(lambda: self._pending)
                lines = list(self._pending)
                self._pending.clear()
                dropped, self._dropped = self._dropped, 0
                self._writing = True
            if dropped:
                lines.append(f"torvane-bridge: {dropped} more lines dropped: standard error took nothing for a while")
            try:
                self._stream.write("".join(line + "\n" for line in lines))
                self._stream.flush()
            except Exception:  # noqa: BLE001 - nobody reads standard error any more; Zenoh still has the events
                pass
            with self._changed:
                self._writing = False
                self._changed.notify_all()
