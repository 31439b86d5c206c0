"""Shared fixture of the Windows pinned-root tests.

`windows` (use it as a fixture: `from .windows_support import windows`)
gives each test one `_WindowsNativeEmulation` (of the test aid
zentrovel._windows_emulation) over two tmp directories, volumes C and D,
and a `ProxyBoundary` around its `boundary()`: plain Python
that forwards every operation, logs each call, keeps a ledger of the handles
in play and runs hooks before or after the Nth matching call. A hook acts as
another process would on the host directories (renaming, replacing,
linking, making or removing entries) or raises.

The handle ledger: `open_volume`, the four opens and `duplicate` make a
handle; `close` and `file_object` consume the one they are given, unless the
emulation still holds it afterwards (a close that failed, a C runtime that
did not load). When a test ends, every handle the ledger saw made has been
consumed, the emulation holds no handle and the process has exactly the
descriptors it had before; otherwise the test fails (after the leftovers are
closed, so the next test starts clean).
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import pathlib
from collections.abc import Callable

import pytest

from zentrovel import _windows_emulation
from zentrovel.distribution import kestrane

HANDLE_MAKERS = frozenset({"open_volume", "open_directory", "open_regular", "open_entry", "duplicate"})
HANDLE_TAKERS = frozenset({"close", "file_object"})


def open_descriptors() -> list[int]:
    return sorted(int(name) for name in os.listdir("/proc/self/fd"))


@dataclasses.dataclass
class Call:
    """One call through the proxy: its arguments as given and what it gave."""

    name: str
    args: tuple
    kwargs: dict
    result: object = None
    error: BaseException | None = None

    def argument(self, position: int, name: str):
        """The argument at `position`, or given by keyword as `name`."""
        if position < len(self.args):
            return self.args[position]
        return self.kwargs[name]


class HandleLedger:
    """The handles made through the proxy and not yet consumed."""

    def __init__(self) -> None:
        self.live: dict[int, str] = {}
        self.made: list[int] = []
        self._watches: list[Watch] = []

    def make(self, handle: int, by: str) -> None:
        assert handle not in self.live, f"handle {handle} made twice"
        self.live[handle] = by
        self.made.append(handle)
        for watch in self._watches:
            watch.note(self)

    def consume(self, handle: int) -> None:
        self.live.pop(handle, None)

    @contextlib.contextmanager
    def watch(self):
        """Within the block, how many of the handles made inside it were open
        at once at most (`.most`), and which stayed open (`.left`)."""
        watch = Watch(set(self.live))
        self._watches.append(watch)
        try:
            yield watch
        finally:
            self._watches.remove(watch)
            watch.left = sorted(set(self.live) - watch.before)

    def __bool__(self) -> bool:
        return bool(self.live)


@dataclasses.dataclass
class Watch:
    before: set
    most: int = 0
    left: list = dataclasses.field(default_factory=list)

    def note(self, ledger: HandleLedger) -> None:
        self.most = max(self.most, len(set(ledger.live) - self.before))


@dataclasses.dataclass
class Hook:
    when: str
    name: str
    action: Callable[[Call], object]
    nth: int
    match: Callable[[Call], bool] | None
    seen: int = 0
    fired: bool = False

    def wants(self, when: str, call: Call) -> bool:
        if self.fired or when != self.when or call.name != self.name:
            return False
        if self.match is not None and not self.match(call):
            return False
        self.seen += 1
        return self.seen == self.nth


class ProxyBoundary:
    """Forwards every attribute of a handle file system; operations go
    through `_run`, which logs, settles the ledger and fires hooks."""

    def __init__(self, inner, emulation) -> None:
        self._inner = inner
        self._emulation = emulation
        self.log: list[Call] = []
        self.ledger = HandleLedger()
        self._hooks: list[Hook] = []
        # Called with each call before its hooks run, when set.
        self.on_each: Callable[[Call], None] | None = None

    def __getattr__(self, name: str):
        value = getattr(self._inner, name)
        if not callable(value):
            return value

        def operation(*args, **kwargs):
            return self._run(name, value, args, kwargs)

        operation.__name__ = name
        return operation

    # ------------------------------------------------------------ hooks
    def before(self, name: str, action, *, nth: int = 1, match=None) -> Hook:
        """Runs `action(call)` before the `nth` call of `name` (that `match`
        accepts); if the action raises, the call is not made."""
        hook = Hook("before", name, action, nth, match)
        self._hooks.append(hook)
        return hook

    def after(self, name: str, action, *, nth: int = 1, match=None) -> Hook:
        """Runs `action(call)` after the `nth` successful call of `name`; if
        the action raises, a handle the call made is closed and the error is
        what the caller sees."""
        hook = Hook("after", name, action, nth, match)
        self._hooks.append(hook)
        return hook

    def _fire(self, when: str, call: Call) -> None:
        for hook in self._hooks:
            if hook.wants(when, call):
                hook.fired = True
                hook.action(call)

    # ------------------------------------------------------------ calls
    def calls(self, name: str | None = None) -> list[Call]:
        return [call for call in self.log if name is None or call.name == name]

    def names(self) -> list[str]:
        return [call.name for call in self.log]

    def _still_held(self, handle) -> bool:
        return handle in self._emulation.open_handles()

    def _run(self, name, function, args, kwargs):
        call = Call(name, args, dict(kwargs))
        self.log.append(call)
        if self.on_each is not None:
            self.on_each(call)
        self._fire("before", call)
        try:
            result = function(*args, **kwargs)
        except BaseException as exc:
            call.error = exc
            if name in HANDLE_TAKERS:
                handle = call.argument(0, "handle")
                if not self._still_held(handle):
                    self.ledger.consume(handle)
            raise
        call.result = result
        if name in HANDLE_MAKERS:
            self.ledger.make(result, name)
        elif name in HANDLE_TAKERS:
            self.ledger.consume(call.argument(0, "handle"))
        try:
            self._fire("after", call)
        except BaseException:
            if name in HANDLE_MAKERS:
                self._inner.close(result)
                self.ledger.consume(result)
            raise
        return result


def raising(exc: BaseException):
    """A hook action that raises `exc`."""

    def action(_call):
        raise exc

    return action


class WindowsHost:
    """One emulation with volumes C and D over tmp directories, its proxy
    boundary, and helpers to name things on both sides."""

    def __init__(self, tmp_path: pathlib.Path, **options) -> None:
        self.c = tmp_path / "C"
        self.d = tmp_path / "D"
        self.c.mkdir()
        self.d.mkdir()
        self.emulation = _windows_emulation._WindowsNativeEmulation({"C": str(self.c), "D": str(self.d)}, **options)
        self.raw = self.emulation.boundary()
        self.boundary = ProxyBoundary(self.raw, self.emulation)
        self.ledger = self.boundary.ledger

    @staticmethod
    def text(*parts: str, drive: str = "C") -> str:
        """The Windows text of a path on a volume: C:\\a\\b."""
        return f"{drive}:\\" + "\\".join(parts)

    def host(self, *parts: str, drive: str = "C") -> pathlib.Path:
        """The host path behind a path on a volume."""
        return (self.c if drive.upper() == "C" else self.d).joinpath(*parts)

    def root(self, *parts: str, create: bool = False, drive: str = "C", boundary=None):
        """A Windows pinned root on the path, through the proxy boundary."""
        return kestrane._WindowsPinnedRoot(
            self.text(*parts, drive=drive), create=create, _boundary=self.boundary if boundary is None else boundary
        )

    def finish(self, descriptors_before: list[int]) -> None:
        leftovers = dict(self.ledger.live)
        held = self.emulation.open_handles()
        for handle in sorted(set(leftovers) | set(held)):
            with contextlib.suppress(OSError):
                self.raw.close(handle)
        assert leftovers == {}, f"handles never consumed: {leftovers}"
        assert held == {}, f"the emulation still holds: {held}"
        assert open_descriptors() == descriptors_before


@pytest.fixture
def windows(tmp_path):
    """One emulation per test (volumes C and D) behind a proxy boundary; the
    test ends with every handle consumed and no descriptor left behind."""
    before = open_descriptors()
    host = WindowsHost(tmp_path)
    yield host
    host.finish(before)
