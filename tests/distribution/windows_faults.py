"""A failure at every step of one Windows root operation, and a directory
swapped before every step.

An operation is traced once (`trace`): every native call it makes, from the
emulation's call log, with the boundary call (through the proxy) that made
it. Each step is then replayed on a fresh `WindowsHost`, where
`fail_native_step` makes exactly that native call fail (the emulation's
injection, armed by a hook just before the boundary call that makes it)
and `swap_before` has another process move a directory away and put a
fresh empty one in its place just before one boundary call.

`settle` then closes what the platform refused to close (a handle whose
injected close failed is still open, as on the platform) and checks that
nothing else stayed open.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib

from .windows_support import Call, WindowsHost, open_descriptors

# A failure for each native entry, as the platform would report it.
FAULTS = {
    "CreateFileW": dict(last_error=1117),
    "CloseHandle": dict(last_error=1117),
    # Handles running out.
    "DuplicateHandle": dict(last_error=4),
    "GetCurrentProcess": dict(null_handle=True),
    "GetFileInformationByHandle": dict(last_error=1117),
    "GetFileInformationByHandleEx": dict(last_error=1117),
    "NtCreateFile": dict(status=0xC0000185),
    "NtQueryDirectoryFile": dict(status=0xC0000185),
    "NtSetInformationFile": dict(status=0xC0000185),
    "msvcrt": {},
    "open_osfhandle": {},
}


@dataclasses.dataclass(frozen=True)
class NativeStep:
    position: int  # among the operation's native calls
    entry: str
    failed: bool  # whether the call failed in the traced run
    operation: str  # the boundary call that made it
    nth: int  # which call of that operation it was, from 1
    earlier: int  # calls of the same entry that boundary call made before it


@dataclasses.dataclass(frozen=True)
class Trace:
    steps: tuple[NativeStep, ...]
    calls: tuple[Call, ...]  # the boundary calls, in order

    def nth(self, index: int) -> int:
        """Which call of its operation the boundary call at `index` is."""
        name = self.calls[index].name
        return [call.name for call in self.calls[: index + 1]].count(name)

    def opens_of(self, name: str) -> list[int]:
        """The indexes of the boundary calls that open the directory `name`."""
        return [
            i for i, call in enumerate(self.calls)
            if call.name == "open_directory" and call.argument(1, "name") == name
        ]


def failed(record) -> bool:
    """Whether a native call of the log reported a failure."""
    if record.last_error is not None:
        return True
    if record.entry == "GetCurrentProcess":
        return record.result == 0
    return record.result is False or (isinstance(record.result, int) and record.result < 0)


def trace(host: WindowsHost, run) -> Trace:
    """Runs `run()` once and returns its native steps and boundary calls."""
    native_start = len(host.emulation.calls())
    proxy_start = len(host.boundary.log)
    starts: list[int] = []
    host.boundary.on_each = lambda _call: starts.append(len(host.emulation.calls()) - native_start)
    try:
        run()
    finally:
        host.boundary.on_each = None
    native = host.emulation.calls()[native_start:]
    calls = tuple(host.boundary.log[proxy_start:])
    names = [call.name for call in calls]
    assert len(starts) == len(names) and (not native or starts[0] == 0)
    steps = []
    for position, record in enumerate(native):
        made_by = max(i for i, start in enumerate(starts) if start <= position)
        earlier = [r.entry for r in native[starts[made_by] : position]].count(record.entry)
        steps.append(
            NativeStep(
                position,
                record.entry,
                failed(record),
                names[made_by],
                names[: made_by + 1].count(names[made_by]),
                earlier,
            )
        )
    return Trace(tuple(steps), calls)


def fail_native_step(host: WindowsHost, step: NativeStep):
    """Arms the failure of `step` for the next run of the traced operation;
    returns a check, called after the run, that the failure hit that very
    call and no other."""
    assert step.earlier == 0, f"{step}: the emulation fails the next call of an entry only"
    start = len(host.emulation.calls())
    host.boundary.before(step.operation, lambda _call: host.emulation.inject(step.entry, **FAULTS[step.entry]),
                         nth=step.nth)

    def hit():
        host.emulation.clear_faults()
        record = host.emulation.calls()[start + step.position]
        assert record.entry == step.entry and failed(record), f"{step}: the failure missed its call: {record}"
        return record

    return hit


def swap_directory(path: pathlib.Path) -> pathlib.Path:
    """Another process moves the directory at `path` aside (within its
    parent) and makes a fresh empty one in its place; returns where the
    old one went."""
    moved = path.with_name(path.name + ".moved")
    os.rename(path, moved)
    path.mkdir()
    return moved


def swap_before(host: WindowsHost, traced: Trace, index: int, path: pathlib.Path):
    """Swaps the directory at `path` just before the boundary call at
    `index` of the traced operation; returns the hook (`fired` tells)."""
    return host.boundary.before(traced.calls[index].name, lambda _call: swap_directory(path), nth=traced.nth(index))


def settle(host: WindowsHost, refused_close=None) -> None:
    """Closes the handle whose close the platform refused (`refused_close`,
    a call record of CloseHandle), after checking that no other handle is
    still open."""
    held = set(host.emulation.open_handles())
    expected = {refused_close.arguments[0]} if refused_close is not None else set()
    assert held == expected, f"still open: {host.emulation.open_handles()}"
    for handle in held:
        host.raw.close(handle)
        host.ledger.consume(handle)


class Hosts:
    """Fresh hosts under one directory, one per run, each finished (every
    handle consumed, no descriptor left) before the next is made."""

    def __init__(self, base: pathlib.Path) -> None:
        self._base = base
        self._made = 0

    def run(self, body, **options):
        """Calls `body(host)` on a fresh host (its emulation made with
        `options`) and finishes it; returns what the body returned."""
        before = open_descriptors()
        place = self._base / str(self._made)
        self._made += 1
        place.mkdir()
        host = WindowsHost(place, **options)
        try:
            return body(host)
        finally:
            host.finish(before)
