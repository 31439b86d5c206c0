"""Publications that rename by name, with the named leaf swapped for a
directory between its proof and the rename: whatever reaches the
destination name without being the proven file is taken out again, and the
call raises its changed-before-publish error."""

import errno
import os
import subprocess
import sys
import time

import pytest

from zentrovel.distribution import kestrane as K

from .conftest import UNPRIVILEGED, as_unprivileged, same_descriptors
from .kestrane_io_support import tree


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


@pytest.mark.parametrize("kind", ["empty", "holding a link"])
@pytest.mark.parametrize("case", ["move", "replace", "write_atomic"])
def test_a_directory_swapped_in_before_the_rename_is_taken_out(scene, monkeypatch, case, kind):
    s, d, outside = scene
    message, nth, published = CASES[case]
    published = s.parent / published
    origin = {}

    def swap():
        origin["at"] = staging_name(d, "out") if case == "write_atomic" else s / "f"
        plant(origin["at"], outside, kind)

    before_outside = tree(outside)
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            publish(case, s, d, seam(swap, nth), monkeypatch)
    assert type(caught.value) is ValueError and str(caught.value) == message
    # Nothing under the destination name; the planted directory is gone when
    # empty, else back at the name it came from.
    assert not os.path.lexists(published)
    if kind == "empty":
        assert not os.path.lexists(origin["at"])
    else:
        assert tree(origin["at"]) == {"escape": ("link", str(outside))}
    assert tree(outside) == before_outside


def test_a_directory_that_cannot_be_taken_out_is_named(tmp_path):
    """As an unprivileged caller: the destination directory is sticky and the
    planted directory another user's, so it can be neither removed nor moved
    back from there; the call names the entry it had to leave."""
    if os.geteuid() != 0:
        pytest.skip("needs a second user to own the planted directory")
    base = tmp_path / "base"
    (base / "src").mkdir(parents=True)
    (base / "pub").mkdir()
    os.chmod(base, 0o755)
    os.chmod(base / "src", 0o777)
    os.chmod(base / "pub", 0o1777)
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
        os.unlink("f", dir_fd=src_fd)
        os.rename("planted", "f", src_dir_fd=src_fd, dst_dir_fd=src_fd)

    with K._PosixPinnedRoot(base / "src") as source, seam(swap, 1)(base / "pub") as destination:

        def body():
            with same_descriptors():
                with pytest.raises(ValueError) as caught:
                    source.move_regular_file_to("f", destination, "out")
            assert str(caught.value) == "contained move source changed before publish: out"
            cause = caught.value.__cause__
            assert isinstance(cause, OSError) and cause.errno == errno.EPERM and cause.filename == "out"

        try:
            as_unprivileged(body)
        finally:
            os.close(src_fd)
    assert tree(base / "pub") == {"out": ("dir", None), "out/kept": ("file", b"theirs")}
    assert not os.path.lexists(base / "src" / "f")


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
