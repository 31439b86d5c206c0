"""Replace and move of contained regular files by one proven rename."""

import errno
import os
import stat
import tempfile

import pytest

from .kestrane_io_support import FifoWatchdog, PinnedRoot, entries, umask  # noqa: F401 (fixture)
from .kestrane_isolation import run_child, staging_shim  # noqa: F401 (fixture)

NOT_REGULAR_DESTINATION = "contained file destination is a symlink or non-regular file: "


@pytest.fixture
def base(tmp_path):
    base = tmp_path / "root"
    base.mkdir()
    (base / "src").write_bytes(b"source")
    return base


@pytest.fixture
def other(tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    return other


@pytest.fixture
def roots(base, other, umask, fd_guard):
    with PinnedRoot(base) as root, PinnedRoot(other) as destination:
        yield root, destination


# The two operations, each as (call, source texts, where the destination lives).
def replace(roots, source, destination):
    roots[0].replace_regular_file(source, destination)


def move(roots, source, destination):
    roots[0].move_regular_file_to(source, roots[1], destination)


OPERATIONS = [
    pytest.param(replace, "contained replacement", "base", id="replace"),
    pytest.param(move, "contained move", "other", id="move"),
]


@pytest.mark.parametrize("operation, texts, side", OPERATIONS)
def test_renames_into_new_directories(roots, base, other, operation, texts, side):
    destination = {"base": base, "other": other}[side]
    operation(roots, "src", "a/b/dst")
    assert (destination / "a" / "b" / "dst").read_bytes() == b"source"
    assert not (base / "src").exists()
    assert stat.S_IMODE(os.stat(destination / "a").st_mode) == 0o755
    assert stat.S_IMODE(os.stat(destination / "a" / "b").st_mode) == 0o755


@pytest.mark.parametrize("operation, texts, side", OPERATIONS)
def test_replaces_an_existing_regular_file(roots, base, other, operation, texts, side):
    destination = {"base": base, "other": other}[side]
    (destination / "dst").write_bytes(b"old")
    operation(roots, "src", "dst")
    assert (destination / "dst").read_bytes() == b"source"


def test_same_name_and_two_names_of_one_file(roots, base):
    root, _ = roots
    root.replace_regular_file("src", "src")
    assert (base / "src").read_bytes() == b"source"
    os.link(base / "src", base / "twin")
    root.replace_regular_file("src", "twin")
    assert entries(base) == ["src", "twin"]
    root.move_regular_file_to("src", root, "moved")  # a move within one root
    assert entries(base) == ["moved", "twin"]


@pytest.mark.parametrize("operation, texts, side", OPERATIONS)
def test_source_refusals(roots, base, other, operation, texts, side):
    # Missing: the open's own error, and no destination directory is made.
    with pytest.raises(FileNotFoundError) as missing:
        operation(roots, "none", "new/dst")
    assert missing.value.errno == errno.ENOENT
    assert entries(other) == [] and "new/" not in entries(base)
    # A link at the source is not followed and nothing moves.
    os.symlink("src", base / "link")
    with pytest.raises(OSError) as link:
        operation(roots, "link", "dst")
    assert link.value.errno == errno.ELOOP and os.path.islink(base / "link")
    # A directory or a FIFO (which must not be waited on) is not regular.
    (base / "dir").mkdir()
    os.mkfifo(base / "fifo")
    for name in ("dir", "fifo"):
        with FifoWatchdog(base / "fifo") as watchdog:
            with pytest.raises(ValueError) as caught:
                operation(roots, name, "dst")
        assert not watchdog.hung
        assert str(caught.value) == texts + " source must be regular: " + name
    # A missing parent on the source side.
    with pytest.raises(FileNotFoundError, match=f"^{texts} source has a missing parent: x/src$"):
        operation(roots, "x/src", "dst")
    assert (base / "src").read_bytes() == b"source"
    assert entries(other) == []


@pytest.mark.parametrize("operation, texts, side", OPERATIONS)
@pytest.mark.parametrize("kind", ["directory", "symlink"])
def test_destination_refusals(roots, base, other, operation, texts, side, kind):
    destination = {"base": base, "other": other}[side]
    if kind == "directory":
        (destination / "dst").mkdir()
    else:
        os.symlink("elsewhere", destination / "dst")
    with pytest.raises(ValueError) as caught:
        operation(roots, "src", "dst")
    assert str(caught.value) == NOT_REGULAR_DESTINATION + "dst"
    assert (base / "src").read_bytes() == b"source"
    (destination / "p").write_bytes(b"")
    with pytest.raises(ValueError, match=f"^{texts} destination has a non-directory or symlink parent: p/dst$"):
        operation(roots, "src", "p/dst")


def test_paths_are_validated_before_anything_opens(roots, base):
    root, destination = roots
    with pytest.raises(ValueError, match="parent segments"):
        root.replace_regular_file("src", "a/../b")
    with pytest.raises(TypeError, match="must be a string"):
        root.move_regular_file_to(1, destination, "dst")
    with pytest.raises(TypeError):
        root.replace_regular_file("src")
    with pytest.raises(TypeError):
        root.move_regular_file_to("src", destination, "dst", "extra")
    assert entries(base) == ["src"]


def test_move_to_a_closed_root(base, other, fd_guard):
    with PinnedRoot(base) as root:
        closed = PinnedRoot(other)
        closed.close()
        with pytest.raises(RuntimeError, match="^pinned root is closed$"):
            root.move_regular_file_to("src", closed, "dst")
    assert (base / "src").read_bytes() == b"source"


def test_move_across_file_systems(base, fd_guard):
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(base).st_dev:
        pytest.skip("needs a second file system")
    with tempfile.TemporaryDirectory(dir="/dev/shm") as far:
        with PinnedRoot(base) as root, PinnedRoot(far) as destination:
            with pytest.raises(OSError) as caught:
                root.move_regular_file_to("src", destination, "made/dst")
            assert caught.value.errno == errno.EXDEV
            assert caught.value.filename == "src" and caught.value.filename2 == "dst"
        assert (base / "src").read_bytes() == b"source"
        assert os.listdir(os.path.join(far, "made")) == []


class SwapSourceAtLeafCheck(PinnedRoot):
    """Replaces the source name by another file after the source was opened
    and proved, right before the rename (the destination's leaf check)."""

    swap = None

    def _assert_replaceable_leaf(self, parent_descriptor, name, *, safe_path, allow_replace):
        super()._assert_replaceable_leaf(parent_descriptor, name, safe_path=safe_path, allow_replace=allow_replace)
        swap, self.swap = self.swap, None
        if swap:
            swap()


@pytest.mark.parametrize("swap", ["renamed away", "replaced"])
@pytest.mark.parametrize("texts, same_root", [("contained replacement", True), ("contained move", False)])
def test_a_source_swapped_before_the_rename(base, other, fd_guard, texts, same_root, swap):
    """An impostor takes the source name after the source was proven. The
    proven file itself is published while it still has a name (the swap
    renamed it away); one that lost its last name is published nowhere.
    Either way the impostor keeps the source name and the call raises."""
    destination_dir = base if same_root else other
    (destination_dir / "dst").write_bytes(b"old")
    (base / "impostor").write_bytes(b"impostor")
    proven = os.stat(base / "src").st_ino

    def take_the_name():
        if swap == "renamed away":
            os.rename(base / "src", base / "kept")
        os.rename(base / "impostor", base / "src")

    with PinnedRoot(base) as root, SwapSourceAtLeafCheck(destination_dir) as destination:
        destination.swap = take_the_name
        with pytest.raises(ValueError) as caught:
            if same_root:
                destination.replace_regular_file("src", "dst")
            else:
                root.move_regular_file_to("src", destination, "dst")
    assert str(caught.value) == texts + " source changed before publish: src"
    assert (base / "src").read_bytes() == b"impostor"
    if swap == "renamed away":
        assert os.stat(destination_dir / "dst").st_ino == proven == os.stat(base / "kept").st_ino
        assert (destination_dir / "dst").read_bytes() == b"source"
    else:
        assert (destination_dir / "dst").read_bytes() == b"old"
    kept = ["kept"] if swap == "renamed away" else []
    assert entries(base) == sorted((["dst"] if same_root else []) + kept + ["src"])
    assert entries(other) == ([] if same_root else ["dst"])


INTRUDER_SCRIPT = """
import json, os
from zentrovel.distribution import kestrane as K
base, other, same_root = {base!r}, {other!r}, {same_root!r}
destination = base if same_root else other
open(os.path.join(destination, "intruder"), "wb").write(b"intruder")
out = {{}}
with K._PosixPinnedRoot(base) as root, K._PosixPinnedRoot(other) as far:
    try:
        if same_root:
            root.replace_regular_file("src", "dst")
        else:
            root.move_regular_file_to("src", far, "dst")
    except ValueError as e:
        out["error"] = str(e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("texts, same_root", [("contained replacement", True), ("contained move", False)])
def test_a_file_renamed_over_the_destination_right_after_the_rename_stays(base, other, staging_shim, texts,
                                                                         same_root):
    """Another writer's file renamed over the destination right after the
    publishing rename is never removed: the destination holds it, the
    source keeps its name and the call raises its changed error."""
    out = run_child(INTRUDER_SCRIPT.format(base=str(base), other=str(other), same_root=same_root),
                    preload=staging_shim, swap_destination_after_rename=True)
    assert out["error"] == texts + " source changed before publish: src"
    destination = base if same_root else other
    assert (destination / "dst").read_bytes() == b"intruder"
    assert (base / "src").read_bytes() == b"source"
    assert entries(base) == (["dst", "src"] if same_root else ["src"])
    assert entries(other) == ([] if same_root else ["dst"])
