"""The native emulation behind the Windows handle file system.

Everything here goes through a boundary made by ``boundary()``; the rules of
the emulation are seen in what those operations return and raise and in the
emulation's own call log, handle table and host directories.
"""
import os
import subprocess
import sys

import pytest

from zentrovel import _windows_emulation
from zentrovel.distribution import kestrane

from .conftest import open_descriptors


class World:
    def __init__(self, tmp_path, **options):
        self.c = tmp_path / "c"
        self.d = tmp_path / "d"
        self.c.mkdir(parents=True)
        self.d.mkdir()
        self.emu = _windows_emulation._WindowsNativeEmulation({"C": self.c, "d": str(self.d)}, **options)
        self.fs = self.emu.boundary()

    def volume(self, letter="C"):
        return self.fs.open_volume(self.fs.split_root_path(letter + ":\\")[0])


@pytest.fixture
def make_world(tmp_path, fd_guard):
    """Worlds over tmp volumes C and D; each must end with no open handle."""
    made = []

    def make(**options):
        world = World(tmp_path / str(len(made)), **options)
        made.append(world)
        return world

    yield make
    for world in made:
        assert world.emu.open_handles() == {}


@pytest.fixture
def w(make_world):
    return make_world()


def winerror(excinfo):
    return getattr(excinfo.value, "winerror", None)


# ---------------------------------------------------------------- the class
def test_the_emulation_is_a_test_aid_of_its_own_with_its_record():
    names = [n for n in vars(_windows_emulation) if not n.startswith("__")]
    assert names == ["_WindowsNativeCall", "_WindowsNativeEmulation"]
    assert _windows_emulation._WindowsNativeEmulation.__module__ == "zentrovel._windows_emulation"
    # The product module carries none of it.
    assert not {"_WindowsNativeCall", "_WindowsNativeEmulation"} & set(vars(kestrane))


def test_boundaries_share_one_handle_table_and_hold_only_their_binding(w):
    other = w.emu.boundary()
    assert type(other) is kestrane._WindowsHandleFileSystem and other is not w.fs
    assert list(vars(other)) == ["_native"]
    v = w.volume()
    assert other.kind(v) == "directory"
    other.close(v)
    with pytest.raises(OSError) as e:
        w.fs.close(v)
    assert winerror(e) == 6


@pytest.mark.parametrize(
    "volumes, options, error, message",
    [
        ([("C", "/")], {}, TypeError, "volumes must map drive letters"),
        ({"CD": "/"}, {}, ValueError, "volume drive must be one letter from A to Z: 'CD'"),
        ({"1": "/"}, {}, ValueError, "one letter from A to Z: '1'"),
        ({"c": "/", "C": "/"}, {}, ValueError, "volume drive given twice: 'C'"),
        ({"C": ""}, {}, ValueError, "volume directory must not be empty"),
        ({}, {"first_handle": 0}, ValueError, "first handle must be a multiple of 4"),
        ({}, {"first_handle": 6}, ValueError, "first handle must be a multiple of 4"),
        ({}, {"first_handle": 2**64}, ValueError, "first handle must be a multiple of 4"),
        ({}, {"first_handle": 4.0}, TypeError, ""),
        ({}, {"listing_batch": 0}, ValueError, "listing batch must be None or a positive int"),
        ({}, {"listing_order": "Sorted"}, ValueError, "listing order must be"),
    ],
)
def test_construction_refusals(volumes, options, error, message):
    with pytest.raises(error, match=message or None):
        _windows_emulation._WindowsNativeEmulation(volumes, **options)


# ---------------------------------------------------------------- handles
def test_a_closed_handle_and_an_unknown_one_are_invalid_and_a_duplicate_is_the_same_object(w):
    v = w.volume()
    a = w.fs.open_directory(v, "a", create=True)
    w.fs.close(a)
    b = w.fs.open_directory(v, "a", create=False)
    d = w.fs.duplicate(b)
    assert w.fs.identity(b) == w.fs.identity(d)
    for h in (d, b, v):
        w.fs.close(h)
    for h in (0, a, 2**64 - 1 - 4, 12345):
        with pytest.raises(OSError) as e:
            w.fs.close(h)
        assert winerror(e) == 6


def test_an_open_that_runs_out_of_handles_creates_nothing(make_world):
    last = make_world(first_handle=2**64 - 4)
    v = last.volume()
    (last.c / "present").write_bytes(b"x")
    for open_one in (lambda: last.volume(),
                     lambda: last.fs.open_regular(v, "f", writable=True, create=True),
                     lambda: last.fs.open_directory(v, "d", create=True),
                     lambda: last.fs.open_regular(v, "present", writable=False, create=False)):
        with pytest.raises(OSError) as e:
            open_one()
        assert winerror(e) == 4
    assert sorted(os.listdir(last.c)) == ["present"]
    last.fs.close(v)


def test_dropping_the_emulation_closes_every_descriptor(tmp_path):
    before = open_descriptors()
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "f").write_bytes(b"data")
    emu = _windows_emulation._WindowsNativeEmulation({"C": tmp_path})
    fs = emu.boundary()
    v = fs.open_volume("\\\\?\\C:\\")
    sub = fs.open_directory(v, "sub", create=False)
    f = fs.open_regular(sub, "f", writable=True, create=False, delete=True)
    fs.duplicate(f)
    fs.delete(f)
    assert len(emu.open_handles()) == 4
    assert open_descriptors() != before
    del emu, fs
    assert open_descriptors() == before
    # A pending deletion is not carried out by dropping the emulation.
    assert (tmp_path / "sub" / "f").read_bytes() == b"data"


# ---------------------------------------------------------------- injected faults
@pytest.mark.parametrize("status", [0xC0000043, 0xC0000043 - 2**32])
def test_an_injected_status_changes_nothing_and_takes_either_form(w, status):
    v = w.volume()
    w.emu.inject("NtCreateFile", status=status)
    with pytest.raises(OSError) as e:
        w.fs.open_directory(v, "new", create=True)
    assert winerror(e) == 32
    assert os.listdir(w.c) == []
    h = w.fs.open_directory(v, "new", create=True)
    assert os.listdir(w.c) == ["new"]
    w.fs.close(h)
    w.fs.close(v)


def test_injection_by_name_and_times_and_clearing(w):
    (w.c / "a").write_bytes(b"")
    (w.c / "b").write_bytes(b"")
    v = w.volume()
    w.emu.inject("NtCreateFile", status=0xC0000022, name="b", times=2)
    a = w.fs.open_entry(v, "a", delete=False)
    for _ in range(2):
        with pytest.raises(OSError) as e:
            w.fs.open_regular(v, "b", writable=False, create=False)
        assert winerror(e) == 5
    b = w.fs.open_regular(v, "b", writable=False, create=False)
    w.emu.inject("NtCreateFile", status=0xC0000022, times=5)
    w.emu.clear_faults()
    b2 = w.fs.open_regular(v, "b", writable=False, create=False)
    for h in (a, b, b2, v):
        w.fs.close(h)


def test_injected_last_error_and_null_handles(w):
    v = w.volume()
    w.emu.inject("CloseHandle", last_error=5)
    with pytest.raises(OSError) as e:
        w.fs.close(v)
    assert winerror(e) == 5
    assert v in w.emu.open_handles()
    w.emu.inject("GetFileInformationByHandle", last_error=1117)
    with pytest.raises(OSError) as e:
        w.fs.kind(v)
    assert winerror(e) == 1117
    for entry, call in [
        ("CreateFileW", lambda: w.volume()),
        ("NtCreateFile", lambda: w.fs.open_directory(v, "x", create=True)),
        ("DuplicateHandle", lambda: w.fs.duplicate(v)),
    ]:
        w.emu.inject(entry, null_handle=True)
        with pytest.raises(OSError, match="^Windows returned an invalid null handle$"):
            call()
    assert os.listdir(w.c) == [] and list(w.emu.open_handles()) == [v]
    w.fs.close(v)


def test_injected_listing_records_and_information(w):
    v = w.volume()
    name = "hé".encode("utf-16-le")
    record = (0).to_bytes(4, "little") * 2 + len(name).to_bytes(4, "little") + name
    w.emu.inject("NtQueryDirectoryFile", records=record)
    assert w.fs.list_names(v) == ("hé",)
    # Information bounds what the boundary reads: the garbage is never seen.
    w.emu.inject("NtQueryDirectoryFile", records=record + b"\xff" * 40, information=len(record))
    assert w.fs.list_names(v) == ("hé",)
    w.emu.inject("NtQueryDirectoryFile", records=record, information=len(record) - 1)
    with pytest.raises(OSError, match="malformed record"):
        w.fs.list_names(v)
    w.fs.close(v)


def test_the_c_runtime_faults(w):
    (w.c / "f").write_bytes(b"data")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False)
    w.emu.inject("msvcrt")
    with pytest.raises(ModuleNotFoundError) as e:
        w.fs.file_object(f, "rb")
    assert e.value.name == "msvcrt"
    assert f in w.emu.open_handles()
    w.emu.inject("open_osfhandle")
    with pytest.raises(OSError):
        w.fs.file_object(f, "rb")
    assert f not in w.emu.open_handles()
    w.fs.close(v)


def test_inject_refusals(w):
    with pytest.raises(ValueError, match="unknown native entry: 'NtOpenFile'"):
        w.emu.inject("NtOpenFile", status=0)
    with pytest.raises(ValueError, match="status must be a 32-bit status"):
        w.emu.inject("NtCreateFile", status=2**32)
    with pytest.raises(ValueError, match="times must be a positive int"):
        w.emu.inject("NtCreateFile", status=0, times=0)
    with pytest.raises(TypeError, match="records must be bytes"):
        w.emu.inject("NtQueryDirectoryFile", records=bytearray(4))


# ---------------------------------------------------------------- volumes and opens
def test_volume_paths(w, tmp_path):
    for path, code in [("\\\\?\\E:\\", 3), ("C:\\", 123), ("\\\\?\\C:", 123), ("\\\\?\\C:\\x", 123)]:
        with pytest.raises(OSError) as e:
            w.fs.open_volume(path)
        assert winerror(e) == code, path
    v = w.fs.open_volume("\\\\?\\c:\\")
    d = w.fs.open_volume("\\\\?\\D:\\")
    assert w.fs.identity(v) != w.fs.identity(d) and not w.fs.is_reparse(v)
    w.fs.close(v)
    w.fs.close(d)


def test_a_linked_volume_directory_is_a_reparse_point(tmp_path, fd_guard):
    (tmp_path / "real").mkdir()
    os.symlink("real", tmp_path / "linked")
    emu = _windows_emulation._WindowsNativeEmulation({"C": tmp_path / "linked"})
    fs = emu.boundary()
    v = fs.open_volume("\\\\?\\C:\\")
    assert fs.is_reparse(v) and fs.kind(v) == "directory"
    fs.close(v)
    assert emu.open_handles() == {}


@pytest.mark.parametrize(
    "name, code",
    [(".", 123), ("..", 123), ("a*", 123), ("a<b", 123), ('a"b', 123), ("a|b", 123),
     ("a?", 123), ("tab\t", 123), ("é" * 128, 123), ("x" * 256, 123)],
)
def test_invalid_names_are_refused(w, name, code):
    v = w.volume()
    with pytest.raises(OSError) as e:
        w.fs.open_directory(v, name, create=True)
    assert winerror(e) == code
    assert os.listdir(w.c) == []
    w.fs.close(v)


def test_the_longest_names_and_an_astral_character_are_taken(w):
    v = w.volume()
    for name in ("x" * 255, "é" * 127 + "x", "\U0001F600"):
        h = w.fs.open_regular(v, name, writable=True, create=True, exclusive=True)
        w.fs.close(h)
    assert sorted(os.listdir(w.c)) == sorted(["x" * 255, "é" * 127 + "x", "\U0001F600"])
    w.fs.close(v)


def test_creation_modes_and_dispositions(w):
    v = w.volume()
    d = w.fs.open_directory(v, "dir", create=True)
    f = w.fs.open_regular(d, "file", writable=True, create=True, exclusive=True)
    assert oct((w.c / "dir").stat().st_mode & 0o777) == "0o755"
    assert oct((w.c / "dir" / "file").stat().st_mode & 0o777) == "0o600"
    with pytest.raises(FileExistsError):
        w.fs.open_regular(d, "file", writable=True, create=True, exclusive=True)
    again = w.fs.open_regular(d, "FILE", writable=False, create=True)
    assert w.fs.identity(again) == w.fs.identity(f)
    assert os.listdir(w.c / "dir") == ["file"]
    with pytest.raises(OSError) as e:
        w.fs.open_directory(d, "file", create=True)
    assert winerror(e) == 267
    with pytest.raises(OSError) as e:
        w.fs.open_regular(v, "dir", writable=False, create=False)
    assert winerror(e) == 5
    with pytest.raises(FileNotFoundError):
        w.fs.open_directory(v, "absent", create=False)
    for h in (again, f, d, v):
        w.fs.close(h)


def test_case_folding_uses_the_stored_spelling_and_refuses_ambiguity(w):
    (w.c / "Data").write_bytes(b"1")
    (w.c / "ab").write_bytes(b"2")
    (w.c / "AB").write_bytes(b"3")
    (w.c / "É").write_bytes(b"4")
    v = w.volume()
    h = w.fs.open_regular(v, "dATA", writable=False, create=False)
    assert w.emu.open_handles()[h] == "C: file Data"
    exact = w.fs.open_regular(v, "AB", writable=False, create=False)
    assert w.emu.open_handles()[exact] == "C: file AB"
    with pytest.raises(OSError) as e:
        w.fs.open_regular(v, "Ab", writable=False, create=False)
    assert winerror(e) == 5
    # Only ASCII letters fold.
    with pytest.raises(FileNotFoundError):
        w.fs.open_regular(v, "é", writable=False, create=False)
    for x in (h, exact, v):
        w.fs.close(x)


def test_links_fifos_and_mount_points_are_opened_as_themselves(w):
    (w.c / "dir").mkdir()
    (w.c / "dir" / "inside").write_bytes(b"")
    (w.c / "file").write_bytes(b"")
    os.symlink("dir", w.c / "junction")
    os.symlink("file", w.c / "link")
    os.symlink("nowhere", w.c / "dangling")
    os.mkfifo(w.c / "fifo")
    v = w.volume()
    expected = {
        "dir": ("directory", False), "file": ("regular", False), "junction": ("directory", True),
        "link": ("regular", True), "dangling": ("regular", True), "fifo": ("regular", False),
    }
    for name, (kind, reparse) in expected.items():
        h = w.fs.open_entry(v, name, delete=False)
        assert (w.fs.kind(h), w.fs.is_reparse(h)) == (kind, reparse), name
        w.fs.close(h)
    # A junction is a directory that is never entered.
    j = w.fs.open_directory(v, "junction", create=False)
    with pytest.raises(OSError) as e:
        w.fs.open_regular(j, "inside", writable=False, create=False)
    assert winerror(e) == 87
    with pytest.raises(OSError) as e:
        w.fs.list_names(j)
    assert winerror(e) == 87
    w.fs.close(j)
    # A FIFO without a writer never blocks the open or the status.
    fifo = w.fs.open_entry(v, "fifo", delete=False)
    assert w.fs.stat(fifo).st_mode & 0o170000 == 0o010000
    w.fs.close(fifo)
    w.fs.close(v)


def test_a_mount_point_is_a_reparse_directory(fd_guard):
    if not os.path.ismount("/proc") or os.stat("/proc").st_dev == os.stat("/").st_dev:
        pytest.skip("no second device here")
    emu = _windows_emulation._WindowsNativeEmulation({"C": "/"})
    fs = emu.boundary()
    v = fs.open_volume("\\\\?\\C:\\")
    proc = fs.open_entry(v, "proc", delete=False)
    assert (fs.kind(proc), fs.is_reparse(proc)) == ("directory", True)
    fs.close(proc)
    fs.close(v)
    assert emu.open_handles() == {}


# ---------------------------------------------------------------- listing
def names_world(make_world, **options):
    w = make_world(**options)
    for name in ("b", "a", "C", "d", "...", ".hidden"):
        (w.c / name).write_bytes(b"")
    return w


@pytest.mark.parametrize(
    "order, expected",
    [("reverse", ["d", "b", "a", "C", ".hidden", "..."]), ("sorted", ["...", ".hidden", "C", "a", "b", "d"])],
)
def test_listing_orders(make_world, order, expected):
    w = names_world(make_world, listing_order=order)
    v = w.volume()
    assert list(w.fs.list_names(v)) == expected
    w.fs.close(v)


def test_the_host_order_is_the_host_listing(make_world):
    w = names_world(make_world, listing_order="host")
    v = w.volume()
    assert list(w.fs.list_names(v)) == os.listdir(w.c)
    w.fs.close(v)


def test_a_batch_limit_splits_the_listing_and_only_the_first_call_restarts(make_world):
    w = names_world(make_world, listing_batch=2)
    v = w.volume()
    assert len(w.fs.list_names(v)) == 6
    calls = w.emu.calls("NtQueryDirectoryFile")
    # 8 records ("." and ".." first) in 4 batches, then the end.
    assert [c.arguments[-1] for c in calls] == [1, 0, 0, 0, 0]
    assert calls[-1].result == 0x80000006 - 2**32
    # The listing starts again from the first name every time.
    assert len(w.fs.list_names(v)) == 6
    w.fs.close(v)


def test_an_empty_directory_and_a_directory_that_changes(w):
    v = w.volume()
    assert w.fs.list_names(v) == ()
    (w.c / "new").write_bytes(b"")
    assert w.fs.list_names(v) == ("new",)
    w.fs.close(v)


def test_a_host_name_that_is_not_utf8_reaches_the_boundary_as_a_lone_surrogate(w):
    os.close(os.open(os.fsencode(w.c) + b"/bad\xff", os.O_CREAT | os.O_WRONLY, 0o600))
    v = w.volume()
    with pytest.raises(UnicodeDecodeError):
        w.fs.list_names(v)
    w.fs.close(v)


def test_listing_needs_a_directory_handle(w):
    (w.c / "f").write_bytes(b"")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False)
    with pytest.raises(OSError) as e:
        w.fs.list_names(f)
    assert winerror(e) == 87
    w.fs.close(f)
    w.fs.close(v)


# ---------------------------------------------------------------- delete and rename
def test_delete_pending_reads_as_not_found_until_the_last_handle_closes(w):
    (w.c / "dir").mkdir()
    (w.c / "dir" / "f").write_bytes(b"x")
    v = w.volume()
    f = w.fs.open_entry(v, "dir", delete=True)
    assert w.fs.kind(f) == "directory"
    other = w.fs.open_regular(f, "f", writable=False, create=False)
    with pytest.raises(OSError) as e:
        w.fs.delete(f)
    assert winerror(e) == 145
    w.fs.close(other)
    os.unlink(w.c / "dir" / "f")
    (w.c / "g").write_bytes(b"")
    g = w.fs.open_regular(v, "g", writable=False, create=False, delete=True)
    w.fs.delete(f)
    dup = w.fs.duplicate(f)
    with pytest.raises(FileNotFoundError):
        w.fs.open_directory(v, "dir", create=True)
    with pytest.raises(FileNotFoundError):
        w.fs.rename(g, f, "g", replace=False)
    w.fs.close(g)
    with pytest.raises(FileNotFoundError):
        w.fs.open_regular(f, "child", writable=True, create=True)
    w.fs.close(f)
    assert sorted(os.listdir(w.c)) == ["dir", "g"]
    w.fs.close(dup)
    assert os.listdir(w.c) == ["g"]
    w.fs.close(v)


def test_deletion_needs_delete_access_and_never_takes_a_volume_root(w):
    (w.c / "f").write_bytes(b"")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=True, create=False)
    for h in (f, v):
        with pytest.raises(OSError) as e:
            w.fs.delete(h)
        assert winerror(e) == 5
    with pytest.raises(OSError) as e:
        w.fs.rename(f, v, "g", replace=False)
    assert winerror(e) == 5
    w.fs.close(f)
    w.fs.close(v)
    assert os.listdir(w.c) == ["f"]


def test_rename_rules(w):
    for name in ("src", "other", "Target"):
        (w.c / name).write_bytes(name.encode())
    (w.c / "dir").mkdir()
    v = w.volume()
    src = w.fs.open_regular(v, "src", writable=False, create=False, delete=True)
    with pytest.raises(FileExistsError):
        w.fs.rename(src, v, "other", replace=False)
    with pytest.raises(OSError) as e:
        w.fs.rename(src, v, "dir", replace=True)
    assert winerror(e) == 5
    # A case variant of itself takes the new spelling.
    w.fs.rename(src, v, "SRC", replace=False)
    # A file replaced keeps its stored spelling.
    w.fs.rename(src, v, "target", replace=True)
    assert sorted(os.listdir(w.c)) == ["Target", "dir", "other"]
    assert (w.c / "Target").read_bytes() == b"src"
    d = w.fs.open_directory(v, "dir", create=False, delete=True)
    w.fs.rename(src, d, "inside", replace=False)
    assert os.listdir(w.c / "dir") == ["inside"]
    with pytest.raises(OSError) as e:
        w.fs.rename(d, v, "other", replace=True)
    assert winerror(e) == 5
    # (A name holding ":" never reaches the emulation: the boundary refuses it.)
    for bad in (".", ".."):
        with pytest.raises(OSError) as e:
            w.fs.rename(src, v, bad, replace=False)
        assert winerror(e) == 123
    dv = w.volume("D")
    with pytest.raises(OSError) as e:
        w.fs.rename(src, dv, "moved", replace=False)
    assert winerror(e) == 17
    w.fs.delete(src)
    w.fs.close(src)
    assert os.listdir(w.c / "dir") == []
    for h in (dv, d, v):
        w.fs.close(h)


# ---------------------------------------------------------------- the location rule
REPLACE = "import os, sys; os.replace(sys.argv[1], sys.argv[2])"


def test_a_file_replaced_by_another_process_is_never_deleted_by_its_stale_name(w):
    (w.c / "f").write_bytes(b"old")
    (w.c / "newcomer").write_bytes(b"new")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    subprocess.run([sys.executable, "-c", REPLACE, str(w.c / "newcomer"), str(w.c / "f")], check=True)
    w.fs.delete(f)
    w.fs.close(f)
    assert (w.c / "f").read_bytes() == b"new"
    # Renaming an object with no links left finds nothing to rename.
    g = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    (w.c / "third").write_bytes(b"third")
    os.replace(w.c / "third", w.c / "f")
    with pytest.raises(FileNotFoundError):
        w.fs.rename(g, v, "renamed", replace=False)
    w.fs.close(g)
    assert sorted(os.listdir(w.c)) == ["f"]
    w.fs.close(v)


def test_an_object_moved_by_another_process_is_found_where_it_is(w):
    (w.c / "dir").mkdir()
    (w.c / "f").write_bytes(b"x")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    subprocess.run([sys.executable, "-c", REPLACE, str(w.c / "f"), str(w.c / "dir" / "moved")], check=True)
    (w.c / "f").write_bytes(b"newcomer")
    w.fs.rename(f, v, "back", replace=False)
    assert sorted(os.listdir(w.c)) == ["back", "dir", "f"]
    os.rename(w.c / "back", w.c / "dir" / "again")
    w.fs.delete(f)
    w.fs.close(f)
    assert os.listdir(w.c / "dir") == []
    assert (w.c / "f").read_bytes() == b"newcomer"
    w.fs.close(v)


def test_an_object_moved_out_of_its_volume_is_not_acted_on(w, tmp_path):
    (w.c / "f").write_bytes(b"x")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    outside = tmp_path / "outside"
    os.rename(w.c / "f", outside)
    with pytest.raises(FileNotFoundError):
        w.fs.rename(f, v, "back", replace=False)
    w.fs.delete(f)
    # A deletion that cannot be carried out fails the close; the handle goes.
    with pytest.raises(FileNotFoundError):
        w.fs.close(f)
    assert f not in w.emu.open_handles()
    assert outside.read_bytes() == b"x"
    w.fs.close(v)


WRITER = """
import os, sys, time
directory, name, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
print("ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        os.unlink(name, dir_fd=fd)
    except FileNotFoundError:
        pass
    try:
        os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, dir_fd=fd))
    except FileExistsError:
        pass
"""


def test_a_replacing_rename_replaces_a_name_another_writer_keeps_recreating(w):
    """The destination name appears and goes under the rename all the time:
    a replacing rename still replaces, never reports a collision."""
    v = w.volume()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(w.c), "target", "3"], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        renamed = 0
        while writer.poll() is None:
            (w.c / "s").write_bytes(b"mine")
            h = w.fs.open_regular(v, "s", writable=False, create=False, delete=True)
            try:
                w.fs.rename(h, v, "target", replace=True)
                renamed += 1
            finally:
                w.fs.close(h)
        assert renamed > 0
    finally:
        writer.kill()
        writer.wait()
        writer.stdout.close()
    w.fs.close(v)


def test_a_non_replacing_rename_still_reports_the_collision(w):
    (w.c / "s").write_bytes(b"mine")
    (w.c / "target").write_bytes(b"theirs")
    v = w.volume()
    h = w.fs.open_regular(v, "s", writable=False, create=False, delete=True)
    with pytest.raises(FileExistsError):
        w.fs.rename(h, v, "target", replace=False)
    w.fs.close(h)
    w.fs.close(v)
    assert (w.c / "target").read_bytes() == b"theirs"


# ---------------------------------------------------------------- the C runtime
def test_a_file_object_takes_the_descriptor_out_of_the_table(w):
    (w.c / "f").write_bytes(b"data")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=True, create=False)
    with w.fs.file_object(f, "r+b") as stream:
        assert f not in w.emu.open_handles()
        assert stream.read() == b"data"
        stream.write(b"more")
    assert (w.c / "f").read_bytes() == b"datamore"
    with pytest.raises(OSError) as e:
        w.fs.close(f)
    assert winerror(e) == 6
    w.fs.close(v)


def test_a_handle_moved_into_a_descriptor_no_longer_holds_back_a_deletion(w):
    (w.c / "f").write_bytes(b"data")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    stream = w.fs.file_object(w.fs.duplicate(f), "rb")
    w.fs.delete(f)
    w.fs.close(f)
    assert os.listdir(w.c) == []
    assert stream.read() == b"data"
    stream.close()
    w.fs.close(v)


def test_a_rename_into_an_unknown_or_non_directory_handle(w):
    (w.c / "f").write_bytes(b"")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    for parent in (v + 4000, f):
        with pytest.raises(OSError) as e:
            w.fs.rename(f, parent, "g", replace=False)
        assert winerror(e) == 6
    w.fs.close(f)
    w.fs.close(v)
    assert os.listdir(w.c) == ["f"]


def test_threads_share_one_table_without_losing_a_handle(w):
    import threading

    (w.c / "f").write_bytes(b"x")
    v = w.volume()
    seen = []
    errors = []

    def work():
        try:
            for _ in range(200):
                h = w.fs.open_regular(v, "F", writable=False, create=False)
                seen.append(h)
                w.fs.identity(h)
                w.fs.list_names(v)
                w.fs.close(h)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(seen) == 800 and all(h % 4 == 0 for h in seen)
    assert list(w.emu.open_handles()) == [v]
    w.fs.close(v)


def test_duplication_needs_the_current_process_on_both_sides(w):
    v = w.volume()
    w.emu.inject("GetCurrentProcess", null_handle=True)
    with pytest.raises(OSError) as e:
        w.fs.duplicate(v)
    assert winerror(e) == 87
    dup = w.emu.calls("DuplicateHandle")[-1]
    assert dup.arguments[:3] == (0, v, 0) and dup.last_error == 87
    assert list(w.emu.open_handles()) == [v]
    w.fs.close(v)


# ---------------------------------------------------------------- review cases
def test_a_moved_pending_object_is_deleted_where_it_is_when_its_last_handle_becomes_a_descriptor(w):
    (w.c / "dir").mkdir()
    (w.c / "f").write_bytes(b"data")
    v = w.volume()
    f = w.fs.open_regular(v, "f", writable=False, create=False, delete=True)
    dup = w.fs.duplicate(f)
    w.fs.delete(f)
    w.fs.close(f)
    os.rename(w.c / "f", w.c / "dir" / "moved")
    with w.fs.file_object(dup, "rb") as stream:
        assert os.listdir(w.c / "dir") == []
        assert stream.read() == b"data"
    w.fs.close(v)



def test_a_relative_volume_directory_keeps_naming_the_directory_it_named_when_made(tmp_path, fd_guard, monkeypatch):
    (tmp_path / "vol").mkdir()
    (tmp_path / "vol" / "mine").write_bytes(b"")
    (tmp_path / "elsewhere" / "vol").mkdir(parents=True)
    (tmp_path / "elsewhere" / "vol" / "other").write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    emu = _windows_emulation._WindowsNativeEmulation({"C": "vol"})
    monkeypatch.chdir(tmp_path / "elsewhere")
    fs = emu.boundary()
    v = fs.open_volume("\\\\?\\C:\\")
    try:
        assert "mine" in fs.list_names(v)
    finally:
        fs.close(v)
    assert emu.open_handles() == {}


def test_an_object_whose_directory_moved_out_of_its_volume_is_not_acted_on(w, tmp_path):
    (w.c / "sub").mkdir()
    (w.c / "sub" / "f").write_bytes(b"x")
    (w.c / "sub" / "g").write_bytes(b"y")
    v = w.volume()
    sub = w.fs.open_directory(v, "sub", create=False)
    f = w.fs.open_regular(sub, "f", writable=False, create=False, delete=True)
    g = w.fs.open_regular(sub, "g", writable=False, create=False, delete=True)
    outside = tmp_path / "outside"
    os.rename(w.c / "sub", outside)
    with pytest.raises(FileNotFoundError):
        w.fs.rename(g, sub, "moved", replace=False)
    w.fs.delete(f)
    with pytest.raises(FileNotFoundError):
        w.fs.close(f)
    for h in (g, sub, v):
        w.fs.close(h)
    assert sorted(os.listdir(outside)) == ["f", "g"]
