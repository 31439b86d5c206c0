"""Readers, pruners and writers on one data root, killed at each step of their
operation: whatever is left behind, the next operation of each kind succeeds,
a live reader's generation stays, and nothing outside the data root changes.
(Running them all together is the stress test of test_brimsett_retention.)"""

import os
import pathlib

import pytest

from .brimsett_support import Candidate, PinningChild, SteppingChild, markers
from zentrovel.distribution import brimsett, lock

Error = brimsett.BrimsettError
COHORTS = ".zentrovel-cohorts"
REMOVAL = ".zentrovel-removal-"


def rel(candidate):
    return brimsett.generation_relative_root(candidate.manifest)


def cohort_entries(data_root):
    return sorted(os.listdir(data_root / COHORTS))


def leftovers(data_root):
    return [name for name in cohort_entries(data_root) if name.startswith(REMOVAL)]


def snapshot(directory):
    """Every path below a directory with its kind and content."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(directory):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath, name)
            found[str(path.relative_to(directory))] = (
                os.readlink(path) if path.is_symlink() else path.read_bytes() if path.is_file() else "dir")
    return found


def publish(data_root, candidate):
    with lock.acquire_distribution_lock(data_root):
        return brimsett.publish_manifest(data_root, candidate.manifest)


@pytest.fixture
def scene(tmp_path):
    """G1 superseded, G2 superseded but pinned by a live reader, G3 active;
    beside the data root a directory that nothing may touch, which a link in
    the cohorts directory points at."""
    data_root = tmp_path / "data"
    data_root.mkdir()
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "inner" / "file").write_bytes(b"outside")
    g1, g2, g3 = (Candidate(version=v) for v in (1, 2, 3))
    g1.lay_down(data_root)
    g2.lay_down(data_root)
    reader = PinningChild(data_root)
    g3.lay_down(data_root)
    (data_root / COHORTS / "stray-link").symlink_to(outside)
    before = snapshot(outside)
    yield data_root, (g1, g2, g3), reader
    assert reader.kill() == -9
    assert snapshot(outside) == before
    assert sorted(os.listdir(tmp_path)) == ["data", "outside"]


def next_operations(data_root, generations, reader):
    """One operation of each kind after a kill, then a quiet prune."""
    g1, g2, g3 = generations
    with brimsett.pin_active_cohort(data_root) as pinned:
        for path in pinned.selection.active_relative_paths:
            pinned.read_manifest_file(path, label="member")
    brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert leftovers(data_root) == []
    assert not (data_root / rel(g1)).exists()
    reader.send("read")  # the live reader's superseded generation is whole
    assert reader.line() == "read"
    g5 = Candidate(version=5)
    g5.lay_down(data_root, publish=False)
    assert publish(data_root, g5).relative_root == rel(g5)
    brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    kept = {name for name in cohort_entries(data_root) if name.startswith("generation-")}
    # What stays: the active generation, the live reader's, and a generation
    # a killed writer left incomplete.
    assert {rel(g5).split("/")[1], rel(g2).split("/")[1]} <= kept
    for name in kept - {rel(g5).split("/")[1], rel(g2).split("/")[1]}:
        assert not (data_root / COHORTS / name / ".cohort-complete.json").exists(), name
    assert leftovers(data_root) == []


STEPS = [
    ("reader", "manifest read 1"),
    ("reader", "opened manifest-selected pinned brimsett"),
    ("reader", "marker written"),
    ("reader", "manifest read 2"),
    ("reader", "in block"),
    ("pruner", "manifest read 1"),
    ("pruner", "opened completed superseded brimsett"),
    ("pruner", "manifest read 2"),
    ("pruner", "removing"),
    ("pruner", "removing half removed"),
    ("pruner", "removed"),
    ("writer", "marker written"),
    ("writer", "placed"),
    ("writer", "completed"),
    ("writer", "published"),
]


@pytest.mark.parametrize("role, step", STEPS)
def test_killed_at_each_step(scene, role, step):
    data_root, generations, reader = scene
    SteppingChild(role, data_root, step, version=4).reached().kill()
    next_operations(data_root, generations, reader)


def test_interrupted_removals_are_finished_even_when_interrupted_again(scene):
    data_root, generations, reader = scene
    g1 = generations[0]
    SteppingChild("pruner", data_root, "removing half removed").reached().kill()
    assert leftovers(data_root) == [REMOVAL + rel(g1).split("/")[1]]
    assert not (data_root / rel(g1)).exists()
    # A half-removed leftover is nothing any reader, loader or writer takes up.
    assert brimsett.load_active_cohort(data_root).relative_root == rel(generations[2])
    assert rel(g1) not in brimsett._generation_relative_roots(data_root)
    SteppingChild("pruner", data_root, "leftover").reached().kill()
    SteppingChild("pruner", data_root, "leftover half removed").reached().kill()
    assert leftovers(data_root) != []
    assert SteppingChild("pruner", data_root, "never").resume() == []
    assert leftovers(data_root) == []
    next_operations(data_root, generations, reader)


# ---------------------------------------------------------------- the removal name

def test_a_removal_name_is_never_a_generation(data_root, fd_guard):
    g1, g2 = Candidate(version=1), Candidate(version=2)
    g1.lay_down(data_root)
    name = rel(g1).split("/")[1]
    cohorts = data_root / COHORTS
    os.rename(cohorts / name, cohorts / (REMOVAL + name))
    other = cohorts / (REMOVAL + "not-a-generation")
    other.mkdir()
    (data_root / "manifest.json").write_bytes(g2.manifest)
    assert brimsett._generation_relative_roots(data_root) == ()
    with pytest.raises(Error, match="^active manifest.json does not resolve a complete brimsett$"):
        brimsett.load_active_cohort(data_root)
    with pytest.raises(FileNotFoundError):
        brimsett.load_generation(data_root, g1.manifest)
    # A writer lays the same generation down afresh beside the leftover.
    g1.lay_down(data_root)
    g2.lay_down(data_root)
    with brimsett.pin_active_cohort(data_root) as pinned:
        assert pinned.selection.relative_root == rel(g2)
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (rel(g1),)
    # The leftover went first; a removal-prefixed name of no generation stays.
    assert cohort_entries(data_root) == [REMOVAL + "not-a-generation", rel(g2).split("/")[1]]


def test_a_leftover_that_is_a_link_is_refused_and_not_followed(data_root, tmp_path):
    (Candidate(version=1)).lay_down(data_root)
    target = tmp_path / "target"
    target.mkdir()
    (target / "kept").write_bytes(b"kept")
    link = data_root / COHORTS / (REMOVAL + "generation-e1-v1-" + "a" * 64)
    link.symlink_to(target)
    with pytest.raises(ValueError, match="^contained directory removal target is a symlink or unsafe: "):
        brimsett.prune_superseded_generations(data_root)
    assert (target / "kept").read_bytes() == b"kept" and link.is_symlink()
