"""A pinned root closed in one thread while another runs an operation on it.

Each case runs kestrane_close_race.py in a child process kept on one CPU:
rounds of one operation racing close() while other threads open and close
descriptors of a directory outside the root. Whichever way a round falls,
the operation works on the root or fails with the closed-root error; it
never lists, reads or removes anything outside the root. And the lock those
operations and close() take is free again in a forked child.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import warnings

import pytest

from zentrovel.distribution import kestrane

SCRIPT = pathlib.Path(__file__).with_name("kestrane_close_race.py")
ROUNDS = 120
CLOSED = "RuntimeError: pinned root is closed"

OPERATIONS = ["list", "contained-list", "suffix", "prefixes", "read", "hash", "remove", "ensure", "contained"]


def outside_tree(base):
    return sorted(str(p.relative_to(base)) for p in base.rglob("*"))


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["posix", "windows"])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_operation_racing_close_stays_inside_the_root(tmp_path, kind, operation):
    done = subprocess.run(
        [sys.executable, str(SCRIPT), kind, operation, str(tmp_path), str(ROUNDS)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["foreign"] == []
    assert set(report["errors"]) == {CLOSED}
    assert report["held_handles"] == 0 and report["leaked_descriptors"] == []
    outside = tmp_path / ("outside" if kind == "posix" else "C/outside")
    assert outside_tree(outside) == [
        "d", "d/f", "d/g.rm", "d/out-sub", "out-0", "out-1", "out-2", "out0.tmp", "out1.tmp", "out2.tmp",
        "p", "p/out0", "p/out1", "p/out2",
    ]
    assert (outside / "d" / "f").read_bytes() == b"out"


def test_a_child_forked_while_a_thread_takes_a_descriptor_can_take_one_too(tmp_path):
    """The lock a descriptor is taken under is free again in a forked child,
    even when another thread of the parent held it at the fork."""
    (tmp_path / "sub").mkdir()
    inside = threading.Event()
    forked = threading.Event()

    class Holding(kestrane._PosixPinnedRoot):
        def _require_descriptor(self):
            # Runs while the lock is held: the fork happens right here.
            inside.set()
            forked.wait()
            return super()._require_descriptor()

    with Holding(tmp_path) as held, kestrane._PosixPinnedRoot(tmp_path) as plain:
        listed = []
        lister = threading.Thread(target=lambda: listed.append(held.list_directory_names()))
        lister.start()
        inside.wait()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
            pid = os.fork()
        if pid == 0:
            signal.alarm(30)  # a child stuck on the lock ends instead of hanging the run
            os._exit(0 if plain.list_directory_names() == ("sub",) else 1)
        _, status = os.waitpid(pid, 0)
        forked.set()
        lister.join()
    assert os.waitstatus_to_exitcode(status) == 0
    assert listed == [("sub",)]
