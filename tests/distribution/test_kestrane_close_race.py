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
import time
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
    from .windows_support import WindowsHost

    (tmp_path / "posix" / "sub").mkdir(parents=True)
    (tmp_path / "win").mkdir()
    host = WindowsHost(tmp_path / "win")
    host.host("base").mkdir(parents=True)
    inside = threading.Event()
    forked = threading.Event()

    def hold(_call):
        # The Windows root duplicates its handle through the boundary under
        # the lock: the fork happens right here.
        inside.set()
        forked.wait()

    held = host.root("base")
    try:
        host.boundary.before("duplicate", hold)
        with kestrane._PosixPinnedRoot(tmp_path / "posix") as plain:
            ensured = []
            worker = threading.Thread(target=lambda: ensured.append(held.ensure_directory("made")))
            worker.start()
            inside.wait()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
                pid = os.fork()
            if pid == 0:
                signal.alarm(30)  # a child stuck on the lock ends instead of hanging the run
                os._exit(0 if plain.list_directory_names() == ("sub",) else 1)
            _, status = os.waitpid(pid, 0)
            forked.set()
            worker.join()
    finally:
        forked.set()
        held.close()
    assert os.waitstatus_to_exitcode(status) == 0
    assert ensured == [None] and host.host("base", "made").is_dir()


# ---------------------------------------------------------------- the overridable accessor

class Lending(kestrane._PosixPinnedRoot):
    """A root whose descriptor accessor is Python code, long enough for a
    signal to land inside it often."""

    def _require_descriptor(self):
        value = super()._require_descriptor()
        for _ in range(50):
            pass
        return value


SIGNAL_OPERATIONS = {
    "list": lambda root: root.list_directory_names(),
    "suffix": lambda root: root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()),
    "read": lambda root: [root.read_regular_file("d/f", label="race member").decode()],
    "write": lambda root: root.write_atomic("d/w", b"in", allow_replace=True),
    "ensure": lambda root: root.ensure_directory("e/x"),
    "contained": lambda root: contained_names(root),
}


def contained_names(root):
    child = root.open_contained_root("d", label="race cohort")
    try:
        return child.list_directory_names()
    finally:
        child.close()


def lay_down_signal_tree(base, mark):
    (base / "d" / f"{mark}-sub").mkdir(parents=True, exist_ok=True)
    (base / f"{mark}-dir").mkdir(exist_ok=True)
    (base / "d" / "f").write_bytes(mark.encode())
    (base / f"{mark}.tmp").write_bytes(b"")


@pytest.mark.parametrize("operation", sorted(SIGNAL_OPERATIONS))
def test_a_signal_handler_closing_the_root_inside_its_accessor(tmp_path, operation):
    """A handler that closes the root and at once opens a directory outside
    it (which then gets the freed number) lands anywhere in operations whose
    accessor is Python code: they work inside the root or fail with the
    closed-root error only, and nothing outside is listed, read or removed."""
    inside, outside = tmp_path / "root", tmp_path / "outside"
    lay_down_signal_tree(outside, "out")
    body = SIGNAL_OPERATIONS[operation]
    current = []
    grabbed = []
    errors = {}
    results = []

    def handler(signum, frame):
        if current and current[0]._descriptor is not None:
            current[0].close()
            grabbed.append(os.open(outside, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)
    deadline = time.monotonic() + 2.0
    rounds = 0
    try:
        while rounds < 40 or (time.monotonic() < deadline and rounds < 400):
            rounds += 1
            lay_down_signal_tree(inside, "in")
            root = Lending(inside)
            current[:] = [root]
            try:
                while True:
                    results.append(body(root))
            except Exception as exc:  # noqa: BLE001 - reported below
                text = f"{type(exc).__name__}: {exc}"
                errors[text] = errors.get(text, 0) + 1
            finally:
                current.clear()
                root.close()
                while grabbed:
                    os.close(grabbed.pop())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
        while grabbed:
            os.close(grabbed.pop())
    assert set(errors) == {CLOSED}
    seen = [str(item) for result in results if isinstance(result, (tuple, list)) for item in result]
    assert not [name for name in seen if "out" in name]
    assert sorted(str(p.relative_to(outside)) for p in outside.rglob("*")) == [
        "d", "d/f", "d/out-sub", "out-dir", "out.tmp"]
    assert (outside / "d" / "f").read_bytes() == b"out"


def test_an_accessor_that_waits_for_another_threads_operation(tmp_path):
    """The accessor runs before the descriptor lock is taken: waiting in it
    for another thread's operation on the same root never deadlocks."""
    (tmp_path / "sub").mkdir()
    listed = []

    class Waiting(kestrane._PosixPinnedRoot):
        def _require_descriptor(self):
            if threading.current_thread() is threading.main_thread():
                other = threading.Thread(target=lambda: listed.append(plain_listing(self)))
                other.start()
                other.join(30)
                assert not other.is_alive(), "the other thread's operation never finished"
            return super()._require_descriptor()

    def plain_listing(root):
        return kestrane._PosixPinnedRoot.list_directory_names(root)

    with Waiting(tmp_path) as root:
        assert root.list_directory_names() == ("sub",)
    assert listed and all(names == ("sub",) for names in listed)
