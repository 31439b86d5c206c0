"""The module-level contained-file operations: one pinned root per call,
re-proved and closed on every path."""
import hashlib
import os
import pathlib

import pytest

from zentrovel.distribution import kestrane

from .conftest import same_descriptors

CHANGED = "pinned root canonical path changed during operation"
EXACT = "manifest relative path must be an exact relative POSIX path"


@pytest.fixture
def root(tmp_path):
    base = tmp_path / "root"
    (base / "a").mkdir(parents=True)
    (base / "a" / "f").write_bytes(b"content")
    return base


@pytest.fixture
def recording(monkeypatch):
    """PinnedRoot rebound to a subclass that records what each call does."""
    events = []

    class Recording(kestrane._PosixPinnedRoot):
        def __init__(self, root, *, create=False):
            events.append(("pin", create))
            super().__init__(root, create=create)

        def assert_root_unchanged(self):
            events.append(("reproof",))
            return super().assert_root_unchanged()

        def close(self):
            if self._descriptor is not None:
                events.append(("close",))
            return super().close()

    monkeypatch.setattr(kestrane, "PinnedRoot", Recording)
    return events


# ---------------------------------------------------------------- reads, status and hashes


def test_read_stat_and_hash(root):
    digest = hashlib.sha256(b"content").hexdigest()
    with same_descriptors():
        assert kestrane.read_contained_regular_file(root, "a/f", label="L") == b"content"
        assert kestrane.read_contained_regular_file(root=str(root), relative_path="a/f", label="L") == b"content"
        assert kestrane.read_contained_regular_file_if_present(root, "a/f", label="L") == b"content"
        st = kestrane.stat_contained_regular_file(root, "a/f", label="L")
        assert isinstance(st, os.stat_result) and st.st_size == 7 and st.st_ino == os.stat(root / "a" / "f").st_ino
        identity = kestrane.identify_contained_regular_file(root, "a/f", label="L")
        assert isinstance(identity, kestrane.ContainedFileIdentity)
        assert (identity.sha256, identity.size_bytes) == (digest, 7)
        assert kestrane.hash_contained_regular_file(root, "a/f", label="L") == digest
        assert kestrane.hash_contained_regular_file(root, "a/f", label="L", chunk_bytes=1) == digest
        assert kestrane.hash_regular_file_path(root / "a" / "f", label="L") == digest
        assert kestrane.read_regular_file_path(str(root / "a" / "f"), label="L") == b"content"


def test_absent_file_and_absent_root(root, tmp_path):
    with same_descriptors():
        assert kestrane.read_contained_regular_file_if_present(root, "a/none", label="L") is None
        assert kestrane.read_contained_regular_file_if_present(root, "none/none", label="L") is None
        with pytest.raises(FileNotFoundError):
            kestrane.read_contained_regular_file_if_present(tmp_path / "missing", "x", label="L")
        with pytest.raises(FileNotFoundError):
            kestrane.read_contained_regular_file(root, "a/none", label="L")
        for call in (kestrane.stat_contained_regular_file, kestrane.identify_contained_regular_file,
                     kestrane.hash_contained_regular_file):
            with pytest.raises(FileNotFoundError):
                call(root, "a/none", label="L")
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("chunk, error, message", [
    (True, TypeError, "hash chunk_bytes must be an integer"),
    (1.0, TypeError, "hash chunk_bytes must be an integer"),
    (0, ValueError, "hash chunk_bytes must be positive"),
    (-1, ValueError, "hash chunk_bytes must be positive"),
])
def test_chunk_bytes_refused(root, chunk, error, message):
    with same_descriptors():
        for call in (
            lambda: kestrane.identify_contained_regular_file(root, "a/f", label="L", chunk_bytes=chunk),
            lambda: kestrane.hash_contained_regular_file(root, "a/f", label="L", chunk_bytes=chunk),
            lambda: kestrane.hash_regular_file_path(root / "a" / "f", label="L", chunk_bytes=chunk),
        ):
            with pytest.raises(error, match="^" + message + "$"):
                call()


@pytest.mark.parametrize("path", ["/", "/tmp/x ", "/tmp/a\\b", "/tmp/ x"])
def test_host_path_with_an_invalid_last_component(path):
    with same_descriptors():
        with pytest.raises(ValueError, match="^" + EXACT + "$"):
            kestrane.hash_regular_file_path(path, label="L")
        with pytest.raises(ValueError, match="^" + EXACT + "$"):
            kestrane.read_regular_file_path(path, label="L")


def test_missing_parent_and_invalid_last_component(tmp_path):
    bad = tmp_path / "missing" / "x "
    with same_descriptors():
        with pytest.raises(ValueError, match="^" + EXACT + "$"):
            kestrane.read_regular_file_path(bad, label="L")
        with pytest.raises(ValueError, match="^" + EXACT + "$"):
            kestrane.write_regular_file_path(bad, b"x")
        # the hash pins the parent first
        with pytest.raises(FileNotFoundError):
            kestrane.hash_regular_file_path(bad, label="L")
    assert not (tmp_path / "missing").exists()


def test_host_paths_are_made_absolute_lexically(root, monkeypatch):
    monkeypatch.chdir(root)
    assert kestrane.read_regular_file_path("a/../a/f", label="L") == b"content"
    assert kestrane.hash_regular_file_path(pathlib.Path("./a/f"), label="L") == hashlib.sha256(b"content").hexdigest()
    assert kestrane.write_regular_file_path("new/dir/g", b"g") == str(root / "new" / "dir" / "g")
    assert (root / "new" / "dir" / "g").read_bytes() == b"g"


# ---------------------------------------------------------------- writes and directories


def test_write_contained_regular_file(tmp_path):
    target = tmp_path / "not" / "yet"
    with same_descriptors():
        assert kestrane.write_contained_regular_file(target, "p/q/r", b"one") == str(target / "p" / "q" / "r")
        with pytest.raises(FileExistsError, match="^contained file already exists: p/q/r$"):
            kestrane.write_contained_regular_file(target, "p/q/r", b"two", allow_replace=False)
        assert (target / "p" / "q" / "r").read_bytes() == b"one"
        assert kestrane.write_contained_regular_file(target, "p/q/r", b"three") == str(target / "p" / "q" / "r")
        with pytest.raises(TypeError, match="^contained file payload must be bytes$"):
            kestrane.write_contained_regular_file(target, "p/q/r", "text")
    assert (target / "p" / "q" / "r").read_bytes() == b"three"
    with pytest.raises(TypeError):
        kestrane.write_contained_regular_file(target, "p/q/r", b"four", False)
    assert (target / "p" / "q" / "r").read_bytes() == b"three"


def test_write_regular_file_path(tmp_path):
    path = tmp_path / "w" / "x" / "file"
    assert kestrane.write_regular_file_path(path, b"1") == str(path)
    with pytest.raises(FileExistsError):
        kestrane.write_regular_file_path(path, b"2", allow_replace=False)
    assert kestrane.read_regular_file_path(path, label="L") == b"1"


def test_ensure_contained_directory(tmp_path, monkeypatch):
    target = tmp_path / "fresh"
    with same_descriptors():
        first = kestrane.ensure_contained_directory(target, "x/y")
        again = kestrane.ensure_contained_directory(str(target), "x/y")
    assert first == again == str(target / "x" / "y") and (target / "x" / "y").is_dir()
    monkeypatch.chdir(tmp_path)
    assert kestrane.ensure_contained_directory("rel", "d") == str(tmp_path / "rel" / "d")
    assert kestrane.write_contained_regular_file("rel", "d/f", b"") == str(tmp_path / "rel" / "d" / "f")
    assert kestrane.ensure_contained_directory("/", "tmp") == "/tmp"


# ---------------------------------------------------------------- removals and cleanups


@pytest.mark.parametrize("remove, make", [
    (kestrane.remove_contained_regular_file, lambda p: p.write_bytes(b"")),
    (kestrane.remove_contained_directory_tree, lambda p: (p.mkdir(), (p / "inner").write_bytes(b""))),
])
def test_removals(root, tmp_path, remove, make):
    make(root / "target")
    with same_descriptors():
        assert remove(root, "target") is True
        assert remove(root, "target") is False
        assert remove(root, "gone/target") is False
        with pytest.raises(FileNotFoundError):
            remove(root, "target", missing_ok=False)
        for missing_ok in (True, False):
            with pytest.raises(FileNotFoundError):
                remove(tmp_path / "no-root", "target", missing_ok=missing_ok)
        with pytest.raises(ValueError, match="^" + EXACT + "$"):
            remove(root, "")
    assert not (root / "target").exists() and not (tmp_path / "no-root").exists()
    assert (root / "a" / "f").exists()


def test_removals_refuse_links(root, tmp_path):
    (root / "lf").symlink_to(root / "a" / "f")
    (root / "ld").symlink_to(root / "a")
    with same_descriptors():
        with pytest.raises(ValueError, match="^contained removal file must be regular: lf$"):
            kestrane.remove_contained_regular_file(root, "lf")
        with pytest.raises(ValueError, match="^contained directory removal target is a symlink or unsafe: ld$"):
            kestrane.remove_contained_directory_tree(root, "ld")
    assert (root / "a" / "f").exists() and os.path.islink(root / "lf") and os.path.islink(root / "ld")


def test_cleanups(root):
    for p in ("a/x.tmp", "a/y.tmp", "b/z.tmp", "b/w", "b/c/v"):
        (root / p).parent.mkdir(parents=True, exist_ok=True)
        (root / p).write_bytes(b"")
    with same_descriptors():
        assert kestrane.cleanup_contained_regular_files(root, suffix=".none", preserve_relative_paths=set()) == ()
        assert kestrane.cleanup_contained_regular_files(
            root, suffix=".tmp", preserve_relative_paths={"a/x.tmp"}) == ("a/y.tmp", "b/z.tmp")
        assert kestrane.cleanup_contained_regular_files_in_prefixes(
            root, prefixes=("b",), preserve_relative_paths={"b/w"}) == ("b/c/v",)
        assert kestrane.cleanup_contained_regular_files_in_prefixes(root, prefixes=(), preserve_relative_paths=()) == ()
        with pytest.raises(ValueError, match="^contained cleanup suffix must be a non-empty filename suffix$"):
            kestrane.cleanup_contained_regular_files(root, suffix="", preserve_relative_paths=())
    with pytest.raises(TypeError):
        kestrane.cleanup_contained_regular_files(root, suffix=".tmp")
    assert (root / "a" / "x.tmp").exists() and (root / "b" / "w").exists()


# ---------------------------------------------------------------- the pinned scope


@pytest.mark.parametrize("call, create", [
    (lambda r: kestrane.read_contained_regular_file(r, "a/f", label="L"), False),
    (lambda r: kestrane.read_contained_regular_file_if_present(r, "a/f", label="L"), False),
    (lambda r: kestrane.stat_contained_regular_file(r, "a/f", label="L"), False),
    (lambda r: kestrane.identify_contained_regular_file(r, "a/f", label="L"), False),
    (lambda r: kestrane.hash_contained_regular_file(r, "a/f", label="L"), False),
    (lambda r: kestrane.hash_regular_file_path(r / "a" / "f", label="L"), False),
    (lambda r: kestrane.read_regular_file_path(r / "a" / "f", label="L"), False),
    (lambda r: kestrane.write_contained_regular_file(r, "a/g", b""), True),
    (lambda r: kestrane.write_regular_file_path(r / "a" / "g", b""), True),
    (lambda r: kestrane.remove_contained_regular_file(r, "a/f"), False),
    (lambda r: kestrane.cleanup_contained_regular_files(r, suffix="f", preserve_relative_paths=()), False),
    (lambda r: kestrane.cleanup_contained_regular_files_in_prefixes(r, prefixes=["a"], preserve_relative_paths=()), False),
    (lambda r: kestrane.ensure_contained_directory(r, "a/d"), True),
    (lambda r: kestrane.remove_contained_directory_tree(r, "a"), False),
])
def test_each_call_pins_reproves_twice_and_closes(root, recording, call, create):
    with same_descriptors():
        call(root)
    # the reads, status and hashes re-prove the root once more themselves
    assert recording[0] == ("pin", create) and recording[-3:] == [("reproof",), ("reproof",), ("close",)]
    assert set(recording[1:-3]) <= {("reproof",)}


def test_failure_closes_the_root(root, recording):
    with same_descriptors():
        with pytest.raises(FileNotFoundError):
            kestrane.read_contained_regular_file(root, "a/none", label="L")
    assert recording[0] == ("pin", False) and recording[-2:] == [("reproof",), ("close",)]


def test_replaced_root_is_refused_after_the_operation(root, tmp_path, monkeypatch):
    """A root swapped during a removal: the removal stays done, the re-proof
    refuses, and the exit's re-proof error keeps the first as its context."""

    class Swapping(kestrane._PosixPinnedRoot):
        def remove_regular_file(self, relative_path, *, missing_ok):
            result = super().remove_regular_file(relative_path, missing_ok=missing_ok)
            os.rename(root, tmp_path / "moved")
            (root / "a").mkdir(parents=True)
            return result

    monkeypatch.setattr(kestrane, "PinnedRoot", Swapping)
    with same_descriptors():
        with pytest.raises(ValueError, match="^" + CHANGED + "$") as caught:
            kestrane.remove_contained_regular_file(root, "a/f")
    assert not (tmp_path / "moved" / "a" / "f").exists()  # not undone
    assert isinstance(caught.value.__context__, ValueError) and str(caught.value.__context__) == CHANGED


def test_operation_error_is_the_context_of_a_failing_exit(root, tmp_path, monkeypatch):
    class Failing(kestrane._PosixPinnedRoot):
        def remove_directory_tree(self, relative_path, *, missing_ok):
            os.rename(root, tmp_path / "moved")
            root.mkdir()
            raise LookupError("inside")

    monkeypatch.setattr(kestrane, "PinnedRoot", Failing)
    with same_descriptors():
        with pytest.raises(ValueError, match="^" + CHANGED + "$") as caught:
            kestrane.remove_contained_directory_tree(root, "a")
    assert isinstance(caught.value.__context__, LookupError)


def test_delegates_are_looked_up_at_call_time(root, monkeypatch):
    seen = []
    identify = kestrane.identify_contained_regular_file
    read = kestrane.read_contained_regular_file
    write = kestrane.write_contained_regular_file

    def spy(name, fn):
        def wrapper(*args, **kwargs):
            seen.append((name, args[1:], kwargs))
            return fn(*args, **kwargs)
        return wrapper

    monkeypatch.setattr(kestrane, "identify_contained_regular_file", spy("identify", identify))
    monkeypatch.setattr(kestrane, "read_contained_regular_file", spy("read", read))
    monkeypatch.setattr(kestrane, "write_contained_regular_file", spy("write", write))
    kestrane.hash_contained_regular_file(root, "a/f", label="L")
    kestrane.read_regular_file_path(root / "a" / "f", label="M")
    kestrane.write_regular_file_path(root / "a" / "g", b"x")
    assert seen == [
        ("identify", ("a/f",), {"label": "L", "chunk_bytes": 1048576}),
        ("read", ("f",), {"label": "M"}),
        ("write", ("g", b"x"), {"allow_replace": True}),
    ]
