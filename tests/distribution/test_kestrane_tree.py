"""Single-file removal, directory creation and listing, and tree removal of
the POSIX pinned root."""
import errno
import os
import stat

import pytest

from zentrovel.distribution import kestrane

from .conftest import DEPTH, as_unprivileged, descriptor_limit, same_descriptors

PinnedRoot = kestrane._PosixPinnedRoot

NOT_REGULAR = "contained removal file must be regular: "
SEGMENT = "contained directory has a symlink or non-directory segment: "
TARGET = "contained directory removal target is a symlink or unsafe: "
UNSAFE_DIR = "contained directory removal encountered an unsafe directory: "
UNSAFE_FILE = "contained directory removal encountered a symlink or unsafe file: "
NON_REGULAR = "contained directory removal encountered a non-regular file: "
EXACT = "manifest relative path must be an exact relative POSIX path"
SEGMENTS = "manifest relative path must not contain empty, dot, or parent segments"


# ---------------------------------------------------------------- remove_regular_file


def test_remove_regular_file(pinned):
    base = pinned.path
    (base / "a" / "b").mkdir(parents=True)
    (base / "a" / "b" / "f").write_bytes(b"1")
    (base / "top").write_bytes(b"2")
    os.link(base / "top", base / "a" / "other")
    with same_descriptors():
        assert pinned.remove_regular_file("a/b/f", missing_ok=False) is True
        assert pinned.remove_regular_file("top", missing_ok=True) is True
        assert pinned.remove_regular_file("top", missing_ok=True) is False
    assert not (base / "a" / "b" / "f").exists() and not (base / "top").exists()
    assert (base / "a" / "other").read_bytes() == b"2"  # other hard link stays
    pinned._require_descriptor()  # the root stays open


@pytest.mark.parametrize("path", ["gone", "a/gone", "nope/gone", "nope/deeper/gone"])
def test_remove_regular_file_missing(pinned, path):
    (pinned.path / "a").mkdir()
    with same_descriptors():
        assert pinned.remove_regular_file(path, missing_ok=True) is False
        with pytest.raises(FileNotFoundError) as caught:
            pinned.remove_regular_file(path, missing_ok=False)
    if path.startswith("nope/"):
        assert str(caught.value) == "contained removal file has a missing parent: " + path
    else:
        assert caught.value.errno == errno.ENOENT


@pytest.mark.parametrize("kind", ["directory", "symlink", "dirlink", "fifo", "socket"])
def test_remove_regular_file_refuses_what_is_not_regular(pinned, kind, specials, no_hang):
    leaf = pinned.path / "sub" / "leaf"
    leaf.parent.mkdir()
    if kind == "directory":
        leaf.mkdir()
    else:
        specials(kind, leaf)
    with same_descriptors():
        for missing_ok in (True, False):
            with pytest.raises(ValueError) as caught:
                pinned.remove_regular_file("sub/leaf", missing_ok=missing_ok)
            assert str(caught.value) == NOT_REGULAR + "sub/leaf"
    assert os.path.lexists(leaf)


def test_remove_regular_file_link_on_the_way(pinned, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "f").write_bytes(b"x")
    (pinned.path / "l").symlink_to(tmp_path / "elsewhere")
    with same_descriptors():
        for missing_ok in (True, False):
            with pytest.raises(ValueError, match="^contained removal file"):
                pinned.remove_regular_file("l/f", missing_ok=missing_ok)
    assert (tmp_path / "elsewhere" / "f").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.remove_regular_file("x"),
        lambda r: r.remove_regular_file("x", True),
        lambda r: r.remove_regular_file("x", missing_ok=True, label="y"),
    ],
)
def test_remove_regular_file_binding(pinned, call):
    (pinned.path / "x").write_bytes(b"")
    with pytest.raises(TypeError):
        call(pinned)
    assert (pinned.path / "x").exists()


@pytest.mark.parametrize(
    "bad, error, message",
    [(1, TypeError, "manifest relative path must be a string"), ("/x", ValueError, EXACT),
     ("a/../x", ValueError, SEGMENTS), ("", ValueError, EXACT)],
)
def test_invalid_paths_touch_nothing(pinned, bad, error, message):
    with same_descriptors():
        for call in (
            lambda: pinned.remove_regular_file(bad, missing_ok=True),
            lambda: pinned.ensure_directory(bad),
            lambda: pinned.remove_directory_tree(bad, missing_ok=True),
        ):
            with pytest.raises(error, match="^" + message + "$"):
                call()
    assert os.listdir(pinned.path) == []


def test_closed_root(tmp_path):
    root = PinnedRoot(tmp_path)
    root.close()
    with same_descriptors():
        for call in (
            lambda: root.remove_regular_file("x", missing_ok=True),
            lambda: root.ensure_directory("x"),
            lambda: root.list_directory_names(),
            lambda: root.remove_directory_tree("x", missing_ok=True),
        ):
            with pytest.raises(RuntimeError, match="^pinned root is closed$"):
                call()
    assert not (tmp_path / "x").exists()


# ---------------------------------------------------------------- ensure_directory


def test_ensure_directory_creates_each_component(pinned):
    old = os.umask(0o027)
    try:
        with same_descriptors():
            assert pinned.ensure_directory("a/b/c") is None
            assert pinned.ensure_directory("a/b/c") is None
            pinned.ensure_directory("a/d")
    finally:
        os.umask(old)
    for p in ("a", "a/b", "a/b/c", "a/d"):
        assert stat.S_IMODE(os.stat(pinned.path / p).st_mode) == 0o750


@pytest.mark.parametrize(
    "setup, path",
    [
        (lambda base, out: (base / "a").symlink_to(out), "a/b"),
        (lambda base, out: (base / "a").write_bytes(b""), "a/b"),
        (lambda base, out: ((base / "a").mkdir(), (base / "a" / "b").write_bytes(b"")), "a/b/c"),
        (lambda base, out: (base / "a").symlink_to(base / "missing"), "a"),
    ],
    ids=["dirlink", "file", "file-deeper", "dangling-link"],
)
def test_ensure_directory_refuses_links_and_files(pinned, tmp_path, setup, path):
    outside = tmp_path / "outside"
    outside.mkdir()
    setup(pinned.path, outside)
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            pinned.ensure_directory(path)
    assert str(caught.value) == SEGMENT + path
    assert isinstance(caught.value.__cause__, OSError)
    assert os.listdir(outside) == []


# ---------------------------------------------------------------- list_directory_names


def test_list_directory_names(pinned, specials, tmp_path):
    base = pinned.path
    for name in ("b", "a", ".cache", "Z", "é"):
        (base / name).mkdir()
    specials("dirlink", base / "l")
    specials("fifo", base / "p")
    (base / "f").write_bytes(b"")
    with same_descriptors():
        assert pinned.list_directory_names() == (".cache", "Z", "a", "b", "é")
        # the root's own descriptor is never consumed: a listing started
        # through it and left part-way does not hide entries from the next
        with os.scandir(pinned._descriptor) as partial:
            next(partial)
            assert pinned.list_directory_names() == (".cache", "Z", "a", "b", "é")
        assert pinned.list_directory_names() == (".cache", "Z", "a", "b", "é")


def test_undecodable_names_are_listed_and_removed(pinned):
    raw = os.fsencode(pinned.path)
    os.mkdir(raw + b"/\xff")
    os.mkdir(raw + b"/\xff/\xfe")
    os.close(os.open(raw + b"/\xff/\xfe/x", os.O_CREAT | os.O_WRONLY))
    os.close(os.open(raw + b"/\xff/\xfe/\x80", os.O_CREAT | os.O_WRONLY))
    os.mkfifo(raw + b"/\xff/\xfe/\x81")
    (pinned.path / "z").mkdir()
    assert pinned.list_directory_names() == ("z", "\udcff")
    with pytest.raises(ValueError) as caught:
        pinned.remove_directory_tree("\udcff", missing_ok=False)
    assert str(caught.value) == NON_REGULAR + "\udcff/\udcfe/\udc81"
    os.unlink(raw + b"/\xff/\xfe/\x81")
    assert pinned.remove_directory_tree("\udcff", missing_ok=False) is True
    assert pinned.list_directory_names() == ("z",)


def test_list_directory_names_empty_and_contained(pinned):
    assert pinned.list_directory_names() == ()
    pinned.ensure_directory("c/x")
    pinned.ensure_directory("c/y")
    with pinned.open_contained_root("c", label="c") as child:
        assert child.list_directory_names() == ("x", "y")


def test_list_directory_names_leaves_out_unopenable(pinned):
    (pinned.path / "locked").mkdir(mode=0)
    (pinned.path / "open").mkdir()

    def body():
        assert pinned.list_directory_names() == ("open",)

    try:
        as_unprivileged(body)
    finally:
        os.chmod(pinned.path / "locked", 0o755)


@pytest.fixture
def readable_only(tmp_path, walkable):
    """tmp/base holding ro (a directory and a file) and files (two files),
    both of mode r--: they can be listed, not searched."""
    base = tmp_path / "base"
    (base / "ro" / "sub").mkdir(parents=True)
    (base / "ro" / "keep").write_bytes(b"")
    (base / "files").mkdir()
    (base / "files" / "keep").write_bytes(b"")
    (base / "files" / "note.log").write_bytes(b"")
    for name in ("ro", "files"):
        os.chmod(base / name, 0o444)
    yield base
    for name in ("ro", "files"):
        os.chmod(base / name, 0o755)


@pytest.mark.parametrize(
    ("directory", "contained", "operation"),
    [
        ("ro", False, lambda root: root.list_directory_names()),
        ("ro", True, lambda root: root.list_directory_names()),
        ("files", False, lambda root: root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())),
        ("files", True, lambda root: root.remove_regular_files_in_prefixes(["keep"], preserve_relative_paths=())),
    ],
    ids=["listing", "contained listing", "suffix walk", "contained prefix walk"],
)
def test_a_readable_but_unsearchable_root_is_listed(readable_only, directory, contained, operation):
    """Listing needs read permission only: the root is listed, and what needs
    search permission (opening an entry) is left out as usual."""

    def body():
        with PinnedRoot(readable_only) as parent, same_descriptors():
            root = (parent.open_contained_root(directory, label="listed")
                    if contained else PinnedRoot(readable_only / directory))
            with root:
                assert operation(root) == ()

    as_unprivileged(body)


# ---------------------------------------------------------------- remove_directory_tree


def test_remove_directory_tree(pinned):
    base = pinned.path
    (base / "t" / ".hidden" / "deep").mkdir(parents=True)
    (base / "t" / "e").mkdir()
    (base / "t" / ".f").write_bytes(b"1")
    (base / "t" / ".hidden" / "deep" / "g").write_bytes(b"2")
    (base / "keep").write_bytes(b"3")
    (base / "empty").mkdir()
    with same_descriptors():
        assert pinned.remove_directory_tree("t", missing_ok=False) is True
        assert pinned.remove_directory_tree("empty", missing_ok=False) is True
    assert sorted(os.listdir(base)) == ["keep"]


def test_remove_directory_tree_nested_target(pinned):
    (pinned.path / "a" / "b" / "c").mkdir(parents=True)
    (pinned.path / "a" / "b" / "c" / "f").write_bytes(b"")
    assert pinned.remove_directory_tree("a/b", missing_ok=True) is True
    assert os.listdir(pinned.path / "a") == []


@pytest.mark.parametrize("path", ["gone", "a/gone", "nope/gone"])
def test_remove_directory_tree_missing(pinned, path):
    (pinned.path / "a").mkdir()
    with same_descriptors():
        assert pinned.remove_directory_tree(path, missing_ok=True) is False
        with pytest.raises(FileNotFoundError):
            pinned.remove_directory_tree(path, missing_ok=False)


@pytest.mark.parametrize("kind", ["dirlink", "symlink", "file"])
def test_remove_directory_tree_unsafe_target(pinned, specials, tmp_path, kind):
    target = pinned.path / "t"
    if kind == "file":
        target.write_bytes(b"")
    else:
        specials(kind, target)
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            pinned.remove_directory_tree("t", missing_ok=True)
    assert str(caught.value) == TARGET + "t"
    assert isinstance(caught.value.__cause__, OSError)
    assert os.path.lexists(target)
    assert (tmp_path / "root").is_dir()


@pytest.mark.parametrize(
    "kind, message",
    [("symlink", UNSAFE_FILE), ("dirlink", UNSAFE_FILE), ("socket", UNSAFE_FILE), ("fifo", NON_REGULAR)],
)
def test_remove_directory_tree_refuses_specials_inside(pinned, specials, tmp_path, kind, message, no_hang):
    base = pinned.path
    (base / "t" / "sub").mkdir(parents=True)
    entry = specials(kind, base / "t" / "sub" / "x")
    with same_descriptors():
        with pytest.raises(ValueError) as caught:
            pinned.remove_directory_tree("t", missing_ok=True)
    assert str(caught.value) == message + "t/sub/x"
    if message == UNSAFE_FILE:
        assert isinstance(caught.value.__cause__, OSError)
    else:
        assert caught.value.__cause__ is None
    assert os.path.lexists(entry)
    # nothing outside the tree went: the link's target and its directory
    assert (tmp_path / "outside").read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["outside", "root"]


def test_remove_directory_tree_unsafe_directory_message(pinned):
    # A subdirectory that cannot be opened as a real directory (here: one
    # the process may not read).
    (pinned.path / "t" / "a" / "b").mkdir(parents=True)
    os.chmod(pinned.path / "t" / "a", 0o300)

    def body():
        with same_descriptors():
            with pytest.raises(ValueError) as caught:
                pinned.remove_directory_tree("t", missing_ok=True)
        assert str(caught.value) == UNSAFE_DIR + "t/a"
        assert caught.value.__cause__.errno == errno.EACCES

    try:
        as_unprivileged(body)
    finally:
        os.chmod(pinned.path / "t" / "a", 0o700)
    assert (pinned.path / "t" / "a" / "b").is_dir()


@pytest.mark.parametrize("free", range(5))
def test_remove_directory_tree_out_of_descriptors_is_reported_as_it_is(pinned, free):
    """Whichever open runs out of descriptors (the tree root's, a
    subdirectory's or a file's), the removal fails with that EMFILE itself,
    never with a refusal of the entry it was opening."""
    (pinned.path / "t" / "a" / "b").mkdir(parents=True)
    (pinned.path / "t" / "a" / "f").write_bytes(b"f")
    (pinned.path / "t" / "g").write_bytes(b"g")
    with same_descriptors(), descriptor_limit(free):
        try:
            removed = pinned.remove_directory_tree("t", missing_ok=False)
        except OSError as exc:
            assert type(exc) is OSError and exc.errno == errno.EMFILE, repr(exc)
            removed = None
    if removed is None:
        assert (pinned.path / "t").is_dir()
    else:
        assert removed is True and not (pinned.path / "t").exists()
    # With descriptors again, the removal completes.
    assert pinned.remove_directory_tree("t", missing_ok=True) is (removed is None)
    assert os.listdir(pinned.path) == []


def test_remove_directory_tree_unreadable_file(pinned):
    (pinned.path / "t").mkdir()
    (pinned.path / "t" / "f").write_bytes(b"")
    os.chmod(pinned.path / "t" / "f", 0)

    def body():
        with pytest.raises(ValueError, match="^" + UNSAFE_FILE + "t/f$"):
            pinned.remove_directory_tree("t", missing_ok=True)

    as_unprivileged(body)


def test_remove_directory_tree_binding(pinned):
    (pinned.path / "t").mkdir()
    with pytest.raises(TypeError):
        pinned.remove_directory_tree("t")
    with pytest.raises(TypeError):
        pinned.remove_directory_tree("t", True)
    assert (pinned.path / "t").is_dir()


# ---------------------------------------------------------------- deep trees

def test_deep_tree_removal(deep):
    with PinnedRoot(deep) as root, same_descriptors():
        assert root.remove_directory_tree("t", missing_ok=False) is True
    assert os.listdir(deep) == []


def test_deep_tree_out_of_descriptors_fails_cleanly(deep):
    # A lack of descriptors is the open's own error, not a refusal of the
    # level that could not be opened.
    with PinnedRoot(deep) as root, same_descriptors(), descriptor_limit(200):
        with pytest.raises(OSError) as caught:
            root.remove_directory_tree("t", missing_ok=False)
    assert type(caught.value) is OSError
    assert caught.value.errno == errno.EMFILE and caught.value.filename == "d"
    assert (deep / "t" / "d").is_dir()  # nothing is removed before the bottom is reached


def test_deep_tree_ensure_and_list(memory_dir):
    path = "/".join(["e"] * DEPTH)
    with PinnedRoot(memory_dir) as root, same_descriptors():
        root.ensure_directory(path)
        root.ensure_directory(path)
        assert root.list_directory_names() == ("e",)
        assert root.remove_directory_tree("e", missing_ok=False) is True
    assert os.listdir(memory_dir) == []
