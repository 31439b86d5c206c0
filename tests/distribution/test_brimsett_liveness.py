"""Marker payloads, owner liveness and the reclaim of dead owners' markers."""

import errno
import json
import os
import signal
import sys
import time

import pytest

from .brimsett_support import PinningChild, dead_pid, markers
from .conftest import as_unprivileged
from zentrovel.distribution import brimsett

Error = brimsett.BrimsettError
NAME = ".zentrovel-pin-1-1-0.json"


def write_marker(directory, payload, name=NAME):
    path = directory / name
    path.write_bytes(payload if isinstance(payload, bytes) else json.dumps(payload).encode())
    return path


def live_payload(pid):
    return {"pid": pid, "schema_version": 1, "start_ticks": brimsett._read_process_start_ticks(pid)}


PAYLOADS = [
    ({"pid": 5, "schema_version": 1, "start_ticks": 3, "extra": 1}, "brimsett pin marker has ambiguous fields: "),
    ({"pid": 5, "schema_version": 1}, "brimsett pin marker has ambiguous fields: "),
    ({"pid": 5, "schema_version": True, "start_ticks": 3}, "brimsett pin marker has an unsupported schema: "),
    ({"pid": 5, "schema_version": 1.0, "start_ticks": 3}, "brimsett pin marker has an unsupported schema: "),
    ({"pid": 5, "schema_version": 2, "start_ticks": 3}, "brimsett pin marker has an unsupported schema: "),
    ({"pid": 0, "schema_version": 1, "start_ticks": 3}, "brimsett pin marker has an invalid pid: "),
    ({"pid": -5, "schema_version": 1, "start_ticks": 3}, "brimsett pin marker has an invalid pid: "),
    ({"pid": True, "schema_version": 1, "start_ticks": 3}, "brimsett pin marker has an invalid pid: "),
    ({"pid": 3.0, "schema_version": 1, "start_ticks": 3}, "brimsett pin marker has an invalid pid: "),
    ({"pid": "42", "schema_version": 1, "start_ticks": 3}, "brimsett pin marker has an invalid pid: "),
    ({"pid": 5, "schema_version": 1, "start_ticks": 0}, "brimsett pin marker has invalid start-ticks: "),
    ({"pid": 5, "schema_version": 1, "start_ticks": "7"}, "brimsett pin marker has invalid start-ticks: "),
    (b'{"pid": 5, "pid": 5, "schema_version": 1, "start_ticks": 3}', "brimsett pin marker is unreadable: "),
    (b'{"pid": NaN, "schema_version": 1, "start_ticks": 3}', "brimsett pin marker is unreadable: "),
    (b"", "brimsett pin marker is unreadable: "),
    ("directory", "brimsett pin marker is unreadable: "),
]


@pytest.mark.parametrize("payload, message", PAYLOADS)
def test_malformed_markers_are_refused_and_left(published, payload, message, fd_guard):
    if payload == "directory":
        (published / NAME).mkdir()
    else:
        write_marker(published, payload)
    before = None if payload == "directory" else (published / NAME).read_bytes()
    with brimsett.PinnedRoot(published) as root:
        for operation in (lambda: brimsett._marker_identity(root, NAME), lambda: brimsett._inspect_pin_markers(root)):
            with pytest.raises(Error) as caught:
                operation()
            assert str(caught.value) == message + NAME
            assert (caught.value.__cause__ is not None) == message.endswith("unreadable: ")
    if before is not None:
        assert (published / NAME).read_bytes() == before


def test_the_payload_decides_not_the_name(published, sleeper):
    child = sleeper()
    write_marker(published, live_payload(child.pid), name=".zentrovel-pin-1-1-construction.json")
    with brimsett.PinnedRoot(published) as root:
        assert brimsett._marker_identity(root, ".zentrovel-pin-1-1-construction.json")[0] == child.pid
        assert brimsett._inspect_pin_markers(root) is True
    assert markers(published) == [".zentrovel-pin-1-1-construction.json"]


def test_a_dead_owner_is_reclaimed_once(published):
    write_marker(published, {"pid": dead_pid(), "schema_version": 1, "start_ticks": 5})
    with brimsett.PinnedRoot(published) as root:
        assert brimsett._inspect_pin_markers(root) is False
        assert markers(published) == []
        assert brimsett._inspect_pin_markers(root) is False


def test_pid_reuse_is_refused(published, sleeper):
    child = sleeper()
    payload = live_payload(child.pid)
    payload["start_ticks"] += 1
    path = write_marker(published, payload)
    before = path.read_bytes()
    with brimsett.PinnedRoot(published) as root:
        with pytest.raises(Error, match=f"^brimsett pin marker owner identity changed; PID reuse is ambiguous "
                                        f"for marker {NAME}$"):
            brimsett._inspect_pin_markers(root)
    assert path.read_bytes() == before


def test_a_pid_beyond_the_platform_range(published):
    write_marker(published, {"pid": 2**70, "schema_version": 1, "start_ticks": 5})
    with brimsett.PinnedRoot(published) as root:
        with pytest.raises(Error, match=f"^cannot probe brimsett pin owner for marker {NAME}$") as caught:
            brimsett._inspect_pin_markers(root)
    assert isinstance(caught.value.__cause__, OverflowError)
    assert markers(published) == [NAME]


def test_unreadable_owner_ticks(published, sleeper, monkeypatch):
    child = sleeper()
    write_marker(published, live_payload(child.pid))

    def broken(pid):
        raise Error("cannot read process start-ticks for pid " + str(pid))

    monkeypatch.setattr(brimsett, "_read_process_start_ticks", broken)
    with brimsett.PinnedRoot(published) as root:
        with pytest.raises(Error, match=f"^cannot prove brimsett pin owner identity for marker {NAME}$") as caught:
            brimsett._inspect_pin_markers(root)
    assert isinstance(caught.value.__cause__, Error)


def test_eperm_is_refused(published):
    """A process that may not signal the owner (root) cannot prove it dead."""
    if os.geteuid() != 0:
        pytest.skip("needs a root-owned owner process and a user to drop to")
    write_marker(published, live_payload(os.getpid()))
    opened = []
    directory = published
    while directory != directory.parent:  # let the unprivileged re-proof walk the path
        opened.append((directory, os.stat(directory).st_mode))
        os.chmod(directory, os.stat(directory).st_mode | 0o005)
        directory = directory.parent
    try:
        with brimsett.PinnedRoot(published) as root:
            def body():
                with pytest.raises(Error) as caught:
                    brimsett._inspect_pin_markers(root)
                assert str(caught.value) == (f"cannot prove brimsett pin owner is dead; pid {os.getppid()} "
                                             f"returned EPERM for marker {NAME}")
                assert isinstance(caught.value.__cause__, PermissionError)

            as_unprivileged(body)
    finally:
        for directory, mode in opened:
            os.chmod(directory, mode)
    assert markers(published) == [NAME]


def test_other_probe_errors(published, monkeypatch):
    write_marker(published, {"pid": 7, "schema_version": 1, "start_ticks": 5})

    def failing_kill(pid, sig):
        raise OSError(errno.EINVAL, "Invalid argument")

    monkeypatch.setattr(os, "kill", failing_kill)
    with brimsett.PinnedRoot(published) as root:
        with pytest.raises(Error, match=rf"^cannot prove brimsett pin owner is dead for marker {NAME}: "
                                        r"\[Errno 22\] Invalid argument$"):
            brimsett._inspect_pin_markers(root)


# ---------------------------------------------------------------- several markers

def test_two_live_pins_are_ambiguous_until_both_owners_are_gone(data_root, published):
    first, second = PinningChild(data_root), PinningChild(data_root)
    try:
        names = markers(published)
        assert len(names) == 2
        with brimsett.PinnedRoot(published) as root:
            with pytest.raises(Error, match="^brimsett pin marker state is ambiguous: " + ", ".join(names) + "$"):
                brimsett._inspect_pin_markers(root)
        assert markers(published) == names
        for child in (first, second):
            child.send("crash")
            assert child.finish() == -signal.SIGKILL
        assert markers(published) == names
        with brimsett.PinnedRoot(published) as root:
            assert brimsett._inspect_pin_markers(root) is False
        assert markers(published) == []
    finally:
        first.kill()
        second.kill()


@pytest.mark.parametrize("other", ["live", "malformed", "reused"])
def test_a_dead_owner_beside_another_marker_is_ambiguous(published, sleeper, other):
    write_marker(published, {"pid": dead_pid(), "schema_version": 1, "start_ticks": 5}, name=".zentrovel-pin-a")
    if other == "malformed":
        write_marker(published, b"{}", name=".zentrovel-pin-b")
    else:
        payload = live_payload(sleeper().pid)
        if other == "reused":
            payload["start_ticks"] += 1
        write_marker(published, payload, name=".zentrovel-pin-b")
    before = {name: (published / name).read_bytes() for name in markers(published)}
    with brimsett.PinnedRoot(published) as root:
        with pytest.raises(Error, match="^brimsett pin marker state is ambiguous: .zentrovel-pin-a, .zentrovel-pin-b$"):
            brimsett._inspect_pin_markers(root)
    assert {name: (published / name).read_bytes() for name in markers(published)} == before


def test_reclaim_refusals(published):
    with brimsett.PinnedRoot(published) as root:
        with pytest.raises(Error, match=f"^cannot reclaim proven-dead brimsett pin marker: {NAME}$") as caught:
            brimsett._reclaim_dead_marker(root, NAME)
        assert isinstance(caught.value.__cause__, FileNotFoundError)
        (published / NAME).mkdir()
        with pytest.raises(Error, match=f"^cannot reclaim proven-dead brimsett pin marker: {NAME}$"):
            brimsett._reclaim_dead_marker(root, NAME)
    (published / NAME).rmdir()


# ---------------------------------------------------------------- the Windows probe, through its stand-in layer

class ProcessQuery:
    """Answers like the Windows process calls would."""

    def __init__(self, opened=None, waited=258):
        self.opened = opened
        self.waited = waited
        self.calls = []

    def open_limited(self, pid):
        self.calls.append(("open", pid))
        if isinstance(self.opened, BaseException):
            raise self.opened
        return 1234

    def wait(self, handle, timeout_ms):
        self.calls.append(("wait", handle, timeout_ms))
        if isinstance(self.waited, BaseException):
            raise self.waited
        return self.waited

    def close(self, handle):
        self.calls.append(("close", handle))


def win_error(code, text):
    error = OSError(None, text)
    error.winerror = code
    return error


@pytest.mark.parametrize(
    "query, pid, outcome",
    [
        (ProcessQuery(waited=258), 7, True),
        (ProcessQuery(waited=0), 7, "reclaimed"),
        (ProcessQuery(opened=win_error(87, "The parameter is incorrect")), 7, "reclaimed"),
        (ProcessQuery(opened=win_error(5, "Access is denied")), 7,
         "cannot prove brimsett pin owner is dead; pid 7 returned EPERM for marker {name}"),
        (ProcessQuery(opened=win_error(6, "The handle is invalid")), 7,
         "cannot prove brimsett pin owner is dead for marker {name}: {error}"),
        (ProcessQuery(waited=0xFFFFFFFF), 7,
         "cannot prove brimsett pin owner is dead for marker {name}: unexpected wait result 4294967295"),
        (ProcessQuery(waited=win_error(6, "The handle is invalid")), 7,
         "cannot prove brimsett pin owner is dead for marker {name}: {error}"),
        (ProcessQuery(), 2**32, "cannot probe brimsett pin owner for marker {name}"),
    ],
)
def test_windows_probe_outcomes(published, monkeypatch, query, pid, outcome):
    write_marker(published, {"pid": pid, "schema_version": 1, "start_ticks": 5})
    monkeypatch.setattr(brimsett, "_WINDOWS_PROCESS_QUERY", query)
    monkeypatch.setattr(brimsett, "_read_process_start_ticks", lambda p: 5)
    monkeypatch.setattr(sys, "platform", "win32")
    with brimsett.PinnedRoot(published) as root:
        if outcome is True:
            assert brimsett._inspect_pin_markers(root) is True
        elif outcome == "reclaimed":
            assert brimsett._inspect_pin_markers(root) is False
        else:
            with pytest.raises(Error) as caught:
                brimsett._inspect_pin_markers(root)
            error = query.opened if isinstance(query.opened, BaseException) else query.waited
            assert str(caught.value) == outcome.format(name=NAME, error=error)
    monkeypatch.undo()
    assert markers(published) == ([] if outcome == "reclaimed" else [NAME])
    if ("open", pid) in query.calls and not isinstance(query.opened, BaseException):
        assert query.calls[-1] == ("close", 1234)  # the handle is always closed
        assert ("wait", 1234, 0) in query.calls     # a zero-timeout wait, never a signal


def test_the_probe_never_signals_on_windows(published, monkeypatch):
    write_marker(published, {"pid": 7, "schema_version": 1, "start_ticks": 5})

    def forbidden(pid, sig):
        raise AssertionError("signalled")

    monkeypatch.setattr(os, "kill", forbidden)
    monkeypatch.setattr(brimsett, "_WINDOWS_PROCESS_QUERY", ProcessQuery(waited=258))
    monkeypatch.setattr(brimsett, "_read_process_start_ticks", lambda p: 5)
    monkeypatch.setattr(sys, "platform", "win32")
    with brimsett.PinnedRoot(published) as root:
        assert brimsett._inspect_pin_markers(root) is True


def test_the_default_process_query_is_unavailable():
    with pytest.raises(NotImplementedError):
        brimsett._WINDOWS_PROCESS_QUERY.open_limited(1)
