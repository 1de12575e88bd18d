import contextlib
import os
import shutil
import subprocess
import tempfile

import pytest

import torvane
from torvane_dev import forkserver
from torvane_dev.buses import INTERFACE, SECOND_INTERFACE, WIRE, can_open, is_virtual
from torvane_dev.canpeer import MARKER, CanPeer, EstimateFeeder, ignore_estimates
from torvane_dev.procfs import SANITIZED, THREAD_SANITIZED
from torvane_dev.protocol import MAX_NODE
from torvane_dev.simfixture import SimulatedODrive

# ThreadSanitizer makes every thread several times slower: under it the suite runs the
# modules where the library's threads meet each other, the program's threads, signals and
# fork (AddressSanitizer runs every module).
THREADED_MODULES = {"test_link_lifecycle", "test_link_telemetry", "test_link_commands", "test_controller",
                    "test_control_loop", "test_feedback_loss", "test_estop", "test_stop_output", "test_stop_campaign",
                    "test_fork", "test_faulty_bus", "test_congested_bus", "test_bus_state", "test_peers", "test_bridge",
                    "test_bridge_faults"}


def pytest_addoption(parser):
    parser.addoption("--lane", choices=("host", "shared", "alone"),
                     help="which of the suite's lanes to run (tests/run runs all three): host, the tests marked host "
                          "that ask for no bus, outside the VM; alone, the tests marked alone, with no other test "
                          "beside them; shared, the rest, side by side (pytest-xdist)")


def lane_of(item) -> str:
    if item.get_closest_marker("host") is not None and "bus" not in item.fixturenames:
        return "host"
    return "alone" if item.get_closest_marker("alone") is not None else "shared"


def pytest_configure(config):
    # The Python programs the tests start are forked from one process that has imported
    # torvane, Zenoh and the commands (torvane_dev/forkserver.py): a fresh interpreter costs
    # about a second in the emulated VM. TORVANE_FORKSERVER=0 starts each afresh.
    # pytest-xdist's controller runs no test: its workers start their own. The tests that run
    # alone start theirs afresh on the SJA1000 bench: they time the stop there across the wire,
    # and a forked copy of a large process copies its pages as it first writes them, which on
    # the emulated machine holds up the other CPU (measured: a trial of the stop campaign lost
    # its IDLE frames in the far controller's receive FIFO in 5 of 26 runs forked, in none of
    # 14 started afresh; vcan has no such FIFO).
    xdist_controller = config.getoption("numprocesses", None) and not hasattr(config, "workerinput")
    alone_on_the_wire = config.getoption("lane") == "alone" and WIRE is not None
    if os.environ.get(forkserver.OPT_OUT, "1") != "0" and not xdist_controller and not alone_on_the_wire:
        forkserver.install(tempfile.mkdtemp(prefix="torvane-forkserver-"))


def pytest_unconfigure(config):
    forkserver.uninstall()


# The modules that take longest, longest first: pytest-xdist hands whole modules to its
# workers in the order collected (tests/lanes runs it without reordering), and a long module
# handed out last would leave the other worker idle while it runs.
LONGEST_FIRST = ("test_bridge", "test_demo", "test_simulator", "test_check", "test_record", "test_faulty_bus",
                 "test_bus_state", "test_stop_output", "test_fork", "test_readme")


def pytest_collection_modifyitems(config, items):
    def weight(item):
        name = item.module.__name__.rpartition(".")[2]
        return LONGEST_FIRST.index(name) if name in LONGEST_FIRST else len(LONGEST_FIRST)

    items.sort(key=weight)  # stable: each module's own order stays
    lane = config.getoption("lane")
    if lane is not None:
        kept = [item for item in items if lane_of(item) == lane]
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept
        if lane == "host":
            return
    if THREAD_SANITIZED:
        threads_elsewhere = pytest.mark.skip(reason="ThreadSanitizer runs the modules about threads; asan this one")
        for item in items:
            if item.module.__name__.rpartition(".")[2] not in THREADED_MODULES:
                item.add_marker(threads_elsewhere)
    if can_open(INTERFACE):
        return
    if os.environ.get("TORVANE_REQUIRE_BUS"):
        raise pytest.UsageError(f"SocketCAN interface {INTERFACE} is required but cannot be opened")
    skip = pytest.mark.skip(reason=f"no SocketCAN interface {INTERFACE} here; run the suite through tests/run")
    for item in items:
        if "bus" in item.fixturenames:
            item.add_marker(skip)


# Under a sanitizer, the modules that time the stop start their programs afresh. Forked, a
# stop under AddressSanitizer in the VM once missed its 100 ms bound for flushing the program's
# output (test_stop_output; never in the runs that started these programs afresh): we take it
# for the pages a forked copy of the large preloaded process copies as it first writes them,
# which also cost stop trials their IDLE frames on the SJA1000 wire.
STOP_TIMED_MODULES = {"test_stop_output", "test_estop", "test_stop_campaign", "test_congested_bus", "test_fork"}


@pytest.fixture(autouse=True)
def _stop_timed_programs_afresh(request):
    if SANITIZED and request.module.__name__.rpartition(".")[2] in STOP_TIMED_MODULES:
        with forkserver.starting_afresh():
            yield
    else:
        yield


@pytest.fixture(scope="session")
def bus() -> str:
    return INTERFACE


@pytest.fixture
def peer(bus):
    p = CanPeer(bus)
    yield p
    p.close()


@pytest.fixture
def link(bus, peer):
    odrv = torvane.ODriveSocket(bus)
    peer.drain()
    yield odrv
    del odrv


@pytest.fixture
def estimates(request):
    """Encoder estimates for nodes 0 and 1 on both of the bench's buses every 10 ms, as
    the drives broadcast them: a controller's loop commands only motors whose
    estimates keep arriving. The test's peer, if it has one, no longer sees them.
    Yields the feeders by interface (canpeer.EstimateFeeder: set_values(), silence(),
    resume())."""
    if "peer" in request.fixturenames:
        ignore_estimates(request.getfixturevalue("peer"))
    with contextlib.ExitStack() as stack:
        yield {interface: stack.enter_context(EstimateFeeder(interface))
               for interface in (INTERFACE, SECOND_INTERFACE) if can_open(interface)}


@pytest.fixture
def controller(link, peer):
    """make(ids, mode, command, closed_loop=False, start=False) builds a MotorController
    on the test's link: `command` (a MotorCommand, or a dict of its fields) and `mode`
    are given to it, closed loop requested, and the peer has read every frame of that
    setup when the loop starts. Loops still running are stopped at teardown."""
    made = []

    def make(ids, mode=None, command=None, closed_loop=False, start=False):
        ctrl = torvane.MotorController(link, list(ids))
        made.append(ctrl)
        if isinstance(command, dict):
            fields, command = command, torvane.MotorCommand()
            for name, value in fields.items():
                setattr(command, name, value)
        if command is not None:
            ctrl.update_command(command)
        if mode is not None:
            ctrl.set_control_mode(mode)
        if closed_loop:
            ctrl.set_axis_state(torvane.ODriveAxisState.CLOSED_LOOP_CONTROL)
        link.clearErrors(MAX_NODE)
        peer.drain_through(MARKER)
        if start:
            ctrl.initialize_control_thread()
        return ctrl

    yield make
    for ctrl in made:
        try:
            ctrl.stop_control_thread()
        except RuntimeError:
            pass  # the test stopped it, or never started it


@pytest.fixture
def start_sim(bus):
    """start(*options, nodes=(0, 1), interface=bus, ready=True) starts a simulator (see
    SimulatedODrive); at teardown each must exit 0 on SIGTERM with a summary per axis."""
    started = []

    def start(*options, nodes=(0, 1), interface=None, ready=True):
        sim = SimulatedODrive(interface or bus, *options, nodes=nodes, ready=ready)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        assert sim.stop() == 0, sim.stderr
        assert sorted(sim.summaries()) == sorted(sim.nodes)


@pytest.fixture
def unpluggable_bus():
    """(name, unplugged): within `with unplugged():` the second bus's interface is gone,
    as when a USB CAN adapter is unplugged, and it is back after the block."""
    name = SECOND_INTERFACE
    if shutil.which("ip") is None or os.geteuid() != 0:
        pytest.skip("needs root and iproute2 to change interfaces")
    if not can_open(name):
        pytest.skip(f"no second interface {name}")
    if not is_virtual(name):
        pytest.skip(f"deletes and re-creates {name} as vcan: a CAN controller's interface cannot be re-created")

    def ip(*args):
        subprocess.run(["ip", "link", *args], check=True, capture_output=True, timeout=60)

    @contextlib.contextmanager
    def unplugged():
        ip("delete", name)
        try:
            yield
        finally:
            ip("add", "dev", name, "type", "vcan")
            ip("set", name, "up")

    return name, unplugged


@pytest.fixture
def bridge(bus, tmp_path):
    """start(*options, interface=bus, **keywords) starts torvane-bridge listening on a free
    loopback port and returns (the bridge, a client connected to it); the client is a
    commanding one, named "planner", unless name=None. At teardown a bridge still running
    gets SIGTERM, its emergency stop."""
    from torvane_dev.bridgetest import PREFIX as BRIDGE_PREFIX  # Zenoh only where a bridge is
    from torvane_dev.zenohpeer import BridgeProcess, Client, free_port, write_config

    started = []

    def start(*options, interface=None, name="planner", telemetry=False, **keywords):
        endpoint = f"tcp/127.0.0.1:{free_port()}"
        config = write_config(tmp_path / f"bridge{len(started)}.json5", listen=[endpoint])
        process = BridgeProcess(interface or bus, config, BRIDGE_PREFIX, *options, **keywords)
        process.endpoint = endpoint
        client = Client(BRIDGE_PREFIX, name=name, telemetry=telemetry, connect=[endpoint])
        started.append((process, client))
        try:
            client.wait_alive()
        except AssertionError:
            process.stop()
            raise AssertionError("the bridge did not come up:\n" + process.output()) from None
        return process, client

    yield start
    for process, client in started:
        client.close()
        process.stop()
