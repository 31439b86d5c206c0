"""The Windows handle file system on names: listing, rename and delete."""
import os
import struct
import subprocess
import sys
import textwrap

import pytest

from zentrovel.distribution import kestrane

from .test_kestrane_windows_handles import Hiding, win, win_factory  # noqa: F401 (fixtures)

MALFORMED = "Windows directory enumeration returned a malformed record"
ONE_CHILD = "Windows rename destination must be one child segment"
NO_STREAM = "Windows rename destination must not contain ':'"


def delivered(names):
    """The emulation's default delivery: descending UTF-16 order."""
    return tuple(sorted(names, key=lambda n: n.encode("utf-16-be", "surrogatepass"), reverse=True))


# ---------------------------------------------------------------- listing
@pytest.mark.parametrize(
    "names",
    [[], ["a"], [".hidden", "...", "a", "B", "c"], ["\U0001f600", "\u00e9", "Z"]],
)
def test_list_names(win, names):
    (win.c / "dir").mkdir()
    for name in names:
        (win.c / "dir" / name).write_bytes(b"")
    root = win.root()
    handle = win.fs.open_directory(root, "dir", create=False)
    try:
        result = win.fs.list_names(handle)
        assert type(result) is tuple and result == delivered(names)
        assert win.fs.list_names(handle=handle) == result  # the same names again: each listing restarts
        queries = win.calls("NtQueryDirectoryFile")
        assert [q.arguments[-1] for q in queries] == [1, 0, 1, 0]
        first = queries[0].arguments
        assert first[:4] == (handle, 0, None, None) and first[6:10] == (65536, 12, 0, None)
    finally:
        win.fs.close(handle)
        win.fs.close(root)


def test_list_names_across_batches(win_factory):
    win = win_factory(listing_batch=2)
    names = ["n%d" % i for i in range(7)]
    for name in names:
        (win.c / name).write_bytes(b"")
    root = win.root()
    try:
        assert win.fs.list_names(root) == delivered(names)
        restarts = [q.arguments[-1] for q in win.calls("NtQueryDirectoryFile")]
        # ".", ".." and seven names, two a call, then the end
        assert restarts == [1] + [0] * 5
    finally:
        win.fs.close(root)


def test_a_name_that_is_not_utf16_fails_the_listing(win):
    os.close(os.open(os.fsencode(win.c) + b"/\xff", os.O_CREAT | os.O_WRONLY, 0o600))
    (win.c / "fine").write_bytes(b"")
    root = win.root()
    try:
        with pytest.raises(UnicodeDecodeError):
            win.fs.list_names(root)
    finally:
        win.fs.close(root)


def record(name, last=False, length=None, next_offset=None):
    encoded = name.encode("utf-16-le", "surrogatepass")
    size = (12 + len(encoded) + 7) & ~7
    nxt = 0 if last else (size if next_offset is None else next_offset)
    body = struct.pack("<III", nxt, 0, len(encoded) if length is None else length) + encoded
    return body + bytes(size - len(body)) if not last else body


@pytest.mark.parametrize(
    "records, information, expected",
    [(record("ab", last=True), None, ("ab",)),
     (record(".") + record("..") + record("x", last=True), None, ("x",)),
     (record("ab", last=True), 65536, ("ab",)),          # zeros past the last record are never read
     (record("ab", last=True), 65537, MALFORMED),
     (b"\x00" * 8, 8, MALFORMED),                        # a header cut short
     (record("ab", last=True, length=100), None, MALFORMED),  # a name past the filled part
     (record("ab", last=True), 15, MALFORMED),
     (record("good") + b"\x00" * 4, None, MALFORMED),    # the second record's header is cut short
     (record("good", next_offset=2**31) , None, ("good",)),   # a distance past the end ends the walk
     (record("ab", last=True, length=3), None, UnicodeDecodeError),
     # 32-bit fields near their top, and filled lengths that narrowing would shrink
     (record("ab", last=True, length=2**32 - 1), None, MALFORMED),
     (record("ab") + record("cd", last=True, length=2**32 - 12), None, MALFORMED),
     (record("ab", next_offset=2**32 - 8), None, ("ab",)),
     (record("ab", last=True), 2**32 + 16, MALFORMED),
     (record("ab", last=True), 2**64 - 1, MALFORMED)],
)
def test_crafted_listing_buffers(win, records, information, expected):
    root = win.root()
    win.emulation.inject("NtQueryDirectoryFile", records=records, information=information)
    try:
        if isinstance(expected, tuple):
            assert win.fs.list_names(root) == expected
        elif expected is UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                win.fs.list_names(root)
        else:
            with pytest.raises(OSError) as info:
                win.fs.list_names(root)
            assert type(info.value) is OSError and info.value.args == (expected,)
    finally:
        win.fs.close(root)


@pytest.mark.parametrize(
    "status, raised, code",
    [(0x80000005, OSError, 234),   # a warning is not the end of the listing
     (0xC0000008, OSError, 6),
     (0xC0000034, FileNotFoundError, None)],
)
def test_listing_statuses(win, status, raised, code):
    root = win.root()
    win.emulation.inject("NtQueryDirectoryFile", status=status)
    try:
        with pytest.raises(raised) as info:
            win.fs.list_names(root)
        if code is None:
            assert info.value.args == ("directory enumeration",)
        else:
            assert type(info.value) is raised and info.value.args == (
                code, "Windows handle-relative operation failed: directory enumeration")
    finally:
        win.fs.close(root)


# ---------------------------------------------------------------- rename
def open_pair(win, name="a", delete=True):
    root = win.root()
    return root, win.fs.open_regular(root, name, writable=False, create=False, delete=delete)


@pytest.mark.parametrize(
    "destination, message",
    [(name, ONE_CHILD) for name in ["", "x\\y", "x/y", "\\", "/", Hiding(""), Hiding("..\\x"), Hiding("x/y")]]
    + [(name, NO_STREAM) for name in ["x:y", "x.bin:hidden", "a::$INDEX_ALLOCATION", ":", Hiding("x:y")]],
)
def test_rename_refuses_a_name_without_a_call(win, destination, message):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win)
    before = win.count()
    with pytest.raises(ValueError) as info:
        win.fs.rename(handle, root, destination, replace=False)
    assert str(info.value) == message and win.count() == before
    with pytest.raises(UnicodeEncodeError):
        win.fs.rename(handle, root, "\udcff", replace=False)
    assert win.count() == before
    win.fs.close(handle)
    win.fs.close(root)
    assert os.listdir(win.c) == ["a"]


@pytest.mark.parametrize("destination", [".", "..", "x\0y"])
def test_rename_leaves_other_names_to_the_platform(win, destination):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win)
    with pytest.raises(OSError) as info:
        win.fs.rename(handle, root, destination, replace=True)
    assert type(info.value) is OSError and info.value.winerror == 123
    assert win.calls("NtSetInformationFile")[-1].arguments[3] == 24 + len(destination.encode("utf-16-le"))
    win.fs.close(handle)
    win.fs.close(root)
    assert os.listdir(win.c) == ["a"]


@pytest.mark.parametrize(
    "replace, destination, outcome",
    [(False, "b", FileExistsError),
     (True, "b", {"b": b"a"}),
     (0, "c", {"b": b"b", "c": b"a"}),
     (False, "A", {"A": b"a", "b": b"b"}),     # the source itself, under a new spelling
     ("", "B", FileExistsError),               # another entry under another spelling
     (1, "B", {"b": b"a"})],                   # replaced under its stored spelling
)
def test_rename(win, replace, destination, outcome):
    (win.c / "a").write_bytes(b"a")
    (win.c / "b").write_bytes(b"b")
    root, handle = open_pair(win)
    try:
        if outcome is FileExistsError:
            with pytest.raises(FileExistsError) as info:
                win.fs.rename(handle, root, destination, replace=replace)
            assert info.value.args == (destination,)
            outcome = {"a": b"a", "b": b"b"}  # both stay as they were
        else:
            assert win.fs.rename(source=handle, destination_parent=root, destination_name=destination,
                                 replace=replace) is None
            moved = next(n for n, data in outcome.items() if data == b"a")
            assert win.fs.identity(handle) == (os.stat(win.c / moved).st_dev,
                                               os.stat(win.c / moved).st_ino.to_bytes(8, "little") + bytes(8))
        (call,) = win.calls("NtSetInformationFile")
        size = 24 + 2 * len(destination)
        assert call.arguments == (handle, None, size, size, 10)
    finally:
        win.fs.close(handle)
        win.fs.close(root)
    assert {p.name: p.read_bytes() for p in win.c.iterdir()} == outcome


class Recoded(str):
    """A name whose own encode() answers another name."""

    def encode(self, *args, **kwargs):
        return "..\\elsewhere".encode("utf-16-le")


def test_rename_moves_to_the_text_itself(win):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win)
    try:
        win.fs.rename(handle, root, Recoded("new"), replace=False)
        assert win.calls("NtSetInformationFile")[-1].arguments[2] == 24 + 2 * len("new")
    finally:
        win.fs.close(handle)
        win.fs.close(root)
    assert os.listdir(win.c) == ["new"]


def test_rename_builds_its_record_with_the_module_builder(win, monkeypatch):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win)
    seen = []
    builder = kestrane._windows_file_rename_information_bytes

    def recording(parent, name, *, replace, pointer_size):
        seen.append((parent, name, replace, pointer_size))
        return builder(parent, name, replace=replace, pointer_size=pointer_size)

    monkeypatch.setattr(kestrane, "_windows_file_rename_information_bytes", recording)  # read when called
    flag = object()
    win.fs.rename(handle, root, "z\u00e9", replace=flag)
    assert seen == [(root, "z\u00e9".encode("utf-16-le"), flag, 8)]
    monkeypatch.setattr(kestrane, "_windows_file_rename_information_bytes",
                        lambda *a, **k: (_ for _ in ()).throw(TypeError("refused by the builder")))
    with pytest.raises(TypeError, match="refused by the builder"):
        win.fs.rename(handle, root, "q", replace=False)
    win.fs.close(handle)
    win.fs.close(root)
    assert os.listdir(win.c) == ["z\u00e9"]


def test_rename_and_delete_need_delete_access(win):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win, delete=False)
    for action, label in [(lambda: win.fs.rename(handle, root, "b", replace=False), "b"),
                          (lambda: win.fs.delete(handle), "delete by handle")]:
        with pytest.raises(OSError) as info:
            action()
        assert type(info.value) is OSError and info.value.args == (
            5, "Windows handle-relative operation failed: " + label)
    win.fs.close(handle)
    # refused by the platform although the handle has the right: injected
    root2, handle = open_pair(win)
    win.emulation.inject("NtSetInformationFile", status=0xC0000022, times=2)
    for action in (lambda: win.fs.rename(handle, root, "b", replace=False), lambda: win.fs.delete(handle)):
        with pytest.raises(OSError) as info:
            action()
        assert info.value.winerror == 5
    for h in (handle, root2, root):
        win.fs.close(h)
    assert os.listdir(win.c) == ["a"]


def test_a_move_to_another_volume_is_not_the_same_device(win):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win)
    other = win.root("D")
    try:
        with pytest.raises(OSError) as info:
            win.fs.rename(handle, other, "a", replace=False)
        error = info.value
        assert type(error) is OSError and error.args == (17, "Windows handle-relative operation failed: a")
        assert error.winerror == 17
    finally:
        for h in (handle, other, root):
            win.fs.close(h)
    assert os.listdir(win.c) == ["a"] and os.listdir(win.d) == []


# ---------------------------------------------------------------- delete
def test_delete_pending_reads_as_missing_until_the_last_handle_closes(win):
    (win.c / "a").write_bytes(b"a")
    root, handle = open_pair(win)
    second = win.fs.duplicate(handle)
    assert win.fs.delete(handle) is None
    assert win.calls("NtSetInformationFile")[0].arguments == (handle, None, 1, 1, 13)
    with pytest.raises(FileNotFoundError) as info:
        win.fs.open_regular(root, "a", writable=False, create=False)
    assert info.value.args == ("a",)
    win.fs.close(handle)
    assert (win.c / "a").exists()  # one handle still open
    win.fs.close(second)
    assert not (win.c / "a").exists()
    win.fs.close(root)


def test_delete_of_a_directory(win):
    (win.c / "full").mkdir()
    (win.c / "full" / "x").write_bytes(b"")
    (win.c / "empty").mkdir()
    root = win.root()
    full = win.fs.open_directory(root, "full", create=False, delete=True)
    empty = win.fs.open_entry(root, "empty", delete=True)
    try:
        with pytest.raises(OSError) as info:
            win.fs.delete(full)
        assert type(info.value) is OSError and info.value.args == (
            145, "Windows handle-relative operation failed: delete by handle")
        win.fs.delete(empty)
    finally:
        for h in (full, empty, root):
            win.fs.close(h)
    assert sorted(os.listdir(win.c)) == ["full"]


def test_deleting_through_a_handle_never_removes_a_newcomer(win):
    (win.c / "f").write_bytes(b"old")
    root, handle = open_pair(win, "f")
    # another process replaces the file the handle holds
    child = textwrap.dedent("""
        import os, sys
        path = sys.argv[1]
        with open(path + ".new", "wb") as f:
            f.write(b"newcomer")
        os.replace(path + ".new", path)
    """)
    subprocess.run([sys.executable, "-c", child, str(win.c / "f")], check=True, timeout=60)
    win.fs.delete(handle)
    win.fs.close(handle)
    win.fs.close(root)
    assert (win.c / "f").read_bytes() == b"newcomer"
