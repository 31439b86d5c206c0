"""Move, streamed copy and link-or-copy of one contained file between two roots."""

import os
import shutil
import stat
import tempfile
import uuid
from pathlib import Path

import pytest

from zentrovel.distribution import kestrane as K

from .kestrane_io_support import temporaries


def listing(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*"))


@pytest.fixture
def roots(tmp_path):
    src = tmp_path / "src"
    (src / "a").mkdir(parents=True)
    (src / "a" / "data.bin").write_bytes(b"payload")
    return src, tmp_path / "dst"


@pytest.fixture
def other_filesystem(tmp_path):
    base = Path("/dev/shm")
    if not base.is_dir() or os.stat(base).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system to copy across")
    path = Path(tempfile.mkdtemp(dir=base))
    yield path
    shutil.rmtree(path)


# ---------------------------------------------------------------- move
def test_move_renames_into_a_created_root(roots, fd_guard):
    src, dst = roots
    inode = os.stat(src / "a" / "data.bin").st_ino
    assert K.move_contained_regular_file(src, "a/data.bin", dst, "x/y/moved.bin") is None
    assert not (src / "a" / "data.bin").exists()
    assert (dst / "x/y/moved.bin").read_bytes() == b"payload"
    assert os.stat(dst / "x/y/moved.bin").st_ino == inode


def test_move_bad_destination_path_after_roots_opened(roots, fd_guard):
    src, dst = roots
    with pytest.raises(ValueError, match="must not contain empty, dot, or parent segments"):
        K.move_contained_regular_file(src, "a/data.bin", dst, "../escape")
    assert dst.is_dir()  # the destination root was opened with creation first
    assert (src / "a" / "data.bin").exists()


def test_move_missing_source_root_creates_nothing(tmp_path, fd_guard):
    with pytest.raises(FileNotFoundError):
        K.move_contained_regular_file(tmp_path / "absent", "a", tmp_path / "dst", "b")
    assert not (tmp_path / "dst").exists()


def test_move_across_file_systems_fails(roots, other_filesystem, fd_guard):
    src, _ = roots
    with pytest.raises(OSError):
        K.move_contained_regular_file(src, "a/data.bin", other_filesystem, "data.bin")
    assert (src / "a" / "data.bin").exists()


# ---------------------------------------------------------------- copy
@pytest.mark.parametrize("content", [b"", b"x" * (3 * 1048576 + 17)])
def test_copy_streams_into_a_new_inode(roots, fd_guard, content):
    src, dst = roots
    (src / "a" / "data.bin").write_bytes(content)
    (dst / "p").mkdir(parents=True)
    (dst / "p" / "out.bin").write_bytes(b"old")
    assert K.copy_contained_regular_file(src, "a/data.bin", dst, "p/out.bin") is None
    out = dst / "p" / "out.bin"
    assert out.read_bytes() == content
    assert os.stat(out).st_ino != os.stat(src / "a" / "data.bin").st_ino
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    assert temporaries(dst) == []


def test_copy_creates_missing_parents_and_root(roots, fd_guard):
    src, dst = roots
    K.copy_contained_regular_file(str(src), "a/data.bin", str(dst), "n/e/w.bin")
    assert (dst / "n/e/w.bin").read_bytes() == b"payload"
    assert listing(dst) == ["n", "n/e", "n/e/w.bin"]


def test_copy_bad_destination_path_creates_nothing(roots, fd_guard):
    src, dst = roots
    with pytest.raises(ValueError, match="exact relative POSIX path"):
        K.copy_contained_regular_file(src, "a/data.bin", dst, "/abs")
    assert not dst.exists()


@pytest.mark.parametrize("kind", ["directory", "symlink"])
def test_copy_onto_unsafe_destination_leaves_nothing(roots, fd_guard, kind):
    src, dst = roots
    dst.mkdir()
    if kind == "directory":
        (dst / "out.bin").mkdir()
    else:
        (dst / "out.bin").symlink_to(src / "a" / "data.bin")
    with pytest.raises(ValueError, match="^contained file destination is a symlink or non-regular file: out.bin$"):
        K.copy_contained_regular_file(src, "a/data.bin", dst, "out.bin")
    assert temporaries(dst) == []
    assert (src / "a" / "data.bin").read_bytes() == b"payload"


def test_copy_refuses_a_symlinked_source(roots, fd_guard):
    src, dst = roots
    (src / "link").symlink_to(src / "a" / "data.bin")
    with pytest.raises(ValueError, match="^contained copy source"):
        K.copy_contained_regular_file(src, "link", dst, "out.bin")
    assert temporaries(dst) == []


class _Reader:
    """A source reader that lets the test act between chunks."""

    def __init__(self, inner, after_first_read):
        self._inner = inner
        self._after = after_first_read
        self._reads = 0

    def read(self, n=-1):
        chunk = self._inner.read(n)
        self._reads += 1
        if self._reads == 1:
            self._after()
        return chunk

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._inner.close()


def _root_with_reader_hook(after_first_read):
    class HookedRoot(K._PosixPinnedRoot):
        def open_regular_file_for_read(self, relative_path, *, label):
            return _Reader(super().open_regular_file_for_read(relative_path, label=label), after_first_read)

    return HookedRoot


def test_copy_refuses_a_source_rewritten_during_the_copy(roots, fd_guard, monkeypatch):
    src, dst = roots
    source = src / "a" / "data.bin"
    source.write_bytes(b"A" * (2 * 1048576 + 5))
    dst.mkdir()
    (dst / "out.bin").write_bytes(b"old")

    def rewrite():
        with open(source, "r+b") as f:
            f.seek(1048576)
            f.write(b"B" * 1048576)

    monkeypatch.setattr(K, "PinnedRoot", _root_with_reader_hook(rewrite))
    with pytest.raises(ValueError) as info:
        K.copy_contained_regular_file(src, "a/data.bin", dst, "out.bin")
    assert str(info.value) == "contained copy source changed while being copied: a/data.bin"
    assert (dst / "out.bin").read_bytes() == b"old"
    assert temporaries(dst) == []


def test_copy_failure_inside_the_loop_changes_nothing(roots, fd_guard, monkeypatch):
    src, dst = roots
    (src / "a" / "data.bin").write_bytes(b"z" * (1048576 + 1))
    dst.mkdir()
    (dst / "out.bin").write_bytes(b"old")

    def fail():
        raise OSError(5, "simulated read failure")

    monkeypatch.setattr(K, "PinnedRoot", _root_with_reader_hook(fail))
    with pytest.raises(OSError, match="simulated read failure"):
        K.copy_contained_regular_file(src, "a/data.bin", dst, "out.bin")
    assert (dst / "out.bin").read_bytes() == b"old"
    assert temporaries(dst) == []


def test_copy_never_writes_through_a_planted_temporary_name(roots, fd_guard, monkeypatch, tmp_path):
    src, dst = roots
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    dst.mkdir()

    class Planting(K._PosixPinnedRoot):
        def _open_parent(self, relative_path, *, label, create):
            parent, leaf = super()._open_parent(relative_path, label=label, create=create)
            if leaf.endswith(".tmp") and not (Path(self.path) / relative_path).exists():
                os.link(victim, Path(self.path) / relative_path)  # someone else's file at the name
            return parent, leaf

    monkeypatch.setattr(K, "PinnedRoot", Planting)
    with pytest.raises(FileExistsError):
        K.copy_contained_regular_file(src, "a/data.bin", dst, "out.bin")
    assert victim.read_bytes() == b"precious"
    assert not (dst / "out.bin").exists()


def test_copy_draws_a_fresh_temporary_name_each_call(roots, monkeypatch):
    src, dst = roots
    names = []

    class Recording(K._PosixPinnedRoot):
        def open_regular_file_for_update(self, relative_path, *, create):
            names.append(relative_path)
            return super().open_regular_file_for_update(relative_path, create=create)

    monkeypatch.setattr(K, "PinnedRoot", Recording)
    for _ in range(3):
        K.copy_contained_regular_file(src, "a/data.bin", dst, "d/out.bin")
    assert len(set(names)) == 3
    for name in names:
        assert name.startswith("d/out.bin.") and name.endswith(".tmp")
        token = name[len("d/out.bin."):-len(".tmp")]
        assert len(token) == 16 and all(c in "0123456789abcdef" for c in token)


def test_copy_into_a_directory_swapped_after_the_temporary_creates_nothing_there(roots, monkeypatch):
    """The update open reaches the temporary the copy created exclusively or
    refuses: a fresh directory swapped in under the destination's name gets
    no second temporary."""
    src, dst = roots
    (dst / "d").mkdir(parents=True)

    class Swapping(K._PosixPinnedRoot):
        def open_regular_file_for_update(self, relative_path, *, create):
            if relative_path.startswith("d/"):
                os.rename(dst / "d", dst / "d-old")
                (dst / "d").mkdir()
            return super().open_regular_file_for_update(relative_path, create=create)

    monkeypatch.setattr(K, "PinnedRoot", Swapping)
    with pytest.raises(ValueError, match="^contained update file is a symlink or is unsafe: d/out.bin"):
        K.copy_contained_regular_file(src, "a/data.bin", dst, "d/out.bin")
    assert os.listdir(dst / "d") == []


def test_copy_across_file_systems(roots, other_filesystem, fd_guard):
    src, _ = roots
    K.copy_contained_regular_file(src, "a/data.bin", other_filesystem, "c/data.bin")
    assert (other_filesystem / "c/data.bin").read_bytes() == b"payload"


# ---------------------------------------------------------------- link-or-copy
def test_link_on_one_file_system(roots, fd_guard):
    src, dst = roots
    dst.mkdir()
    (dst / "b").mkdir()
    (dst / "b" / "data.bin").write_bytes(b"old")
    assert K.link_or_copy_contained_regular_file(src, "a/data.bin", dst, "b/data.bin") == "linked"
    assert os.stat(dst / "b/data.bin").st_ino == os.stat(src / "a/data.bin").st_ino
    assert os.stat(src / "a/data.bin").st_nlink == 2
    assert temporaries(dst) == []


def test_link_falls_back_to_copy_across_file_systems(roots, other_filesystem, fd_guard):
    src, _ = roots
    assert K.link_or_copy_contained_regular_file(src, "a/data.bin", other_filesystem, "x/data.bin") == "copied"
    assert (other_filesystem / "x/data.bin").read_bytes() == b"payload"
    assert os.stat(src / "a/data.bin").st_nlink == 1
    assert temporaries(other_filesystem) == []


@pytest.mark.parametrize("kind", ["symlink", "directory", "fifo"])
def test_link_source_must_be_regular(roots, fd_guard, kind):
    src, dst = roots
    if kind == "symlink":
        (src / "s").symlink_to(src / "a" / "data.bin")
    elif kind == "directory":
        (src / "s").mkdir()
    else:
        os.mkfifo(src / "s")
    with pytest.raises(ValueError) as info:
        K.link_or_copy_contained_regular_file(src, "s", dst, "out.bin")
    assert str(info.value) == "contained link source must be a regular file: s"
    assert listing(dst) == []


def test_link_missing_source(roots, fd_guard):
    src, dst = roots
    with pytest.raises(FileNotFoundError) as info:
        K.link_or_copy_contained_regular_file(src, "a/none.bin", dst, "out.bin")
    assert info.value.filename == "none.bin"
    with pytest.raises(FileNotFoundError, match="^contained link source has a missing parent: b/none.bin$"):
        K.link_or_copy_contained_regular_file(src, "b/none.bin", dst, "out.bin")
    assert listing(dst) == []


@pytest.mark.parametrize("source, destination", [("a/../x", "out.bin"), ("a/data.bin", "out.bin/"), (3, "out.bin")])
def test_link_bad_paths_before_any_root(roots, fd_guard, source, destination):
    src, dst = roots
    with pytest.raises((TypeError, ValueError)):
        K.link_or_copy_contained_regular_file(src, source, dst, destination)
    assert not dst.exists()


def test_link_onto_a_directory_leaves_no_temporary(roots, fd_guard):
    src, dst = roots
    (dst / "out.bin").mkdir(parents=True)
    with pytest.raises(ValueError, match="^contained file destination is a symlink or non-regular file: out.bin$"):
        K.link_or_copy_contained_regular_file(src, "a/data.bin", dst, "out.bin")
    assert temporaries(dst) == []
    assert os.stat(src / "a/data.bin").st_nlink == 1


def test_link_fallback_copy_is_looked_up_at_call_time(roots, fd_guard, monkeypatch):
    src, dst = roots
    calls = []

    class NoLinks(K._PosixPinnedRoot):
        def _open_parent(self, relative_path, *, label, create):
            parent, leaf = super()._open_parent(relative_path, label=label, create=create)
            if label == "contained link destination":
                # Occupy the temporary name so that the link itself fails.
                os.mkdir(Path(self.path) / relative_path)
            return parent, leaf

    def recording_copy(*args):
        calls.append(args)
        return None

    monkeypatch.setattr(K, "PinnedRoot", NoLinks)
    monkeypatch.setattr(K, "copy_contained_regular_file", recording_copy)
    with pytest.raises(ValueError, match="^contained removal file must be regular: out.bin."):
        # The clean-up meets the directory at the temporary name and refuses it.
        K.link_or_copy_contained_regular_file(src, "a/data.bin", dst, "out.bin")
    assert calls == [(src, "a/data.bin", dst, "out.bin")]
