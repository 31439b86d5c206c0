"""The module-level contained-file operations over Windows pinned roots:
`PinnedRoot` rebound to a Windows root class that takes its handle file
system from the test's emulation."""

import os

import pytest

from zentrovel.distribution import kestrane

from .windows_support import ProxyBoundary, windows  # noqa: F401


def host_identity(path):
    st = os.stat(path, follow_symlinks=False)
    return (st.st_dev, st.st_ino)


@pytest.fixture
def w(windows, monkeypatch):
    made = windows.made = []

    class Rebound(kestrane._WindowsPinnedRoot):
        def __init__(self, root, *, create=False, _boundary=None):
            super().__init__(root, create=create, _boundary=windows.boundary)
            made.append(self)

    monkeypatch.setattr(kestrane, "PinnedRoot", Rebound)
    windows.host("src").mkdir()
    return windows


def temporary_leaves(directory):
    return [n for n in os.listdir(directory) if n.endswith(".tmp")]


def test_write_remove_ensure_and_tree_removal(w):
    src = w.text("src")
    kestrane.write_contained_regular_file(src, "a/b.json", b"one")
    assert w.host("src", "a", "b.json").read_bytes() == b"one"
    with pytest.raises(FileExistsError, match="^contained file already exists: a/b.json$"):
        kestrane.write_contained_regular_file(src, "a/b.json", b"two", allow_replace=False)
    kestrane.write_contained_regular_file(src, "a/b.json", b"two")
    assert w.host("src", "a", "b.json").read_bytes() == b"two"
    assert temporary_leaves(w.host("src", "a")) == []
    kestrane.ensure_contained_directory(src, "e/f")
    assert w.host("src", "e", "f").is_dir()
    assert kestrane.remove_contained_regular_file(src, "a/b.json") is True
    assert kestrane.remove_contained_regular_file(src, "a/b.json") is False
    with pytest.raises(FileNotFoundError):
        kestrane.remove_contained_regular_file(src, "a/b.json", missing_ok=False)
    assert kestrane.remove_contained_directory_tree(src, "e") is True
    assert kestrane.remove_contained_directory_tree(src, "e") is False
    assert sorted(os.listdir(w.host("src"))) == ["a"]


def test_cleanups(w):
    src = w.text("src")
    for path in ("x.tmp", "d/y.tmp", "logs/run/a", "logs/run.txt", "keep"):
        kestrane.write_contained_regular_file(src, path, b"")
    assert tuple(kestrane.cleanup_contained_regular_files(src, suffix=".tmp", preserve_relative_paths=())) == (
        "d/y.tmp",
        "x.tmp",
    )
    removed = kestrane.cleanup_contained_regular_files_in_prefixes(
        src, prefixes=("logs/run",), preserve_relative_paths=()
    )
    assert tuple(removed) == ("logs/run/a",)
    assert w.host("src", "logs", "run.txt").exists() and w.host("src", "keep").exists()


def test_move(w):
    w.host("src", "f").write_bytes(b"moved")
    moved = host_identity(w.host("src", "f"))
    kestrane.move_contained_regular_file(w.text("src"), "f", w.text("dst"), "n/f")
    assert host_identity(w.host("dst", "n", "f")) == moved
    assert os.listdir(w.host("src")) == []


def test_copy_over_an_existing_destination(w):
    w.host("src", "s").write_bytes(b"new" * 1000)
    w.host("dst", "n").mkdir(parents=True)
    w.host("dst", "n", "d").write_bytes(b"old")
    kestrane.copy_contained_regular_file(w.text("src"), "s", w.text("dst"), "n/d")
    assert w.host("dst", "n", "d").read_bytes() == b"new" * 1000
    assert host_identity(w.host("dst", "n", "d")) != host_identity(w.host("src", "s"))
    assert os.listdir(w.host("dst", "n")) == ["d"]
    # The temporary leaf was created exclusively through the destination root.
    created = [c for c in w.boundary.calls("open_regular") if c.kwargs.get("exclusive")]
    assert [c.kwargs for c in created] == [{"writable": True, "create": True, "exclusive": True, "delete": True}]
    assert created[0].args[1].startswith("d.") and created[0].args[1].endswith(".tmp")


def test_copy_refuses_a_source_rewritten_during_the_copy(w):
    w.host("src", "s").write_bytes(b"first")
    w.host("dst").mkdir()
    w.host("dst", "d").write_bytes(b"old")

    def rewrite(_call):
        with open(w.host("src", "s"), "ab") as f:
            f.write(b" and more")

    w.boundary.after("file_object", rewrite, match=lambda c: c.argument(1, "mode") == "r+b")
    with pytest.raises(ValueError, match="^contained copy source changed while being copied: s$"):
        kestrane.copy_contained_regular_file(w.text("src"), "s", w.text("dst"), "d")
    assert w.host("dst", "d").read_bytes() == b"old"
    assert os.listdir(w.host("dst")) == ["d"]


def test_copy_refuses_a_temporary_leaf_swapped_before_the_write(w):
    w.host("src", "s").write_bytes(b"ours")
    w.host("dst").mkdir()
    swapped = []

    def swap(call):
        leaf = call.args[1]
        other = w.host("dst", leaf + ".other")
        other.write_bytes(b"theirs")
        os.replace(other, w.host("dst", leaf))
        swapped.append(leaf)

    w.boundary.after("open_regular", swap, match=lambda c: c.kwargs.get("exclusive"))
    with pytest.raises(ValueError, match="^contained copy temporary file changed before write: d[.].*[.]tmp$"):
        kestrane.copy_contained_regular_file(w.text("src"), "s", w.text("dst"), "d")
    # Nothing was published, and the file someone else put there is theirs.
    assert os.listdir(w.host("dst")) == swapped
    assert w.host("dst", swapped[0]).read_bytes() == b"theirs"


def test_link_or_copy_copies(w):
    w.host("src", "a").mkdir()
    w.host("src", "a", "s").write_bytes(b"content")
    w.host("dst").mkdir()
    w.host("dst", "d").write_bytes(b"old")
    assert kestrane.link_or_copy_contained_regular_file(w.text("src"), "a/s", w.text("dst"), "d") == "copied"
    assert w.host("dst", "d").read_bytes() == b"content"
    assert host_identity(w.host("dst", "d")) != host_identity(w.host("src", "a", "s"))
    assert os.listdir(w.host("dst")) == ["d"]
    # The source's status came through the source root's handles.
    assert [c.kwargs for c in w.boundary.calls("open_entry") if c.args[1] == "s"][0] == {"delete": False}


@pytest.mark.parametrize(
    "source, error, message",
    [
        ("dir", ValueError, "contained link source must be a regular file: dir"),
        ("link", ValueError, "contained link source must be a regular file: link"),
        ("missing", FileNotFoundError, "missing"),
        ("no/s", FileNotFoundError, "contained link source has a missing parent: no/s"),
    ],
)
def test_link_or_copy_refusals(w, source, error, message):
    w.host("src", "dir").mkdir()
    w.host("src", "file").write_bytes(b"x")
    os.symlink(w.host("src", "file"), w.host("src", "link"))
    with pytest.raises(error) as caught:
        kestrane.link_or_copy_contained_regular_file(w.text("src"), source, w.text("dst"), "d")
    assert str(caught.value) == message
    assert not w.host("dst").exists() or os.listdir(w.host("dst")) == []


def swapping_boundary(w, name, *, root, match=None):
    """A second proxy over the same emulation (sharing the handle ledger)
    that becomes `_boundary` of the root `root()` picks right after the
    first `name` call that `match` accepts."""
    other = ProxyBoundary(w.raw, w.emulation)
    other.ledger = w.ledger

    def swap(_call):
        root()._boundary = other

    w.boundary.after(name, swap, match=match)
    return other


def test_copy_reads_the_destination_boundary_at_each_call(w):
    """The identity of the exclusively created temporary leaf is asked of
    the destination root's `_boundary` as it is when the call runs."""
    w.host("src", "s").write_bytes(b"ours")
    w.host("dst").mkdir()
    other = swapping_boundary(w, "open_regular", root=lambda: w.made[1], match=lambda c: c.kwargs.get("exclusive"))
    kestrane.copy_contained_regular_file(w.text("src"), "s", w.text("dst"), "d")
    assert w.host("dst", "d").read_bytes() == b"ours"
    assert other.names()[0] == "identity"
    assert os.listdir(w.host("dst")) == ["d"]


def test_copy_clean_up_reads_the_destination_boundary_at_each_call(w):
    """The removal of the temporary leaf after a failed copy asks its
    identity and deletes it through `_boundary` as it is at each call."""
    w.host("src", "s").write_bytes(b"first")
    w.host("dst").mkdir()

    def rewrite(_call):
        with open(w.host("src", "s"), "ab") as f:
            f.write(b" and more")

    w.boundary.after("file_object", rewrite, match=lambda c: c.argument(1, "mode") == "r+b")
    other = swapping_boundary(
        w, "open_entry", root=lambda: w.made[1], match=lambda c: c.args[1].endswith(".tmp")
    )
    with pytest.raises(ValueError, match="^contained copy source changed while being copied: s$"):
        kestrane.copy_contained_regular_file(w.text("src"), "s", w.text("dst"), "d")
    assert {"identity", "delete"} <= set(other.names())
    assert "delete" not in w.boundary.names()
    assert os.listdir(w.host("dst")) == []


def test_link_or_copy_reads_the_source_boundary_at_each_call(w):
    """The link source's reparse and kind tests go to the source root's
    `_boundary` as it is when each runs."""
    w.host("src", "s").write_bytes(b"content")
    other = swapping_boundary(
        w, "open_entry", root=lambda: w.made[0], match=lambda c: c.args[1] == "s" and c.kwargs == {"delete": False}
    )
    assert kestrane.link_or_copy_contained_regular_file(w.text("src"), "s", w.text("dst"), "d") == "copied"
    assert other.names()[:2] == ["is_reparse", "kind"]
    assert w.host("dst", "d").read_bytes() == b"content"


@pytest.mark.parametrize("windows_side", ["source", "destination"])
def test_link_or_copy_refuses_a_mixed_pair_of_roots(windows, monkeypatch, tmp_path, windows_side):
    """A Windows root's handles and another root's descriptors never meet:
    a pair of roots of the two kinds is refused before either side opens
    anything, so no descriptor or handle is left behind."""
    posix_top = tmp_path / "posix"
    posix_top.mkdir()
    (posix_top / "s").write_bytes(b"content")
    windows.host("win").mkdir()
    windows.host("win", "s").write_bytes(b"content")

    def pinned_root(root, *, create=False):
        if str(root).startswith("C:"):
            return kestrane._WindowsPinnedRoot(root, create=create, _boundary=windows.boundary)
        return kestrane._PosixPinnedRoot(root, create=create)

    monkeypatch.setattr(kestrane, "PinnedRoot", pinned_root)
    source, destination = (windows.text("win"), posix_top) if windows_side == "source" else (posix_top, windows.text("win"))
    with pytest.raises(TypeError, match="^contained link-or-copy needs two Windows pinned roots or none$"):
        kestrane.link_or_copy_contained_regular_file(source, "s", destination, "n/d")
    assert sorted(os.listdir(posix_top)) == ["s"]
    assert sorted(os.listdir(windows.host("win"))) == ["s"]
