"""Publications with a named leaf swapped for a directory between its proof
and the rename. A move or replacement publishes the proven file by its
descriptor, so a directory planted at the source name never crosses into
the destination directory; where a rename by name publishes (the atomic
write and copy within one directory, or a move of a file that cannot be
linked), a directory that reaches the destination name without being the
proven file is dealt with inside the directory where it stands. Either way
the call raises its changed-before-publish error."""

import contextlib
import errno
import mmap
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from zentrovel.distribution import kestrane as K

from .conftest import UNPRIVILEGED, as_unprivileged, same_descriptors
from .kestrane_io_support import tree
from .kestrane_isolation import run_child, staging_shim  # noqa: F401 (fixture)


@pytest.fixture
def scene(tmp_path):
    """s/f and s/pub/ (the source side), d/ (the destination side), and a
    directory outside both."""
    s, d, outside = tmp_path / "s", tmp_path / "d", tmp_path / "outside"
    for p in (s / "pub", d, outside):
        p.mkdir(parents=True)
    (s / "f").write_bytes(b"payload")
    (outside / "secret").write_bytes(b"outside")
    return s, d, outside


class AtLastLeafCheck(K._PosixPinnedRoot):
    """Runs `action()` right after the call's `nth` destination leaf check:
    the last one before the rename."""

    action = None
    nth = 1

    def _assert_replaceable_leaf(self, parent_descriptor, name, *, safe_path, allow_replace):
        super()._assert_replaceable_leaf(parent_descriptor, name, safe_path=safe_path, allow_replace=allow_replace)
        self.checks = getattr(self, "checks", 0) + 1
        if self.checks == self.nth:
            type(self).action()


def seam(action, nth):
    return type("Seam", (AtLastLeafCheck,), {"action": staticmethod(action), "nth": nth})


# Each publication: its post-rename message, which leaf check comes last,
# and where its destination lies.
CASES = {
    "move": ("contained move source changed before publish: f", 1, "d/out"),
    "replace": ("contained replacement source changed before publish: f", 1, "s/pub/out"),
    "write_atomic": ("contained file staging leaf changed during publish: out", 2, "d/out"),
    "copy": (None, 1, "d/out"),
}


def publish(case, s, d, root_class, monkeypatch):
    if case == "move":
        with K._PosixPinnedRoot(s) as source, root_class(d) as destination:
            source.move_regular_file_to("f", destination, "out")
    elif case == "replace":
        with root_class(s) as root:
            root.replace_regular_file("f", "pub/out")
    elif case == "write_atomic":
        with root_class(d) as root:
            root.write_atomic("out", b"payload", allow_replace=True)
    else:
        monkeypatch.setattr(K, "PinnedRoot", root_class)
        K.copy_contained_regular_file(s, "f", d, "out")


def staging_name(directory, leaf):
    (name,) = [n for n in os.listdir(directory) if n.startswith(f".{leaf}.") and n.endswith(".tmp")]
    return directory / name


def plant(at, outside, kind):
    """A directory at `at` in place of the file there: empty, or holding a
    link to the outside directory."""
    os.unlink(at)
    at.mkdir()
    if kind == "holding a link":
        os.symlink(outside, at / "escape")


def planted(kind, outside):
    return {} if kind == "empty" else {"escape": ("link", str(outside))}


@pytest.mark.parametrize("kind", ["empty", "holding a link"])
def test_a_directory_swapped_for_the_staging_file_is_taken_out(scene, monkeypatch, kind):
    """Within the one directory the staging file shares with the
    destination, the directory that the rename published is removed when
    empty, else put back under the staging name."""
    s, d, outside = scene
    message, nth, published = CASES["write_atomic"]
    published = s.parent / published
    origin = {}

    def swap():
        origin["at"] = staging_name(d, "out")
        plant(origin["at"], outside, kind)

    before_outside = tree(outside)
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            publish("write_atomic", s, d, seam(swap, nth), monkeypatch)
    assert type(caught.value) is ValueError and str(caught.value) == message
    assert not os.path.lexists(published)
    if kind == "empty":
        assert not os.path.lexists(origin["at"])
    else:
        assert tree(origin["at"]) == planted(kind, outside)
    assert tree(outside) == before_outside


@pytest.mark.parametrize("proven", ["renamed away", "unlinked"])
@pytest.mark.parametrize("kind", ["empty", "holding a link"])
@pytest.mark.parametrize("case", ["move", "replace"])
def test_a_directory_swapped_for_the_source_never_crosses(scene, monkeypatch, case, kind, proven):
    """The file opened and proven is published by its descriptor, so the
    directory planted at the source name stays in the source directory; the
    proven file reaches the destination while it still has a name."""
    s, d, outside = scene
    message, nth, published = CASES[case]
    published = s.parent / published
    inode = os.stat(s / "f").st_ino

    def swap():
        if proven == "renamed away":
            os.link(s / "f", s / "kept")
        plant(s / "f", outside, kind)

    before_outside = tree(outside)
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            publish(case, s, d, seam(swap, nth), monkeypatch)
    assert type(caught.value) is ValueError and str(caught.value) == message
    assert tree(s / "f") == planted(kind, outside)
    if proven == "renamed away":
        assert os.stat(published).st_ino == inode == os.stat(s / "kept").st_ino
        assert published.read_bytes() == b"payload"
    else:
        assert not os.path.lexists(published)
    # Nothing of the call's own is left in either directory.
    assert not [n for n in os.listdir(s) + os.listdir(published.parent) if n.endswith(".tmp")]
    assert tree(outside) == before_outside


@pytest.mark.parametrize("sticky", [False, True], ids=["moved aside", "left"])
def test_a_file_that_cannot_be_linked_is_moved_by_name(tmp_path, sticky):
    """As an unprivileged caller, whom protected hard links refuse a link to
    another user's file: the move falls back to the rename by name, which
    carries the directory planted at the source name into the destination.
    There it is moved aside to a name of the call's own, never back; in a
    sticky directory, where the planted directory (another user's) can be
    neither removed nor moved, the call names the entry it had to leave."""
    if os.geteuid() != 0:
        pytest.skip("needs a second user to own the planted directory")
    base = tmp_path / "base"
    (base / "src").mkdir(parents=True)
    (base / "pub").mkdir()
    os.chmod(base, 0o755)
    os.chmod(base / "src", 0o777)
    os.chmod(base / "pub", 0o1777 if sticky else 0o777)
    (base / "src" / "f").write_bytes(b"payload")
    planted = base / "src" / "planted"
    planted.mkdir()
    (planted / "kept").write_bytes(b"theirs")
    os.chmod(planted, 0o777)
    os.chown(planted, UNPRIVILEGED - 1, UNPRIVILEGED - 1)
    # The caller cannot reach tmp_path by name: the swap works from a
    # descriptor of the source directory.
    src_fd = os.open(base / "src", os.O_RDONLY | os.O_DIRECTORY)

    def swap():
        os.rename("f", "kept", src_dir_fd=src_fd, dst_dir_fd=src_fd)
        os.rename("planted", "f", src_dir_fd=src_fd, dst_dir_fd=src_fd)

    with K._PosixPinnedRoot(base / "src") as source, seam(swap, 1)(base / "pub") as destination:

        def body():
            with same_descriptors():
                with pytest.raises(ValueError) as caught:
                    source.move_regular_file_to("f", destination, "out")
            if sticky:
                assert str(caught.value) == "contained move source changed before publish: out"
                cause = caught.value.__cause__
                assert isinstance(cause, OSError) and cause.errno == errno.EPERM and cause.filename == "out"
            else:
                assert str(caught.value) == "contained move source changed before publish: f"
                (note,) = caught.value.__notes__
                assert re.fullmatch(r"the entry found at out now stands at \.out\.\d+\.\d+\.[0-9a-f]{16}\.tmp", note)

        try:
            as_unprivileged(body)
        finally:
            os.close(src_fd)
    theirs = {"out/kept": ("file", b"theirs")}
    if sticky:
        assert tree(base / "pub") == {"out": ("dir", None), **theirs}
    else:
        ((aside, kind),) = [(p, k) for p, (k, _) in tree(base / "pub").items() if "/" not in p]
        assert kind == "dir" and tree(base / "pub" / aside) == {"kept": ("file", b"theirs")}
    # The proven file keeps the name the swap gave it.
    assert tree(base / "src") == {"kept": ("file", b"payload")}


def test_an_unlinkable_file_is_still_moved(tmp_path):
    """Protected hard links refuse the unprivileged caller a link to another
    user's file; the rename by name moves it as before."""
    if os.geteuid() != 0:
        pytest.skip("needs to drop to another user")
    for name in ("src", "pub"):
        (tmp_path / name).mkdir()
        os.chmod(tmp_path / name, 0o777)
    os.chmod(tmp_path, 0o755)
    (tmp_path / "src" / "f").write_bytes(b"payload")
    inode = os.stat(tmp_path / "src" / "f").st_ino

    with K._PosixPinnedRoot(tmp_path / "src") as source, K._PosixPinnedRoot(tmp_path / "pub") as destination:

        def body():
            with pytest.raises(PermissionError):
                os.link("f", "probe", src_dir_fd=source._descriptor, dst_dir_fd=destination._descriptor)
            with same_descriptors():
                source.move_regular_file_to("f", destination, "out")

        as_unprivileged(body)
    assert os.listdir(tmp_path / "src") == [] and os.listdir(tmp_path / "pub") == ["out"]
    assert os.stat(tmp_path / "pub" / "out").st_ino == inode


# ---------------------------------------------------------------- a looping second process

# Each time the caller signals that a call has passed its last leaf check,
# answers "go" and then, a random while later, swaps the watched name (or
# every staging and temporary name) for a directory of its own holding a
# link to the outside: the swap lands before, during or after the rename.
PLANTER = r"""
import os, random, sys
watch, leaf, outside = sys.argv[1:4]
n = 0
print("ready", flush=True)
while sys.stdin.buffer.read(1):
    sys.stdout.write("go\n")
    sys.stdout.flush()
    for _ in range(random.randrange(100)):
        pass
    try:
        names = [leaf] if leaf else [x for x in os.listdir(watch) if x.endswith(".tmp")]
        for name in names:
            at = os.path.join(watch, name)
            if not os.path.isfile(at) or os.path.islink(at):
                continue
            n += 1
            mine = os.path.join(watch, "mine.%d" % n)
            os.mkdir(mine)
            os.symlink(outside, os.path.join(mine, "escape"))
            os.unlink(at)
            os.rename(mine, at)
    except OSError:
        pass
    sys.stdout.write("done\n")
    sys.stdout.flush()
"""

ROUNDS = {"move": 1000, "replace": 1000, "write_atomic": 1000, "copy": 400}


@pytest.mark.parametrize("case", sorted(CASES))
def test_publications_racing_a_directory_planter(scene, monkeypatch, case):
    s, d, outside = scene
    _, nth, published = CASES[case]
    published = s.parent / published
    before_outside = tree(outside)
    # The planter writes the source directory (move, replace) or the
    # destination directory (the staging and temporary names).
    watch, leaf = (s, "f") if case in ("move", "replace") else (d, "")
    planter = subprocess.Popen([sys.executable, "-c", PLANTER, str(watch), leaf, str(outside)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    swaps_on_their_way = [0]

    def signal():
        planter.stdin.write("x")
        planter.stdin.flush()
        assert planter.stdout.readline() == "go\n"  # the swap is on its way
        swaps_on_their_way[0] += 1

    def wait_for_the_swaps():
        # A swap still on its way when the call returned must not land in
        # the next round's set-up (a planted directory where it writes f).
        while swaps_on_their_way[0]:
            assert planter.stdout.readline() == "done\n"
            swaps_on_their_way[0] -= 1

    outcomes = {}
    try:
        assert planter.stdout.readline() == "ready\n"
        with same_descriptors():
            for _ in range(ROUNDS[case]):
                wait_for_the_swaps()
                # A free destination name, which a planted directory could take.
                if os.path.lexists(published):
                    os.unlink(published)
                if case in ("move", "replace"):
                    if os.path.lexists(s / "f"):
                        os.rename(s / "f", s / f"taken.{time.monotonic_ns()}")
                    (s / "f").write_bytes(b"payload")
                try:
                    publish(case, s, d, seam(signal, nth), monkeypatch)
                    outcome = "published"
                except (OSError, ValueError) as exc:
                    # Never the published name's removal failing on a planted
                    # directory in place of the call's own error.
                    assert not (isinstance(exc, OSError) and exc.filename == "out"), exc
                    outcome = str(exc) if isinstance(exc, ValueError) else type(exc).__name__
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                assert not os.path.isdir(published) or os.path.islink(published), outcomes
    finally:
        planter.stdin.close()
        planter.wait(timeout=30)
        planter.stdout.close()
    assert planter.returncode == 0
    assert "published" in outcomes, outcomes
    assert tree(outside) == before_outside
    if os.path.lexists(published):
        assert published.is_file() and not published.is_symlink()
        assert published.read_bytes() == b"payload"


# ---------------------------------------------------------------- the destination name exchanged after the rename

EXCHANGE_SCRIPT = """
import json, os
from zentrovel.distribution import kestrane as K
s, d, outside, case = {s!r}, {d!r}, {outside!r}, {case!r}
destination = os.path.join(s, "pub") if case == "replace" else d
os.mkdir(os.path.join(destination, "mine"))
os.symlink(outside, os.path.join(destination, "mine", "escape"))
out = {{}}
try:
    if case == "move":
        with K._PosixPinnedRoot(s) as source, K._PosixPinnedRoot(d) as root:
            source.move_regular_file_to("f", root, "out")
    elif case == "replace":
        with K._PosixPinnedRoot(s) as root:
            root.replace_regular_file("f", "pub/out")
    else:
        with K._PosixPinnedRoot(d) as root:
            root.write_atomic("out", b"payload", allow_replace=True)
except ValueError as e:
    out["error"] = str(e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("case", ["move", "replace", "write_atomic"])
def test_a_directory_exchanged_in_right_after_the_rename_stays_where_it_was_made(scene, staging_shim, case):
    """A writer of the destination directory alone exchanges a directory of
    its own (holding a link to the outside) with the published name right
    after the publishing rename: the call raises its changed error, the
    directory goes back under the call's staging name in that directory,
    never into the source directory, and the proven file stays reachable."""
    s, d, outside = scene
    message = CASES[case][0]
    destination = s / "pub" if case == "replace" else d
    before_outside = tree(outside)
    out = run_child(EXCHANGE_SCRIPT.format(s=str(s), d=str(d), outside=str(outside), case=case),
                    preload=staging_shim, exchange_destination_after_rename=True)
    assert out["error"] == message
    found = tree(destination)
    # The exchange put the published file under "mine"; the directory that
    # took the published name went back to the staging name it came from.
    assert found.pop("mine") == ("file", b"payload")
    (staging,) = [p for p in found if "/" not in p]
    assert re.fullmatch(r"\.out\.\d+\.\d+\.[0-9a-f]{16}\.tmp", staging)
    assert found == {staging: ("dir", None), f"{staging}/escape": ("link", str(outside))}
    if case != "write_atomic":
        # Not published: the proven file keeps its source name too.
        assert os.stat(s / "f").st_ino == os.stat(destination / "mine").st_ino
    assert sorted(os.listdir(s)) == ["f", "pub"]
    assert tree(outside) == before_outside


# A writer of the destination directory alone, exchanging a directory of its
# own (holding a link to the outside) with the destination name as fast as
# it can, until told to stop. The first byte of the shared control file
# pauses it: the test writes 1 and waits for the 2 it answers, then writes 0.
EXCHANGER = r"""
import ctypes, mmap, os, sys
directory, outside, control = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
os.mkdir("mine", dir_fd=fd)
os.symlink(outside, "mine/escape", dir_fd=fd)
with open(control, "r+b") as f:
    flag = mmap.mmap(f.fileno(), 1)
print("ready", flush=True)
exchanged = 0
while flag[0] != 3:
    if flag[0] == 1:
        flag[0] = 2
    elif flag[0] == 0 and libc.renameat2(fd, b"mine", fd, b"out", 2) == 0:  # RENAME_EXCHANGE
        exchanged += 1
print(exchanged, flush=True)
"""


class Exchanger:
    """The exchanger process, with a pause for looking at the directories."""

    def __init__(self, directory, outside, control):
        control.write_bytes(b"\0")
        self._file = open(control, "r+b")
        self.flag = mmap.mmap(self._file.fileno(), 1)
        self.process = subprocess.Popen([sys.executable, "-c", EXCHANGER, str(directory), str(outside),
                                         str(control)], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n"

    @contextlib.contextmanager
    def paused(self):
        self.flag[0] = 1
        deadline = time.monotonic() + 10
        while self.flag[0] != 2:
            assert time.monotonic() < deadline and self.process.poll() is None
        try:
            yield
        finally:
            self.flag[0] = 0

    def stop(self):
        """Stops it; returns how many exchanges it made."""
        self.flag[0] = 3
        exchanged = int(self.process.communicate(timeout=30)[0])
        self.flag.close()
        self._file.close()
        assert self.process.returncode == 0
        return exchanged


def files_holding(directories, content):
    return [p for top in directories for p in Path(top).rglob("*")
            if p.is_file() and not p.is_symlink() and p.read_bytes() == content]


@pytest.mark.parametrize("case", ["move", "replace", "write_atomic"])
def test_publications_racing_a_destination_exchanger(scene, tmp_path, case):
    """Each round publishes a file of its own while another process keeps
    exchanging its directory with the destination name. Whatever the
    timing, the exchanger's directory never leaves the destination
    directory, the source directory only ever holds the round's file, and
    each round's file is still reachable after its call."""
    s, d, outside = scene
    destination = s / "pub" if case == "replace" else d
    before_outside = tree(outside)
    exchanger = Exchanger(destination, outside, tmp_path / "control")
    outcomes = {}
    try:
        with same_descriptors():
            deadline = time.monotonic() + 2.0
            n = 0
            while time.monotonic() < deadline:
                n += 1
                content = b"round %d" % n
                try:
                    if case == "write_atomic":
                        with K._PosixPinnedRoot(d) as root:
                            root.write_atomic("out", content, allow_replace=True)
                    else:
                        (s / "f").write_bytes(content)
                        if case == "move":
                            with K._PosixPinnedRoot(s) as source, K._PosixPinnedRoot(d) as root:
                                source.move_regular_file_to("f", root, "out")
                        else:
                            with K._PosixPinnedRoot(s) as root:
                                root.replace_regular_file("f", "pub/out")
                    outcome = "published"
                except (OSError, ValueError) as exc:
                    outcome = str(exc).split(": ")[0] if isinstance(exc, ValueError) else type(exc).__name__
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                with exchanger.paused():
                    # Only the round's own file ever stands in the source directory.
                    if case != "write_atomic":
                        assert sorted(os.listdir(s)) in (["f", "pub"], ["pub"]), (n, os.listdir(s))
                        if (s / "f").exists():
                            assert (s / "f").read_bytes() == content and not (s / "f").is_symlink()
                    if case != "write_atomic" or outcome == "published":
                        assert files_holding([s, destination], content), (n, outcomes)
    finally:
        exchanged = exchanger.stop()
    assert exchanged > 0
    assert "published" in outcomes, outcomes
    # The exchanger's directory, with its link, is in the destination
    # directory: under its own name, the destination name or a staging name.
    homes = [p for p, (kind, _) in tree(destination).items() if kind == "link"]
    assert len(homes) == 1 and homes[0].endswith("/escape"), homes
    assert tree(outside) == before_outside
    print(case, n, "rounds", exchanged, "exchanges", outcomes)
