"""The Windows root's atomic write and the streamed copy into a Windows root,
failing at every native step and with the destination directory swapped
before every boundary call: each run raises (or, for a swap before the
directory is first opened or after the publication is proven, succeeds in
the directory it then named), leaves no staging or temporary name and no
open handle."""

import pytest

from zentrovel.distribution import kestrane

from .kestrane_io_support import temporaries
from .windows_faults import FAULTS, Hosts, fail_native_step, settle, swap_before, trace

PAYLOAD = b"payload " * 64
OLD = b"old"


class AtomicWrite:
    """`write_atomic` of t/x (absent) through a root on top."""

    directory = ("top", "t")
    leaf = "x"
    old = None  # what the destination holds before

    def __init__(self, host, monkeypatch):
        self.host = host
        host.host(*self.directory).mkdir(parents=True)
        if self.old is not None:
            host.host(*self.directory, self.leaf).write_bytes(self.old)
        self.root = host.root("top")

    def run(self):
        self.root.write_atomic("t/x", PAYLOAD, allow_replace=True)

    def finish(self):
        self.root.close()


class AtomicReplacement(AtomicWrite):
    """`write_atomic` of t/x over an existing file."""

    old = OLD


class Replacement(AtomicWrite):
    """`replace_regular_file` of s (a file of the root top) over t/x."""

    old = OLD

    def __init__(self, host, monkeypatch):
        super().__init__(host, monkeypatch)
        host.host("top", "s").write_bytes(PAYLOAD)

    def run(self):
        self.root.replace_regular_file("s", "t/x")


class Move(AtomicWrite):
    """`move_regular_file_to` of f of the root src over t/x of the root top."""

    old = OLD

    def __init__(self, host, monkeypatch):
        super().__init__(host, monkeypatch)
        host.host("src").mkdir()
        host.host("src", "f").write_bytes(PAYLOAD)
        self.source = host.root("src")

    def run(self):
        self.source.move_regular_file_to("f", self.root, "t/x")

    def finish(self):
        try:
            self.source.close()
        finally:
            super().finish()


class StreamedCopy:
    """The module-level copy of src/s to t/d (absent) of the root top."""

    directory = ("top", "t")
    leaf = "d"
    old = None

    def __init__(self, host, monkeypatch):
        self.host = host
        host.host("src").mkdir()
        host.host("src", "s").write_bytes(PAYLOAD)
        host.host(*self.directory).mkdir(parents=True)

        class Rebound(kestrane._WindowsPinnedRoot):
            def __init__(self, root, *, create=False, _boundary=None):
                super().__init__(root, create=create, _boundary=host.boundary)

        monkeypatch.setattr(kestrane, "PinnedRoot", Rebound)

    def run(self):
        kestrane.copy_contained_regular_file(self.host.text("src"), "s", self.host.text("top"), "t/d")

    def finish(self):
        pass


def attempt(operation):
    """Runs the operation; returns what it raised, or None."""
    try:
        operation.run()
    except Exception as error:  # noqa: BLE001 - every failure counts here
        return error
    finally:
        operation.finish()
    return None


def traced(hosts, scenario, monkeypatch):
    def reference(host):
        operation = scenario(host, monkeypatch)
        try:
            return trace(host, operation.run)
        finally:
            operation.finish()

    return hosts.run(reference)


SCENARIOS = [AtomicWrite, AtomicReplacement, Replacement, Move, StreamedCopy]


def holds_one_version(target, old):
    """The destination holds the old file or the new one, whole: never
    nothing where there was a file."""
    if not target.exists():
        return old is None
    return target.read_bytes() in (old, PAYLOAD)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_a_failure_at_every_native_step(tmp_path, monkeypatch, scenario):
    hosts = Hosts(tmp_path)
    reference = traced(hosts, scenario, monkeypatch)
    # Calls that already fail in a successful run (a leaf proven absent)
    # are not steps that can fail, nor is the translation of a status; the
    # emulation fails the first call of an entry within one boundary call.
    steps = [step for step in reference.steps if not step.failed and step.entry in FAULTS and step.earlier == 0]
    assert len(steps) > 40
    problems = []
    for step in steps:

        def replay(host):
            operation = scenario(host, monkeypatch)
            hit = fail_native_step(host, step)
            raised = attempt(operation)
            record = hit()
            settle(host, record if step.entry == "CloseHandle" else None)
            assert raised is not None, "the call succeeded"
            assert temporaries(host.c) == []
            # Published whole or not at all; what was there before stays
            # until the new file replaces it.
            target = host.host(*operation.directory, operation.leaf)
            assert holds_one_version(target, operation.old), target.read_bytes() if target.exists() else None

        try:
            hosts.run(replay)
        except AssertionError as problem:
            problems.append(f"{step}: {problem}")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_the_destination_directory_swapped_before_every_call(tmp_path, monkeypatch, scenario):
    hosts = Hosts(tmp_path)
    reference = traced(hosts, scenario, monkeypatch)
    # From the first open of the destination directory to the proof, after
    # the rename, that it is still the one held, a swap is caught; before,
    # the whole operation runs in the fresh directory, and after, the file
    # was published where the path then led. A swap that the last proof
    # before the rename no longer sees lets the rename publish into the
    # directory moved away (the parent held), where the new file stays.
    opens = reference.opens_of(scenario.directory[-1])
    first, proven = opens[0], opens[-1]
    renamed = [call.name for call in reference.calls].index("rename")
    last_proof_open = max(i for i in opens if i < renamed)
    problems = []
    for index in range(len(reference.calls)):

        def replay(host):
            operation = scenario(host, monkeypatch)
            directory = host.host(*operation.directory)
            hook = swap_before(host, reference, index, directory)
            raised = attempt(operation)
            settle(host)
            assert hook.fired
            assert temporaries(host.c) == []
            if first < index <= proven:
                assert raised is not None, "the call succeeded"
                assert not (directory / operation.leaf).exists()
                moved = directory.with_name(directory.name + ".moved") / operation.leaf
                expected = PAYLOAD if index > last_proof_open else operation.old
                assert (moved.read_bytes() if moved.exists() else None) == expected
            else:
                assert raised is None, f"raised {raised!r}"
                published = directory if index <= first else directory.with_name(directory.name + ".moved")
                assert (published / operation.leaf).read_bytes() == PAYLOAD

        try:
            hosts.run(replay)
        except AssertionError as problem:
            problems.append(f"{index} {reference.calls[index].name}: {problem}")
    assert not problems, "\n".join(problems)


def test_handles_running_out_at_the_staging_files_duplicate(tmp_path, monkeypatch):
    """The handle numbers end right after the staging file's exclusive
    create: the duplicate cannot be made, and the staging file goes through
    the handle that created it."""
    hosts = Hosts(tmp_path)

    def reference(host):
        operation = AtomicWrite(host, monkeypatch)
        attempt(operation)
        created = next(c.result for c in host.boundary.calls("open_regular") if c.kwargs.get("exclusive"))
        return host.ledger.made.index(created) + 1

    duplicate = hosts.run(reference)

    def replay(host):
        operation = AtomicWrite(host, monkeypatch)
        with pytest.raises(OSError) as caught:
            operation.run()
        calls = host.boundary.log[-4:]
        operation.finish()
        assert caught.value.winerror == 4
        created = next(c.result for c in host.boundary.calls("open_regular") if c.kwargs.get("exclusive"))
        assert [(c.name, c.args[0]) for c in calls[:3]] == [
            ("duplicate", created), ("delete", created), ("close", created)]
        assert temporaries(host.c) == []

    hosts.run(replay, first_handle=2**64 - 4 * duplicate)


# ---------------------------------------------------------------- contained roots, a refused close

class ContainedOperation:
    """An operation on a contained root of top (itself contained, so that
    every re-proof walks from a duplicate of the anchor)."""

    def __init__(self, host, monkeypatch):
        self.host = host
        host.host("top", "a", "b").mkdir(parents=True)
        host.host("top", "a", "f").write_bytes(PAYLOAD)
        top = host.root("top")
        try:
            self.root = top.open_contained_root("a", label="contained")
        finally:
            top.close()

    def finish(self):
        self.root.close()


class ContainedOpen(ContainedOperation):
    def run(self):
        self.root.open_contained_root("b", label="inner").close()


class ContainedWrite(ContainedOperation):
    def run(self):
        self.root.write_atomic("b/x", PAYLOAD, allow_replace=True)


class ContainedRead(ContainedOperation):
    def run(self):
        assert self.root.read_regular_file("f", label="member") == PAYLOAD


@pytest.mark.parametrize("scenario", [ContainedOpen, ContainedWrite, ContainedRead])
def test_a_refused_close_leaves_only_that_handle_open(tmp_path, monkeypatch, scenario):
    """The platform refuses one close (an invalid handle): the call raises,
    and every other handle it opened, the re-proof walk's own included, is
    closed."""
    hosts = Hosts(tmp_path)
    reference = traced(hosts, scenario, monkeypatch)
    closes = [step for step in reference.steps if step.entry == "CloseHandle" and step.earlier == 0]
    assert len(closes) >= 3
    problems = []
    for step in closes:

        def replay(host):
            operation = scenario(host, monkeypatch)
            host.boundary.before(step.operation, lambda _call: host.emulation.inject("CloseHandle", last_error=6),
                                 nth=step.nth)
            start = len(host.emulation.calls())
            raised = attempt(operation)
            host.emulation.clear_faults()
            record = host.emulation.calls()[start + step.position]
            assert record.entry == "CloseHandle" and record.last_error == 6
            settle(host, record)
            # The refusal itself, or (inside a re-proof walk) as its cause.
            assert raised is not None, "the call succeeded"
            chain = [raised, raised.__cause__, raised.__context__]
            assert any(isinstance(e, OSError) and getattr(e, "winerror", None) == 6 for e in chain), repr(raised)
            assert temporaries(host.c) == []

        try:
            hosts.run(replay)
        except AssertionError as problem:
            problems.append(f"{step}: {problem}")
    assert not problems, "\n".join(problems)
