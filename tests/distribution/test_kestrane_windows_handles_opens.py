"""The Windows handle file system's opens: what reaches the platform and what comes back."""
import os

import pytest

from .test_kestrane_windows_handles import Hiding, win  # noqa: F401 (fixture)

ONE_SEGMENT = "Windows handle-relative child name must be one segment"
TOO_LONG = "Windows handle-relative child name is too long"
NO_STREAM = "Windows handle-relative child name must not contain ':'"


def make_tree(base):
    (base / "dir").mkdir()
    (base / "file").write_bytes(b"data")
    os.symlink("file", base / "file-link")
    os.symlink("dir", base / "junction")
    os.symlink("nowhere", base / "dangling")
    (base / "\U0001f600").write_bytes(b"astral")


# (open, arguments) -> desired access, disposition, options reaching the platform
OPEN_TABLE = [
    ("open_directory", "dir", dict(create=False), [(0x1000A1, 1, 0x200021)]),
    ("open_directory", "dir", dict(create=True), [(0x1000A1, 3, 0x200021)]),
    ("open_directory", "new", dict(create=1), [(0x1000A1, 3, 0x200021)]),
    ("open_directory", "dir", dict(create=False, delete=True), [(0x1100A1, 1, 0x200021)]),
    ("open_directory", "dir", dict(create=[], delete="yes"), [(0x1100A1, 1, 0x200021)]),
    ("open_regular", "file", dict(writable=False, create=False), [(0x100081, 1, 0x200060)]),
    ("open_regular", "file", dict(writable=True, create=False), [(0x100087, 1, 0x200060)]),
    ("open_regular", "file", dict(writable=False, create=False, exclusive=True), [(0x100081, 1, 0x200060)]),
    ("open_regular", "file", dict(writable=True, create=True), [(0x100087, 3, 0x200060)]),
    ("open_regular", "new", dict(writable=True, create=True, exclusive=True), [(0x100087, 2, 0x200060)]),
    ("open_regular", "file", dict(writable=0, create=None, delete=1), [(0x110081, 1, 0x200060)]),
    ("open_regular", "file", dict(writable=True, create=False, delete=True), [(0x110087, 1, 0x200060)]),
    ("open_entry", "dir", dict(delete=False), [(0x1000A1, 1, 0x200021)]),
    ("open_entry", "file", dict(delete=False), [(0x1000A1, 1, 0x200021), (0x100080, 1, 0x200060)]),
    ("open_entry", "file", dict(delete=True), [(0x1100A1, 1, 0x200021), (0x110080, 1, 0x200060)]),
    ("_open_relative", "file", dict(desired_access=0x100080, disposition=1, options=0x40), [(0x100080, 1, 0x200060)]),
]


@pytest.mark.parametrize("operation, name, options, expected", OPEN_TABLE)
def test_open_arguments(win, operation, name, options, expected):
    make_tree(win.c)
    root = win.root()
    handle = getattr(win.fs, operation)(root, name, **options)
    win.fs.close(handle)
    win.fs.close(root)
    opens = win.calls("NtCreateFile")
    assert [(c.arguments[1], c.arguments[7], c.arguments[8]) for c in opens] == expected
    encoded = len(name.encode("utf-16-le"))
    for call in opens:
        assert call.arguments[2] == (48, root, (encoded, encoded + 2, name), 0x40)
        assert call.arguments[5:7] == (0x80, 7) and call.arguments[9:] == (None, 0)
        assert call.arguments[0] is None and call.arguments[3] is None and call.arguments[4] is None


def test_open_volume_arguments(win):
    root = win.root("d")
    assert isinstance(root, int) and root > 2**32
    win.fs.close(root)
    (create,) = win.calls("CreateFileW")
    assert create.arguments == ("\\\\?\\d:\\", 0x1000A1, 7, None, 3, 0x02200000, 0)
    assert create.result == root


@pytest.mark.parametrize(
    "path, code, raised",
    [("\\\\?\\Q:\\", 3, FileNotFoundError),   # a drive the host has not configured
     ("C:\\", 123, OSError),
     ("\\\\?\\C:\\dir", 123, OSError)],
)
def test_open_volume_failures(win, path, code, raised):
    with pytest.raises(OSError) as info:
        win.fs.open_volume(path)
    assert type(info.value) is raised and (info.value.errno, info.value.winerror) == (code, code)
    assert win.calls("CreateFileW")[0].last_error == code


def test_open_volume_refuses_a_null_handle(win):
    win.emulation.inject("CreateFileW", null_handle=True)
    with pytest.raises(OSError) as info:
        win.root()
    assert type(info.value) is OSError and str(info.value) == "Windows returned an invalid null handle"


# name -> (result or error class, message or None, native calls)
LONGEST = "x" * 32766


@pytest.mark.parametrize(
    "operation, name, expected",
    [("open_directory", "missing", (FileNotFoundError, "missing", 1)),
     ("open_regular", "missing", (FileNotFoundError, "missing", 1)),
     ("open_entry", "missing", (FileNotFoundError, "missing", 1)),
     ("open_directory", "file", (OSError, 267, 1)),
     ("open_regular", "dir", (OSError, 5, 1)),
     ("open_entry", "file", ("regular", False, 2)),
     ("open_entry", "dir", ("directory", False, 1)),
     ("open_entry", "junction", ("directory", True, 1)),
     ("open_entry", "file-link", ("regular", True, 2)),
     ("open_entry", "dangling", ("regular", True, 2)),
     ("open_regular", "file-link", ("regular", True, 1)),
     ("open_directory", "junction", ("directory", True, 1)),
     ("open_regular", "FILE", ("regular", False, 1)),
     ("open_directory", "DIR", ("directory", False, 1)),
     ("open_regular", "\U0001f600", ("regular", False, 1)),
     ("open_directory", ".", (OSError, 123, 1)),
     ("open_directory", "..", (OSError, 123, 1)),
     ("open_entry", "..", (OSError, 123, 2)),
     # A colon selects a data stream on the platform's usual file system: "x.bin:hidden" is a
     # hidden stream of "x.bin", "d::$INDEX_ALLOCATION" the directory "d" itself.
     ("open_regular", "a:b", (ValueError, NO_STREAM, 0)),
     ("open_regular", "x.bin:hidden", (ValueError, NO_STREAM, 0)),
     ("open_directory", "dir::$INDEX_ALLOCATION", (ValueError, NO_STREAM, 0)),
     ("open_entry", "file:", (ValueError, NO_STREAM, 0)),
     ("open_entry", ":", (ValueError, NO_STREAM, 0)),
     ("open_entry", Hiding("file::$DATA"), (ValueError, NO_STREAM, 0)),
     ("open_regular", LONGEST, (OSError, 123, 1)),
     ("open_regular", LONGEST + "x", (ValueError, TOO_LONG, 0)),
     ("open_regular", LONGEST + "xx", (ValueError, TOO_LONG, 0)),
     ("open_regular", "\U0001f600" * 16384, (ValueError, TOO_LONG, 0)),
     ("open_entry", "", (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", "a\\b", (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", "a/b", (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", "a\0b", (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", Hiding(""), (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", Hiding("..\\file"), (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", Hiding("dir/file"), (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", Hiding("file\0"), (ValueError, ONE_SEGMENT, 0)),
     ("open_entry", "\udcff", (UnicodeEncodeError, None, 0)),
     ("open_entry", b"file", (TypeError, None, 0))],
)
def test_open_outcomes(win, operation, name, expected):
    make_tree(win.c)
    root = win.root()
    before = win.count()
    options = {"open_directory": dict(create=False), "open_regular": dict(writable=False, create=False),
               "open_entry": dict(delete=False)}[operation]
    first, second, calls = expected
    try:
        if isinstance(first, str):
            handle = getattr(win.fs, operation)(root, name, **options)
            try:
                assert (win.fs.kind(handle), win.fs.is_reparse(handle)) == (first, second)
            finally:
                win.fs.close(handle)
        else:
            with pytest.raises(first) as info:
                getattr(win.fs, operation)(root, name, **options)
            error = info.value
            if first is FileNotFoundError:
                assert type(error) is FileNotFoundError and error.args == (second,)
            elif first is OSError:
                # not a not-found error, and exactly OSError whatever the code
                assert type(error) is OSError and (error.errno, error.winerror) == (second, second)
            elif second is not None:
                assert str(error) == second
        opens = [c for c in win.calls()[before:] if c.entry == "NtCreateFile"]
        assert len(opens) == calls
    finally:
        win.fs.close(root)


def test_name_record_lengths(win):
    root = win.root()
    for name, length in [("a", 2), ("\U0001f600", 4)]:
        win.fs.close(win.fs.open_regular(root, name, writable=False, create=True, exclusive=True))
        assert win.calls("NtCreateFile")[-1].arguments[2][2] == (length, length + 2, name)
    with pytest.raises(OSError):  # the longest describable name reaches the platform, which refuses it
        win.fs.open_regular(root, LONGEST, writable=False, create=True)
    assert win.calls("NtCreateFile")[-1].arguments[2][2] == (65532, 65534, LONGEST)
    win.fs.close(root)
    assert sorted(os.listdir(win.c)) == ["a", "\U0001f600"]


class Recoded(str):
    """A name whose own encode() answers something else than its text."""

    def __new__(cls, text, answer):
        made = super().__new__(cls, text)
        made.answer = answer
        return made

    def encode(self, *args, **kwargs):
        return self.answer


@pytest.mark.parametrize("answer", [b"abc", b"", b"x" * 70000])
def test_name_record_describes_the_text_itself(win, answer):
    root = win.root()
    try:
        win.fs.close(win.fs.open_regular(root, Recoded("bc", answer), writable=False, create=True))
        assert win.calls("NtCreateFile")[-1].arguments[2][2] == (4, 6, "bc")
    finally:
        win.fs.close(root)
    assert os.listdir(win.c) == ["bc"]


def test_exclusive_create_of_an_existing_name(win):
    make_tree(win.c)
    root = win.root()
    try:
        with pytest.raises(FileExistsError) as info:
            win.fs.open_regular(root, "file", writable=True, create=True, exclusive=True)
        assert info.value.args == ("file",)
        with pytest.raises(OSError) as refused:
            win.fs.open_directory(root, "file", create=True)
        assert not isinstance(refused.value, FileNotFoundError)
        handle = win.fs.open_regular(root, "file", writable=True, create=True)
        win.fs.close(handle)
        assert (win.c / "file").read_bytes() == b"data"
    finally:
        win.fs.close(root)


def test_created_directories_and_positional_keywords(win):
    root = win.root()
    child = win.fs.open_directory(parent=root, name="made", create=True)
    grandchild = win.fs.open_directory(child, "deeper", create=True)
    assert win.fs.kind(grandchild) == "directory"
    for handle in (grandchild, child, root):
        win.fs.close(handle)
    assert (win.c / "made" / "deeper").is_dir()
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'create'"):
        win.fs.open_directory(1, "x")
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        win.fs.open_directory(1, "x", True)


def test_open_relative_refuses_a_null_handle_and_keeps_no_handle(win):
    make_tree(win.c)
    root = win.root()
    win.emulation.inject("NtCreateFile", null_handle=True)
    with pytest.raises(OSError) as info:
        win.fs.open_directory(root, "dir", create=False)
    assert str(info.value) == "Windows returned an invalid null handle"
    win.fs.close(root)


def test_open_entry_retries_after_any_other_error(win):
    make_tree(win.c)
    root = win.root()
    try:
        # a sharing violation on the directory attempt: the second attempt runs
        # (and, on a directory, is refused as one)
        win.emulation.inject("NtCreateFile", status=0xC0000043)
        with pytest.raises(OSError) as info:
            win.fs.open_entry(root, "dir", delete=False)
        assert type(info.value) is OSError and info.value.winerror == 5
        assert [c.arguments[8] for c in win.calls("NtCreateFile")] == [0x200021, 0x200060]
        # a sharing violation on both attempts: exactly OSError 32, not BrokenPipeError
        win.emulation.inject("NtCreateFile", status=-1073741757, times=2)
        with pytest.raises(OSError) as info:
            win.fs.open_entry(root, "dir", delete=False)
        assert type(info.value) is OSError and info.value.winerror == 32
        # too many open files: exactly OSError 4, not InterruptedError
        win.emulation.inject("NtCreateFile", status=0xC000011F)
        with pytest.raises(OSError) as info:
            win.fs.open_directory(root, "dir", create=False)
        assert type(info.value) is OSError and info.value.args == (
            4, "Windows handle-relative operation failed: dir")
    finally:
        win.fs.close(root)


def test_the_opens_reach_each_other_through_the_instance(win):
    from zentrovel.distribution import kestrane

    seen = []

    class Recording(kestrane._WindowsHandleFileSystem):
        def _open_relative(self, parent, name, **options):
            seen.append((name, options))
            return super()._open_relative(parent, name, **options)

        def _raise_status(self, status, label):
            seen.append(("status", status, label))
            return super()._raise_status(status, label)

    make_tree(win.c)
    fs = win.emulation.boundary()
    fs.__class__ = Recording
    root = fs.open_volume("\\\\?\\C:\\")
    fs.close(fs.open_entry(root, "file", delete=True))
    fs.close(root)
    assert seen == [
        ("file", dict(desired_access=0x1100A1, disposition=1, options=1)),
        ("status", -1073741565, "file"),  # not a directory
        ("file", dict(desired_access=0x110080, disposition=1, options=0x40)),
        ("status", 0, "file"),
    ]
