"""The reader pin, its markers and the member reads, on real files and processes."""

import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from .brimsett_support import Candidate, SteppingChild, SwapSeam, exchange, markers, outcomes_while_swapping
from zentrovel.distribution import brimsett, kestrane, lock

Error = brimsett.BrimsettError



def test_pin_signature_and_laziness(data_root):
    import inspect

    assert str(inspect.signature(brimsett.pin_active_cohort)) == "(base_dir)"
    assert brimsett.pin_active_cohort.__doc__ == (
        "Pin one exact root-manifest-derived generation for an entire operation.")
    brimsett.pin_active_cohort(data_root / "missing")  # calling does no work


@pytest.mark.parametrize("copier", ["copy", "deepcopy", "pickle"])
def test_a_pin_scope_and_its_roots_are_never_copied_or_pickled(data_root, published, copier, fd_guard):
    import copy
    import pickle

    copiers = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}
    scope = brimsett.pin_active_cohort(data_root)
    with pytest.raises(TypeError, match="^cannot pickle '_ActiveCohortPin' object$"):
        copiers[copier](scope)
    with scope as pinned:
        with pytest.raises(TypeError, match="^cannot pickle '_ActiveCohortPin' object$"):
            copiers[copier](scope)
        with pytest.raises(TypeError, match="^cannot pickle 'PinnedRoot' object$"):
            copiers[copier](pinned.root)
    assert markers(published) == []


@pytest.mark.parametrize("ending", ["completes", "raises", "marker deleted"])
def test_one_marker_during_the_block_and_none_after(data_root, published, ending, fd_guard):
    pid, ticks = brimsett._current_process_identity()
    failure = LookupError("the caller's own")
    with pytest.raises(LookupError) if ending == "raises" else _nothing():
        with brimsett.pin_active_cohort(data_root) as pinned:
            names = markers(published)
            assert len(names) == 1 and names[0].startswith(f".zentrovel-pin-{pid}-{ticks}-")
            assert (published / names[0]).read_bytes() == json.dumps(
                {"pid": pid, "schema_version": 1, "start_ticks": ticks}, separators=(",", ":")).encode()
            assert isinstance(pinned, brimsett.PinnedBrimsett)
            if ending == "raises":
                raise failure
            if ending == "marker deleted":
                (published / names[0]).unlink()
    assert markers(published) == []
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        pinned.read_manifest_file(pinned.selection.active_relative_paths[0], label="m")


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_the_callers_exception_is_the_same_object(data_root, published):
    failure = KeyError("mine")
    try:
        with brimsett.pin_active_cohort(data_root):
            raise failure
    except KeyError as exc:
        assert exc is failure
        assert exc.__context__ is None


def test_a_cleanup_failure_replaces_the_callers_exception_and_keeps_it(data_root, published, monkeypatch):
    real = kestrane.PinnedRoot

    class Failing(real):
        def open_contained_root(self, relative_path, *, label):
            inner = super().open_contained_root(relative_path, label=label)
            inner.__class__ = FailingRemoval
            return inner

    class FailingRemoval(real):
        def remove_regular_file(self, relative_path, *, missing_ok):
            raise PermissionError("cannot remove the marker")

    monkeypatch.setattr(brimsett, "PinnedRoot", Failing)
    failure = KeyError("mine")
    with pytest.raises(PermissionError) as caught:
        with brimsett.pin_active_cohort(data_root) as pinned:
            raise failure
    assert caught.value.__context__ is failure
    with pytest.raises(RuntimeError, match="closed"):
        pinned.root._require_descriptor()
    # The marker stays (its removal failed); clean it for the other tests.
    for name in markers(published):
        (published / name).unlink()


def test_consecutive_suffixes(data_root, published):
    numbers = []
    for _ in range(2):
        with brimsett.pin_active_cohort(data_root):
            numbers.append(int(markers(published)[0].rsplit("-", 1)[1].split(".")[0]))
    assert numbers[1] == numbers[0] + 1
    with brimsett.pin_active_cohort(data_root), brimsett.pin_active_cohort(data_root):
        assert len(markers(published)) == 2
    name = brimsett._pin_marker_name(1, 2, construction=True)
    assert name == ".zentrovel-pin-1-2-construction.json"
    after = brimsett._pin_marker_name(1, 2)
    assert after == f".zentrovel-pin-1-2-{numbers[1] + 3}.json"


class RecordingCounter:
    """Wraps the process's counter and records every number drawn from it."""

    def __init__(self, inner):
        self.inner = inner
        self.drawn = []

    def __iter__(self):
        return self

    def __next__(self):
        value = next(self.inner)
        self.drawn.append(value)
        return value


def test_threads_draw_distinct_suffixes(data_root, published, monkeypatch):
    counter = RecordingCounter(brimsett._PIN_MARKER_COUNTER)
    monkeypatch.setattr(brimsett, "_PIN_MARKER_COUNTER", counter)
    errors = []

    def run():
        try:
            for _ in range(200):
                with brimsett.pin_active_cohort(data_root) as pinned:
                    assert pinned.selection.relative_root
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(counter.drawn) == len(set(counter.drawn)) == 1600
    assert markers(published) == []


CRASHING_CHILD = textwrap.dedent(
    """
    import os, signal, sys
    from zentrovel.distribution import brimsett
    with brimsett.pin_active_cohort(sys.argv[1]):
        pid, ticks = brimsett._current_process_identity()
        print(pid, ticks, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """
)


def test_a_crashed_reader_leaves_its_marker_whole(data_root, published):
    child = subprocess.run([sys.executable, "-c", CRASHING_CHILD, str(data_root)], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == -signal.SIGKILL
    pid, ticks = map(int, child.stdout.split())
    names = markers(published)
    assert names == [f".zentrovel-pin-{pid}-{ticks}-0.json"]
    assert (published / names[0]).read_bytes() == brimsett.canonical_json_bytes(
        {"pid": pid, "schema_version": 1, "start_ticks": ticks})
    # A leftover staging file of a marker is not a marker.
    (published / (".." + names[0] + ".0123456789abcdef.tmp")).write_bytes(b"partial")
    with brimsett.PinnedRoot(published) as root:
        assert brimsett._marker_names(root) == tuple(names)


def test_the_listing_goes_through_the_descriptor(data_root, published, tmp_path):
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / ".zentrovel-pin-9-9-0.json").write_bytes(b"{}")
    (published / ".zentrovel-pin-1-1-0.json").write_bytes(b"{}")
    (published / ".zentrovel-pin-0-dir").mkdir()

    class Decoyed(kestrane.PinnedRoot):
        def assert_root_unchanged(self):
            return None

    with Decoyed(published) as root:
        root.path = decoy
        assert brimsett._marker_names(root) == (".zentrovel-pin-0-dir", ".zentrovel-pin-1-1-0.json")
    for name in (".zentrovel-pin-1-1-0.json",):
        (published / name).unlink()
    (published / ".zentrovel-pin-0-dir").rmdir()


def test_the_listing_refusals(published, fd_guard):
    root = brimsett.PinnedRoot(published)
    root.close()
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        brimsett._marker_names(root)

    with brimsett.PinnedRoot(published) as bad:
        bad._require_descriptor = lambda: "not a descriptor"
        try:
            with pytest.raises(Error, match="^cannot enumerate brimsett pin markers$") as caught:
                brimsett._marker_names(bad)
        finally:
            del bad._require_descriptor
        assert isinstance(caught.value.__cause__, TypeError)


def test_the_path_listing_form(published, monkeypatch, tmp_path):
    (published / ".zentrovel-pin-2-2-0.json").write_bytes(b"{}")
    with brimsett.PinnedRoot(published) as root:
        monkeypatch.setattr(sys, "platform", "win32")
        assert brimsett._marker_names(root) == (".zentrovel-pin-2-2-0.json",)
        pinned_path, root.path = root.path, tmp_path / "gone"
        with pytest.raises(Error, match="^cannot enumerate brimsett pin markers$") as caught:
            brimsett._marker_names(root)
        assert isinstance(caught.value.__cause__, FileNotFoundError)
        root.path = pinned_path
        monkeypatch.undo()
    (published / ".zentrovel-pin-2-2-0.json").unlink()


# ---------------------------------------------------------------- member reads

def test_member_reads(data_root, candidate, published, fd_guard):
    with brimsett.pin_active_cohort(data_root) as pinned:
        with pytest.raises(Error, match="^lbl is outside active brimsett membership: lib/othervault"):
            pinned.read_manifest_file(candidate.other_path, label="lbl")
        with pytest.raises(Error, match="^lbl is outside active brimsett membership: nope$"):
            pinned.verify_manifest_file_identity("nope", label="lbl")
        # The snapshot has no manifest entry and is judged by its enrolment alone.
        assert pinned._expected_manifest_file_identity(candidate.snapshot_path, label="x") == (
            len(candidate.contents[candidate.snapshot_path]),
            pinned.selection.artifact_identities[candidate.snapshot_path]["sha256"])
        pinned.selection.manifest["files"][candidate.plain_path]["size_bytes"] += 1
        with pytest.raises(Error, match=f"^lbl completion identity differs from manifest: {candidate.plain_path}$"):
            pinned.read_manifest_file(candidate.plain_path, label="lbl")
        with pytest.raises(Error, match="^lbl identity changed after cohort completion: p$"):
            pinned._assert_manifest_file_identity("p", label="lbl", expected_identity=(1, "a"), size_bytes=1,
                                                  sha256="b")
        with pytest.raises(ValueError, match="not enough values to unpack"):
            pinned._assert_manifest_file_identity("p", label="lbl", expected_identity=(1,), size_bytes=1,
                                                  sha256="b")


def test_a_member_outside_the_enrolment_is_never_opened(data_root, candidate, published, monkeypatch):
    opened = []

    class Recording(kestrane.PinnedRoot):
        def read_regular_file(self, relative_path, *, label):
            opened.append(relative_path)
            return super().read_regular_file(relative_path, label=label)

    monkeypatch.setattr(brimsett, "PinnedRoot", Recording)
    with brimsett.pin_active_cohort(data_root) as pinned:
        opened.clear()
        with pytest.raises(Error):
            pinned.read_manifest_file(candidate.other_path, label="m")
        assert opened == []
        pinned.read_manifest_file(candidate.plain_path, label="m")
        assert opened == [candidate.plain_path]


def test_pin_of_an_incomplete_generation_writes_no_marker(data_root, candidate, published, fd_guard):
    (published / ".cohort-complete.json").unlink()
    with pytest.raises(FileNotFoundError, match="cohort completion record is missing"):
        with brimsett.pin_active_cohort(data_root):
            pass
    assert markers(published) == []


def test_a_marker_that_already_exists_fails_the_pin(data_root, published, fd_guard, monkeypatch):
    original = brimsett._PIN_MARKER_COUNTER
    pid, ticks = brimsett._current_process_identity()
    import itertools

    monkeypatch.setattr(brimsett, "_PIN_MARKER_COUNTER", itertools.count(0))
    name = f".zentrovel-pin-{pid}-{ticks}-0.json"
    (published / name).write_bytes(b"taken")
    with pytest.raises(FileExistsError, match=f"contained file already exists: {name}"):
        with brimsett.pin_active_cohort(data_root):
            pass
    assert (published / name).read_bytes() == b"taken"
    assert brimsett._PIN_MARKER_COUNTER is not original


def test_one_scope_is_entered_once(data_root, published, fd_guard):
    scope = brimsett.pin_active_cohort(data_root)
    with scope:
        with pytest.raises(RuntimeError, match="^brimsett pin is already entered$"):
            scope.__enter__()
    with pytest.raises(RuntimeError, match="^brimsett pin is not entered$"):
        scope.__exit__(None, None, None)
    assert markers(published) == []


# ---------------------------------------------------------------- the root manifest moving on

class MarkerSeam(kestrane.PinnedRoot):
    """Runs `around(stage)` just before and just after a reader marker is written."""

    around = None

    def write_atomic(self, relative_path, payload, *, allow_replace):
        reader_marker = relative_path.startswith(".zentrovel-pin-") and "construction" not in relative_path
        if reader_marker and MarkerSeam.around:
            MarkerSeam.around("before")
        super().write_atomic(relative_path, payload, allow_replace=allow_replace)
        if reader_marker and MarkerSeam.around:
            MarkerSeam.around("after")


def publish(data_root, candidate):
    with lock.acquire_distribution_lock(data_root):
        brimsett.publish_manifest(data_root, candidate.manifest)


def test_a_prune_between_the_manifest_read_and_the_marker(data_root, monkeypatch, fd_guard):
    """The reader has read the root manifest naming G1; G2 is published; a
    prune inspects G1 and finds no marker; the marker lands; the prune
    removes G1. The pin follows the manifest to G2."""
    g1, g2 = Candidate(version=1), Candidate(version=2)
    g1.lay_down(data_root)
    g2.lay_down(data_root, publish=False)
    g1_root = brimsett.generation_relative_root(g1.manifest)
    pruned = []
    pruner = []

    def around(stage):
        if stage == "before" and not pruner:
            publish(data_root, g2)
            pruner.append(SteppingChild("pruner", data_root, "manifest read 2").reached())
        elif stage == "after" and not pruned:
            pruned.append(pruner[0].resume())

    monkeypatch.setattr(MarkerSeam, "around", staticmethod(around))
    monkeypatch.setattr(brimsett, "PinnedRoot", MarkerSeam)
    with brimsett.pin_active_cohort(data_root) as pinned:
        assert pruned == [[g1_root]]
        assert pinned.selection.manifest_bytes == g2.manifest
        for path in pinned.selection.active_relative_paths:
            assert pinned.read_manifest_file(path, label="member") == g2.contents[path]
        assert len(markers(pinned.selection.root_dir)) == 1
    assert not (data_root / g1_root).exists()
    assert markers(brimsett.generation_root(data_root, g2.manifest)) == []


def test_a_manifest_that_keeps_changing_is_refused(data_root, monkeypatch, fd_guard):
    g1, g2 = Candidate(version=1), Candidate(version=2)
    g1.lay_down(data_root)
    g2.lay_down(data_root, publish=False)
    roots = [brimsett.generation_root(data_root, c.manifest) for c in (g1, g2)]
    written = []

    def around(stage):
        if stage == "after":
            written.append(1)
            publish(data_root, g2 if len(written) % 2 else g1)

    monkeypatch.setattr(MarkerSeam, "around", staticmethod(around))
    monkeypatch.setattr(brimsett, "PinnedRoot", MarkerSeam)
    with pytest.raises(Error, match="^active brimsett generation kept changing while it was pinned$"):
        with brimsett.pin_active_cohort(data_root):
            raise AssertionError("never handed out")
    assert len(written) > 1
    assert [markers(root) for root in roots] == [[], []]
    monkeypatch.undo()
    with brimsett.pin_active_cohort(data_root) as pinned:  # a quiet manifest pins again
        assert pinned.selection.root_dir in roots


def test_a_generation_moved_away_while_its_marker_is_written(data_root, monkeypatch, fd_guard):
    """A prune renames the superseded generation the reader opened before its
    marker is written: the marker's re-proof fails, and the pin follows the
    manifest to the active generation instead of reporting that failure."""
    g1, g2 = Candidate(version=1), Candidate(version=2)
    g1.lay_down(data_root)
    g2.lay_down(data_root, publish=False)
    done = []

    def around(stage):
        if stage == "before" and not done:
            publish(data_root, g2)
            done.append(brimsett.prune_superseded_generations(data_root, keep_superseded=0))

    monkeypatch.setattr(MarkerSeam, "around", staticmethod(around))
    monkeypatch.setattr(brimsett, "PinnedRoot", MarkerSeam)
    with brimsett.pin_active_cohort(data_root) as pinned:
        assert pinned.selection.manifest_bytes == g2.manifest
    assert done == [(brimsett.generation_relative_root(g1.manifest),)]


# ---------------------------------------------------------------- a failed pin takes its marker back

COHORTS = ".zentrovel-cohorts"
AFTER_THE_MARKER = ("written", "read", "proof", "exit")


def swap_cohorts_for_a_link_to_a_copy(data_root, copy):
    """The cohorts directory moved aside and a link to an exact copy of it
    (without this process's markers) put in its place."""
    cohorts = data_root / COHORTS
    shutil.copytree(cohorts, copy, symlinks=True, ignore=shutil.ignore_patterns(".zentrovel-pin-*"))
    os.rename(cohorts, data_root / "cohorts-moved")
    os.symlink(copy, cohorts)


def put_cohorts_back(data_root, copy):
    os.unlink(data_root / COHORTS)
    os.rename(data_root / "cohorts-moved", data_root / COHORTS)
    shutil.rmtree(copy)


def test_a_pin_failing_after_its_marker_takes_it_back(tmp_path, monkeypatch, fd_guard):
    """The cohorts directory swapped for a link to an exact copy at each
    moment after the reader marker exists: the pin fails, no marker of this
    process is left in the generation, and the next prune removes it once it
    is superseded."""
    g1, g2 = Candidate(version=1), Candidate(version=2)
    monkeypatch.setattr(brimsett, "PinnedRoot", SwapSeam)
    failed = []
    for moment in range(20):
        data_root = tmp_path / f"data{moment}"
        data_root.mkdir()
        g1.lay_down(data_root)
        g2.lay_down(data_root, publish=False)
        generation = data_root / brimsett.generation_relative_root(g1.manifest)
        seen = []

        def at(root, operation, relative_path, generation=generation, seen=seen, moment=moment):
            if operation not in AFTER_THE_MARKER or not markers(generation):
                return False
            seen.append(operation)
            return len(seen) == moment + 1

        copy = tmp_path / f"copy{moment}"
        monkeypatch.setattr(SwapSeam, "moment", staticmethod(at))
        monkeypatch.setattr(SwapSeam, "swap", staticmethod(
            lambda data_root=data_root, copy=copy: swap_cohorts_for_a_link_to_a_copy(data_root, copy)))
        try:
            with brimsett.pin_active_cohort(data_root) as pinned:
                assert pinned.selection.manifest_bytes == g1.manifest
                SwapSeam._at(None, "read", "the block")
        except ValueError as exc:
            assert SwapSeam.swap is None, exc
            failed.append(seen[-1])
            put_cohorts_back(data_root, copy)
        else:
            assert SwapSeam.swap is not None  # past the last moment: nothing was swapped
            assert markers(generation) == []
            break
        assert markers(generation) == []
        publish(data_root, g2)
        assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (
            brimsett.generation_relative_root(g1.manifest),)
    # From the marker's own write and its proofs, through the manifest read
    # again, the generation's proof and the block, to the proof as the scope
    # ends.
    assert failed[0] == "written" and failed[-2:] == ["read", "proof"] and "read" in failed[1:-2], failed


@pytest.mark.parametrize("take_back", ["succeeds", "fails"])
@pytest.mark.parametrize("where", ["the marker's write after its rename", "the manifest read again"])
def test_a_failure_after_the_marker_takes_it_back(data_root, published, monkeypatch, where, take_back):
    reads = []

    class Failing(kestrane.PinnedRoot):
        def write_atomic(self, relative_path, payload, *, allow_replace):
            super().write_atomic(relative_path, payload, allow_replace=allow_replace)
            if where == "the marker's write after its rename":
                raise OSError(errno.EIO, "flush after the rename failed")

        def read_regular_file(self, relative_path, *, label):
            if relative_path == "manifest.json":
                reads.append(relative_path)
                if where == "the manifest read again" and len(reads) == 2:
                    raise OSError(errno.EIO, "the manifest cannot be read")
            return super().read_regular_file(relative_path, label=label)

        if take_back == "fails":
            def remove_regular_file(self, relative_path, *, missing_ok):
                raise PermissionError("the marker cannot be removed")

    monkeypatch.setattr(brimsett, "PinnedRoot", Failing)
    with pytest.raises(OSError) as caught:
        with brimsett.pin_active_cohort(data_root):
            raise AssertionError("never handed out")
    assert caught.value.errno == errno.EIO  # the failure itself, whatever the take-back met
    if take_back == "succeeds":
        assert caught.value.__context__ is None
        assert markers(published) == []
    else:
        assert isinstance(caught.value.__context__, PermissionError)
        (name,) = markers(published)  # its removal was refused
        (published / name).unlink()


def test_pins_under_a_looping_swap_leave_no_marker(data_root, tmp_path):
    """A real process swaps the cohorts directory with a link to an exact copy
    for two seconds while this process pins over and over: whatever each pin
    meets, no marker of this process is left, and the next prune removes the
    generation once it is superseded."""
    g1, g2 = Candidate(version=1), Candidate(version=2)
    g1.lay_down(data_root)
    g2.lay_down(data_root, publish=False)
    generation = data_root / brimsett.generation_relative_root(g1.manifest)
    copy = tmp_path / "copy"
    shutil.copytree(data_root / COHORTS, copy, symlinks=True)
    link = data_root / "cohorts-link"
    os.symlink(copy, link)

    def pin():
        with brimsett.pin_active_cohort(data_root):
            pass

    outcomes = outcomes_while_swapping(data_root / COHORTS, link, 2, pin)
    if (data_root / COHORTS).is_symlink():  # an odd number of rounds
        exchange(data_root / COHORTS, link)
    assert not (data_root / COHORTS).is_symlink()
    assert markers(generation) == [] and markers(copy / generation.name) == [], outcomes
    assert len(outcomes) > 1, outcomes  # the swaps were met
    publish(data_root, g2)
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (
        brimsett.generation_relative_root(g1.manifest),)
