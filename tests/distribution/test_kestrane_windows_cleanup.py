"""The Windows pinned root's removals, cleanup walks, listing and directory
creation over the native emulation."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from zentrovel.distribution import kestrane

from .windows_support import ProxyBoundary, WindowsHost, open_descriptors, raising, windows  # noqa: F401

UNSAFE_DIRECTORY = "contained directory is an unsafe reparse point: "


class Recording(kestrane._WindowsPinnedRoot):
    """Notes the paths of the directory proofs and of the absence proofs."""

    def __init__(self, *args, **kwargs):
        self.proven = []
        self.gone = []
        super().__init__(*args, **kwargs)

    def _assert_directory_path_matches(self, relative_path, *, expected_directory, label):
        self.proven.append(relative_path)
        return super()._assert_directory_path_matches(
            relative_path, expected_directory=expected_directory, label=label
        )

    def _assert_leaf_missing(self, relative_path, *, label):
        self.gone.append(relative_path)
        return super()._assert_leaf_missing(relative_path, label=label)


def recording_root(w, *parts):
    return Recording(w.text(*parts), _boundary=w.boundary)


def build(top, files=(), dirs=(), links=()):
    """Regular files (path or (path, bytes)), directories and symbolic links
    (path, target relative to `top`) under a host directory."""
    top = pathlib.Path(top)
    top.mkdir(parents=True, exist_ok=True)
    for d in dirs:
        (top / d).mkdir(parents=True, exist_ok=True)
    for f in files:
        path, content = (f, b"x") if isinstance(f, str) else f
        (top / path).parent.mkdir(parents=True, exist_ok=True)
        (top / path).write_bytes(content)
    for path, target in links:
        (top / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(top / target, top / path)


def tree(top):
    """Every path under a host directory, "/"-separated, links marked "@"."""
    found = []
    for parent, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, top).replace(os.sep, "/")
            found.append(relative + ("@" if os.path.islink(path) else ""))
    return sorted(found)


# ---------------------------------------------------------------- remove_regular_file

@pytest.mark.parametrize("path", ["missing", "no/missing"])
def test_remove_file_missing(windows, path):
    windows.host("top").mkdir()
    with windows.root("top") as root:
        assert root.remove_regular_file(path, missing_ok=True) is False
        with pytest.raises(FileNotFoundError):
            root.remove_regular_file(path, missing_ok=False)
        with pytest.raises(TypeError, match="missing_ok"):
            root.remove_regular_file(path)


def test_remove_file_refusals(windows):
    w = windows
    build(w.host("top"), files=["f"], dirs=["d"], links=[("l", "f")])
    with w.root("top") as root:
        with pytest.raises(OSError) as caught:
            root.remove_regular_file("d", missing_ok=True)
        assert not isinstance(caught.value, FileNotFoundError)
        with pytest.raises(ValueError, match="^contained removal file is an unsafe reparse point: l$"):
            root.remove_regular_file("l", missing_ok=True)
    assert tree(w.host("top")) == ["d", "f", "l@"]


def test_remove_file_drops_its_pending_entry(windows):
    w = windows
    w.host("top").mkdir()
    with w.root("top") as root:
        with root.open_regular_file_for_update("a/f", create=True):
            pass
        assert root.remove_regular_file("a/f", missing_ok=False) is True
        assert root._pending_update_identities == {}
        # The clean-up of a copy after its publication: nothing left to remove.
        assert root.remove_regular_file("a/f", missing_ok=True) is False
    assert os.listdir(w.host("top", "a")) == []


def test_remove_a_file_another_handle_keeps_open(windows):
    w = windows
    build(w.host("top"), files=["f"])
    volume = w.raw.open_volume(w.raw.split_root_path(w.text("top"))[0])
    top = w.raw.open_directory(volume, "top", create=False)
    other = w.raw.open_regular(top, "f", writable=False, create=False)
    try:
        with w.root("top") as root:
            # Its deletion is pending while the other handle is open: gone.
            assert root.remove_regular_file("f", missing_ok=False) is True
    finally:
        for handle in (other, top, volume):
            w.raw.close(handle)
    assert os.listdir(w.host("top")) == []


# ---------------------------------------------------------------- remove_directory_tree

def test_remove_tree_bottom_up_in_listing_order(windows):
    w = windows
    build(w.host("top"), files=["t/a", "t/b/c", "t/b/d/e", "t/f"], dirs=["t/empty", "keep"])
    with recording_root(w, "top") as root:
        assert root.remove_directory_tree("t", missing_ok=False) is True
        listed = {c.args[0]: c.result for c in w.boundary.calls("list_names")}
        gone = root.gone
    assert tree(w.host("top")) == ["keep"]
    # Each directory's names are handled in the order the listing gave
    # them, every directory after its content, the tree itself last.
    assert gone[-1] == "t"
    deleted_names = [g.rsplit("/", 1)[-1] for g in gone[:-1] if g.count("/") == 1]
    first_listing = next(iter(listed.values()))
    assert deleted_names == list(first_listing)
    assert gone.index("t/b/d/e") < gone.index("t/b/d") < gone.index("t/b")


@pytest.mark.parametrize("path", ["missing", "no/missing"])
def test_remove_tree_missing(windows, path):
    windows.host("top").mkdir()
    with windows.root("top") as root:
        assert root.remove_directory_tree(path, missing_ok=True) is False
        with pytest.raises(FileNotFoundError):
            root.remove_directory_tree(path, missing_ok=False)


def test_remove_tree_refuses_a_file_and_a_reparse_point(windows):
    w = windows
    build(w.host("top"), files=["f"], dirs=["d"], links=[("j", "d")])
    with w.root("top") as root:
        with pytest.raises(OSError) as caught:
            root.remove_directory_tree("f", missing_ok=True)
        assert not isinstance(caught.value, FileNotFoundError)
        with pytest.raises(ValueError, match=f"^{UNSAFE_DIRECTORY}j$"):
            root.remove_directory_tree("j", missing_ok=True)
    assert tree(w.host("top")) == ["d", "f", "j@"]


def test_remove_tree_stops_at_a_junction(windows):
    w = windows
    build(
        w.host("top"),
        files=["t/a/1", "t/b", "t/c/2", "t/d", "target/keep"],
        links=[("t/j", "target")],
    )
    with w.root("top") as root:
        with pytest.raises(ValueError, match=f"^{UNSAFE_DIRECTORY}t/j$"):
            root.remove_directory_tree("t", missing_ok=False)
        listing = list(w.boundary.calls("list_names")[0].result)
    before = listing[: listing.index("j")]
    after = listing[listing.index("j") + 1 :]
    remaining = tree(w.host("top", "t"))
    for name in before:
        assert not any(p == name or p.startswith(name + "/") for p in remaining)
    assert "j@" in remaining
    for name in after:
        assert name in remaining
    assert tree(w.host("top", "target")) == ["keep"]


# ---------------------------------------------------------------- suffix cleanup

@pytest.mark.parametrize("suffix", ["", "/", "a/b", 5, None])
def test_suffix_must_be_a_filename_suffix(windows, suffix):
    windows.host("top").mkdir()
    root = windows.root("top")
    root.close()
    with pytest.raises(ValueError, match="^contained cleanup suffix must be a non-empty filename suffix$"):
        root.remove_regular_files_with_suffix(suffix, preserve_relative_paths=set())


@pytest.mark.parametrize(
    "files, dirs, preserve, removed",
    [
        (["x.tmp", ".tmp", "cache/.hidden/y.tmp", "z.tmp/w.tmp", "keep.txt"], ["z.tmp"], set(),
         (".tmp", "cache/.hidden/y.tmp", "x.tmp", "z.tmp/w.tmp")),
        (["a.tmp", "B.TMP"], [], {"A.tmp"}, ("a.tmp",)),
        (["d/in.tmp"], [], {"d"}, ("d/in.tmp",)),
        (["b.tmp", "a/c.tmp"], [], {"not/there.tmp"}, ("a/c.tmp", "b.tmp")),
        (["keep.txt"], ["e"], set(), ()),
    ],
)
def test_suffix_cleanup(windows, files, dirs, preserve, removed):
    w = windows
    build(w.host("top"), files=files, dirs=dirs)
    before = tree(w.host("top"))
    with w.root("top") as root:
        assert root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=preserve) == removed
    assert tree(w.host("top")) == [p for p in before if p not in removed]


def test_suffix_cleanup_visits_in_delivery_order(windows):
    w = windows
    build(w.host("top"), files=["a.tmp", "b.tmp", "c.tmp", "sub/d.tmp", "sub/e.tmp"])
    with recording_root(w, "top") as root:
        removed = root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
        listings = [list(c.result) for c in w.boundary.calls("list_names")]
        gone, proven = root.gone, root.proven
    assert removed == ("a.tmp", "b.tmp", "c.tmp", "sub/d.tmp", "sub/e.tmp")
    top, sub = listings
    expected = []
    for name in top:
        if name == "sub":
            expected += ["sub/" + n for n in sub]
        else:
            expected.append(name)
    assert gone == expected
    assert gone != sorted(gone)  # the emulation delivers names unsorted
    # Each directory is proven on entry and on exit.
    assert proven == ["", "sub", "sub", ""]


def test_suffix_cleanup_fails_on_a_junction_anywhere(windows):
    w = windows
    build(w.host("top"), files=["a.tmp", "target/b.txt", "z.tmp"], links=[("m", "target")])
    with w.root("top") as root:
        with pytest.raises(ValueError, match=f"^{UNSAFE_DIRECTORY}m$"):
            root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
        listing = list(w.boundary.calls("list_names")[0].result)
    remaining = tree(w.host("top"))
    for name in ("a.tmp", "z.tmp"):
        assert (name in remaining) == (listing.index(name) > listing.index("m"))


def test_suffix_cleanup_validates_preserved_paths_first(windows):
    w = windows
    build(w.host("top"), files=["a.tmp"])
    with w.root("top") as root:
        with pytest.raises(ValueError, match="exact relative POSIX path"):
            root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=["ok", "/bad"])
    assert tree(w.host("top")) == ["a.tmp"]


# ---------------------------------------------------------------- prefix cleanup

PREFIX_TREE = dict(
    files=[
        "logs/run/a",
        "logs/run/deep/b",
        "logs/run/.hidden",
        "logs/run.txt",
        "logs/runner/b",
        "logs/other/run.txt",
        "logs.txt",
        "logs2/c",
        "top.txt",
        ".cache/x",
        "a/.b/y",
        "f.txt",
    ],
    dirs=["logs/empty"],
)


@pytest.mark.parametrize(
    "prefixes, preserve",
    [
        (("logs/run",), set()),
        (("logs",), set()),
        (("logs/",), set()),
        (("logs//",), {"logs/run/a"}),
        (("logs/run", "logs/other"), set()),
        ((".cache", "a/.b"), set()),
        (("missing", "f.txt", "logs/run/a"), set()),
    ],
)
def test_prefix_cleanup_removes_what_the_posix_root_removes(windows, tmp_path, prefixes, preserve):
    w = windows
    build(w.host("top"), **PREFIX_TREE)
    build(tmp_path / "posix", **PREFIX_TREE)
    with kestrane._PosixPinnedRoot(tmp_path / "posix") as posix:
        expected = posix.remove_regular_files_in_prefixes(prefixes, preserve_relative_paths=preserve)
    with w.root("top") as root:
        assert root.remove_regular_files_in_prefixes(prefixes, preserve_relative_paths=preserve) == expected
    assert tree(w.host("top")) == tree(tmp_path / "posix")


def test_prefix_cleanup_keeps_to_its_components(windows):
    w = windows
    build(w.host("top"), **PREFIX_TREE)
    with recording_root(w, "top") as root:
        removed = root.remove_regular_files_in_prefixes(("logs/run",), preserve_relative_paths=set())
        entered = sorted(set(root.proven))
    assert removed == ("logs/run/a", "logs/run/deep/b")
    assert entered == ["", "logs", "logs/run", "logs/run/deep"]
    for kept in ("logs/run.txt", "logs/runner/b", "logs/other/run.txt", "logs/run/.hidden"):
        assert w.host("top", kept).exists()
    # Hidden names are never opened.
    assert not [c for c in w.boundary.calls("open_entry") if c.args[1].startswith(".")]


def test_prefix_cleanup_and_junctions(windows):
    w = windows
    build(w.host("top"), files=["target/t", "logs/a"], links=[("other", "target"), ("logs/j", "target")])
    with w.root("top") as root:
        # An irrelevant junction is passed over; a relevant one is refused.
        assert root.remove_regular_files_in_prefixes(("logs/a",), preserve_relative_paths=()) == ()
        with pytest.raises(ValueError, match=f"^{UNSAFE_DIRECTORY}logs/j$"):
            root.remove_regular_files_in_prefixes(("logs",), preserve_relative_paths=())
    assert tree(w.host("top", "target")) == ["t"]


def test_prefix_cleanup_argument_rules(windows):
    w = windows
    build(w.host("top"), files=["logs/a"])
    root = w.root("top")
    with pytest.raises(AttributeError):
        root.remove_regular_files_in_prefixes([5], preserve_relative_paths=())
    with pytest.raises(ValueError, match="exact relative POSIX path"):
        root.remove_regular_files_in_prefixes(["/"], preserve_relative_paths=())
    root.close()
    start = len(w.boundary.log)
    assert root.remove_regular_files_in_prefixes((), preserve_relative_paths=["/bad"]) == ()
    assert w.boundary.log[start:] == []
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root.remove_regular_files_in_prefixes(("logs",), preserve_relative_paths=())
    assert tree(w.host("top")) == ["logs", "logs/a"]


# ---------------------------------------------------------------- listing

def test_list_directory_names(windows):
    w = windows
    build(
        w.host("top"),
        files=["file", "z/inner"],
        dirs=["b", ".hidden", "a", "unopenable"],
        links=[("junction", "a"), ("file_link", "file")],
    )
    w.boundary.before("open_entry", raising(OSError(5, "refused")), match=lambda c: c.args[1] == "unopenable")
    with w.root("top") as root:
        assert root.list_directory_names() == (".hidden", "a", "b", "z")


def test_list_directory_names_reads_the_boundary_at_each_call(windows):
    """The listing looks up `_boundary` at each of its calls: a boundary
    swapped once the names are read serves every call after that."""
    w = windows
    build(w.host("top"), dirs=["a", "b"], files=["f"])
    other = ProxyBoundary(w.raw, w.emulation)
    other.ledger = w.ledger
    marks = []
    with w.root("top") as root:

        def swap(_call):
            root._boundary = other
            marks.append(len(w.boundary.log))

        w.boundary.after("list_names", swap)
        assert root.list_directory_names() == ("a", "b")
        marks.append(len(w.boundary.log))
        root._boundary = w.boundary
    assert w.boundary.names()[marks[0] : marks[1]] == []
    assert other.names().count("open_entry") == 3
    assert other.names()[-1] == "close"


def test_listings_through_one_root_from_threads(tmp_path):
    """Each listing opens the root for itself: listings in other threads
    never move its position, even one name per native call."""
    before = open_descriptors()
    w = WindowsHost(tmp_path, listing_batch=1, record_calls=False)
    names = [f"d{i:02}" for i in range(24)]
    build(w.host("top"), dirs=names, files=[f"d00/x{i}.tmp" for i in range(8)])
    root = w.root("top")
    results, errors = [], []

    def lister():
        try:
            for _ in range(15):
                results.append(root.list_directory_names())
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    def cleaner():
        try:
            for _ in range(5):
                results.append(root.remove_regular_files_with_suffix(".none", preserve_relative_paths=()))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=lister) for _ in range(3)] + [threading.Thread(target=cleaner)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    root.close()
    w.finish(before)
    assert errors == []
    assert [r for r in results if r != ()] == [tuple(names)] * 45


# ---------------------------------------------------------------- ensure_directory

def test_ensure_directory_creates_what_is_missing(windows):
    w = windows
    build(w.host("top"), files=["a/b/keep"])
    with w.root("top") as root:
        assert root.ensure_directory("a/b/c") is None
        assert tree(w.host("top")) == ["a", "a/b", "a/b/c", "a/b/keep"]
        made = host_ino = os.stat(w.host("top", "a", "b", "c")).st_ino
        assert root.ensure_directory("a/b/c") is None
        assert os.stat(w.host("top", "a", "b", "c")).st_ino == made == host_ino


@pytest.mark.parametrize(
    "setup, path, error, message",
    [
        ("file", "a/b", OSError, None),
        ("junction", "a/j/c", ValueError, UNSAFE_DIRECTORY + "a/j/c"),
        ("swap", "a/b", ValueError, "contained directory or ancestor changed: a/b"),
    ],
)
def test_ensure_directory_refusals(windows, setup, path, error, message):
    w = windows
    build(w.host("top"), files=["a/b"] if setup == "file" else [], dirs=["a", "elsewhere"])
    if setup == "junction":
        os.symlink(w.host("top", "elsewhere"), w.host("top", "a", "j"))
    if setup == "swap":

        def swap(_call):
            os.rename(w.host("top", "a", "b"), w.host("top", "a", "b.away"))
            w.host("top", "a", "b").mkdir()

        w.boundary.after("open_directory", swap, match=lambda c: c.args[1] == "b")
    with w.root("top") as root:
        with pytest.raises(error) as caught:
            root.ensure_directory(path)
    if message is not None:
        assert str(caught.value) == message
    assert w.host("top", "a").is_dir()
    if setup == "junction":
        assert tree(w.host("top", "elsewhere")) == []


# ---------------------------------------------------------------- deep trees

@pytest.mark.slow
def test_deep_trees_on_a_small_stack(tmp_path):
    """A walk keeps its frames on the heap: on a thread stack far too small
    for one native frame per level, a deep chain is suffix-cleaned and
    removed. Under AddressSanitizer every native frame carries redzones, so
    the fixed part of the call (interpreter, binder, one walk step) needs
    more than 32 KiB there at any depth: the stack is 48 KiB, still far
    below 300 sanitized frames."""
    depth = 300
    (tmp_path / "C" / "top").mkdir(parents=True)
    fd = os.open(tmp_path / "C" / "top", os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        child = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = child
    os.close(os.open("f.tmp", os.O_CREAT | os.O_WRONLY, 0o600, dir_fd=fd))
    os.close(fd)
    script = textwrap.dedent(
        """
        import sys, threading
        from zentrovel.distribution import kestrane
        from zentrovel._windows_emulation import _WindowsNativeEmulation
        emulation = _WindowsNativeEmulation({"C": sys.argv[1]}, record_calls=False)
        root = kestrane._WindowsPinnedRoot("C:\\\\top", _boundary=emulation.boundary())
        out = {}
        def walk():
            out["removed"] = root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
            out["tree"] = root.remove_directory_tree("d", missing_ok=False)
        with open("/proc/self/maps") as maps:
            sanitized = "libasan" in maps.read()
        threading.stack_size((48 if sanitized else 32) * 1024)
        thread = threading.Thread(target=walk)
        thread.start()
        thread.join()
        root.close()
        assert len(out["removed"]) == 1 and out["removed"][0].endswith("/d/f.tmp"), out
        assert out["tree"] is True
        assert emulation.open_handles() == {}
        print("ok")
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "C")], capture_output=True, text=True, timeout=300
    )
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]
    assert os.listdir(tmp_path / "C" / "top") == []
    shutil.rmtree(tmp_path / "C")


def test_a_failing_walk_closes_innermost_first(windows):
    w = windows
    build(w.host("top"), dirs=["a/b/c", "elsewhere"], links=[("a/b/c/j", "elsewhere")])
    with w.root("top") as root:
        start = len(w.boundary.log)
        with pytest.raises(ValueError, match=f"^{UNSAFE_DIRECTORY}a/b/c/j$"):
            root.remove_regular_files_with_suffix(".tmp", preserve_relative_paths=())
        calls = w.boundary.log[start:]
    opened = {c.result: c.args[1] for c in calls if c.name == "open_entry"}
    own_root = next(c.result for c in calls if c.name == "open_directory" and c.args[1] == "top")
    opened[own_root] = "root"
    closes = [opened.get(c.args[0]) for c in calls if c.name == "close" and c.args[0] in opened]
    assert closes[-5:] == ["j", "c", "b", "a", "root"]
