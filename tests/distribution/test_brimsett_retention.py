"""Generation enumeration, retention planning and pruning under the distribution lock."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from .brimsett_support import LOOPING_SWAPPER, Candidate, PinningChild, markers
from .conftest import wait_until_waiting_for_a_lock
from zentrovel.distribution import brimsett, kestrane, lock

Error = brimsett.BrimsettError
C = ".zentrovel-cohorts"


def gen(era, version, digest):
    return f"{C}/generation-e{era}-v{version}-{digest * 64 if len(digest) == 1 else digest}"


def manifest_for(era, version):
    return json.dumps({"era_number": era, "version": version}).encode()


def active_root(era, version):
    return brimsett.generation_relative_root(manifest_for(era, version))


def plan(**kwargs):
    kwargs.setdefault("incomplete_relative_roots", ())
    return brimsett.plan_generation_pruning(**kwargs)


# ---------------------------------------------------------------- the planner

def test_the_worked_example():
    active = active_root(5, 2)
    digest = active.rsplit("-", 1)[1]
    a = active
    b = gen(5, 1, "f" * 64)
    c = gen(4, 9, "0" * 64)
    d = gen(5, 2, ("f" if digest[0] != "f" else "e") + digest[1:])
    assert d > a
    removed = plan(active_manifest_bytes=manifest_for(5, 2), generation_relative_roots=[a, b, c, d],
                   keep_superseded=1)
    assert removed == (c, b)


@pytest.mark.parametrize(
    "listed, keep, expected",
    [
        ([gen(10, 1, "a"), gen(9, 1, "a")], 1, [gen(9, 1, "a")]),
        ([gen(9, 5, "a"), gen(10, 1, "a")], 1, [gen(9, 5, "a")]),
        ([gen(3, 1, "a"), gen(3, 1, "b")], 1, [gen(3, 1, "a")]),
        ([f"{C}/generation-e03-v1-{'a' * 64}", gen(3, 1, "a")], 1, [f"{C}/generation-e03-v1-{'a' * 64}"]),
        ([gen(3, 1, "a"), gen(3, 2, "a")], 0, [gen(3, 1, "a"), gen(3, 2, "a")]),
        ([gen(3, 1, "a"), gen(3, 2, "a")], 2, []),
        ([gen(3, 1, "a"), gen(3, 2, "a")], 10**30, []),
        ([gen(3, 1, "a")] * 3, 0, [gen(3, 1, "a")]),
    ],
)
def test_ranking_and_budget(listed, keep, expected):
    active_bytes = manifest_for(1, 1)
    removed = plan(active_manifest_bytes=active_bytes, generation_relative_roots=listed + [active_root(1, 1)],
                   keep_superseded=keep)
    assert removed == tuple(expected) and type(removed) is tuple


def test_protected_and_incomplete_do_not_use_the_budget():
    listed = [gen(3, v, "a") for v in (1, 2, 3, 4)] + [active_root(1, 1)]
    removed = plan(active_manifest_bytes=manifest_for(1, 1), generation_relative_roots=listed,
                   incomplete_relative_roots=[gen(3, 4, "a"), gen(8, 8, "c")],
                   protected_relative_roots=iter([gen(3, 3, "a")]), keep_superseded=1)
    assert removed == (gen(3, 1, "a"),)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(keep_superseded="x"), Error, "keep_superseded must be an integer"),
        (dict(keep_superseded=-1), Error, "keep_superseded must be nonnegative"),
        (dict(generation_relative_roots=[f"generation-e1-v1-{'a' * 64}"]), Error,
         f"cohort generation relative root does not name a generation: generation-e1-v1-{'a' * 64}"),
        (dict(generation_relative_roots=gen(1, 1, "a")), Error,
         "cohort generation relative root does not name a generation: ."),
        (dict(generation_relative_roots=[3]), Error, "cohort generation relative root must be a string"),
        (dict(generation_relative_roots=[gen(1, 1, "a") + "/"]), Error,
         f"cohort generation relative root does not name a generation: {gen(1, 1, 'a')}/"),
        (dict(generation_relative_roots=["./" + gen(1, 1, "a")]), Error,
         f"cohort generation relative root does not name a generation: ./{gen(1, 1, 'a')}"),
        (dict(generation_relative_roots=["/" + gen(1, 1, "a")]), Error,
         f"cohort generation relative root does not name a generation: /{gen(1, 1, 'a')}"),
        (dict(generation_relative_roots=[gen(1, 1, "A")]), Error,
         f"cohort generation relative root does not name a generation: {gen(1, 1, 'A')}"),
        (dict(incomplete_relative_roots=[b"x"]), Error, "incomplete cohort generation relative root must be a string"),
        (dict(protected_relative_roots=["x"]), Error,
         "protected cohort generation relative root does not name a generation: x"),
        (dict(generation_relative_roots=[gen(2, 2, "a")]), Error,
         "cohort generation listing does not contain the active generation: {active}"),
        (dict(active_manifest_bytes=b"{}"), Error, "manifest version must be an integer"),
    ],
)
def test_planner_refusals(kwargs, error, message):
    arguments = dict(active_manifest_bytes=manifest_for(1, 1), generation_relative_roots=[active_root(1, 1)],
                     incomplete_relative_roots=())
    arguments.update(kwargs)
    with pytest.raises(error) as caught:
        brimsett.plan_generation_pruning(**arguments)
    assert str(caught.value) == message.format(active=active_root(1, 1))


def test_a_missing_required_argument():
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'incomplete_relative_roots'"):
        brimsett.plan_generation_pruning(active_manifest_bytes=manifest_for(1, 1),
                                         generation_relative_roots=[active_root(1, 1)])


def test_rank():
    assert brimsett._generation_rank(gen(10, 2, "a")) == (10, 2, "a" * 64, gen(10, 2, "a"))
    with pytest.raises(Error, match="^cohort generation relative root does not name a generation: x/y$"):
        brimsett._generation_rank("x/y")


# ---------------------------------------------------------------- enumeration

def test_enumeration_of_missing_directories(tmp_path, fd_guard):
    for base in (tmp_path / "missing", tmp_path):
        assert brimsett._open_cohort_directory(base) is None
        assert brimsett._generation_relative_roots(base) == ()
        assert brimsett._incomplete_generation_relative_roots(base, [gen(1, 1, "a")]) == ()


@pytest.mark.parametrize("kind", ["link", "file"])
def test_a_cohort_directory_that_is_not_one(tmp_path, kind, fd_guard):
    real = tmp_path / "real"
    (real / f"generation-e1-v1-{'a' * 64}").mkdir(parents=True)
    if kind == "link":
        (tmp_path / C).symlink_to(real)
    else:
        (tmp_path / C).write_bytes(b"")
    for operation in (brimsett._open_cohort_directory, brimsett._generation_relative_roots,
                      lambda b: brimsett._incomplete_generation_relative_roots(b, [gen(1, 1, "a")])):
        with pytest.raises(Error, match=f"^brimsett generation directory is a symlink, is not a directory, or is "
                                        f"unreadable: {C}$") as caught:
            operation(tmp_path)
        assert isinstance(caught.value.__cause__, OSError)


def test_the_incomplete_test_opens_nothing_for_nothing(tmp_path):
    (tmp_path / C).write_bytes(b"not a directory")
    assert brimsett._incomplete_generation_relative_roots(tmp_path, []) == ()


@pytest.mark.parametrize("kind", ["link", "file"])
def test_a_generation_shaped_entry_that_is_not_a_directory(tmp_path, kind, fd_guard):
    cohort = tmp_path / C
    cohort.mkdir()
    name = f"generation-e1-v1-{'a' * 64}"
    if kind == "link":
        (cohort / name).symlink_to(tmp_path)
    else:
        (cohort / name).write_bytes(b"")
    with pytest.raises(Error, match=f"^brimsett generation is a symlink or is not a directory: {C}/{name}$"):
        brimsett._generation_relative_roots(tmp_path)


def test_listing_and_completion_states(tmp_path, monkeypatch, fd_guard):
    cohort = tmp_path / C
    cohort.mkdir()
    names = {
        "complete": f"generation-e9-v1-{'a' * 64}",
        "empty-record": f"generation-e10-v1-{'b' * 64}",
        "record-dir": f"generation-e2-v1-{'c' * 64}",
        "record-link": f"generation-e3-v1-{'d' * 64}",
        "no-record": f"generation-e4-v1-{'e' * 64}",
    }
    for name in names.values():
        (cohort / name).mkdir()
    (cohort / names["complete"] / ".cohort-complete.json").write_bytes(b"{}")
    (cohort / names["empty-record"] / ".cohort-complete.json").write_bytes(b"")
    (cohort / names["record-dir"] / ".cohort-complete.json").mkdir()
    (cohort / names["record-link"] / ".cohort-complete.json").symlink_to(cohort / names["complete"] /
                                                                          ".cohort-complete.json")
    # Names that are not generations: never stat'ed, never listed.
    strays = [f"generation-e1-v1-{'a' * 63}", f"generation-e1-v1-{'A' * 64}", f"generation-e1-v1-{'a' * 64}.tmp",
              "staging-repair", "x"]
    for stray in strays:
        (cohort / stray).symlink_to("/nonexistent")
    stat_calls = []
    real_lstat = os.lstat

    def recording_lstat(path, *a, **k):
        stat_calls.append(os.path.basename(os.fspath(path)))
        return real_lstat(path, *a, **k)

    expected = tuple(sorted(f"{C}/{n}" for n in names.values()))
    assert brimsett._generation_relative_roots(tmp_path) == expected
    assert expected[0].startswith(f"{C}/generation-e10-")  # text order: era 10 before era 9
    incomplete = brimsett._incomplete_generation_relative_roots(tmp_path, list(expected) + [expected[0]])
    assert incomplete == tuple(sorted(f"{C}/{names[k]}" for k in ("record-dir", "record-link", "no-record")))

    # The path forms give the same answers, and never look at the strays.
    monkeypatch.setattr(os, "lstat", recording_lstat)
    monkeypatch.setattr(sys, "platform", "win32")
    assert brimsett._generation_relative_roots(tmp_path) == expected
    assert brimsett._incomplete_generation_relative_roots(tmp_path, expected) == incomplete
    monkeypatch.undo()
    assert not set(strays) & set(stat_calls)


def test_an_unreadable_completion_record(tmp_path):
    cohort = tmp_path / C
    name = f"generation-e1-v1-{'a' * 64}"
    (cohort).mkdir()
    (cohort / name).write_bytes(b"")  # not a directory: its record cannot be looked up
    with pytest.raises(Error, match=f"^brimsett generation completion record is unreadable: {C}/{name}/"
                                    r"\.cohort-complete\.json$") as caught:
        brimsett._incomplete_generation_relative_roots(tmp_path, [f"{C}/{name}"])
    assert isinstance(caught.value.__cause__, NotADirectoryError)


def test_open_cohort_directory_hands_over_a_descriptor(published, data_root):
    fd = brimsett._open_cohort_directory(data_root)
    try:
        assert os.path.samestat(os.fstat(fd), os.stat(data_root / C))
        assert os.get_inheritable(fd) is False
    finally:
        os.close(fd)


# ---------------------------------------------------------------- pruning

def lay(data_root, *versions, publish_last=True):
    made = []
    for i, version in enumerate(versions):
        c = Candidate(version=version)
        c.lay_down(data_root, publish=publish_last or i < len(versions) - 1)
        made.append(c)
    return made


def roots(data_root):
    return brimsett._generation_relative_roots(data_root)


def rel(c):
    return brimsett.generation_relative_root(c.manifest)


def test_prune_basics(data_root, fd_guard):
    g1, g2, g3 = lay(data_root, 1, 2, 3)
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=5) == ()
    assert brimsett.prune_superseded_generations(data_root) == (rel(g1),)
    assert roots(data_root) == tuple(sorted([rel(g2), rel(g3)]))
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0,
                                                 keep_relative_roots={rel(g2)}) == ()
    with pytest.raises(Error, match="^protected cohort generation relative root does not name a generation: "):
        brimsett.prune_superseded_generations(data_root, keep_relative_roots=[rel(g2).split("/")[1]])
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0,
                                                 keep_relative_roots=[gen(1, 1, "a")]) == (rel(g2),)
    assert brimsett.load_active_cohort(data_root).relative_root == rel(g3)


# ---------------------------------------------------------------- trees the removal refuses

REMOVAL = ".zentrovel-removal-"
UNSAFE_FILE = "contained directory removal encountered a symlink or unsafe file: "
NON_REGULAR = "contained directory removal encountered a non-regular file: "


def removal_path(c):
    return f"{C}/{REMOVAL}{rel(c).split('/')[1]}"


def refusals_in_context(exc):
    """The removal refusals in an exception's context chain (its own OS cause stands there too)."""
    found = []
    while (exc := exc.__context__) is not None:
        if type(exc) is ValueError:
            found.append(str(exc))
    return found


@pytest.mark.parametrize(
    "kind, planted, message",
    [("symlink", "planted", UNSAFE_FILE), ("fifo", "planted", NON_REGULAR), ("dirlink", "sub/planted", UNSAFE_FILE)],
)
def test_a_refused_tree_does_not_stop_retention(data_root, specials, kind, planted, message, no_hang, fd_guard):
    """A link, a FIFO or a directory holding a link planted in a superseded
    generation: the prune that meets it, and every later one, removes
    everything else it planned and then raises the removal's refusal naming
    what was refused, which stays where it is."""
    g1, g2, g3 = lay(data_root, 1, 2, 3)
    target = data_root / rel(g1) / planted
    target.parent.mkdir(exist_ok=True)
    specials(kind, target)
    refusal = message + removal_path(g1) + "/" + planted
    with pytest.raises(ValueError) as caught:
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert str(caught.value) == refusal
    assert roots(data_root) == (rel(g3),)  # g2, planned after g1, went all the same
    left = data_root / removal_path(g1) / planted
    assert os.path.lexists(left)
    (g4,) = lay(data_root, 4)
    with pytest.raises(ValueError) as caught:
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert str(caught.value) == refusal
    assert roots(data_root) == (rel(g4),)
    with pytest.raises(ValueError) as caught:  # with nothing else to do, too
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert str(caught.value) == refusal
    assert os.path.lexists(left)
    os.unlink(left)
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == ()
    assert os.listdir(data_root / C) == [rel(g4).split("/")[1]]


def test_refusals_come_after_the_rest_the_first_one_raised(data_root, specials, fd_guard):
    g1, g2, g3, g4 = lay(data_root, 1, 2, 3, 4)
    specials("symlink", data_root / rel(g1) / "planted")
    specials("symlink", data_root / rel(g3) / "planted")
    os.rename(data_root / rel(g2), data_root / removal_path(g2))  # what an interrupted prune leaves
    first, second = (UNSAFE_FILE + removal_path(c) + "/planted" for c in (g1, g3))
    with pytest.raises(ValueError) as caught:
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert str(caught.value) == first
    assert refusals_in_context(caught.value) == [second]
    assert not os.path.lexists(data_root / removal_path(g2))
    assert roots(data_root) == (rel(g4),)
    # Refused leftovers come before another interrupted prune's leftover in
    # name order; that one goes all the same.
    g5 = Candidate(version=5)
    g5.lay_down(data_root)
    os.rename(data_root / rel(g4), data_root / removal_path(g4))
    with pytest.raises(ValueError) as caught:
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert str(caught.value) == first and refusals_in_context(caught.value) == [second]
    assert sorted(os.listdir(data_root / C)) == sorted(
        [removal_path(g1).split("/")[1], removal_path(g3).split("/")[1], rel(g5).split("/")[1]])


def test_incomplete_generations_are_kept_and_not_inspected(data_root):
    g1, g2 = lay(data_root, 1, 2)
    g0 = Candidate(version=0)
    building = pathlib.Path(brimsett.create_generation_root(data_root, g0.manifest))
    (building / ".zentrovel-pin-a").write_bytes(b"garbage")  # never read
    (building / ".zentrovel-pin-b").write_bytes(b"garbage")
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (rel(g1),)
    assert rel(g0) in roots(data_root)


@pytest.mark.parametrize(
    "state, message",
    [
        ("missing", "cannot prune generations without a readable active manifest.json"),
        ("malformed", "cannot prune generations without a readable active manifest.json"),
        ("bad version", "manifest version must be an integer"),
        ("unlisted", "active manifest.json does not resolve a present brimsett"),
    ],
)
def test_prune_refusals_on_the_root_manifest(data_root, state, message):
    lay(data_root, 1, 2)
    manifest = data_root / "manifest.json"
    if state == "missing":
        manifest.unlink()
    elif state == "malformed":
        manifest.write_bytes(b"{")
    elif state == "bad version":
        manifest.write_bytes(b'{"era_number": 1}')
    else:
        manifest.write_bytes(manifest_for(1, 99))
    before = roots(data_root)
    with pytest.raises(Error) as caught:
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert str(caught.value) == message
    assert roots(data_root) == before


def test_a_live_pin_protects_and_then_the_generation_goes(data_root):
    (g1,) = lay(data_root, 1)
    child = PinningChild(data_root)
    try:
        lay(data_root, 2)
        assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == ()
        root1 = data_root / rel(g1)
        assert len(markers(root1)) == 1
        child.send("read")
        assert child.line() == "read"
    finally:
        assert child.finish() == 0
    assert markers(data_root / rel(g1)) == []
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (rel(g1),)


def test_a_crashed_reader_is_kept_while_a_zombie_and_reclaimed_after(data_root):
    (g1,) = lay(data_root, 1)
    child = PinningChild(data_root)
    lay(data_root, 2)
    child.send("crash")
    deadline = time.monotonic() + 30
    while pathlib.Path(f"/proc/{child.proc.pid}/stat").read_text().split(")")[-1].split()[0] != "Z":
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == ()  # a zombie is alive
    assert len(markers(data_root / rel(g1))) == 1
    assert child.finish() == -signal.SIGKILL  # reaped
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (rel(g1),)


def test_pid_reuse_refuses_the_prune(data_root):
    (g1,) = lay(data_root, 1)
    lay(data_root, 2)
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        payload = {"pid": child.pid, "schema_version": 1,
                   "start_ticks": brimsett._read_process_start_ticks(child.pid) + 1}
        marker = data_root / rel(g1) / ".zentrovel-pin-x.json"
        marker.write_bytes(brimsett.canonical_json_bytes(payload))
        before = marker.read_bytes()
        with pytest.raises(Error, match="^brimsett pin marker owner identity changed; PID reuse is ambiguous"):
            brimsett.prune_superseded_generations(data_root, keep_superseded=0)
        assert marker.read_bytes() == before and rel(g1) in roots(data_root)
    finally:
        child.kill()
        child.wait()


def test_two_pins_refuse_then_both_markers_are_reclaimed(data_root):
    (g1,) = lay(data_root, 1)
    children = [PinningChild(data_root), PinningChild(data_root)]
    try:
        lay(data_root, 2)
        names = markers(data_root / rel(g1))
        with pytest.raises(Error, match="^brimsett pin marker state is ambiguous: " + ", ".join(names) + "$"):
            brimsett.prune_superseded_generations(data_root, keep_superseded=5,
                                                  keep_relative_roots=[rel(g1)])
        for child in children:
            child.proc.kill()
    finally:
        for child in children:
            child.kill()
    assert brimsett.prune_superseded_generations(data_root, keep_superseded=0) == (rel(g1),)


HOLDER = textwrap.dedent(
    """
    import sys
    from zentrovel.distribution.lock import acquire_distribution_lock
    with acquire_distribution_lock(sys.argv[1]):
        print("held", flush=True)
        sys.stdin.readline()
    """
)


def test_the_prune_waits_for_the_lock(data_root):
    (g1,) = lay(data_root, 1)
    lay(data_root, 2)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(data_root)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        pruner = subprocess.Popen(
            [sys.executable, "-c", "import sys; from zentrovel.distribution import brimsett; "
             "print(brimsett.prune_superseded_generations(sys.argv[1], keep_superseded=0), flush=True)",
             str(data_root)], stdout=subprocess.PIPE, text=True)
        wait_until_waiting_for_a_lock(pruner.pid)
        assert pruner.poll() is None and rel(g1) in roots(data_root)
        holder.stdin.write("\n")
        holder.stdin.flush()
        out, _ = pruner.communicate(timeout=60)
        assert rel(g1) in out and rel(g1) not in roots(data_root)
    finally:
        holder.kill()
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()


def test_with_the_lock_held_in_process(data_root):
    (g1,) = lay(data_root, 1)
    lay(data_root, 2)
    with lock.acquire_distribution_lock(data_root):
        assert brimsett.prune_superseded_generations(data_root, keep_superseded=0,
                                                     _exclusive_lock_held=True) == (rel(g1),)


def test_a_lock_that_cannot_be_taken_reads_nothing(data_root, monkeypatch):
    lay(data_root, 1)
    calls = []

    def refusing(base_dir, *, exclusive):
        calls.append((base_dir, exclusive))
        raise TimeoutError("distribution lock not acquired within 0 s")

    class Watching(kestrane.PinnedRoot):
        def __init__(self, *a, **k):
            raise AssertionError("the data root was pinned")

    monkeypatch.setattr(brimsett, "acquire_distribution_lock", refusing)
    monkeypatch.setattr(brimsett, "PinnedRoot", Watching)
    with pytest.raises(TimeoutError):
        brimsett.prune_superseded_generations(data_root)
    assert calls == [(data_root, True)]


def test_the_lock_scope_receives_the_failure(data_root, monkeypatch):
    seen = []

    class Scope:
        def __enter__(self):
            return "ignored"

        def __exit__(self, *exc):
            seen.append(exc[0])
            return False

    monkeypatch.setattr(brimsett, "acquire_distribution_lock", lambda base, *, exclusive: Scope())
    with pytest.raises(Error):
        brimsett.prune_superseded_generations(data_root)
    assert seen == [Error]


class SwappingRoot(kestrane.PinnedRoot):
    """Calls `action` right after the second read of the data root's manifest.json."""

    action = None
    reads = 0

    def read_regular_file(self, relative_path, *, label):
        data = super().read_regular_file(relative_path, label=label)
        if relative_path == "manifest.json" and label == "active manifest.json":
            type(self).reads += 1
            if type(self).reads == 2 and type(self).action:
                type(self).action()
        return data


def test_a_manifest_replaced_meanwhile_refuses(data_root, monkeypatch):
    g1, g2 = lay(data_root, 1, 2)

    def replace():
        (data_root / "manifest.json").write_bytes(g2.manifest + b" ")

    SwappingRoot.reads = 0
    monkeypatch.setattr(SwappingRoot, "action", staticmethod(lambda: None))
    monkeypatch.setattr(brimsett, "PinnedRoot", SwappingRoot)
    original = SwappingRoot.read_regular_file

    def first_read_then_replace(self, relative_path, *, label):
        data = original(self, relative_path, label=label)
        if relative_path == "manifest.json" and SwappingRoot.reads == 1:
            replace()
        return data

    monkeypatch.setattr(SwappingRoot, "read_regular_file", first_read_then_replace)
    with pytest.raises(Error, match="^active manifest.json changed while superseded generations were planned$"):
        brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    assert rel(g1) in roots(data_root)


def test_r3_a_completed_unpublished_generation_can_be_pruned(data_root):
    g1, = lay(data_root, 1)
    g_new = Candidate(version=5)
    g_new.lay_down(data_root, publish=False)
    assert rel(g_new) in brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    with pytest.raises(FileNotFoundError):
        brimsett.publish_manifest(data_root, g_new.manifest)
    assert (data_root / "manifest.json").read_bytes() == g1.manifest


def test_f3_removals_stay_in_the_proven_data_root(tmp_path, monkeypatch):
    a, b = tmp_path / "A", tmp_path / "B"
    a.mkdir()
    b.mkdir()
    shared = Candidate(version=1)
    shared.lay_down(a)
    lay(a, 2)                    # A: the shared generation is superseded
    shared.lay_down(b)           # B: the same generation is the active one

    def swap():
        os.rename(a, tmp_path / "swap")
        os.rename(b, a)
        os.rename(tmp_path / "swap", b)

    SwappingRoot.reads = 0
    monkeypatch.setattr(SwappingRoot, "action", staticmethod(swap))
    monkeypatch.setattr(brimsett, "PinnedRoot", SwappingRoot)
    with pytest.raises(ValueError, match="pinned root canonical path changed"):
        brimsett.prune_superseded_generations(a, keep_superseded=0)
    monkeypatch.undo()
    # A's directory now lives at B's path and lost its superseded generation;
    # the other data root, now at A's path, keeps its active generation whole.
    selection = brimsett.load_generation(a, shared.manifest)
    assert selection.relative_root == rel(shared)
    assert rel(shared) not in roots(b)


def test_f3_under_a_looping_swap(tmp_path):
    a, b = tmp_path / "A", tmp_path / "B"
    a.mkdir()
    b.mkdir()
    shared = Candidate(version=1)
    shared.lay_down(a)
    lay(a, 2)
    shared.lay_down(b)
    swapper = subprocess.Popen([sys.executable, "-c", LOOPING_SWAPPER, str(a), str(b), str(tmp_path / "spare"), "3"])
    outcomes = set()
    try:
        while swapper.poll() is None:
            try:
                brimsett.prune_superseded_generations(a, keep_superseded=0)
                outcomes.add("pruned")
            except ValueError as exc:
                assert "pinned root" in str(exc) or "changed" in str(exc) or isinstance(exc, Error), exc
                outcomes.add("refused")
            except FileNotFoundError:
                outcomes.add("absent")
    finally:
        swapper.wait(timeout=30)
    # Wherever the other data root now is, its active generation loads in full.
    loaded = []
    for base in (a, b):
        active = base / "manifest.json"
        if active.exists() and active.read_bytes() == shared.manifest:
            loaded.append(brimsett.load_generation(base, shared.manifest))
    assert loaded, outcomes


STRESS_SECONDS = 20

STRESS_COMMON = """
import errno, hashlib, json, os, sys, time
from brimsett_support import Candidate
from zentrovel.distribution import brimsett, lock
base, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
def descriptors():
    return sorted(os.listdir("/proc/self/fd"))
report = {"unexpected": [], "counts": {}}
def count(key):
    report["counts"][key] = report["counts"].get(key, 0) + 1
"""

STRESS_READER = STRESS_COMMON + """
before = None
while time.monotonic() < end:
    stage = "entering"
    try:
        with brimsett.pin_active_cohort(base) as pinned:
            stage = "inside"
            for path in pinned.selection.active_relative_paths:
                data = pinned.read_manifest_file(path, label="member")
                enrolled = pinned.selection.artifact_identities[path]
                if hashlib.sha256(data).hexdigest() != enrolled["sha256"] or len(data) != enrolled["size_bytes"]:
                    report["unexpected"].append("bytes differ from the enrolment: " + path)
            pinned.root.assert_root_unchanged()
            stage = "leaving"
        count("read")
    except (OSError, ValueError) as exc:
        # Before its marker exists a reader is unannounced and the generation
        # it opens may go; a pin handed out keeps its generation to the end of
        # the block. Leaving re-proves the generation once more after the
        # marker is gone, when a prune may just have removed it.
        if stage == "inside":
            report["unexpected"].append("inside the pin: " + repr(exc))
        else:
            count(stage + ": " + type(exc).__name__)
    except BaseException as exc:
        report["unexpected"].append(repr(exc))
    if before is None:
        before = descriptors()
report["leaked"] = before is not None and descriptors() != before
print(json.dumps(report))
"""

STRESS_PUBLISHER = STRESS_COMMON + """
candidates = [Candidate(version=v) for v in (1, 2, 3)]
before, turn = None, 0
while time.monotonic() < end:
    c = candidates[turn % 3]
    turn += 1
    relative = brimsett.generation_relative_root(c.manifest)
    with lock.acquire_distribution_lock(base):
        try:
            if not os.path.isdir(os.path.join(base, relative)):
                c.lay_down(base, publish=False)
                count("recreated")
            brimsett.publish_manifest(base, c.manifest)
        except (OSError, ValueError) as exc:
            # A tree the pruner left half removed (a reader marker arrived
            # meanwhile): cleared here, laid down again on its next turn.
            count("publish failed: " + type(exc).__name__)
            brimsett.remove_contained_directory_tree(base, relative, missing_ok=True)
            continue
        try:
            brimsett.load_generation(base, c.manifest)
            count("published")
        except BaseException as exc:
            report["unexpected"].append("a published generation does not load: " + repr(exc))
    if before is None:
        before = descriptors()
    time.sleep(0.01)
report["leaked"] = before is not None and descriptors() != before
print(json.dumps(report))
"""

STRESS_PRUNER = STRESS_COMMON + """
before = None
while time.monotonic() < end:
    try:
        brimsett.prune_superseded_generations(base, keep_superseded=0)
        count("pruned")
    except brimsett.BrimsettError as exc:
        text = str(exc)
        if text.startswith(("brimsett pin marker", "cannot prove brimsett pin owner")):
            count("marker state")
        else:
            report["unexpected"].append(text)
    except OSError as exc:
        # A directory of the tree is no longer empty when it is removed.
        if exc.errno in (errno.ENOTEMPTY, errno.EEXIST):
            count("tree gained an entry: " + type(exc).__name__)
        else:
            report["unexpected"].append(repr(exc))
    except ValueError as exc:
        # The same race seen by the removal walk: a reader's marker (or its
        # staging file) listed by the walk and then renamed or removed before
        # the walk reaches it is reported as an entry that could not be
        # opened or unlinked, its not-found error as the cause.
        if (str(exc).startswith("contained directory removal encountered a symlink or unsafe file: ")
                and isinstance(exc.__cause__, FileNotFoundError)):
            count("tree changed during removal")
        else:
            report["unexpected"].append(repr(exc) + " caused by " + repr(exc.__cause__))
    except BaseException as exc:
        report["unexpected"].append(repr(exc))
    if before is None:
        before = descriptors()
report["leaked"] = before is not None and descriptors() != before
print(json.dumps(report))
"""


def test_stress_readers_publisher_and_pruner(data_root):
    Candidate(version=1).lay_down(data_root)
    # The children import the support module from this folder.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(__file__).parent))
    scripts = [STRESS_READER] * 4 + [STRESS_PUBLISHER, STRESS_PRUNER]
    procs = [subprocess.Popen([sys.executable, "-c", script, str(data_root), str(STRESS_SECONDS)],
                              stdout=subprocess.PIPE, text=True, env=env) for script in scripts]
    reports = []
    for proc in procs:
        out, _ = proc.communicate(timeout=STRESS_SECONDS + 120)
        assert proc.returncode == 0
        reports.append(json.loads(out))
    for report in reports:
        assert report["unexpected"] == [] and report["leaked"] is False, report
    assert all(r["counts"].get("read") for r in reports[:4]), reports
    assert reports[4]["counts"].get("published"), reports[4]
    assert reports[5]["counts"].get("pruned"), reports[5]
    # Afterwards a quiet prune succeeds and no marker is left anywhere.
    brimsett.prune_superseded_generations(data_root, keep_superseded=0)
    for relative in roots(data_root):
        assert markers(data_root / relative) == []
    active = brimsett.load_active_cohort(data_root, required=True)
    assert roots(data_root) == (active.relative_root,)
    assert os.listdir(data_root / C) == [active.relative_root.split("/")[1]]  # no removal leftovers
