"""Python programs started by forking one process that has imported what they import, instead
of a fresh interpreter each: in the emulated VM a fresh `python` costs about a second before
its first line runs, and the suite starts some three hundred of them.

The server (`python -m torvane_dev.forkserver SOCKET`) imports torvane, Zenoh, mcap and the
commands once, stays single-threaded, and forks a child per request. The child takes the
request's standard streams and passed descriptors, working folder, environment, session and
argv, then runs the program as the interpreter would have: a script or console script in a
fresh `__main__`, `-m` through runpy, `-c` as code. It returns to this module's top level to do
so, so that its end is the interpreter's own end: threads joined, atexit run, modules torn
down (a controller dropped there still idles its motors), an unhandled KeyboardInterrupt
ending by SIGINT.

The client side is `install()`: it teaches `subprocess.Popen` to send a request to the server
for a command it can run that way, and to take the child's exit status from the server, which
reaps it. The child is a real process with the pid Popen reports, so signals, /proc and
process groups are as they would be; only its parent is the server. Anything else (another
program, interpreter options, an environment that changes how an interpreter starts, a
preexec_fn) is started as before.
"""

import contextlib
import ctypes
import fcntl
import io
import json
import os
import select
import socket
import subprocess
import sys
import threading
import types

# What the programs the tests start import, so that a child finds it loaded.
PRELOAD = ("torvane", "zenoh", "torvane_tools.sim", "torvane_tools.check", "torvane_tools.bridge",
           "torvane_tools.stderr_tee", "torvane_tools.record", "torvane_tools.recording", "torvane_dev.canpeer",
           "torvane_dev.faultcheck", "torvane_dev.stopcampaign", "argparse", "json", "queue", "random")
# Variables an interpreter or a library reads once, at start or at import: a request whose
# environment differs from the server's in one of them is started the ordinary way.
STARTUP_PREFIXES = ("PYTHON", "LD_", "LC_", "ASAN_", "UBSAN_", "TSAN_", "LSAN_", "MALLOC_", "RUST_", "ZENOH_")
STARTUP_NAMES = ("LANG", "LANGUAGE")
MAX_FDS = 16
# In a program's environment, "0" asks for a fresh interpreter: for what is about how one starts.
OPT_OUT = "TORVANE_FORKSERVER"
READY = b"ready\n"


def _startup_environment(env) -> dict:
    return {k: v for k, v in env.items() if k.startswith(STARTUP_PREFIXES) or k in STARTUP_NAMES}


# ---------------------------------------------------------------------------- server

def _serve(path: str):
    """Accepts requests until standard input closes (the test session ended). Returns a
    request in a forked child; in the server itself it never returns."""
    for name in PRELOAD:
        __import__(name)
    tasks = os.listdir("/proc/self/task")
    if len(tasks) != 1:
        raise SystemExit(f"forkserver: {len(tasks)} threads after the imports; a fork would lose all but one")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(64)
    os.write(1, READY)
    waiting = {}  # pidfd -> (pid, connection)
    while True:
        ready, _, _ = select.select([0, listener, *waiting], [], [])
        if 0 in ready and not os.read(0, 4096):
            os._exit(0)  # our parent is gone: so are its requests
        for pidfd in [fd for fd in ready if fd in waiting]:
            pid, conn = waiting.pop(pidfd)
            _, status = os.waitpid(pid, 0)
            os.close(pidfd)
            with contextlib.suppress(OSError):
                conn.send(b"%d" % status)
            conn.close()
        if listener in ready:
            conn, _ = listener.accept()
            conn.settimeout(10.0)
            try:
                message, fds, _, _ = socket.recv_fds(conn, 1 << 20, MAX_FDS)
            except OSError:
                conn.close()
                continue
            pid = os.fork()
            if pid == 0:
                listener.close()
                for fd in waiting:
                    os.close(fd)
                for _, other in waiting.values():
                    other.close()
                return json.loads(message), fds, conn
            for fd in fds:
                os.close(fd)
            with contextlib.suppress(OSError):
                conn.send(b"%d" % pid)
            waiting[os.pidfd_open(pid)] = (pid, conn)


def _become(request, fds, conn):
    """In the forked child: the streams, descriptors, folder, environment and argv of the
    request, as a fresh interpreter started by Popen would have them."""
    conn.close()
    targets = request["fds"]
    # Copies above every target number first, so that no target overwrites a descriptor still
    # to be placed; then each onto its number, and nothing else of the server's stays open.
    lowest = max(targets) + 1
    moved = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, lowest) for fd in fds]
    for fd in fds:
        os.close(fd)
    for fd, target in zip(moved, targets, strict=True):
        os.dup2(fd, target)
    for fd in os.listdir("/proc/self/fd"):
        if int(fd) not in targets:
            with contextlib.suppress(OSError):
                os.close(int(fd))
    if request["session"]:
        os.setsid()
    elif request["process_group"] >= 0:
        os.setpgid(0, request["process_group"])
    if request["cwd"] is not None:
        os.chdir(request["cwd"])
    os.environ.clear()
    os.environ.update(request["env"])
    _name_process(request["comm"])
    sys.argv = request["argv"]
    sys.path[0] = request["path0"]
    _reopen_stdio()


def _name_process(comm: str) -> None:
    """The name exec would have given the process (a console script's own name)."""
    with contextlib.suppress(OSError, AttributeError):
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_name = 15
        libc.prctl(pr_set_name, comm.encode()[:15], 0, 0, 0)


def _reopen_stdio() -> None:
    """sys.stdin, stdout and stderr on descriptors 0, 1 and 2 as the interpreter makes them at
    start: line-buffered on a terminal (stderr always), block-buffered otherwise."""
    for name, fd, mode in (("stdin", 0, "r"), ("stdout", 1, "w"), ("stderr", 2, "w")):
        old = getattr(sys, f"__{name}__")
        try:
            raw = io.FileIO(fd, mode + "b", closefd=False)
        except OSError:
            setattr(sys, name, None)
            setattr(sys, f"__{name}__", None)
            continue
        raw.name = f"<{name}>"
        buffered = io.BufferedReader(raw) if mode == "r" else io.BufferedWriter(raw)
        line_buffering = mode == "w" and (raw.isatty() or fd == 2)
        stream = io.TextIOWrapper(buffered, encoding=old.encoding, errors=old.errors, newline="\n",
                                  line_buffering=line_buffering)
        stream.mode = mode
        setattr(sys, name, stream)
        setattr(sys, f"__{name}__", stream)


def _run(request) -> None:
    """The program, in a fresh __main__ as the interpreter runs it."""
    import runpy

    if request["run"] == "module":
        # Run as __main__ from its source, as `python -m` does, not as the copy imported here.
        sys.modules.pop(request["target"], None)
        sys.modules["__main__"] = types.ModuleType("__main__")
        runpy._run_module_as_main(request["target"], alter_argv=True)
        return
    main = types.ModuleType("__main__")
    main.__dict__["__builtins__"] = __builtins__
    sys.modules["__main__"] = main
    if request["run"] == "code":
        main.__file__ = None
        del main.__file__
        exec(compile(request["target"], "<string>", "exec"), main.__dict__)
        return
    from importlib.machinery import SourceFileLoader

    path = request["target"]
    main.__file__ = path
    main.__cached__ = None
    main.__loader__ = SourceFileLoader("__main__", path)
    with open(path, "rb") as f:
        source = f.read()
    exec(compile(source, path, "exec"), main.__dict__)


# ---------------------------------------------------------------------------- client

class Server:
    """The server as a child of this process, and requests to it."""

    def __init__(self, folder: str):
        self.path = os.path.join(folder, "forkserver.sock")
        self.environment = dict(os.environ)
        self._startup = _startup_environment(self.environment)
        # The names this environment's interpreter goes by (a venv's python is a link that
        # must not be resolved: the base interpreter would start outside the venv).
        folder = os.path.dirname(os.path.abspath(sys.executable))
        self.interpreters = {os.path.join(folder, name)
                             for name in ("python", "python3", f"python3.{sys.version_info.minor}")}
        self.process = subprocess.Popen([sys.executable, "-m", __name__, self.path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self._ready = threading.Event()
        self.failure = None
        threading.Thread(target=self._await_ready, daemon=True).start()

    def _await_ready(self):
        line = self.process.stdout.readline()
        if line != READY:
            self.failure = f"the fork server did not start (exit status {self.process.wait()})"
        self._ready.set()

    def close(self):
        self.process.stdin.close()  # the server's cue to end
        self.process.wait(60)
        self.process.stdout.close()

    def request(self, args, cwd, env) -> dict | None:
        """What the child must do, or None when `args` is not a Python program this server
        runs as a fresh interpreter would."""
        env = dict(self.environment if env is None else env)
        if env.get(OPT_OUT) == "0" or _startup_environment(env) != self._startup:
            return None
        program, *rest = (os.fsdecode(arg) for arg in args)
        folder = cwd if cwd is not None else os.getcwd()
        where = os.path.join(folder, program)
        if os.path.normpath(where) in self.interpreters:
            if not rest:
                return None
            if rest[0] == "-c" and len(rest) >= 2:
                return self._request("code", rest[1], ["-c", *rest[2:]], "", "python", cwd, env)
            if rest[0] == "-m" and len(rest) >= 2:
                return self._request("module", rest[1], ["-m", *rest[2:]], os.path.realpath(folder), "python",
                                     cwd, env)
            if rest[0].startswith("-"):
                return None  # interpreter options: a fresh interpreter honours them
            script, argv, comm = os.path.join(folder, rest[0]), rest, os.path.basename(program)
        else:
            script, argv, comm = where, [program, *rest], os.path.basename(program)
            if not _runs_with(script, self.interpreters):
                return None
        if not os.path.isfile(script):
            return None
        return self._request("script", os.path.abspath(script), argv,
                             os.path.dirname(os.path.realpath(script)), comm, cwd, env)

    @staticmethod
    def _request(run, target, argv, path0, comm, cwd, env):
        return {"run": run, "target": target, "argv": argv, "path0": path0, "comm": comm, "cwd": cwd, "env": env}

    def spawn(self, request, fds):
        """Sends the request with descriptors `fds` (those of 0, 1, 2, then the passed ones) and
        returns (pid, the connection on which the exit status will come)."""
        if not self._ready.wait(120):
            raise RuntimeError("the fork server is not ready after 120 s")
        if self.failure:
            raise RuntimeError(self.failure)
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            conn.connect(self.path)
            socket.send_fds(conn, [json.dumps(request).encode()], fds)
            reply = conn.recv(64)
        except OSError:
            conn.close()
            raise
        if not reply:
            conn.close()
            raise RuntimeError("the fork server ended without starting the program")
        return int(reply), conn


def _runs_with(path: str, interpreters: set) -> bool:
    """Whether `path` is a script whose #! line names one of `interpreters`, without options."""
    try:
        with open(path, "rb") as f:
            first = f.readline(512)
    except OSError:
        return False
    if not first.startswith(b"#!"):
        return False
    words = first[2:].split()
    return len(words) == 1 and os.path.normpath(os.fsdecode(words[0])) in interpreters


_server: Server | None = None


_afresh = False  # set while starting_afresh() holds: every program starts the ordinary way


@contextlib.contextmanager
def starting_afresh():
    """While it holds, the programs started start as fresh interpreters."""
    global _afresh
    before, _afresh = _afresh, True
    try:
        yield
    finally:
        _afresh = before


def fresh_interpreter(env=None) -> dict:
    """An environment (os.environ's, or `env`) in which a Python program starts afresh."""
    return {**(os.environ if env is None else env), OPT_OUT: "0"}


def install(folder: str) -> Server:
    """Starts the server (it imports in the background) and routes Popen through it."""
    global _server
    _server = Server(folder)
    popen = subprocess.Popen
    original_execute = popen._execute_child
    original_poll = popen._internal_poll
    original_try_wait = popen._try_wait

    def _execute_child(self, args, executable, preexec_fn, close_fds, pass_fds, cwd, env, startupinfo,
                       creationflags, shell, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite,
                       restore_signals, gid, gids, uid, umask, start_new_session, process_group):
        request = None
        if (_server is not None and not _afresh and not shell and executable is None and preexec_fn is None
                and close_fds and gid is None and gids is None and uid is None and umask < 0
                and not isinstance(args, (str, bytes, os.PathLike)) and len(pass_fds) <= MAX_FDS - 3):
            request = _server.request(list(args), cwd, env)
        if request is None:
            return original_execute(self, args, executable, preexec_fn, close_fds, pass_fds, cwd, env, startupinfo,
                                    creationflags, shell, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite,
                                    restore_signals, gid, gids, uid, umask, start_new_session, process_group)
        request.update(session=bool(start_new_session), process_group=process_group,
                       fds=[0, 1, 2, *sorted(pass_fds)], cwd=os.fspath(cwd) if cwd is not None else os.getcwd())
        streams = [p2cread if p2cread != -1 else 0, c2pwrite if c2pwrite != -1 else 1,
                   errwrite if errwrite != -1 else 2]
        try:
            self.pid, self._forked = _server.spawn(request, [*streams, *sorted(pass_fds)])
            self._forked_status = None
            self._child_created = True
        finally:
            self._close_pipe_fds(p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite)

    def _forked_wait(self, block):
        if self._forked_status is None:
            if not block and not select.select([self._forked], [], [], 0)[0]:
                return 0, 0
            self._forked.settimeout(None)
            reply = self._forked.recv(64)
            self._forked.close()
            # No reply: the server ended before the child; its status is lost with it.
            self._forked_status = int(reply) if reply else 255 << 8
        return self.pid, self._forked_status

    def _internal_poll(self, _deadstate=None, **kwargs):
        if getattr(self, "_forked", None) is None:
            return original_poll(self, _deadstate, **kwargs)
        if self.returncode is None and self._waitpid_lock.acquire(False):
            try:
                if self.returncode is None:
                    pid, status = _forked_wait(self, block=False)
                    if pid:
                        self._handle_exitstatus(status)
            finally:
                self._waitpid_lock.release()
        return self.returncode

    def _try_wait(self, wait_flags):
        if getattr(self, "_forked", None) is None:
            return original_try_wait(self, wait_flags)
        return _forked_wait(self, block=not wait_flags & os.WNOHANG)

    popen._execute_child = _execute_child
    popen._internal_poll = _internal_poll
    popen._try_wait = _try_wait
    return _server


def uninstall() -> None:
    global _server
    if _server is not None:
        _server.close()
        _server = None


if __name__ == "__main__":
    _child = _serve(sys.argv[1])
    _become(*_child)
    _run(_child[0])
