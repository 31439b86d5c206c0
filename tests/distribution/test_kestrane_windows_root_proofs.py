"""The path proofs and the two file opens of the Windows pinned root, with
other processes (hooks on the host directory) changing the tree under them."""

import os
import shutil

import pytest

from .windows_support import raising, windows  # noqa: F401

UNSAFE_REPARSE = "contained directory is an unsafe reparse point: "


@pytest.fixture
def root(windows):
    """C:\\top holding a/b/f (b"one"), a/b/d (a directory) and a/b/flink
    (a link to f)."""
    windows.host("top", "a", "b", "d").mkdir(parents=True)
    windows.host("top", "a", "b", "f").write_bytes(b"one")
    os.symlink(windows.host("top", "a", "b", "f"), windows.host("top", "a", "b", "flink"))
    with windows.root("top") as pinned:
        yield pinned


def host_identity(path):
    st = os.stat(path, follow_symlinks=False)
    return (st.st_dev, st.st_ino.to_bytes(8, "little") + bytes(8))


# Disturbances, as another process makes them on the host (`top` is C:\top).
def nothing(top):
    pass


def ancestor_removed(top):
    shutil.rmtree(top / "a" / "b")


def ancestor_linked(top):
    os.rename(top / "a", top / "a.old")
    os.symlink(top / "a.old", top / "a")


def ancestor_file(top):
    os.rename(top / "a", top / "a.old")
    (top / "a").write_bytes(b"")


def parent_recreated(top):
    os.rename(top / "a" / "b", top / "a" / "b.old")
    (top / "a" / "b").mkdir()


def leaf_recreated(top):
    (top / "a" / "b" / "f.new").write_bytes(b"one")
    os.replace(top / "a" / "b" / "f.new", top / "a" / "b" / "f")


def leaf_rewritten(top):
    with open(top / "a" / "b" / "f", "ab") as file:
        file.write(b" two")


def leaf_directory(top):
    os.rename(top / "a" / "b" / "f", top / "a" / "b" / "f.old")
    (top / "a" / "b" / "f").mkdir()


def leaf_linked(top):
    os.rename(top / "a" / "b" / "f", top / "a" / "b" / "f.old")
    os.symlink(top / "a" / "b" / "f.old", top / "a" / "b" / "f")


def leaf_removed(top):
    os.unlink(top / "a" / "b" / "f")


def directory_recreated(top):
    os.rename(top / "a" / "b", top / "a" / "b.old")
    (top / "a" / "b").mkdir()


def directory_linked(top):
    os.rename(top / "a" / "b", top / "a" / "b.old")
    os.symlink(top / "a" / "b.old", top / "a" / "b")


def directory_file(top):
    os.rename(top / "a" / "b", top / "a" / "b.old")
    (top / "a" / "b").write_bytes(b"")


def check_error(excinfo, error, message, cause):
    assert type(excinfo.value) is error
    if message is not None:
        assert str(excinfo.value) == message
    if cause is None:
        assert excinfo.value.__cause__ is None
    else:
        assert isinstance(excinfo.value.__cause__, cause)


# ---------------------------------------------------------------- _assert_path_matches_regular_file


@pytest.mark.parametrize(
    "disturb, error, message, cause",
    [
        (nothing, None, None, None),
        (ancestor_removed, FileNotFoundError, "member has a missing parent: a/b/f", FileNotFoundError),
        (ancestor_linked, ValueError, UNSAFE_REPARSE + "a/b/f", None),
        (ancestor_file, ValueError, "member has a non-directory or reparse parent: a/b/f", OSError),
        (parent_recreated, ValueError, "member path changed while open: a/b/f", FileNotFoundError),
        (leaf_recreated, ValueError, "member path identity changed while open: a/b/f", None),
        (leaf_rewritten, ValueError, "member path identity changed while open: a/b/f", None),
        (leaf_linked, ValueError, "member is an unsafe reparse point: a/b/f", None),
        (leaf_directory, "boundary", None, None),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_path_matches_regular_file(windows, root, disturb, error, message, cause):
    expected = os.stat(windows.host("top", "a", "b", "f"))
    # The disturbance comes while the proof walks: right before its leaf open,
    # or (for the ancestors) before its parent walk begins.
    if disturb in (ancestor_removed, ancestor_linked, ancestor_file, parent_recreated):
        windows.boundary.before("duplicate", lambda call: disturb(windows.host("top")))
    else:
        windows.boundary.before("open_regular", lambda call: disturb(windows.host("top")))
    with windows.ledger.watch() as watch:
        if error is None:
            assert root._assert_path_matches_regular_file("a/b/f", label="member", expected_stat=expected) is None
        else:
            with pytest.raises(Exception) as excinfo:
                root._assert_path_matches_regular_file("a/b/f", label="member", expected_stat=expected)
    assert watch.left == [] and watch.most <= 2
    if error == "boundary":
        failed = windows.boundary.calls("open_regular")[-1]
        assert excinfo.value is failed.error
        assert isinstance(excinfo.value, OSError) and not isinstance(excinfo.value, FileNotFoundError)
    elif error is not None:
        check_error(excinfo, error, message, cause)


def test_path_matches_compares_file_identity_keys(windows, root, monkeypatch):
    from zentrovel.distribution import kestrane

    compared = []

    def key(file_stat):
        compared.append(file_stat)
        return (1, 2, 3, 4, 5)

    monkeypatch.setattr(kestrane, "_regular_file_stat_key", key)
    root._assert_path_matches_regular_file("a/b/f", label="member", expected_stat="anything")
    assert compared[1] == "anything"
    assert compared[0] == windows.boundary.calls("stat")[-1].result


# ---------------------------------------------------------------- _assert_parent_path_matches


@pytest.mark.parametrize(
    "disturb, cause",
    [
        (nothing, "passes"),
        (leaf_recreated, "passes"),
        (ancestor_removed, FileNotFoundError),
        (ancestor_linked, ValueError),
        (ancestor_file, ValueError),
        (parent_recreated, None),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_parent_path_matches(windows, root, disturb, cause):
    held, _leaf = root._open_parent("a/b/f", label="member", create=False)
    try:
        disturb(windows.host("top"))
        with windows.ledger.watch() as watch:
            if cause == "passes":
                assert root._assert_parent_path_matches("a/b/f", expected_parent=held, label="member") is None
            else:
                with pytest.raises(ValueError) as excinfo:
                    root._assert_parent_path_matches("a/b/f", expected_parent=held, label="member")
                check_error(excinfo, ValueError, "member parent or ancestor changed: a/b/f", cause)
        assert watch.left == []
        assert held in windows.ledger.live
    finally:
        windows.boundary.close(held)


def test_parent_path_identity_errors_pass_after_the_close(windows, root):
    held, _leaf = root._open_parent("a/b/f", label="member", create=False)
    try:
        failure = OSError(5, "identity refused")
        windows.boundary.before("identity", raising(failure), nth=2)
        with windows.ledger.watch() as watch:
            with pytest.raises(OSError) as excinfo:
                root._assert_parent_path_matches("a/b/f", expected_parent=held, label="member")
        assert excinfo.value is failure
        assert watch.left == []
    finally:
        windows.boundary.close(held)


# ---------------------------------------------------------------- _assert_directory_path_matches


@pytest.mark.parametrize(
    "disturb, error, message, cause",
    [
        (nothing, None, None, None),
        (ancestor_removed, ValueError, "cohort or ancestor changed: a/b", FileNotFoundError),
        (directory_recreated, ValueError, "cohort or ancestor changed: a/b", None),
        (directory_file, ValueError, "cohort or ancestor changed: a/b", OSError),
        (directory_linked, ValueError, UNSAFE_REPARSE + "a/b", None),
        (ancestor_linked, ValueError, UNSAFE_REPARSE + "a/b", None),
        (ancestor_file, ValueError, "cohort has a non-directory or reparse parent: a/b", OSError),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_directory_path_matches(windows, root, disturb, error, message, cause):
    parent, name = root._open_parent("a/b", label="cohort", create=False)
    try:
        held = windows.boundary.open_directory(parent, name, create=False)
    finally:
        windows.boundary.close(parent)
    try:
        disturb(windows.host("top"))
        with windows.ledger.watch() as watch:
            if error is None:
                assert root._assert_directory_path_matches("a/b", expected_directory=held, label="cohort") is None
            else:
                with pytest.raises(error) as excinfo:
                    root._assert_directory_path_matches("a/b", expected_directory=held, label="cohort")
                check_error(excinfo, error, message, cause)
        assert watch.left == [] and watch.most <= 2
    finally:
        windows.boundary.close(held)


def test_directory_path_matches_of_the_root_itself(windows, root):
    assert root._assert_directory_path_matches("", expected_directory=root._descriptor, label="cohort") is None
    assert windows.boundary.calls("duplicate")[-1].args == (root._descriptor,)
    parent, _name = root._open_parent("a/b", label="cohort", create=False)
    try:
        with pytest.raises(ValueError) as excinfo:
            root._assert_directory_path_matches("", expected_directory=parent, label="cohort")
        check_error(excinfo, ValueError, "cohort or ancestor changed: .", None)
    finally:
        windows.boundary.close(parent)
    root.close()
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root._assert_directory_path_matches("", expected_directory=0, label="cohort")


# ---------------------------------------------------------------- _assert_leaf_missing


@pytest.mark.parametrize(
    "disturb, error, message, cause",
    [
        (leaf_removed, None, None, None),
        (nothing, ValueError, "removal leaf path changed during delete: a/b/f", None),
        (leaf_directory, ValueError, "removal leaf path changed during delete: a/b/f", None),
        (ancestor_removed, ValueError, "removal parent or ancestor changed during delete: a/b/f", FileNotFoundError),
        (ancestor_linked, ValueError, UNSAFE_REPARSE + "a/b/f", None),
        (ancestor_file, ValueError, "removal has a non-directory or reparse parent: a/b/f", OSError),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_leaf_missing(windows, root, disturb, error, message, cause):
    disturb(windows.host("top"))
    with windows.ledger.watch() as watch:
        if error is None:
            assert root._assert_leaf_missing("a/b/f", label="removal") is None
        else:
            with pytest.raises(error) as excinfo:
                root._assert_leaf_missing("a/b/f", label="removal")
            check_error(excinfo, error, message, cause)
    # The handle opened on a newcomer is closed too.
    assert watch.left == [] and watch.most <= 2


def test_leaf_missing_while_the_deletion_is_pending(windows, root):
    parent, name = root._open_parent("a/b/f", label="removal", create=False)
    try:
        doomed = windows.boundary.open_regular(parent, name, writable=False, create=False, delete=True)
    finally:
        windows.boundary.close(parent)
    try:
        windows.boundary.delete(doomed)
        assert root._assert_leaf_missing("a/b/f", label="removal") is None
        assert windows.host("top", "a", "b", "f").exists()
    finally:
        windows.boundary.close(doomed)
    assert not windows.host("top", "a", "b", "f").exists()
    assert root._assert_leaf_missing("a/b/f", label="removal") is None


def test_leaf_missing_when_the_leaf_open_fails_otherwise(windows, root):
    # open_entry tries a second time after a refusal that is not a not-found one.
    windows.emulation.inject("NtCreateFile", status=0xC0000022, name="f", times=2)
    with pytest.raises(ValueError) as excinfo:
        root._assert_leaf_missing("a/b/f", label="removal")
    check_error(excinfo, ValueError, "removal parent or ancestor changed during delete: a/b/f", OSError)


# ---------------------------------------------------------------- _assert_replaceable_leaf


@pytest.mark.parametrize(
    "name, allow_replace, error, message",
    [
        ("absent", False, None, None),
        ("absent", True, None, None),
        ("f", True, None, None),
        ("f", False, FileExistsError, "contained file already exists: a/b/f"),
        ("d", True, ValueError, "contained file destination must be a regular file: a/b/d"),
        ("d", False, ValueError, "contained file destination must be a regular file: a/b/d"),
        ("flink", True, ValueError, "contained file destination is an unsafe reparse point: a/b/flink"),
        ("flink", 0, ValueError, "contained file destination is an unsafe reparse point: a/b/flink"),
    ],
)
def test_replaceable_leaf(windows, root, name, allow_replace, error, message):
    parent, _leaf = root._open_parent(f"a/b/{name}", label="member", create=False)
    try:
        with windows.ledger.watch() as watch:
            if error is None:
                assert (
                    root._assert_replaceable_leaf(parent, name, safe_path=f"a/b/{name}", allow_replace=allow_replace)
                    is None
                )
            else:
                with pytest.raises(error) as excinfo:
                    root._assert_replaceable_leaf(parent, name, safe_path=f"a/b/{name}", allow_replace=allow_replace)
                check_error(excinfo, error, message, None)
        assert watch.left == []
        assert parent in windows.ledger.live
        if name == "absent":
            assert [call.name for call in windows.boundary.log[-1:]] == ["open_entry"]
    finally:
        windows.boundary.close(parent)


# ---------------------------------------------------------------- the two opens


def fifo(top):
    os.mkfifo(top / "a" / "b" / "p")


@pytest.mark.parametrize(
    "path, error, message, cause",
    [
        ("a/b/missing", "boundary", None, None),
        ("a/missing/f", FileNotFoundError, "member has a missing parent: a/missing/f", FileNotFoundError),
        ("a/b/d", ValueError, "member is a reparse point or is not safely readable: a/b/d", OSError),
        ("a/b/flink", ValueError, "member is an unsafe reparse point: a/b/flink", None),
        ("a/b/p", "fifo", None, None),
    ],
)
def test_read_open_refusals(windows, root, path, error, message, cause):
    fifo(windows.host("top"))
    with windows.ledger.watch() as watch:
        if error == "fifo":
            # Nothing blocks: the object opens as itself and is never read here.
            with root.open_regular_file_for_read(path, label="member") as file:
                assert file.mode == "rb"
            with pytest.raises(ValueError, match="^member must be a regular file: a/b/p$"):
                root.read_regular_file(path, label="member")
        else:
            with pytest.raises(Exception) as excinfo:
                root.open_regular_file_for_read(path, label="member")
    assert watch.left == [] and watch.most <= 2
    if error == "boundary":
        assert excinfo.value is windows.boundary.calls("open_regular")[-1].error
        assert type(excinfo.value) is FileNotFoundError
        assert root.read_regular_file_if_present(path, label="member") is None
    elif error != "fifo":
        check_error(excinfo, error, message, cause)
        if cause is OSError:
            assert excinfo.value.__cause__ is windows.boundary.calls("open_regular")[-1].error


def test_read_open_hands_the_handle_to_a_file_object(windows, root):
    with windows.ledger.watch() as watch:
        file = root.open_regular_file_for_read("a/b/f", label="member")
    with file:
        assert watch.left == []  # the file object owns it now
        opened = windows.boundary.calls("open_regular")[-1]
        assert opened.kwargs == {"writable": False, "create": False}
        assert windows.boundary.calls("file_object")[-1].args == (opened.result, "rb")
        assert file.read() == b"one"
        assert os.fstat(file.fileno()).st_ino == os.stat(windows.host("top", "a", "b", "f")).st_ino
    assert windows.emulation.open_handles() == {root._descriptor: windows.emulation.open_handles()[root._descriptor]}


@pytest.mark.parametrize(
    "path, message, cause",
    [
        ("a/b/missing", "contained update file is a reparse point or is unsafe: a/b/missing", FileNotFoundError),
        ("a/b/d", "contained update file is a reparse point or is unsafe: a/b/d", OSError),
        ("a/b/flink", "contained update file is an unsafe reparse point: a/b/flink", None),
        ("a/b/p", "contained update file is a reparse point or is unsafe: a/b/p", OSError),
        ("a/missing/f", "contained update file has a missing parent: a/missing/f", FileNotFoundError),
    ],
)
def test_update_open_refusals(windows, root, path, message, cause):
    fifo(windows.host("top"))
    with windows.ledger.watch() as watch:
        with pytest.raises((ValueError, FileNotFoundError)) as excinfo:
            root.open_regular_file_for_update(path, create=False)
    assert watch.left == [] and watch.most <= 2
    assert str(excinfo.value) == message
    check_error(excinfo, FileNotFoundError if "missing parent" in message else ValueError, message, cause)
    if path != "a/b/p":
        assert root._pending_update_identities == {}


def test_update_open_creates_what_is_missing(windows, root):
    with root.open_regular_file_for_update("a/new/deeper/file", create=True) as file:
        assert file.mode == "rb+"
        file.write(b"written")
    host = windows.host("top", "a", "new", "deeper", "file")
    assert host.read_bytes() == b"written"
    assert root._pending_update_identities == {"a/new/deeper/file": host_identity(host)}
    opened = windows.boundary.calls("open_regular")[-1]
    assert opened.kwargs == {"writable": True, "create": True}
    assert windows.boundary.calls("file_object")[-1].args == (opened.result, "r+b")


def test_update_open_of_an_existing_file(windows, root):
    first = windows.host("top", "a", "b", "f")
    with root.open_regular_file_for_update("a/b/f", create=True) as file:
        assert file.tell() == 0
        assert file.read() == b"one"
    assert first.read_bytes() == b"one"
    earlier = host_identity(first)
    assert root._pending_update_identities == {"a/b/f": earlier}
    # A second open of the same path records the file opened last.
    leaf_recreated(windows.host("top"))
    with root.open_regular_file_for_update("a/b/f", create=False):
        pass
    assert host_identity(first) != earlier
    assert root._pending_update_identities == {"a/b/f": host_identity(first)}
    assert root._pending_update_identities["a/b/f"] == windows.boundary.calls("identity")[-1].result


def test_update_open_keeps_the_identity_when_the_file_object_fails(windows, root):
    windows.emulation.inject("open_osfhandle")
    with windows.ledger.watch() as watch:
        with pytest.raises(ValueError) as excinfo:
            root.open_regular_file_for_update("a/b/f", create=False)
    assert watch.left == []
    check_error(excinfo, ValueError, "contained update file is a reparse point or is unsafe: a/b/f", OSError)
    assert excinfo.value.__cause__ is windows.boundary.calls("file_object")[-1].error
    assert root._pending_update_identities == {"a/b/f": host_identity(windows.host("top", "a", "b", "f"))}


def test_read_open_when_the_file_object_fails(windows, root):
    windows.emulation.inject("open_osfhandle")
    with windows.ledger.watch() as watch:
        with pytest.raises(ValueError) as excinfo:
            root.open_regular_file_for_read("a/b/f", label="member")
    assert watch.left == []
    check_error(excinfo, ValueError, "member is a reparse point or is not safely readable: a/b/f", OSError)


@pytest.mark.parametrize("path", ["", "/a", "a//b", "../x", "C:x", 3])
def test_opens_validate_their_path_first(windows, root, path):
    calls = len(windows.boundary.log)
    for open_one in (
        lambda: root.open_regular_file_for_read(path, label="member"),
        lambda: root.open_regular_file_for_update(path, create=True),
    ):
        with pytest.raises((TypeError, ValueError), match="manifest relative path"):
            open_one()
    assert len(windows.boundary.log) == calls
