"""The walks of the Windows pinned root and its two safety checks."""

import os

import pytest

from .windows_support import windows  # noqa: F401

UNSAFE_REPARSE = "contained directory is an unsafe reparse point: "
NOT_A_DIRECTORY = "contained path must be a directory: "


@pytest.fixture
def root(windows):
    """A root on C:\\top holding a/b/c, a file a/f, a directory link a/dlink
    and a file link a/flink."""
    windows.host("top", "a", "b", "c").mkdir(parents=True)
    windows.host("top", "a", "f").write_bytes(b"file")
    os.symlink(windows.host("top", "a", "b"), windows.host("top", "a", "dlink"))
    os.symlink(windows.host("top", "a", "f"), windows.host("top", "a", "flink"))
    with windows.root("top") as pinned:
        yield pinned


def identity_of(windows, *parts):
    st = os.stat(windows.host(*parts), follow_symlinks=False)
    return (st.st_dev, st.st_ino.to_bytes(8, "little") + bytes(8))


def test_open_parent_of_one_segment_is_a_fresh_duplicate(windows, root):
    handle, leaf = root._open_parent("name", label="member", create=False)
    try:
        assert leaf == "name"
        assert handle != root._descriptor
        assert windows.boundary.calls("duplicate")[-1].args == (root._descriptor,)
        assert windows.raw.identity(handle) == root._root_identity
    finally:
        windows.boundary.close(handle)
    root.assert_root_unchanged()
    assert root.read_regular_file("a/f", label="member") == b"file"


@pytest.mark.parametrize(
    "relative, create, expected, made",
    [
        pytest.param("a/b/c/leaf", False, ("top", "a", "b", "c"), (), id="deep"),
        pytest.param("a/new/newer/leaf", True, ("top", "a", "new", "newer"), ("new", "new/newer"), id="create"),
        pytest.param("a/b/leaf", True, ("top", "a", "b"), (), id="create-existing"),
        pytest.param("a/f", False, ("top", "a"), (), id="file-leaf"),
    ],
)
def test_open_parent_walks_one_name_at_a_time(windows, root, relative, create, expected, made):
    with windows.ledger.watch() as watch:
        handle, leaf = root._open_parent(relative, label="member", create=create)
    try:
        assert watch.most <= 2
        assert watch.left == [handle]
        assert leaf == relative.rsplit("/", 1)[1]
        assert windows.raw.identity(handle) == identity_of(windows, *expected)
        for directory in made:
            assert windows.host("top", "a", *directory.split("/")).is_dir()
        opened = [call.args[1] for call in windows.boundary.calls("open_directory")[-(len(expected) - 1):]]
        assert opened == list(expected[1:])
    finally:
        windows.boundary.close(handle)


@pytest.mark.parametrize(
    "relative, create, error, message, cause",
    [
        pytest.param("a/missing/leaf", False, FileNotFoundError, "member has a missing parent: a/missing/leaf",
                     FileNotFoundError, id="missing"),
        pytest.param("a/f/leaf", False, ValueError, "member has a non-directory or reparse parent: a/f/leaf",
                     OSError, id="file"),
        pytest.param("a/flink/leaf", False, ValueError, "member has a non-directory or reparse parent: a/flink/leaf",
                     OSError, id="file-link"),
        pytest.param("a/dlink/leaf", False, ValueError, UNSAFE_REPARSE + "a/dlink/leaf", None, id="directory-link"),
        pytest.param("a/dlink/c/leaf", True, ValueError, UNSAFE_REPARSE + "a/dlink/c/leaf", None,
                     id="directory-link-create"),
    ],
)
def test_open_parent_refusals(windows, root, relative, create, error, message, cause):
    with windows.ledger.watch() as watch:
        with pytest.raises(error) as excinfo:
            root._open_parent(relative, label="member", create=create)
    assert watch.left == [] and watch.most <= 2
    assert type(excinfo.value) is error
    assert str(excinfo.value) == message
    if cause is None:
        assert excinfo.value.__cause__ is None
    else:
        failed = [call for call in windows.boundary.calls("open_directory") if call.error is not None][-1]
        assert excinfo.value.__cause__ is failed.error
        assert isinstance(failed.error, cause)


def test_open_parent_with_create_over_a_file_keeps_the_directories_it_made(windows, root):
    # Another process puts a file where the walk is about to create a directory.
    windows.boundary.before(
        "open_directory",
        lambda call: windows.host("top", "made", "new", "file").write_bytes(b""),
        match=lambda call: call.args[1] == "file",
    )
    with windows.ledger.watch() as watch:
        with pytest.raises(ValueError) as excinfo:
            root._open_parent("made/new/file/x/leaf", label="member", create=True)
    assert str(excinfo.value) == "member has a non-directory or reparse parent: made/new/file/x/leaf"
    assert isinstance(excinfo.value.__cause__, OSError)
    assert watch.left == []
    assert windows.host("top", "made", "new").is_dir()
    assert windows.host("top", "made", "new", "file").is_file()
    assert not windows.host("top", "made", "new", "file", "x").exists()


def test_open_parent_of_a_closed_root(windows, root):
    root.close()
    calls = len(windows.boundary.log)
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root._open_parent("a/b", label="member", create=False)
    assert len(windows.boundary.log) == calls


@pytest.mark.parametrize(
    "components, label, expected, message",
    [
        pytest.param((), "chain", ("top",), None, id="empty"),
        pytest.param(("a", "b", "c"), "chain", ("top", "a", "b", "c"), None, id="deep"),
        pytest.param(["a", "b"], "chain", ("top", "a", "b"), None, id="list"),
        pytest.param(("a", "missing", "c"), "chain", FileNotFoundError, "chain is missing: a/missing/c", id="missing"),
        pytest.param(("a", "f", "c"), "chain", ValueError, "chain has a reparse or non-directory segment: a/f/c",
                     id="file"),
        pytest.param(("a", "dlink", "c"), "chain", ValueError, UNSAFE_REPARSE + "a/dlink/c", id="link"),
    ],
)
def test_open_directory_components(windows, root, components, label, expected, message):
    anchor = root._descriptor
    with windows.ledger.watch() as watch:
        if message is None:
            handle = root._open_directory_components(anchor, components, label=label)
        else:
            with pytest.raises(expected) as excinfo:
                root._open_directory_components(anchor, components, label=label)
    assert watch.most <= 2
    if message is None:
        try:
            assert watch.left == [handle]
            assert handle != anchor
            assert windows.raw.identity(handle) == identity_of(windows, *expected)
        finally:
            windows.boundary.close(handle)
    else:
        assert watch.left == []
        assert type(excinfo.value) is expected
        assert str(excinfo.value) == message
        if "dlink" in components:
            assert excinfo.value.__cause__ is None
        else:
            assert isinstance(excinfo.value.__cause__, OSError)
    # The anchor is neither consumed nor closed.
    assert anchor in windows.ledger.live
    root.assert_root_unchanged()


def test_open_absolute_directory_ignores_its_path(windows, root):
    for path in ("C:\\elsewhere", None, 7):
        with windows.ledger.watch() as watch:
            handle = root._open_absolute_directory(path, create=False)
        try:
            assert watch.most <= 2
            assert windows.raw.identity(handle) == root._root_identity
        finally:
            windows.boundary.close(handle)
    assert [call.args for call in windows.boundary.calls("open_volume")][-3:] == [("\\\\?\\C:\\",)] * 3


def test_the_volume_walk_checks_the_volume_root(windows, root):
    os.rename(windows.c, str(windows.c) + ".real")
    os.symlink(str(windows.c) + ".real", windows.c)
    with windows.ledger.watch() as watch:
        with pytest.raises(ValueError, match=r"^contained directory is an unsafe reparse point: \\\\\?\\C:\\$"):
            root._open_absolute_directory(root.path, create=False)
    assert watch.left == []
    volume = windows.boundary.calls("open_volume")[-1].result
    assert windows.boundary.calls("is_reparse")[-1].args == (volume,)
    os.unlink(windows.c)
    os.rename(str(windows.c) + ".real", windows.c)


@pytest.mark.parametrize(
    "target, directory_error, regular_error",
    [
        pytest.param(("top", "a"), None, "member must be a regular file: p", id="directory"),
        pytest.param(("top", "a", "f"), NOT_A_DIRECTORY + "p", None, id="file"),
        pytest.param(("top", "a", "dlink"), UNSAFE_REPARSE + "p", "member is an unsafe reparse point: p",
                     id="junction"),
        pytest.param(("top", "a", "flink"), UNSAFE_REPARSE + "p", "member is an unsafe reparse point: p",
                     id="file-link"),
    ],
)
def test_safety_checks(windows, root, target, directory_error, regular_error):
    parent, name = root._open_parent("/".join(target[1:]), label="member", create=False)
    try:
        handle = windows.raw.open_entry(parent, name, delete=False)
    finally:
        windows.boundary.close(parent)
    try:
        for check, expected in (
            (lambda: root._require_safe_directory(handle, "p"), directory_error),
            (lambda: root._require_safe_regular(handle, "p", "member"), regular_error),
        ):
            if expected is None:
                assert check() is None
            else:
                with pytest.raises(ValueError) as excinfo:
                    check()
                assert str(excinfo.value) == expected
        # Neither check closes the handle.
        assert windows.raw.identity(handle)
    finally:
        windows.raw.close(handle)


def test_checks_take_labels_and_paths_by_their_string_form(windows, root):
    with pytest.raises(ValueError, match="^7 must be a regular file: 8$"):
        root._require_safe_regular(root._descriptor, 8, 7)
    assert root._require_safe_directory(handle=root._descriptor, path="p") is None


def test_the_reparse_test_comes_first(windows, root):
    parent, name = root._open_parent("a/dlink", label="member", create=False)
    try:
        handle = windows.raw.open_entry(parent, name, delete=False)
    finally:
        windows.boundary.close(parent)
    try:
        calls = len(windows.boundary.log)
        with pytest.raises(ValueError, match="unsafe reparse point"):
            root._require_safe_directory(handle, "p")
        assert windows.boundary.names()[calls:] == ["is_reparse"]
        calls = len(windows.boundary.log)
        assert root._require_safe_directory(root._descriptor, "p") is None
        assert windows.boundary.names()[calls:] == ["is_reparse", "kind"]
    finally:
        windows.raw.close(handle)


def test_the_root_reaches_its_own_operations_through_the_instance(windows):
    from zentrovel.distribution import kestrane

    seen = []

    class Counting(kestrane._WindowsPinnedRoot):
        pass

    for name in ("_open_parent", "_open_absolute_directory", "_open_directory_components", "_require_descriptor",
                 "_require_safe_directory", "_require_safe_regular", "assert_root_unchanged", "close"):
        def operation(self, *args, _name=name, **kwargs):
            seen.append(_name)
            return getattr(kestrane._WindowsPinnedRoot, _name)(self, *args, **kwargs)

        setattr(Counting, name, operation)

    windows.host("top", "a").mkdir(parents=True)
    windows.host("top", "a", "f").write_bytes(b"x")
    root = Counting(windows.text("top"), _boundary=windows.boundary)
    assert seen == ["_open_absolute_directory", "_require_safe_directory", "_require_safe_directory"]
    seen.clear()
    child = root.open_contained_root("a", label="cohort")
    assert type(child) is Counting
    assert seen == [
        "assert_root_unchanged", "_open_absolute_directory", "_require_safe_directory", "_require_safe_directory",
        "_require_descriptor", "_open_directory_components", "_require_safe_directory",
        "assert_root_unchanged", "_open_directory_components", "_require_safe_directory",
    ]
    seen.clear()
    with child.open_regular_file_for_update("f", create=False):
        pass
    assert seen == ["_open_parent", "_require_descriptor", "_require_safe_regular"]
    child.close()
    root.close()
    assert seen[-2:] == ["close", "close"]


@pytest.mark.parametrize("result", [("\\\\?\\C:\\",), ("\\\\?\\C:\\", ("top",), "extra"), 7])
def test_split_results_are_unpacked_exactly(windows, result):
    from zentrovel.distribution import kestrane

    class Splitting:
        def __getattr__(self, name):
            return getattr(windows.boundary, name)

        @staticmethod
        def split_root_path(path):
            return result

    windows.host("top").mkdir()
    with pytest.raises((ValueError, TypeError), match="unpack"):
        kestrane._WindowsPinnedRoot(windows.text("top"), _boundary=Splitting())
    assert windows.boundary.calls("open_volume") == []
