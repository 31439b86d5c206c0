"""The distribution lock, between real processes."""

import errno
import os
import socket
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zentrovel.distribution import lock

from .conftest import wait_until_waiting_for_a_lock

HOLDER = textwrap.dedent(
    """
    import sys
    from zentrovel.distribution.lock import acquire_distribution_lock
    base, exclusive = sys.argv[1], sys.argv[2] == "ex"
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else None
    try:
        with acquire_distribution_lock(base, exclusive=exclusive, timeout=timeout):
            print("held", flush=True)
            sys.stdin.readline()
    except TimeoutError as exc:
        print("timeout", exc, flush=True)
    """
)


class Holder:
    def __init__(self, base, mode, timeout=None):
        argv = [sys.executable, "-c", HOLDER, str(base), mode]
        if timeout is not None:
            argv.append(str(timeout))
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def line(self):
        return self.proc.stdout.readline().strip()

    def release(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        assert self.proc.wait(timeout=30) == 0

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


@pytest.fixture
def holders():
    started = []

    def start(*args, **kwargs):
        h = Holder(*args, **kwargs)
        started.append(h)
        return h

    yield start
    for h in started:
        if h.proc.poll() is None:
            h.kill()
        h.proc.stdin.close()
        h.proc.stdout.close()


@pytest.mark.parametrize("second", ["ex", "sh"])
def test_exclusive_excludes(tmp_path, holders, second):
    first = holders(tmp_path, "ex")
    assert first.line() == "held"
    waiting = holders(tmp_path, second, timeout=0.3)
    assert waiting.line() == "timeout distribution lock not acquired within 0.3 s"
    blocked = holders(tmp_path, second)
    wait_until_waiting_for_a_lock(blocked.proc.pid)
    assert blocked.proc.poll() is None
    first.release()
    assert blocked.line() == "held"
    blocked.release()


def test_shared_holders_coexist_and_exclude_an_exclusive(tmp_path, holders):
    a, b = holders(tmp_path, "sh"), holders(tmp_path, "sh")
    assert a.line() == "held" and b.line() == "held"
    with pytest.raises(TimeoutError, match=r"^distribution lock not acquired within 0.05 s$"):
        with lock.acquire_distribution_lock(tmp_path, timeout=0.05):
            pass
    a.release()
    b.release()
    with lock.acquire_distribution_lock(tmp_path, timeout=5):
        pass


def test_a_killed_holder_frees_the_lock(tmp_path, holders):
    h = holders(tmp_path, "ex")
    assert h.line() == "held"
    os.kill(h.proc.pid, signal.SIGKILL)
    h.proc.wait(timeout=30)
    with lock.acquire_distribution_lock(str(tmp_path), timeout=5) as value:
        assert value is None


@pytest.mark.parametrize("copier", ["copy", "deepcopy", "pickle"])
def test_a_lock_scope_is_never_copied_or_pickled(tmp_path, copier):
    import copy
    import pickle

    scope = lock.acquire_distribution_lock(tmp_path, timeout=1)
    copiers = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}
    with pytest.raises(TypeError, match="^cannot pickle '_DistributionLock' object$"):
        copiers[copier](scope)
    with scope:
        with pytest.raises(TypeError, match="^cannot pickle '_DistributionLock' object$"):
            copiers[copier](scope)


def test_the_call_touches_nothing_and_entering_never_creates_the_root(tmp_path):
    missing = tmp_path / "missing"
    scope = lock.acquire_distribution_lock(missing, exclusive=False, timeout=1)
    assert not missing.exists()
    with pytest.raises(FileNotFoundError):
        scope.__enter__()
    assert not missing.exists()


def test_lock_file_is_kept_with_its_mode(tmp_path):
    old = os.umask(0)
    try:
        scope = lock.acquire_distribution_lock(tmp_path)
        assert not (tmp_path / lock.DISTRIBUTION_LOCK_FILE).exists()
        with scope:
            pass
    finally:
        os.umask(old)
    path = tmp_path / ".zentrovel-distribution.lock"
    assert path.is_file() and (path.stat().st_mode & 0o777) == 0o600
    assert scope.__exit__(None, None, None) is False


def test_exit_returns_false_and_never_suppresses(tmp_path):
    scope = lock.acquire_distribution_lock(tmp_path)
    scope.__enter__()
    assert scope.__exit__(ValueError, ValueError("x"), None) is False
    with pytest.raises(KeyError):
        with lock.acquire_distribution_lock(tmp_path):
            raise KeyError("kept")


def test_a_symlink_at_the_lock_name_is_refused(tmp_path):
    target = tmp_path / "target"
    target.write_bytes(b"untouched")
    data = tmp_path / "data"
    data.mkdir()
    (data / lock.DISTRIBUTION_LOCK_FILE).symlink_to(target)
    with pytest.raises(ValueError, match="^distribution lock is not a regular file: ") as info:
        with lock.acquire_distribution_lock(data, timeout=1):
            pass
    assert str(info.value).endswith(os.path.join(str(data), lock.DISTRIBUTION_LOCK_FILE))
    assert isinstance(info.value.__cause__, OSError) and info.value.__cause__.errno == errno.ELOOP
    assert target.read_bytes() == b"untouched"
    assert (data / lock.DISTRIBUTION_LOCK_FILE).is_symlink()


@pytest.mark.parametrize("kind", ["directory", "fifo", "socket"])
def test_a_lock_name_that_is_not_a_regular_file(tmp_path, kind, no_hang):
    path = tmp_path / lock.DISTRIBUTION_LOCK_FILE
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    with pytest.raises(ValueError, match="distribution lock is not a regular file"):
        with lock.acquire_distribution_lock(tmp_path, timeout=1):
            pass


def test_without_fcntl_entering_is_refused(tmp_path, monkeypatch):
    monkeypatch.setattr(lock, "fcntl", None)
    scope = lock.acquire_distribution_lock(tmp_path)
    with pytest.raises(NotImplementedError):
        scope.__enter__()
    assert not (tmp_path / lock.DISTRIBUTION_LOCK_FILE).exists()


def test_not_reentrant_within_one_process(tmp_path):
    with lock.acquire_distribution_lock(tmp_path):
        with pytest.raises(TimeoutError):
            with lock.acquire_distribution_lock(tmp_path, timeout=0.05):
                pass


# ---------------------------------------------------------------- refused data roots

def _link_root(tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (tmp_path / "data").symlink_to(target)
    return tmp_path / "data", target


def _linked_ancestor(tmp_path):
    real = tmp_path / "real"
    (real / "data").mkdir(parents=True)
    (tmp_path / "link").symlink_to(real)
    return tmp_path / "link" / "data", real / "data"


@pytest.mark.parametrize("layout", [_link_root, _linked_ancestor])
def test_a_refused_data_root_gets_no_lock_file(tmp_path, layout, fd_guard):
    data, target = layout(tmp_path)
    with pytest.raises(ValueError, match="^pinned root is missing, has a symlinked ancestor, or is not a safe"):
        with lock.acquire_distribution_lock(data, timeout=1):
            pass
    assert os.listdir(target) == []


def _toggle(data, target):
    """Swaps the data root for a link to `target`; the proven directory moves aside."""
    os.rename(data, data.with_name("proven"))
    data.symlink_to(target)


def test_a_data_root_toggled_to_a_link_between_proof_and_open(tmp_path, monkeypatch, fd_guard):
    data, target = tmp_path / "data", tmp_path / "target"
    data.mkdir()
    target.mkdir()
    original = lock._DistributionLock._open

    def toggled_then_opened(root, path):
        _toggle(data, target)
        return original(root, path)

    monkeypatch.setattr(lock._DistributionLock, "_open", staticmethod(toggled_then_opened))
    with pytest.raises(ValueError, match="^pinned root canonical path changed"):
        with lock.acquire_distribution_lock(data, timeout=1):
            pass
    assert os.listdir(target) == []
    # The file went into the directory that was proven, which has moved aside.
    assert os.listdir(tmp_path / "proven") == [lock.DISTRIBUTION_LOCK_FILE]


TOGGLER = textwrap.dedent(
    """
    import os, sys, time
    data, target, aside = sys.argv[1:4]
    end = time.monotonic() + float(sys.argv[4])
    print("toggling", flush=True)
    while time.monotonic() < end:
        os.rename(data, aside)
        os.symlink(target, data)
        os.unlink(data)
        os.rename(aside, data)
    """
)


def test_a_data_root_toggling_under_a_locking_loop(tmp_path, fd_guard):
    data, target = tmp_path / "data", tmp_path / "target"
    data.mkdir()
    target.mkdir()
    toggler = subprocess.Popen([sys.executable, "-c", TOGGLER, str(data), str(target), str(tmp_path / "aside"), "3"],
                               stdout=subprocess.PIPE, text=True)
    outcomes = set()
    try:
        assert toggler.stdout.readline() == "toggling\n"
        while toggler.poll() is None:
            try:
                with lock.acquire_distribution_lock(data, timeout=5):
                    outcomes.add("held")
            except ValueError as exc:
                assert str(exc).startswith("pinned root"), exc
                outcomes.add("refused")
            except FileNotFoundError:
                outcomes.add("absent")
    finally:
        toggler.wait(timeout=30)
        toggler.stdout.close()
    assert os.listdir(target) == [], outcomes
    assert "refused" in outcomes or "absent" in outcomes, outcomes
