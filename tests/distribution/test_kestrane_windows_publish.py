"""The Windows pinned root's atomic publication, replacement and moves over
the native emulation, with other processes acting between the steps."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from zentrovel.distribution import kestrane

from .windows_support import Call, ProxyBoundary, raising, windows  # noqa: F401

CHANGED = "pinned root canonical path changed during operation"


def host_identity(path):
    """The identity pair the emulation gives the object at a host path."""
    st = os.stat(path, follow_symlinks=False)
    return (st.st_dev, st.st_ino.to_bytes(8, "little") + bytes(8))


def staging_leaves(directory, leaf):
    """Names in a host directory that look like a staging leaf of `leaf`."""
    return [n for n in os.listdir(directory) if n.startswith("." + leaf + ".") and n.endswith(".tmp")]


def make_target(w, state):
    """Puts `state` at top/t/x on the host."""
    t = w.host("top", "t")
    t.mkdir(parents=True, exist_ok=True)
    if state == "file":
        (t / "x").write_bytes(b"old")
    elif state == "directory":
        (t / "x").mkdir()
    elif state == "junction":
        w.host("elsewhere").mkdir()
        os.symlink(w.host("elsewhere"), t / "x")
    elif state == "file link":
        w.host("outside.txt").write_bytes(b"outside")
        os.symlink(w.host("outside.txt"), t / "x")


# ---------------------------------------------------------------- write_atomic

@pytest.mark.parametrize("allow_replace", [False, True])
@pytest.mark.parametrize(
    "state, refused, message",
    [
        ("absent", None, None),
        ("file", FileExistsError, "contained file already exists: t/x"),
        ("directory", ValueError, "contained file destination must be a regular file: t/x"),
        ("junction", ValueError, "contained file destination is an unsafe reparse point: t/x"),
        ("file link", ValueError, "contained file destination is an unsafe reparse point: t/x"),
    ],
)
def test_write_atomic_by_target_state(windows, state, allow_replace, refused, message):
    w = windows
    make_target(w, state)
    target = w.host("top", "t", "x")
    before = host_identity(target) if state == "file" else None
    with w.root("top") as root:
        if refused is FileExistsError and allow_replace:
            refused = None
        if refused is None:
            assert root.write_atomic("t/x", b"new", allow_replace=allow_replace) is None
            assert target.read_bytes() == b"new"
            if before is not None:
                # A new file under the name, never the old one rewritten.
                assert host_identity(target) != before
        else:
            with pytest.raises(refused) as caught:
                root.write_atomic("t/x", b"new", allow_replace=allow_replace)
            assert str(caught.value) == message
            # Refused before any staging file was made.
            assert not [c for c in w.boundary.calls("open_regular") if c.kwargs.get("exclusive")]
            if state == "file":
                assert target.read_bytes() == b"old"
            if state == "file link":
                assert w.host("outside.txt").read_bytes() == b"outside"
    assert staging_leaves(w.host("top", "t"), "x") == []


def build_chain(base, names):
    """base/n1/n2/... through descriptors (the host path may be longer than
    the system accepts); returns a descriptor of the last directory."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nxt
    return fd


@pytest.mark.slow
@pytest.mark.parametrize("names", [
    pytest.param(["d"] * 10_000, id="ten thousand levels"),
    pytest.param([f"{n:03d}" + "n" * 240 for n in range(24)], id="long names"),
])
def test_write_atomic_where_the_host_path_is_longer_than_the_system_reads(windows, names):
    """The emulation finds a handle's file from its descriptors, so a
    publication deep below the volume works as the POSIX root's does and
    leaves no staging file."""
    w = windows
    top = w.host("top")
    top.mkdir()
    fd = build_chain(top, names)
    try:
        with w.root("top") as root:
            root.write_atomic("/".join(names + ["x"]), b"deep", allow_replace=False)
            root.write_atomic("/".join(names + ["x"]), b"again", allow_replace=True)
        assert sorted(os.listdir(fd)) == ["x"]
        with open(os.open("x", os.O_RDONLY, dir_fd=fd), "rb") as f:
            assert f.read() == b"again"
    finally:
        os.close(fd)
        with kestrane._PosixPinnedRoot(w.host("top")) as posix:
            posix.remove_directory_tree(names[0], missing_ok=False)


def test_write_atomic_steps_and_staging_name(windows, monkeypatch):
    w = windows
    w.host("top").mkdir()
    real_fsync = os.fsync

    def fsync(fd):
        w.boundary.log.append(Call("fsync", (fd,), {}))
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    with w.root("top") as root:
        start = len(w.boundary.log)
        root.write_atomic("a/b/m.json", b"", allow_replace=False)
        calls = w.boundary.log[start:]
    assert w.host("top", "a", "b", "m.json").read_bytes() == b""
    create = next(c for c in calls if c.name == "open_regular" and c.kwargs.get("exclusive"))
    assert create.kwargs == {"writable": True, "create": True, "exclusive": True, "delete": True}
    dot, leaf, pid, thread, token, tmp = create.args[1].split(".", 1)[0], *create.args[1][1:].rsplit(".", 4)
    assert (dot, leaf, pid, tmp) == ("", "m.json", str(os.getpid()), "tmp")
    assert int(thread) > 0 and len(token) == 16 and int(token, 16) >= 0
    assert thread == str(threading.get_ident())
    assert re.fullmatch("[0-9a-f]{16}", token)
    rename = next(c for c in calls if c.name == "rename")
    assert rename.args[2] == "m.json" and rename.kwargs == {"replace": False}
    # The staging file's data reaches the disk before the rename; nothing after.
    names = [c.name for c in calls]
    assert names.index("file_object") < names.index("rename")
    assert names.count("fsync") == 1
    assert names.index("file_object") < names.index("fsync") < names.index("rename")
    assert staging_leaves(w.host("top", "a", "b"), "m.json") == []


def test_write_atomic_argument_errors_come_first(windows):
    w = windows
    w.host("top").mkdir()
    with w.root("top") as root:
        start = len(w.boundary.log)
        with pytest.raises(TypeError, match="^contained file payload must be bytes$"):
            root.write_atomic("n/x", bytearray(b"x"), allow_replace=True)
        with pytest.raises(ValueError, match="exact relative POSIX path"):
            root.write_atomic("/x", "not bytes", allow_replace=True)
        assert w.boundary.log[start:] == []
        with pytest.raises(TypeError, match="allow_replace"):
            root.write_atomic("x", b"x")
    assert not w.host("top", "n").exists()


def test_directories_made_on_the_way_stay_after_a_failure(windows):
    w = windows
    w.host("top").mkdir()
    w.boundary.before("open_regular", raising(OSError(5, "refused")), match=lambda c: c.kwargs.get("exclusive"))
    with w.root("top") as root:
        with pytest.raises(OSError, match="refused"):
            root.write_atomic("n1/n2/x", b"x", allow_replace=True)
    assert sorted(os.listdir(w.host("top", "n1", "n2"))) == []


def put_file(path, content):
    def action(_call):
        pathlib.Path(path).write_bytes(content)

    return action


def replace_with_file(path, content):
    def action(_call):
        other = pathlib.Path(str(path) + ".other")
        other.write_bytes(content)
        os.replace(other, path)

    return action


def test_a_target_made_after_the_last_check_makes_the_rename_refuse(windows):
    w = windows
    w.host("top").mkdir()
    w.boundary.before("rename", put_file(w.host("top", "x"), b"theirs"))
    with w.root("top") as root:
        with pytest.raises(FileExistsError) as caught:
            root.write_atomic("x", b"ours", allow_replace=False)
    assert str(caught.value) == "x"
    assert w.host("top", "x").read_bytes() == b"theirs"
    assert staging_leaves(w.host("top"), "x") == []


def test_a_file_put_at_the_target_after_the_rename_is_left(windows):
    w = windows
    w.host("top").mkdir()
    w.boundary.after("rename", replace_with_file(w.host("top", "x"), b"theirs"))
    with w.root("top") as root:
        with pytest.raises(ValueError, match="^contained file staging leaf changed during publish: x$"):
            root.write_atomic("x", b"ours", allow_replace=True)
    assert w.host("top", "x").read_bytes() == b"theirs"
    assert sorted(os.listdir(w.host("top"))) == ["x"]


def move_aside_and_put(path, content):
    """Another process renames the file at `path` to `path`.aside and puts a
    file of its own at `path`."""

    def action(_call):
        os.rename(path, str(path) + ".aside")
        pathlib.Path(path).write_bytes(content)

    return action


# Each publication into top/d/x (holding "old") of a file holding "ours",
# and its changed error.
def publish_ours(w, case):
    if case == "write_atomic":
        with w.root("top") as root:
            root.write_atomic("d/x", b"ours", allow_replace=True)
    elif case == "replace":
        with w.root("top") as root:
            with root.open_regular_file_for_update("s.tmp", create=True) as f:
                f.write(b"ours")
            root.replace_regular_file("s.tmp", "d/x")
    else:
        w.host("src", "f").write_bytes(b"ours")
        with w.root("src") as source, w.root("top") as destination:
            source.move_regular_file_to("f", destination, "d/x")


PUBLICATIONS = {
    "write_atomic": "contained file staging leaf changed during publish: d/x",
    "replace": "contained replacement source changed before publish: s.tmp",
    "move": "contained move source changed before publish: f",
}


@pytest.mark.parametrize("case", sorted(PUBLICATIONS))
def test_a_published_file_moved_away_after_the_rename_is_never_deleted(windows, case):
    """Another process moves the published file aside and puts its own at
    the name: the call raises its changed error and deletes nothing, since
    the handle on the moved file may be on a published file again."""
    w = windows
    w.host("top", "d").mkdir(parents=True)
    w.host("src").mkdir()
    w.host("top", "d", "x").write_bytes(b"old")
    w.boundary.after("rename", move_aside_and_put(w.host("top", "d", "x"), b"theirs"))
    with pytest.raises(ValueError) as caught:
        publish_ours(w, case)
    assert str(caught.value) == PUBLICATIONS[case]
    assert w.host("top", "d", "x").read_bytes() == b"theirs"
    assert w.host("top", "d", "x.aside").read_bytes() == b"ours"
    assert sorted(os.listdir(w.host("top", "d"))) == ["x", "x.aside"]


@pytest.mark.parametrize("case", sorted(PUBLICATIONS))
def test_a_failure_right_after_the_rename_leaves_the_new_file_published(windows, case):
    """The destination directory renamed away right after the rename, or
    the call failing there: the destination name holds the new file, in the
    directory where it now is."""
    w = windows
    for failure in ("directory renamed", "refused"):
        w.host("top", "d").mkdir(parents=True)
        w.host("src").mkdir(exist_ok=True)
        w.host("top", "d", "x").write_bytes(b"old")
        if failure == "directory renamed":
            w.boundary.after("rename", lambda _call: os.rename(w.host("top", "d"), w.host("top", "d.away")))
        else:
            w.boundary.after("rename", raising(OSError(5, "refused")))
        with pytest.raises((ValueError, OSError)):
            publish_ours(w, case)
        where = w.host("top", "d.away" if failure == "directory renamed" else "d")
        assert sorted(os.listdir(where)) == ["x"], failure
        assert (where / "x").read_bytes() == b"ours", failure
        for path in (w.host("top"), w.host("src")):
            shutil.rmtree(path)


def test_a_refused_rename_discards_the_staging_file(windows):
    w = windows
    w.host("top").mkdir()
    w.host("top", "x").write_bytes(b"old")
    w.boundary.before("rename", raising(OSError(5, "refused")))
    with w.root("top") as root:
        with pytest.raises(OSError, match="refused"):
            root.write_atomic("x", b"new", allow_replace=True)
    assert sorted(os.listdir(w.host("top"))) == ["x"]
    assert w.host("top", "x").read_bytes() == b"old"


def test_a_parent_swapped_between_the_two_parent_proofs(windows):
    w = windows
    w.host("top", "t").mkdir(parents=True)

    def swap(_call):
        os.rename(w.host("top", "t"), w.host("top", "t.away"))
        w.host("top", "t").mkdir()

    w.boundary.after("rename", swap)
    with w.root("top") as root:
        with pytest.raises(ValueError, match="^contained file destination parent or ancestor changed: t/x$"):
            root.write_atomic("t/x", b"ours", allow_replace=True)
    # The published file went with its directory and stays there.
    assert os.listdir(w.host("top", "t.away")) == ["x"]
    assert w.host("top", "t.away", "x").read_bytes() == b"ours"
    assert os.listdir(w.host("top", "t")) == []


def test_a_root_redirected_after_publication_leaves_the_file_published(windows):
    w = windows
    w.host("top").mkdir()
    root = w.root("top")
    start = len(w.boundary.log)

    def redirect(_call):
        os.rename(w.host("top"), w.host("top.away"))
        w.host("top").mkdir()

    w.boundary.before("open_volume", redirect, match=lambda c: len(w.boundary.log) > start)
    try:
        with pytest.raises(ValueError, match=f"^{CHANGED}$"):
            root.write_atomic("x", b"ours", allow_replace=False)
    finally:
        root.close()
    assert w.host("top.away", "x").read_bytes() == b"ours"
    assert sorted(os.listdir(w.host("top.away"))) == ["x"]


def test_a_staging_name_taken_before_the_exclusive_create(windows):
    w = windows
    w.host("top").mkdir()
    taken = []

    def take(call):
        taken.append(call.args[1])
        w.host("top", call.args[1]).write_bytes(b"theirs")

    w.boundary.before("open_regular", take, match=lambda c: c.kwargs.get("exclusive"))
    with w.root("top") as root:
        with pytest.raises(FileExistsError):
            root.write_atomic("x", b"ours", allow_replace=True)
    assert sorted(os.listdir(w.host("top"))) == taken
    assert w.host("top", taken[0]).read_bytes() == b"theirs"


def test_two_processes_write_one_target_without_replacing(tmp_path):
    """Each process over its own emulation of one host directory: exactly one
    publishes, the other is refused, and no staging leaf stays."""
    (tmp_path / "C" / "top").mkdir(parents=True)
    go = tmp_path / "go"
    script = textwrap.dedent(
        """
        import os, sys, time
        from zentrovel.distribution import kestrane
        from zentrovel._windows_emulation import _WindowsNativeEmulation
        volume, go, payload = sys.argv[1:]
        emulation = _WindowsNativeEmulation({"C": volume}, record_calls=False)
        root = kestrane._WindowsPinnedRoot("C:\\\\top", _boundary=emulation.boundary())
        while not os.path.exists(go):
            time.sleep(0.001)
        try:
            root.write_atomic("x", payload.encode(), allow_replace=False)
            print("published")
        except FileExistsError as exc:
            print("refused", exc)
        finally:
            root.close()
        assert emulation.open_handles() == {}
        """
    )
    children = [
        subprocess.Popen([sys.executable, "-c", script, str(tmp_path / "C"), str(go), name], stdout=subprocess.PIPE, text=True)
        for name in ("one", "two")
    ]
    go.write_text("")
    outputs = [child.communicate(timeout=60)[0].strip() for child in children]
    assert [child.returncode for child in children] == [0, 0]
    assert sorted(o.split()[0] for o in outputs) == ["published", "refused"]
    refused = next(o for o in outputs if o.startswith("refused"))
    assert refused in ("refused contained file already exists: x", "refused x")
    winner = ["one", "two"][[o.split()[0] for o in outputs].index("published")]
    assert (tmp_path / "C" / "top" / "x").read_text() == winner
    assert os.listdir(tmp_path / "C" / "top") == ["x"]


# ---------------------------------------------------------------- replace_regular_file

def test_replace_publishes_the_file_written_for_update(windows):
    w = windows
    w.host("top", "d").mkdir(parents=True)
    w.host("top", "d", "dest").write_bytes(b"old")
    with w.root("top") as root:
        with root.open_regular_file_for_update("d/dest.tmp", create=True) as f:
            f.write(b"new")
        written = host_identity(w.host("top", "d", "dest.tmp"))
        assert "d/dest.tmp" in root._pending_update_identities
        assert root.replace_regular_file("d/dest.tmp", "d/dest") is None
        assert root._pending_update_identities == {}
    assert w.host("top", "d", "dest").read_bytes() == b"new"
    assert host_identity(w.host("top", "d", "dest")) == written
    assert os.listdir(w.host("top", "d")) == ["dest"]


def test_replace_refuses_a_source_replaced_since_its_update_open(windows):
    w = windows
    w.host("top").mkdir()
    with w.root("top") as root:
        with root.open_regular_file_for_update("s.tmp", create=True) as f:
            f.write(b"ours")
        replace_with_file(w.host("top", "s.tmp"), b"theirs")(None)
        with pytest.raises(ValueError, match="^contained replacement source identity changed: s.tmp$"):
            root.replace_regular_file("s.tmp", "out/dest")
        assert "s.tmp" in root._pending_update_identities
        assert not w.boundary.calls("rename")
    assert sorted(os.listdir(w.host("top"))) == ["s.tmp"]


def test_replace_without_a_recorded_identity(windows):
    w = windows
    w.host("top").mkdir()
    w.host("top", "src").write_bytes(b"linked")
    os.link(w.host("top", "src"), w.host("top", "link.tmp"))
    w.host("top", "dest").write_bytes(b"old")
    with w.root("top") as root:
        root.replace_regular_file("link.tmp", "dest")
    assert w.host("top", "dest").read_bytes() == b"linked"
    assert sorted(os.listdir(w.host("top"))) == ["dest", "src"]


@pytest.mark.parametrize(
    "source, setup, error, message",
    [
        ("s", "dest directory", ValueError, "contained file destination must be a regular file: d/dest"),
        ("missing", None, FileNotFoundError, "missing"),
        ("no/s", None, FileNotFoundError, "contained replacement source has a missing parent: no/s"),
    ],
)
def test_replace_refusals_leave_the_source(windows, source, setup, error, message):
    w = windows
    w.host("top").mkdir()
    w.host("top", "s").write_bytes(b"src")
    if setup == "dest directory":
        w.host("top", "d", "dest").mkdir(parents=True)
    with w.root("top") as root:
        with pytest.raises(error) as caught:
            root.replace_regular_file(source, "d/dest")
    assert str(caught.value) == message
    assert w.host("top", "s").read_bytes() == b"src"
    if setup is None:
        # Nothing was created on the destination side.
        assert not w.host("top", "d").exists()


def test_replace_leaves_a_file_that_takes_the_destination(windows):
    w = windows
    w.host("top").mkdir()
    with w.root("top") as root:
        with root.open_regular_file_for_update("s.tmp", create=True) as f:
            f.write(b"ours")
        w.boundary.after("rename", replace_with_file(w.host("top", "dest"), b"theirs"))
        with pytest.raises(ValueError, match="^contained replacement source changed before publish: s.tmp$"):
            root.replace_regular_file("s.tmp", "dest")
        assert "s.tmp" in root._pending_update_identities
    assert sorted(os.listdir(w.host("top"))) == ["dest"]
    assert w.host("top", "dest").read_bytes() == b"theirs"


# ---------------------------------------------------------------- move_regular_file_to

@pytest.mark.parametrize("kind", ["posix root", "path", "none"])
def test_move_refuses_a_destination_that_is_not_a_windows_root(windows, tmp_path, kind):
    w = windows
    w.host("top").mkdir()
    (tmp_path / "posix").mkdir()
    destination = {
        "posix root": lambda: kestrane._PosixPinnedRoot(tmp_path / "posix"),
        "path": lambda: str(tmp_path / "posix"),
        "none": lambda: None,
    }[kind]()
    with w.root("top") as root:
        start = len(w.boundary.log)
        with pytest.raises(TypeError, match="^Windows contained moves require a Windows pinned root$"):
            root.move_regular_file_to("/bad", destination, "../bad")
        assert w.boundary.log[start:] == []
    if kind == "posix root":
        destination.close()


def test_move_replaces_the_destination_with_the_source_file(windows):
    w = windows
    w.host("src").mkdir()
    w.host("dst", "a").mkdir(parents=True)
    w.host("src", "f").write_bytes(b"moved")
    w.host("dst", "a", "f").write_bytes(b"old")
    moved = host_identity(w.host("src", "f"))
    # Each root with a handle file system of its own over one emulation.
    other = ProxyBoundary(w.raw, w.emulation)
    source = w.root("src")
    destination = w.root("dst", boundary=other)
    try:
        with source.open_regular_file_for_update("f", create=False):
            pass
        source.move_regular_file_to("f", destination, "a/f")
        assert source._pending_update_identities == {}
    finally:
        source.close()
        destination.close()
    assert host_identity(w.host("dst", "a", "f")) == moved
    assert not w.host("src", "f").exists()
    # The rename ran on the source side, the destination's final open on its own.
    assert w.boundary.calls("rename") and not other.calls("rename")
    assert [c.kwargs for c in other.calls("open_regular")] == [{"writable": False, "create": False}]
    assert other.ledger.live == {}


def test_move_makes_missing_destination_directories(windows):
    w = windows
    w.host("src").mkdir()
    w.host("src", "f").write_bytes(b"x")
    with w.root("src") as source, w.root("dst", create=True) as destination:
        source.move_regular_file_to("f", destination, "n1/n2/f")
    assert w.host("dst", "n1", "n2", "f").read_bytes() == b"x"


@pytest.mark.parametrize(
    "setup, error, message",
    [
        ("missing source", FileNotFoundError, "f"),
        ("destination directory", ValueError, "contained file destination must be a regular file: n/f"),
    ],
)
def test_move_refusals_keep_the_source_and_its_entry(windows, setup, error, message):
    w = windows
    w.host("src").mkdir()
    w.host("dst").mkdir()
    if setup == "destination directory":
        w.host("dst", "n", "f").mkdir(parents=True)
    with w.root("src") as source, w.root("dst") as destination:
        if setup != "missing source":
            with source.open_regular_file_for_update("f", create=True):
                pass
        with pytest.raises(error) as caught:
            source.move_regular_file_to("f", destination, "n/f")
        assert str(caught.value) == message
        if setup == "missing source":
            assert not w.host("dst", "n").exists()
        else:
            assert "f" in source._pending_update_identities
            assert w.host("src", "f").exists()


def test_move_leaves_a_file_that_takes_the_destination(windows):
    w = windows
    w.host("src").mkdir()
    w.host("dst").mkdir()
    w.host("src", "f").write_bytes(b"ours")
    w.boundary.after("rename", replace_with_file(w.host("dst", "f"), b"theirs"))
    with w.root("src") as source, w.root("dst") as destination:
        with pytest.raises(ValueError, match="^contained move source changed before publish: f$"):
            source.move_regular_file_to("f", destination, "f")
    assert os.listdir(w.host("dst")) == ["f"]
    assert w.host("dst", "f").read_bytes() == b"theirs"
    assert os.listdir(w.host("src")) == []


def test_move_across_volumes_propagates_the_rename_refusal(windows):
    w = windows
    w.host("src").mkdir()
    w.host("dst", drive="D").mkdir()
    w.host("src", "f").write_bytes(b"x")
    with w.root("src") as source, w.root("dst", drive="D") as destination:
        with pytest.raises(OSError) as caught:
            source.move_regular_file_to("f", destination, "f")
    assert type(caught.value) is OSError and caught.value.errno == 17
    assert w.host("src", "f").read_bytes() == b"x"


def test_a_failure_after_the_rename_leaves_the_replaced_target_published(windows):
    w = windows
    w.host("top").mkdir()
    w.host("top", "x").write_bytes(b"old")
    renamed = []
    w.boundary.after("rename", lambda call: renamed.append(call))
    w.boundary.before(
        "open_regular", raising(OSError(5, "refused")), match=lambda c: bool(renamed) and c.args[1] == "x"
    )
    with w.root("top") as root:
        with pytest.raises(OSError, match="refused"):
            root.write_atomic("x", b"new", allow_replace=True)
    assert os.listdir(w.host("top")) == ["x"]
    assert w.host("top", "x").read_bytes() == b"new"
