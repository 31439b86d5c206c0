"""Claiming a generation for construction: markers of dead owners, writers
killed at each step, writers racing for one generation, and data roots swapped
between the proof and the write."""

import errno
import os
import pathlib
import subprocess
import sys
import time

import pytest

from .brimsett_support import (Candidate, PinningChild, SteppingWriter, SwapSeam, dead_pid, exchange, markers,
                               outcomes_while_swapping, tree_snapshot)
from zentrovel.distribution import brimsett, kestrane

Error = brimsett.BrimsettError
AMBIGUOUS = "existing brimsett construction marker state is ambiguous or belongs to another process"
CHANGED = "pinned root canonical path changed during operation"


def own_marker():
    pid, ticks = brimsett._current_process_identity()
    return f".zentrovel-pin-{pid}-{ticks}-construction.json"


def payload(pid, ticks):
    return brimsett.canonical_json_bytes({"pid": pid, "schema_version": 1, "start_ticks": ticks})


def finish_road(base, candidate, root_dir):
    """Places, completes and publishes, then reads every member through a pin."""
    candidate.place(root_dir)
    brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=candidate.payload())
    assert markers(root_dir) == []
    brimsett.publish_manifest(base, candidate.manifest)
    with brimsett.pin_active_cohort(base) as pinned:
        for path in pinned.selection.active_relative_paths:
            assert pinned.read_manifest_file(path, label="member") == candidate.contents[path]


# ---------------------------------------------------------------- markers of dead owners

def _dead_construction(root, sleeper):
    pid = dead_pid()
    (root / f".zentrovel-pin-{pid}-9-construction.json").write_bytes(payload(pid, 9))


def _dead_reader_and_construction(root, sleeper):
    for pid in (dead_pid(), dead_pid()):
        (root / f".zentrovel-pin-{pid}-9-0.json").write_bytes(payload(pid, 9))
    _dead_construction(root, sleeper)


@pytest.mark.parametrize("prepare", [_dead_construction, _dead_reader_and_construction])
def test_markers_of_dead_owners_are_reclaimed(data_root, candidate, prepare, sleeper, fd_guard):
    root = pathlib.Path(brimsett.generation_root(data_root, candidate.manifest))
    root.mkdir(parents=True)
    prepare(root, sleeper)
    assert brimsett.create_generation_root(data_root, candidate.manifest) == str(root)
    assert markers(root) == [own_marker()]
    finish_road(data_root, candidate, str(root))


def _live(root, sleeper):
    child = sleeper()
    (root / ".zentrovel-pin-1-1-0.json").write_bytes(payload(child.pid, brimsett._read_process_start_ticks(child.pid)))


def _recycled(root, sleeper):
    child = sleeper()
    ticks = brimsett._read_process_start_ticks(child.pid) + 1
    (root / ".zentrovel-pin-1-1-construction.json").write_bytes(payload(child.pid, ticks))


def _unreadable(root, sleeper):
    (root / ".zentrovel-pin-1-1-0.json").write_bytes(b"")


def _dead_beside_live(root, sleeper):
    _dead_construction(root, sleeper)
    _live(root, sleeper)


@pytest.mark.parametrize("prepare", [_live, _recycled, _unreadable, _dead_beside_live])
@pytest.mark.parametrize("own_first", [False, True], ids=["fresh", "own marker present"])
def test_markers_not_proven_dead_refuse(data_root, candidate, prepare, own_first, sleeper, fd_guard):
    root = pathlib.Path(brimsett.generation_root(data_root, candidate.manifest))
    root.mkdir(parents=True)
    if own_first:
        (root / own_marker()).write_bytes(payload(*brimsett._current_process_identity()))
    prepare(root, sleeper)
    before = tree_snapshot(root)
    with pytest.raises(Error) as caught:
        brimsett.create_generation_root(data_root, candidate.manifest)
    assert str(caught.value) == AMBIGUOUS
    # Nothing reclaimed, and this call's own marker taken back (one found in
    # place stays).
    assert tree_snapshot(root) == before


# ---------------------------------------------------------------- processes killed at each step

ROAD_STEPS = ["ensured", "claiming", "claimed", "created", "placed", "served", "recorded", "completed", "published"]


@pytest.fixture
def outside(tmp_path):
    """A directory beside the data root; nothing may change it."""
    beside = tmp_path / "beside"
    beside.mkdir()
    (beside / "keep").write_bytes(b"keep")
    yield beside
    assert sorted(os.listdir(tmp_path)) == ["beside", "data"]
    assert tree_snapshot(beside) == {"keep": b"keep"}


@pytest.mark.parametrize("step", ROAD_STEPS)
def test_a_writer_killed_at_each_step(data_root, outside, step):
    Candidate(version=1).lay_down(data_root)
    writer = SteppingWriter(data_root, 2, step)
    assert writer.line() == step
    writer.kill()
    # The next writer of the same manifest takes the generation over.
    candidate = Candidate(version=2)
    root_dir = brimsett.create_generation_root(data_root, candidate.manifest)
    assert markers(root_dir) == [own_marker()]
    finish_road(data_root, candidate, root_dir)


def test_a_reader_killed_inside_its_pin(data_root, outside, candidate):
    candidate.lay_down(data_root)
    reader = PinningChild(data_root)
    reader.send("crash")
    reader.finish()
    root_dir = brimsett.generation_root(data_root, candidate.manifest)
    assert len(markers(root_dir)) == 1
    assert brimsett.create_generation_root(data_root, candidate.manifest) == root_dir
    assert markers(root_dir) == [own_marker()]
    finish_road(data_root, candidate, root_dir)


# ---------------------------------------------------------------- writers racing for one generation

@pytest.fixture
def writers():
    started = []

    def start(*args, **kwargs):
        writer = SteppingWriter(*args, **kwargs)
        started.append(writer)
        return writer

    yield start
    for writer in started:
        writer.close()


def test_two_writers_stopped_before_their_claims(data_root, writers):
    """Both stop where each is about to place its marker; released one after the
    other, the second finds the first's live marker and leaves nothing."""
    first, second = writers(data_root, 2, "claiming", "create"), writers(data_root, 2, "claiming", "create")
    assert first.line() == second.line() == "claiming"
    first.release()
    assert first.line() == "proceeded"
    second.release()
    assert second.line() == "refused: " + AMBIGUOUS
    root_dir = brimsett.generation_root(data_root, Candidate(version=2).manifest)
    assert [name.split("-")[2] for name in markers(root_dir)] == [str(first.proc.pid)]


def test_two_writers_stopped_after_their_claims(data_root, writers):
    """Both markers placed before either lists: the one released first refuses
    and takes its marker back, and the other then finds itself alone."""
    first, second = writers(data_root, 2, "claimed", "create"), writers(data_root, 2, "claimed", "create")
    assert first.line() == second.line() == "claimed"
    first.release()
    assert first.line() == "refused: " + AMBIGUOUS
    second.release()
    assert second.line() == "proceeded"
    root_dir = brimsett.generation_root(data_root, Candidate(version=2).manifest)
    assert [name.split("-")[2] for name in markers(root_dir)] == [str(second.proc.pid)]


RACING_WRITER = """
import sys
from brimsett_support import Candidate
from zentrovel.distribution import brimsett
base = sys.argv[1]
for line in sys.stdin:
    if not line.strip():
        break
    try:
        brimsett.create_generation_root(base, Candidate(version=int(line)).manifest)
        print("proceeded", flush=True)
    except brimsett.BrimsettError as exc:
        print("refused: " + str(exc), flush=True)
"""

RACE_SECONDS = 4
# Two writers may both prove a marker's owner dead; the one that comes
# second to its removal is refused.
RECLAIM_REFUSALS = ("refused: cannot reclaim proven-dead brimsett pin marker: ",
                    "refused: proven-dead brimsett pin marker was not removed: ")


@pytest.mark.parametrize("seed_dead", [False, True], ids=["empty", "a dead owner's marker"])
def test_four_writers_released_together(data_root, seed_dead):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).parent))
    procs = [subprocess.Popen([sys.executable, "-c", RACING_WRITER, str(data_root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env) for _ in range(4)]
    rounds, winners = 0, 0
    try:
        end = time.monotonic() + RACE_SECONDS
        while time.monotonic() < end or rounds < 20:
            rounds += 1
            root_dir = pathlib.Path(brimsett.generation_root(data_root, Candidate(version=rounds).manifest))
            dead = None
            if seed_dead:
                root_dir.mkdir(parents=True)
                pid = dead_pid()
                dead = f".zentrovel-pin-{pid}-9-construction.json"
                (root_dir / dead).write_bytes(payload(pid, 9))
            for proc in procs:
                proc.stdin.write(f"{rounds}\n")
            for proc in procs:
                proc.stdin.flush()
            outcomes = [proc.stdout.readline().strip() for proc in procs]
            proceeded = [proc.pid for proc, outcome in zip(procs, outcomes) if outcome == "proceeded"]
            for outcome in outcomes:
                assert outcome in ("proceeded", "refused: " + AMBIGUOUS) or (
                    seed_dead and outcome.startswith(RECLAIM_REFUSALS)), outcome
            assert len(proceeded) <= 1, outcomes
            # The winners stay alive, so their markers stay; a refused writer
            # left nothing, and a winner reclaimed the dead marker first.
            left = markers(root_dir)
            if proceeded:
                winners += 1
                assert [name.split("-")[2] for name in left] == [str(proceeded[0])], (outcomes, left)
            else:
                assert set(left) <= {dead}, (outcomes, left)
    finally:
        for proc in procs:
            proc.stdin.close()
        for proc in procs:
            assert proc.wait(timeout=60) == 0
            proc.stdout.close()
    assert winners, rounds


# ---------------------------------------------------------------- data roots swapped between proof and write

@pytest.fixture
def two_roots(tmp_path, monkeypatch):
    a, b = tmp_path / "A", tmp_path / "B"
    a.mkdir()
    b.mkdir()

    def arm(moment):
        SwapSeam.pins = 0
        monkeypatch.setattr(SwapSeam, "moment", staticmethod(moment))
        monkeypatch.setattr(SwapSeam, "swap", staticmethod(lambda: exchange(a, b)))
        monkeypatch.setattr(brimsett, "PinnedRoot", SwapSeam)

    return a, b, arm


def _before_the_generation_is_opened(root, operation, relative_path):
    # Beneath the proven data root, or through a second pin of its path.
    return operation == "open" or (operation == "pin" and SwapSeam.pins > 1)


def test_creation_writes_only_into_the_proven_data_root(two_roots, candidate, fd_guard):
    a, b, arm = two_roots
    relative = brimsett.generation_relative_root(candidate.manifest)
    (b / relative).mkdir(parents=True)
    other = tree_snapshot(b)
    arm(_before_the_generation_is_opened)
    with pytest.raises(ValueError, match=f"^{CHANGED}$"):
        brimsett.create_generation_root(a, candidate.manifest)
    assert SwapSeam.swap is None
    # The other data root, now at A's path, is as it was; the proven one, now
    # at B's path, holds the generation directory and no marker.
    assert tree_snapshot(a) == other
    assert os.listdir(b / relative) == []


# ---------------------------------------------------------------- a refused creation takes its marker back

AFTER_THE_MARKER = ("written", "read", "proof", "exit")


def test_a_creation_refused_after_its_marker_takes_it_back(tmp_path, monkeypatch, fd_guard):
    """The two data roots exchanged at each moment after the construction
    marker exists, up to the data root's re-proof as its scope ends: the
    creation is refused, its marker is gone from the generation it was
    written in, the other data root is untouched, and another writer of that
    generation proceeds."""
    candidate = Candidate(version=2)
    relative = brimsett.generation_relative_root(candidate.manifest)
    monkeypatch.setattr(brimsett, "PinnedRoot", SwapSeam)
    refused = []
    for moment in range(20):
        a, b = tmp_path / f"A{moment}", tmp_path / f"B{moment}"
        (b / relative).mkdir(parents=True)
        a.mkdir()
        other = tree_snapshot(b)
        seen = []

        def at(root, operation, relative_path, a=a, seen=seen, moment=moment):
            if operation not in AFTER_THE_MARKER or not (a / relative / own_marker()).exists():
                return False
            seen.append(operation)
            return len(seen) == moment + 1

        monkeypatch.setattr(SwapSeam, "moment", staticmethod(at))
        monkeypatch.setattr(SwapSeam, "swap", staticmethod(lambda a=a, b=b: exchange(a, b)))
        try:
            brimsett.create_generation_root(a, candidate.manifest)
        except ValueError as exc:
            assert SwapSeam.swap is None, exc
            assert str(exc) == CHANGED
            refused.append(seen[-1])
        else:
            assert SwapSeam.swap is not None  # past the last moment: nothing was exchanged
            assert markers(a / relative) == [own_marker()]
            break
        # The proven data root now stands at B's path, the other one at A's.
        assert markers(b / relative) == []
        assert tree_snapshot(a) == other
        writer = SteppingWriter(b, 2, "never", "create")
        try:
            assert writer.line() == "proceeded"
        finally:
            writer.close()
    # From the marker's own write to the re-proof of the data root's scope exit.
    assert refused[0] == "written" and refused[-2:] == ["exit", "proof"], refused


@pytest.mark.parametrize("where", ["the write after its rename", "the scope's re-proof"])
def test_a_take_back_that_fails_is_the_refusals_context(two_roots, candidate, monkeypatch, where):
    a, b, arm = two_roots
    relative = brimsett.generation_relative_root(candidate.manifest)
    (b / relative).mkdir(parents=True)

    def refuse_removal(self, relative_path, *, missing_ok):
        raise PermissionError("the marker cannot be removed")

    monkeypatch.setattr(SwapSeam, "remove_regular_file", refuse_removal)
    if where == "the write after its rename":
        def write_atomic(self, relative_path, payload, *, allow_replace):
            kestrane.PinnedRoot.write_atomic(self, relative_path, payload, allow_replace=allow_replace)
            raise OSError(errno.EIO, "flush after the rename failed")

        monkeypatch.setattr(SwapSeam, "write_atomic", write_atomic)
        arm(lambda root, operation, relative_path: False)
        with pytest.raises(OSError) as caught:
            brimsett.create_generation_root(a, candidate.manifest)
        assert caught.value.errno == errno.EIO
        left = a / relative
    else:
        arm(lambda root, operation, relative_path: operation == "exit")
        with pytest.raises(ValueError, match=f"^{CHANGED}$") as caught:
            brimsett.create_generation_root(a, candidate.manifest)
        left = b / relative
    assert isinstance(caught.value.__context__, PermissionError)
    assert markers(left) == [own_marker()]  # its removal was refused


def test_a_marker_published_by_a_failing_write_is_taken_back(data_root, candidate, monkeypatch, fd_guard):
    class FailingAfterRename(kestrane.PinnedRoot):
        def write_atomic(self, relative_path, payload, *, allow_replace):
            super().write_atomic(relative_path, payload, allow_replace=allow_replace)
            raise OSError(errno.EIO, "flush after the rename failed")

    monkeypatch.setattr(brimsett, "PinnedRoot", FailingAfterRename)
    with pytest.raises(OSError) as caught:
        brimsett.create_generation_root(data_root, candidate.manifest)
    assert caught.value.errno == errno.EIO and caught.value.__context__ is None
    root_dir = brimsett.generation_root(data_root, candidate.manifest)
    assert markers(root_dir) == []
    monkeypatch.undo()
    # A marker of this process that was there before the failing write is not the write's.
    brimsett.create_generation_root(data_root, candidate.manifest)
    monkeypatch.setattr(brimsett, "PinnedRoot", FailingAfterRename)
    assert brimsett.create_generation_root(data_root, candidate.manifest) == root_dir
    assert markers(root_dir) == [own_marker()]


def _before_the_root_manifest_is_written(root, operation, relative_path):
    return (operation == "write" and relative_path == "manifest.json") or (operation == "pin" and SwapSeam.pins > 1)


def test_publication_writes_only_into_the_proven_data_root(two_roots, fd_guard):
    a, b, arm = two_roots
    old, new = Candidate(version=1), Candidate(version=2)
    old.lay_down(a)
    new.lay_down(a, publish=False)
    old.lay_down(b)
    other = tree_snapshot(b)
    arm(_before_the_root_manifest_is_written)
    with pytest.raises(ValueError, match=f"^{CHANGED}$"):
        brimsett.publish_manifest(a, new.manifest)
    assert SwapSeam.swap is None
    assert tree_snapshot(a) == other
    # The proven data root got the manifest it proved.
    assert (b / "manifest.json").read_bytes() == new.manifest


def test_publication_under_a_looping_swap(tmp_path):
    """A data root without the new generation never gets a root manifest naming it."""
    a, b = tmp_path / "A", tmp_path / "B"
    a.mkdir()
    b.mkdir()
    old, new = Candidate(version=1), Candidate(version=2)
    old.lay_down(a)
    new.lay_down(a, publish=False)
    old.lay_down(b)
    (a / "tag").write_bytes(b"proven")
    (b / "tag").write_bytes(b"other")
    other = tree_snapshot(b)
    outcomes = outcomes_while_swapping(a, b, 3, lambda: brimsett.publish_manifest(a, new.manifest))
    # Wherever the other data root now is, it is exactly as it was.
    other_now, = [base for base in (a, b) if (base / "tag").read_bytes() == b"other"]
    assert tree_snapshot(other_now) == other, outcomes
