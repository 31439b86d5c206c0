"""The Windows handle file system on open handles: duplicate, close, identity, kind, stat, file objects."""
import io
import os
import stat as stat_module
import threading

import pytest

from .test_kestrane_windows_handles import win  # noqa: F401 (fixture)

ALL_ONES = 2**64 - 1


def identity_of(path):
    st = os.lstat(path)
    return (st.st_dev, st.st_ino.to_bytes(8, "little") + bytes(8))


def make_objects(base):
    (base / "dir").mkdir()
    (base / "file").write_bytes(b"data")
    os.symlink("dir", base / "junction")
    os.symlink("file", base / "file-link")
    os.mkfifo(base / "fifo")


@pytest.mark.parametrize(
    "name, kind, reparse",
    [("dir", "directory", False), ("file", "regular", False), ("junction", "directory", True),
     ("file-link", "regular", True), ("fifo", "regular", False)],
)
def test_what_a_handle_names(win, name, kind, reparse):
    make_objects(win.c)
    root = win.root()
    handle = win.fs.open_entry(root, name, delete=False)
    try:
        before = len(win.calls("GetFileInformationByHandle"))
        assert win.fs.kind(handle) == kind
        assert win.fs.is_reparse(handle) is reparse
        # nothing cached: each asks anew
        assert len(win.calls("GetFileInformationByHandle")) == before + 2
        attributes = win.fs._attributes(handle)
        assert type(attributes) is int and bool(attributes & 0x10) == (kind == "directory")
        serial, file_id = win.fs.identity(handle)
        assert (serial, file_id) == identity_of(win.c / name)
        assert type(file_id) is bytes and len(file_id) == 16 and 0 <= serial < 2**64
        (query,) = win.calls("GetFileInformationByHandleEx")
        assert query.arguments == (handle, 18, None, 24)
        duplicate = win.fs.duplicate(handle)
        assert duplicate != handle and win.fs.identity(duplicate) == (serial, file_id)
        win.fs.close(duplicate)
        result = win.fs.stat(handle)
        assert isinstance(result, os.stat_result)
        assert (result.st_dev, result.st_ino) == (os.lstat(win.c / name).st_dev, os.lstat(win.c / name).st_ino)
    finally:
        win.fs.close(handle)
        win.fs.close(root)


def test_duplicate_arguments(win):
    root = win.root()
    duplicate = win.fs.duplicate(handle=root)
    assert set(win.emulation.open_handles()) == {root, duplicate}
    (process,) = win.calls("GetCurrentProcess")
    (copy,) = win.calls("DuplicateHandle")
    assert process.result == ALL_ONES
    assert copy.arguments == (ALL_ONES, root, ALL_ONES, None, 0, 0, 2) and copy.result == 1
    win.fs.close(duplicate)
    win.fs.close(root)


def test_stat_leaves_the_handle_usable(win):
    (win.c / "file").write_bytes(b"12345")
    root = win.root()
    handle = win.fs.open_regular(root, "file", writable=False, create=False)
    result = win.fs.stat(handle)
    assert stat_module.S_ISREG(result.st_mode) and result.st_size == 5
    assert set(win.emulation.open_handles()) == {root, handle}
    assert win.fs.identity(handle) == identity_of(win.c / "file")
    (runtime,) = win.calls("open_osfhandle")
    assert runtime.arguments[1] == 0x8000  # read-only, binary
    win.fs.close(handle)
    win.fs.close(root)


@pytest.mark.parametrize("entry", ["msvcrt", "open_osfhandle"])
def test_stat_failures_close_the_duplicate_only(win, entry):
    root = win.root()
    win.emulation.inject(entry)
    with pytest.raises(ModuleNotFoundError if entry == "msvcrt" else OSError) as info:
        win.fs.stat(root)
    if entry == "msvcrt":
        assert info.value.name == "msvcrt"
    duplicate = win.calls("DuplicateHandle")[0]
    closed = win.calls("CloseHandle")
    assert [c.result for c in closed] == [1] and closed[0].arguments[0] != root
    assert set(win.emulation.open_handles()) == {root}
    win.fs.close(root)
    assert duplicate.result == 1


def test_stat_closes_the_descriptor_when_fstat_fails(win, monkeypatch):
    root = win.root()

    def failing(fd):
        raise OSError(5, "no status")

    monkeypatch.setattr(os, "fstat", failing)  # read when called
    with pytest.raises(OSError, match="no status"):
        win.fs.stat(root)
    monkeypatch.undo()
    assert set(win.emulation.open_handles()) == {root}
    win.fs.close(root)


@pytest.mark.parametrize("handle", [0, "closed", "unknown"])
def test_close_tolerates_nothing(win, handle):
    root = win.root()
    if handle == "closed":
        handle = win.fs.duplicate(root)
        win.fs.close(handle)
    elif handle == "unknown":
        handle = root + 400
    with pytest.raises(OSError) as info:
        win.fs.close(handle)
    error = info.value
    assert type(error) is OSError and (error.errno, error.winerror) == (6, 6)
    assert error.args == (6, "invalid handle") and win.calls("CloseHandle")[-1].last_error == 6
    win.fs.close(root)


# kernel-call failures: the class from the fixed table, a text of our own
@pytest.mark.parametrize(
    "entry, code, raised",
    [("CloseHandle", 32, OSError), ("DuplicateHandle", 4, OSError), ("GetFileInformationByHandle", 17, OSError),
     ("GetFileInformationByHandleEx", 3, FileNotFoundError), ("CloseHandle", 183, FileExistsError),
     ("DuplicateHandle", 80, FileExistsError), ("GetFileInformationByHandle", 2, FileNotFoundError),
     ("GetFileInformationByHandleEx", 5, OSError)],
)
def test_kernel_call_failures(win, entry, code, raised):
    root = win.root()
    operation = {"CloseHandle": win.fs.close, "DuplicateHandle": win.fs.duplicate,
                 "GetFileInformationByHandle": win.fs.kind, "GetFileInformationByHandleEx": win.fs.identity}[entry]
    win.emulation.inject(entry, last_error=code)
    with pytest.raises(OSError) as info:
        operation(root)
    error = info.value
    assert type(error) is raised and (error.errno, error.winerror, error.args[0]) == (code, code, code)
    assert isinstance(error.strerror, str) and error.args == (code, error.strerror)
    assert win.calls(entry)[-1].last_error == code
    win.fs.close(root)


@pytest.mark.parametrize("mode, writable", [("rb", False), ("r+b", True)])
def test_file_object(win, mode, writable):
    (win.c / "file").write_bytes(b"data")
    root = win.root()
    handle = win.fs.open_regular(root, "file", writable=writable, create=False)
    with win.fs.file_object(handle, mode) as file:
        assert handle not in win.emulation.open_handles()  # the descriptor owns it now
        assert file.read() == b"data"
        if writable:
            file.write(b"+more")
        else:
            with pytest.raises(io.UnsupportedOperation):
                file.write(b"x")
    assert (win.c / "file").read_bytes() == (b"data+more" if writable else b"data")
    (runtime,) = win.calls("open_osfhandle")
    assert runtime.arguments == (handle, 0x8002 if writable else 0x8000)
    with pytest.raises(OSError):  # the caller never closes it again
        win.fs.close(handle)
    win.fs.close(root)


def test_file_object_failures(win, monkeypatch):
    (win.c / "file").write_bytes(b"data")
    root = win.root()
    handle = win.fs.open_regular(root, "file", writable=False, create=False)
    # the C runtime does not load: the handle is still the caller's
    win.emulation.inject("msvcrt")
    with pytest.raises(ModuleNotFoundError) as info:
        win.fs.file_object(handle, "rb")
    assert info.value.name == "msvcrt" and handle in win.emulation.open_handles()
    # the C runtime refuses the handle: the boundary closes it
    win.emulation.inject("open_osfhandle")
    with pytest.raises(OSError):
        win.fs.file_object(handle, "rb")
    assert handle not in win.emulation.open_handles()
    assert win.calls("CloseHandle")[-1].arguments == (handle,)
    # the host refuses the file object: the descriptor (and the handle) closed
    handle = win.fs.open_regular(root, "file", writable=False, create=False)

    def failing(fd, mode, *args, **kwargs):
        raise ValueError("no file object")

    monkeypatch.setattr(os, "fdopen", failing)
    with pytest.raises(ValueError, match="no file object"):
        win.fs.file_object(handle, "rb")
    assert handle not in win.emulation.open_handles()
    win.fs.close(root)


def test_a_file_object_refused_after_the_raw_file_closes_its_descriptor_once(win):
    """A FIFO opened for update has no buffered file object: the refusal is
    the host's own error, and the descriptor is closed exactly once, never a
    descriptor another thread was given in between under the same number."""
    os.mkfifo(win.c / "fifo")
    (win.c / "other").write_bytes(b"other")
    root = win.root()
    stop = threading.Event()
    failures = []

    def opener():
        # Opens, checks and closes descriptors of another file as fast as
        # it can, so that a number closed by the refusal is soon reused here.
        while not stop.is_set():
            try:
                fd = os.open(win.c / "other", os.O_RDONLY | os.O_CLOEXEC)
                try:
                    os.fstat(fd)
                    assert os.pread(fd, 5, 0) == b"other"
                finally:
                    os.close(fd)
            except (OSError, AssertionError) as error:
                failures.append(error)

    thread = threading.Thread(target=opener)
    thread.start()
    try:
        for _ in range(300):
            handle = win.fs.open_regular(root, "fifo", writable=True, create=False)
            with pytest.raises(io.UnsupportedOperation) as info:
                win.fs.file_object(handle, "r+b")
            assert info.value.__cause__ is None
            assert not isinstance(info.value.__context__, OSError)
            assert handle not in win.emulation.open_handles()
    finally:
        stop.set()
        thread.join()
        win.fs.close(root)
    assert failures == []


def test_one_boundary_serves_several_threads(win):
    for i in range(4):
        (win.c / ("f%d" % i)).write_bytes(b"%d" % i)
    root = win.root()
    failures = []

    def work(i):
        try:
            for _ in range(50):
                handle = win.fs.open_regular(root, "f%d" % i, writable=False, create=False)
                try:
                    assert win.fs.identity(handle) == identity_of(win.c / ("f%d" % i))
                    with pytest.raises(OSError) as info:  # each thread sees its own last error
                        win.fs.close(handle + 2**40)
                    assert info.value.winerror == 6
                finally:
                    win.fs.close(handle)
        except BaseException as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    win.fs.close(root)
    assert failures == []
