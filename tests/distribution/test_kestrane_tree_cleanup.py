"""The cleanup walks of the POSIX pinned root: by suffix and by prefix."""
import errno
import os

import pytest

from zentrovel.distribution import kestrane

from .conftest import DEPTH, descriptor_limit, same_descriptors

PinnedRoot = kestrane._PosixPinnedRoot

BAD_SUFFIX = "contained cleanup suffix must be a non-empty filename suffix"
NON_REGULAR = "contained cleanup target is a symlink or non-regular file: "
UNSAFE = "contained cleanup target is a symlink or unsafe file: "
EXACT = "manifest relative path must be an exact relative POSIX path"
SEGMENTS = "manifest relative path must not contain empty, dot, or parent segments"


def files(base):
    """Every non-directory entry below `base`, as relative paths."""
    found = set()
    for directory, dirnames, filenames in os.walk(base):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(directory, d))]:
            found.add(os.path.relpath(os.path.join(directory, name), base))
    return found


def make(base, *paths):
    for p in paths:
        target = base / p
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(p.encode())


# ---------------------------------------------------------------- suffix walk


def test_suffix_walk(pinned):
    base = pinned.path
    make(base, ".x.1.2.ab.tmp", ".tmp", "keep.txt", "d.tmp/inner.tmp", "d.tmp/z.txt", "a/b/c.tmp",
         "a/b.tmp", "c/a/b.tmp", "z/9.tmp", "a/b/x.tmpx")
    with same_descriptors():
        removed = pinned.remove_regular_files_with_suffix(
            ".tmp", preserve_relative_paths={"a/b.tmp", "a", "not/there.tmp"})
    assert removed == (".tmp", ".x.1.2.ab.tmp", "a/b/c.tmp", "c/a/b.tmp", "d.tmp/inner.tmp", "z/9.tmp")
    assert files(base) == {"keep.txt", "d.tmp/z.txt", "a/b.tmp", "a/b/x.tmpx"}
    assert (base / "d.tmp").is_dir()
    assert pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=["a/b.tmp"]) == ()


@pytest.mark.parametrize("suffix", ["", "a/b", "/", 1, None, b".tmp"])
def test_suffix_refused(pinned, suffix):
    make(pinned.path, "x.tmp")
    with same_descriptors():
        with pytest.raises(ValueError, match="^" + BAD_SUFFIX + "$"):
            pinned.remove_regular_files_with_suffix(suffix, preserve_relative_paths=())
    assert files(pinned.path) == {"x.tmp"}


@pytest.mark.parametrize("kind", ["symlink", "dirlink", "fifo", "socket"])
def test_suffix_walk_refuses_specials(pinned, specials, kind, no_hang):
    base = pinned.path
    make(base, "a/other.txt")
    specials(kind, base / "a" / "s.tmp")
    specials(kind, base / "a" / "s.txt")  # does not end with the suffix: ignored
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
        assert str(caught.value) == NON_REGULAR + "a/s.tmp"
        # preserved, it is skipped without error
        assert pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths={"a/s.tmp"}) == ()
    assert os.path.lexists(base / "a" / "s.tmp") and os.path.lexists(base / "a" / "s.txt")


def test_links_to_directories_are_never_entered(pinned, tmp_path):
    outside = tmp_path / "elsewhere"
    make(outside, "x.tmp", "p/x.tmp")
    (pinned.path / "l").symlink_to(outside)
    (pinned.path / "p").symlink_to(outside / "p")
    with same_descriptors():
        assert pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()) == ()
        assert pinned.remove_regular_files_in_prefixes(["l", "p"], preserve_relative_paths=()) == ()
    assert files(outside) == {"x.tmp", "p/x.tmp"}


# ---------------------------------------------------------------- preserved paths


@pytest.mark.parametrize(
    "preserve, error, message",
    [({"/x"}, ValueError, EXACT), (["a/"], ValueError, EXACT), (["a/../b"], ValueError, SEGMENTS),
     ([1], TypeError, "manifest relative path must be a string")],
)
def test_invalid_preserved_path_fails_first(pinned, preserve, error, message):
    make(pinned.path, "a/x.tmp")
    with same_descriptors():
        with pytest.raises(error, match="^" + message + "$"):
            pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=preserve)
        with pytest.raises(error, match="^" + message + "$"):
            pinned.remove_regular_files_in_prefixes(["a"], preserve_relative_paths=preserve)
        # not read at all without prefixes
        assert pinned.remove_regular_files_in_prefixes([], preserve_relative_paths=preserve) == ()
    assert files(pinned.path) == {"a/x.tmp"}


# ---------------------------------------------------------------- prefix walk


def test_prefix_walk(pinned):
    base = pinned.path
    make(base, "a/b/x", "a/b/c/y", "a/x", "a/c/z", "ab/x", "a/b/.hidden", "a/b/.h/deep", "a/b/keep", "top")
    with same_descriptors():
        removed = pinned.remove_regular_files_in_prefixes(("a/b",), preserve_relative_paths=frozenset({"a/b/keep"}))
    assert removed == ("a/b/c/y", "a/b/x")
    assert files(base) == {"a/x", "a/c/z", "ab/x", "a/b/.hidden", "a/b/.h/deep", "a/b/keep", "top"}


@pytest.mark.parametrize("prefixes", [["a"], ["a/"], ["a//"], ["a", "a/b"], ("a/b", "a")])
def test_prefix_spellings(pinned, prefixes):
    make(pinned.path, "a/x", "a/b/y", "ab/x")
    assert pinned.remove_regular_files_in_prefixes(prefixes, preserve_relative_paths=()) == ("a/b/y", "a/x")
    assert files(pinned.path) == {"ab/x"}


@pytest.mark.parametrize(
    "prefix, error, message",
    [("/", ValueError, EXACT), ("//", ValueError, EXACT), ("", ValueError, EXACT),
     ("a/./b", ValueError, SEGMENTS), ("/a", ValueError, EXACT),
     (1, TypeError, "manifest relative path must be a string")],
)
def test_invalid_prefix(pinned, prefix, error, message):
    make(pinned.path, "a/x")
    with same_descriptors():
        with pytest.raises(error, match="^" + message + "$"):
            pinned.remove_regular_files_in_prefixes(["a", prefix], preserve_relative_paths=())
    assert files(pinned.path) == {"a/x"}


@pytest.mark.parametrize("prefix", ["missing", "file", "dirlink", ".cache", "a/.b", "a/x"])
def test_prefixes_that_select_nothing(pinned, tmp_path, prefix):
    base = pinned.path
    make(base, "file", "a/x", "a/.b/y", ".cache/z", "elsewhere/w")
    (base / "dirlink").symlink_to(base / "elsewhere")
    before = files(base)
    with same_descriptors():
        assert pinned.remove_regular_files_in_prefixes([prefix], preserve_relative_paths=()) == ()
    assert files(base) == before


@pytest.mark.parametrize(
    "kind, message, caused",
    [("symlink", UNSAFE, True), ("dirlink", UNSAFE, True), ("socket", UNSAFE, True), ("fifo", NON_REGULAR, False)],
)
def test_prefix_walk_refuses_specials(pinned, specials, kind, message, caused, no_hang):
    base = pinned.path
    (base / "a" / "b").mkdir(parents=True)
    specials(kind, base / "a" / "b" / "s")
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            pinned.remove_regular_files_in_prefixes(["a"], preserve_relative_paths=())
    assert str(caught.value) == message + "a/b/s"
    assert isinstance(caught.value.__cause__, OSError) if caused else caught.value.__cause__ is None
    assert os.path.lexists(base / "a" / "b" / "s")
    # preserved, it is never opened
    assert pinned.remove_regular_files_in_prefixes(["a"], preserve_relative_paths={"a/b/s"}) == ()


def test_failure_part_way_keeps_earlier_removals(pinned, specials):
    base = pinned.path
    make(base, *[f"a/f{i}.tmp" for i in range(20)])
    specials("fifo", base / "a" / "p.tmp")
    with same_descriptors():
        with pytest.raises(ValueError, match="^" + NON_REGULAR + "a/p.tmp$"):
            pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
    left = files(base)
    assert "a/p.tmp" in left and left <= {f"a/f{i}.tmp" for i in range(20)} | {"a/p.tmp"}
    # what went is gone for good; the rest goes once the pipe is out of the way
    os.unlink(base / "a" / "p.tmp")
    rest = pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
    assert set(rest) == left - {"a/p.tmp"}


def test_closed_root(tmp_path):
    root = PinnedRoot(tmp_path)
    root.close()
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root.remove_regular_files_in_prefixes(["a"], preserve_relative_paths=())
    assert root.remove_regular_files_in_prefixes([], preserve_relative_paths={"/bad"}) == ()


def test_binding(pinned):
    with pytest.raises(TypeError):
        pinned.remove_regular_files_with_suffix(".tmp")
    with pytest.raises(TypeError):
        pinned.remove_regular_files_with_suffix(".tmp", ())
    with pytest.raises(TypeError):
        pinned.remove_regular_files_in_prefixes(["a"])


def test_contained_root_walks_its_own_directory(pinned):
    make(pinned.path, "c/a/x.tmp", "x.tmp")
    with pinned.open_contained_root("c", label="c") as child:
        assert child.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()) == ("a/x.tmp",)
        assert child.remove_regular_files_in_prefixes(["a"], preserve_relative_paths=()) == ()
    assert files(pinned.path) == {"x.tmp"}


# ---------------------------------------------------------------- deep trees


def test_deep_tree_walks(deep):
    bottom = "/".join(["t"] + ["d"] * DEPTH) + "/x.tmp"
    with PinnedRoot(deep) as root, same_descriptors():
        assert root.remove_regular_files_in_prefixes(["t/d"], preserve_relative_paths={bottom}) == ()
        assert root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()) == (bottom,)
        assert root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()) == ()


@pytest.mark.parametrize("walk", ["suffix", "prefixes"])
@pytest.mark.parametrize("free", range(5))
def test_out_of_descriptors_is_reported_as_it_is(pinned, walk, free):
    """Whichever open of the walk runs out of descriptors, the walk fails with
    that EMFILE itself, never with a refusal of the entry it was opening."""
    make(pinned.path, "a/b/x.tmp", "a/x.tmp", "x.tmp")
    run = {
        "suffix": lambda: pinned.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=()),
        "prefixes": lambda: pinned.remove_regular_files_in_prefixes(["a"], preserve_relative_paths=()),
    }[walk]
    with same_descriptors(), descriptor_limit(free):
        try:
            run()
        except OSError as exc:
            assert type(exc) is OSError and exc.errno == errno.EMFILE, repr(exc)
    run()
    assert files(pinned.path) <= {"x.tmp"}
