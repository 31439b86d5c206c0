"""The Windows handle file system: its class, root paths, handle values and statuses.

The operations run over the module's emulation of the Windows native calls
on two temporary host directories (volumes C and D); every test ends with
no emulated handle open and the process's descriptors as they were.
"""
import ctypes
import gc
import inspect
import ntpath
import os
import pathlib

import pytest

from zentrovel import _windows_emulation
from zentrovel.distribution import kestrane

HFS = kestrane._WindowsHandleFileSystem


class Volumes:
    """One emulation over tmp/C and tmp/D, a boundary bound to it, and its call log."""

    def __init__(self, tmp_path, **options):
        self.c = tmp_path / "C"
        self.d = tmp_path / "D"
        self.c.mkdir()
        self.d.mkdir()
        self.emulation = _windows_emulation._WindowsNativeEmulation({"C": self.c, "D": self.d}, **options)
        self.fs = self.emulation.boundary()

    def calls(self, entry=None):
        return self.emulation.calls(entry)

    def count(self):
        return len(self.emulation.calls())

    def root(self, drive="C"):
        return self.fs.open_volume("\\\\?\\" + drive + ":\\")

    def drop(self):
        # the emulation closes its descriptors when the last reference goes
        self.fs = self.emulation = None
        gc.collect()


class Hiding(str):
    """A name that denies holding anything and claims to be non-empty."""

    def __contains__(self, item):
        return False

    def __len__(self):
        return 1


@pytest.fixture
def win(tmp_path, fd_guard):
    volumes = Volumes(tmp_path)
    yield volumes
    assert volumes.emulation.open_handles() == {}
    volumes.drop()


@pytest.fixture
def win_factory(tmp_path, fd_guard):
    """Volumes with emulation options of the test's own."""
    made = []

    def make(**options):
        made.append(Volumes(tmp_path, **options))
        return made[-1]

    yield make
    for volumes in made:
        assert volumes.emulation.open_handles() == {}
        volumes.drop()


# ---------------------------------------------------------------- the class
CONSTANTS = [
    ("_FILE_ATTRIBUTE_DIRECTORY", 0x10), ("_FILE_ATTRIBUTE_REPARSE_POINT", 0x400), ("_FILE_ATTRIBUTE_NORMAL", 0x80),
    ("_FILE_READ_DATA", 0x1), ("_FILE_LIST_DIRECTORY", 0x1), ("_FILE_TRAVERSE", 0x20),
    ("_FILE_READ_ATTRIBUTES", 0x80), ("_FILE_WRITE_DATA", 0x2), ("_FILE_APPEND_DATA", 0x4), ("_DELETE", 0x10000),
    ("_SYNCHRONIZE", 0x100000), ("_FILE_SHARE_READ", 0x1), ("_FILE_SHARE_WRITE", 0x2), ("_FILE_SHARE_DELETE", 0x4),
    ("_FILE_OPEN", 1), ("_FILE_CREATE", 2), ("_FILE_OPEN_IF", 3), ("_FILE_DIRECTORY_FILE", 0x1),
    ("_FILE_NON_DIRECTORY_FILE", 0x40), ("_FILE_OPEN_REPARSE_POINT", 0x200000),
    ("_FILE_SYNCHRONOUS_IO_NONALERT", 0x20), ("_OBJ_CASE_INSENSITIVE", 0x40), ("_OPEN_EXISTING", 3),
    ("_FILE_FLAG_BACKUP_SEMANTICS", 0x02000000), ("_FILE_FLAG_OPEN_REPARSE_POINT", 0x00200000),
    ("_FILE_ID_INFO_CLASS", 18), ("_FILE_NAMES_INFORMATION_CLASS", 12), ("_FILE_RENAME_INFORMATION_CLASS", 10),
    ("_FILE_DISPOSITION_INFORMATION_CLASS", 13), ("_STATUS_NO_MORE_FILES", 0x80000006),
    ("_STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034), ("_STATUS_OBJECT_PATH_NOT_FOUND", 0xC000003A),
    ("_STATUS_OBJECT_NAME_COLLISION", 0xC0000035), ("_STATUS_DELETE_PENDING", 0xC0000056),
]

SIGNATURES = [
    ("__init__", "(self)"),
    ("split_root_path", "(path)"),
    ("open_volume", "(self, volume_path)"),
    ("_share_access", None),
    ("duplicate", "(self, handle)"),
    ("close", "(self, handle)"),
    ("identity", "(self, handle)"),
    ("kind", "(self, handle)"),
    ("is_reparse", "(self, handle)"),
    ("_attributes", "(self, handle)"),
    ("open_directory", "(self, parent, name, *, create, delete=False)"),
    ("open_regular", "(self, parent, name, *, writable, create, exclusive=False, delete=False)"),
    ("open_entry", "(self, parent, name, *, delete)"),
    ("_open_relative", "(self, parent, name, *, desired_access, disposition, options)"),
    ("stat", "(self, handle)"),
    ("file_object", "(self, handle, mode)"),
    ("list_names", "(self, handle)"),
    ("rename", "(self, source, destination_parent, destination_name, *, replace)"),
    ("delete", "(self, handle)"),
    ("_raise_status", "(self, status, label)"),
    ("_handle_value", "(handle)"),
]


def test_class_body():
    assert HFS.__bases__ == (object,)
    assert HFS.__doc__ == "Small ctypes boundary for Windows handle-relative filesystem calls."
    body = [name for name in vars(HFS) if name == "__init__" or not name.startswith("__")]
    assert body == [name for name, _ in CONSTANTS] + [name for name, _ in SIGNATURES]
    assert [(name, vars(HFS)[name]) for name, _ in CONSTANTS] == CONSTANTS
    assert all(type(vars(HFS)[name]) is int for name, _ in CONSTANTS)
    for name, signature in SIGNATURES:
        if signature is not None:
            assert str(inspect.signature(getattr(HFS, name))) == signature, name
    for name in ("split_root_path", "_handle_value"):
        assert isinstance(inspect.getattr_static(HFS, name), staticmethod)
    share = inspect.getattr_static(HFS, "_share_access")
    assert isinstance(share, property) and share.fset is None


def test_construction(monkeypatch):
    with pytest.raises(NotImplementedError) as refused:
        HFS()
    assert str(refused.value) == "the native Windows pinned-root boundary is available only on Windows"
    monkeypatch.setattr(os, "name", "nt")  # read when called
    with pytest.raises(OSError) as unloadable:
        HFS()
    assert type(unloadable.value) is OSError and unloadable.value.args == ("kernel32 cannot be loaded on this build",)
    with pytest.raises(TypeError):
        HFS(1)


def test_a_boundary_holds_only_its_binding(win):
    assert list(vars(win.fs)) == ["_native"]
    assert win.fs._share_access == 7
    with pytest.raises(AttributeError):
        win.fs._share_access = 1
    with pytest.raises(TypeError, match="not bound to a native interface"):
        HFS.__new__(HFS).open_volume("\\\\?\\C:\\")


def foreign_capsule(name, version):
    """A capsule of `name` over a zeroed block whose first word is `version`."""
    block = (ctypes.c_uint32 * 16)(version, 64)
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(block), name, None), block


def test_a_binding_crosses_modules_only_as_the_seams_own_capsule(win):
    # The emulation's capsule binds any boundary to the same handle table.
    other = HFS.__new__(HFS)
    other._native = win.fs._native
    volume = other.open_volume("\\\\?\\C:\\")
    assert volume in win.emulation.open_handles()
    win.fs.close(volume)
    # Another capsule, or the seam's capsule made by another version of it, is
    # refused before anything behind it is called.
    for name, version in [(b"datetime.datetime_CAPI", 1), (b"zentrovel.windows_native_binding", 2)]:
        other._native, block = foreign_capsule(name, version)
        with pytest.raises(TypeError, match="not bound to a native interface"):
            other.open_volume("\\\\?\\C:\\")
    assert win.emulation.open_handles() == {}


def test_constants_are_read_through_the_instance(win):
    class Shared(HFS):
        _FILE_SHARE_DELETE = 0

    fs = win.emulation.boundary()
    fs.__class__ = Shared
    root = fs.open_volume("\\\\?\\C:\\")
    fs.close(root)
    assert fs._share_access == 3 and win.calls("CreateFileW")[-1].arguments[2] == 3


# ---------------------------------------------------------------- root paths
UNC = "secure Windows pinned roots require a local drive path; UNC roots are unsupported"
ROOT = "\\\\?\\C:\\"


@pytest.mark.parametrize(
    "path, expected",
    [("C:\\data\\root", (ROOT, ("data", "root"))),
     ("C:/data//root/", (ROOT, ("data", "root"))),
     ("C:\\", (ROOT, ())),
     ("c:\\data", ("\\\\?\\c:\\", ("data",))),
     ("C:\\data\\..\\x", (ROOT, ("x",))),
     ("C:\\data\\.\\x", (ROOT, ("data", "x"))),
     ("\\\\?\\C:\\data", (ROOT, ("data",))),
     ("C:data", (ROOT, ("data",))),
     ("C:\\a\\\udcff\\\U0001f600", (ROOT, ("a", "\udcff", "\U0001f600"))),
     (pathlib.PureWindowsPath("C:/data/root"), (ROOT, ("data", "root"))),
     ("\\\\?\\UNC\\server\\share", ValueError),
     ("\\\\?\\unc\\server\\share", ValueError),
     ("\\\\server\\share\\data", ValueError),
     ("\\\\.\\C:\\data", ValueError),
     ("data", ValueError),
     ("", ValueError),
     (b"C:\\data", TypeError),
     (5, TypeError)],
)
def test_split_root_path(path, expected):
    if isinstance(expected, tuple):
        assert HFS.split_root_path(path) == expected
        assert HFS.split_root_path(path=path) == expected
        return
    with pytest.raises(expected) as refused:
        HFS.split_root_path(path)
    if expected is ValueError:
        assert str(refused.value) == UNC


def test_split_root_path_uses_the_path_rules_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(ntpath, "abspath", lambda p: seen.append(p) or "D:\\elsewhere\\x")
    assert HFS.split_root_path("C:\\data") == ("\\\\?\\D:\\", ("elsewhere", "x"))
    with pytest.raises(ValueError, match="UNC"):  # refused before any path rule runs
        HFS.split_root_path("\\\\?\\UNC\\s\\x")
    assert seen == ["C:\\data"]
    marker = object()
    fspath = os.fspath
    monkeypatch.setattr(os, "fspath", lambda p: "E:\\y" if p is marker else fspath(p))
    assert HFS.split_root_path(marker) == ("\\\\?\\D:\\", ("elsewhere", "x"))
    assert seen[-1] == "E:\\y"


# ---------------------------------------------------------------- handle values
class Record:
    def __init__(self, value):
        self.value = value


class Index:
    def __index__(self):
        return 12


@pytest.mark.parametrize(
    "handle, expected",
    [(None, OSError), (Record(None), OSError), (5, 5), (Record(7), 7), (0, 0), (True, 1), (2**64 - 1, 2**64 - 1)],
)
def test_handle_value(handle, expected):
    if expected is OSError:
        with pytest.raises(OSError) as refused:
            HFS._handle_value(handle)
        assert type(refused.value) is OSError and str(refused.value) == "Windows returned an invalid null handle"
    else:
        value = HFS._handle_value(handle=handle)
        assert type(value) is int and value == expected


def test_handle_value_lets_other_attribute_errors_through():
    class Broken:
        @property
        def value(self):
            raise RuntimeError("broken record")

    with pytest.raises(RuntimeError, match="broken record"):
        HFS._handle_value(Broken())


@pytest.mark.parametrize("handle", [-1, 2**64, 2**200, -(2**64)])
@pytest.mark.parametrize(
    "operation",
    [lambda fs, h: fs.duplicate(h), lambda fs, h: fs.close(h), lambda fs, h: fs.identity(h),
     lambda fs, h: fs.kind(h), lambda fs, h: fs.is_reparse(h), lambda fs, h: fs.stat(h),
     lambda fs, h: fs.file_object(h, "rb"), lambda fs, h: fs.list_names(h), lambda fs, h: fs.delete(h),
     lambda fs, h: fs.open_directory(h, "x", create=False), lambda fs, h: fs.rename(h, 8, "x", replace=False)],
)
def test_a_handle_outside_the_pointer_range_never_reaches_the_platform(win, operation, handle):
    # never wrapped, and -1 never becomes the current-process handle
    with pytest.raises(OverflowError):
        operation(win.fs, handle)
    assert win.calls() == ()


def test_handles_accept_index_objects_and_refuse_other_types(win):
    with pytest.raises(OSError):
        win.fs.close(Index())
    assert win.calls("CloseHandle")[0].arguments == (12,)
    for bad in (None, 1.0, "4"):
        with pytest.raises(TypeError):
            win.fs.close(bad)
    assert len(win.calls()) == 1


# ---------------------------------------------------------------- statuses
@pytest.mark.parametrize(
    "status, raised, args",
    [(0, None, None),
     (1, None, None),
     (0x7FFFFFFF, None, None),
     (3221225524, None, None),  # the unsigned form is not negative
     (-1073741772, FileNotFoundError, ("the label",)),
     (-1073741766, FileNotFoundError, ("the label",)),
     (-1073741738, FileNotFoundError, ("the label",)),
     (-1073741771, FileExistsError, ("the label",)),
     # no name mapping: the Windows code from the status, read by a fixed table
     (-2147483642, OSError, (18, "Windows handle-relative operation failed: the label")),
     (-1073741790, OSError, (5, "Windows handle-relative operation failed: the label")),
     (-1073741757, OSError, (32, "Windows handle-relative operation failed: the label")),
     (-1073741537, OSError, (4, "Windows handle-relative operation failed: the label")),
     (-1073741612, OSError, (17, "Windows handle-relative operation failed: the label")),
     (-1073741823, OSError, (31, "Windows handle-relative operation failed: the label")),
     (-1073741811, OSError, (87, "Windows handle-relative operation failed: the label")),
     (-1073741637, OSError, (50, "Windows handle-relative operation failed: the label")),
     (-1, OSError, (317, "Windows handle-relative operation failed: the label"))],
)
def test_raise_status(win, status, raised, args):
    if raised is None:
        assert win.fs._raise_status(status, "the label") is None
        assert win.fs._raise_status(status=status, label=None) is None
        return
    with pytest.raises(raised) as info:
        win.fs._raise_status(status, "the label")
    error = info.value
    assert type(error) is raised and error.args == args
    if raised is OSError:
        # exactly OSError: 3 is not ProcessLookupError, 4 not InterruptedError,
        # 17 not FileExistsError, 32 not BrokenPipeError
        assert (error.errno, error.strerror, error.winerror) == (args[0], args[1], args[0])
        converted = win.calls("RtlNtStatusToDosError")[-1]
        assert converted.arguments == (status,) and converted.result == args[0]
    else:
        assert str(error) == "the label"
        assert win.calls() == ()


@pytest.mark.parametrize(
    "code, raised",
    [(2, FileNotFoundError), (3, FileNotFoundError), (80, FileExistsError), (183, FileExistsError),
     (4, OSError), (5, OSError), (17, OSError), (32, OSError), (112, OSError), (1117, OSError)],
)
def test_windows_codes_choose_the_class_by_a_fixed_table(win, code, raised):
    # every code a status can map to: injected at the conversion
    win.emulation.inject("RtlNtStatusToDosError", last_error=code)
    with pytest.raises(OSError) as info:
        win.fs._raise_status(-1073741823, 42)
    error = info.value
    text = "Windows handle-relative operation failed: 42"
    assert type(error) is raised
    assert (error.args, error.errno, error.strerror, error.winerror) == ((code, text), code, text, code)


def test_raise_status_converts_with_the_host_integer_rules(win):
    class Status:
        def __int__(self):
            return -1073741772

    with pytest.raises(FileNotFoundError):
        win.fs._raise_status(Status(), "x")
    with pytest.raises(FileExistsError):
        win.fs._raise_status("-1073741771", "x")
    assert win.fs._raise_status(2.5, "x") is None
    with pytest.raises(TypeError):
        win.fs._raise_status(None, "x")
