"""Robot programs fork: nothing a child does may reach the parent's threads or
disarm its emergency stop, and a child that builds its own controller has an
emergency stop of its own."""

import pytest

from torvane_dev.faultcheck import FORK_SCENARIOS, SIGNALLED_CHILD, judge_fork, run_fork_scenario
from torvane_dev.procfs import SANITIZED, THREAD_SANITIZED, under_thread_sanitizer

# The allocator of this compiler's AddressSanitizer runtime (GCC 12's libasan) takes none of
# its locks around fork(): a child forked while a thread of the parent held one waits on it
# for ever once it allocates in that size class. Seen on the emulated test machine: a child
# that built its own link and controller hung in about one trial of six, its three threads
# waiting on one lock in the allocator's region table, its stop's IDLE frames already out.
# That child's stop runs in the plain suites.
HANGS_UNDER_ASAN_AFTER_FORK = {"child-builds-its-own-stop"}


@pytest.mark.parametrize("scenario", sorted(FORK_SCENARIOS))
def test_the_parent_stays_armed_whatever_its_child_does(bus, scenario):
    if scenario in SIGNALLED_CHILD and under_thread_sanitizer():
        pytest.skip("ThreadSanitizer switches itself off in the forked child of a threaded process and waits "
                    "for an exec: a signal never reaches the child's handler")
    if scenario in HANGS_UNDER_ASAN_AFTER_FORK and SANITIZED and not THREAD_SANITIZED:
        pytest.skip("AddressSanitizer's allocator (GCC 12's runtime) is not fork-safe: a child that allocates "
                    "after fork may wait for ever on a lock a thread of its parent held")
    problems = judge_fork(run_fork_scenario(bus, scenario), scenario)
    assert problems == [], "\n".join(problems)
