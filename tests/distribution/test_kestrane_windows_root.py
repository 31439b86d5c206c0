"""The Windows pinned root over the native emulation: construction, the
re-proof, close, contained roots and the operations still to come."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from zentrovel.distribution import kestrane

from .windows_support import raising, windows  # noqa: F401

CHANGED = "pinned root canonical path changed during operation"
CHANGED_OR_UNSAFE = "pinned root canonical path changed or became unsafe during operation"
UNSAFE_REPARSE = "contained directory is an unsafe reparse point: "
WINDOWS_ONLY = "the native Windows pinned-root boundary is available only on Windows"

ATTRIBUTES = [
    "path",
    "_boundary",
    "_volume_path",
    "_root_components",
    "_anchor_handle",
    "_anchor_components",
    "_contained_root_label",
    "_pending_update_identities",
    "_descriptor",
    "_root_identity",
]


def host_identity(path):
    """The identity pair the emulation gives the object at a host path."""
    st = os.stat(path, follow_symlinks=False)
    return (st.st_dev, st.st_ino.to_bytes(8, "little") + bytes(8))


def snapshot(top):
    """Everything under a host directory: (path, kind, content or target)."""
    found = []
    for parent, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, top)
            if os.path.islink(path):
                found.append((relative, "link", os.readlink(path)))
            elif os.path.isdir(path):
                found.append((relative, "dir", None))
            else:
                found.append((relative, "file", pathlib.Path(path).read_bytes()))
    return sorted(found)


def failed_call(windows, name):
    """The last call of `name` through the proxy, which must have failed."""
    call = windows.boundary.calls(name)[-1]
    assert call.error is not None
    return call


# ---------------------------------------------------------------- construction


def plain_tree(w):
    w.host("base", "a").mkdir(parents=True)


def link_in_the_middle(w):
    w.host("elsewhere", "a").mkdir(parents=True)
    os.symlink(w.host("elsewhere"), w.host("base"))


def link_at_the_root(w):
    w.host("base").mkdir()
    w.host("elsewhere").mkdir()
    os.symlink(w.host("elsewhere"), w.host("base", "a"))


def file_in_the_middle(w):
    w.host("base").write_bytes(b"not a directory")


@pytest.mark.parametrize(
    "parts, create, setup, made",
    [
        pytest.param(("base", "a"), False, plain_tree, (), id="existing"),
        pytest.param(("base", "a"), True, plain_tree, (), id="existing-create"),
        pytest.param(("base", "x", "y"), True, plain_tree, (("base", "x"), ("base", "x", "y")), id="create-missing"),
        pytest.param((), False, plain_tree, (), id="volume-root"),
    ],
)
def test_construction_pins_the_directory(windows, parts, create, setup, made):
    setup(windows)
    with windows.ledger.watch() as watch:
        root = windows.root(*parts, create=create)
    try:
        assert watch.most <= 2
        for directory in made:
            assert windows.host(*directory).is_dir()
        assert root._root_identity == host_identity(windows.host(*parts))
        assert root._root_components == parts
        assert root._volume_path == "\\\\?\\C:\\"
        assert root.path == pathlib.Path(windows.text(*parts))
        assert root._boundary is windows.boundary
        assert list(vars(root)) == ATTRIBUTES
        assert (root._anchor_handle, root._anchor_components, root._contained_root_label) == (None, (), None)
        assert root._pending_update_identities == {}
        assert windows.ledger.live == {root._descriptor: "open_volume" if not parts else "open_directory"}
        root.assert_root_unchanged()
    finally:
        root.close()
    assert root._descriptor is None
    assert root._root_identity == host_identity(windows.host(*parts))


@pytest.mark.parametrize(
    "text, create, setup, expected",
    [
        pytest.param(("base", "missing"), False, plain_tree, ("open_directory", FileNotFoundError), id="missing"),
        pytest.param(
            ("base", "a"), False, link_in_the_middle, (ValueError, UNSAFE_REPARSE + "C:\\base\\a"), id="link-inside"
        ),
        pytest.param(
            ("base", "a", "b"), True, link_in_the_middle, (ValueError, UNSAFE_REPARSE + "C:\\base\\a\\b"),
            id="link-inside-create",
        ),
        pytest.param(("base", "a"), False, link_at_the_root, (ValueError, UNSAFE_REPARSE + "C:\\base\\a"), id="link-root"),
        pytest.param(("base", "a"), True, file_in_the_middle, ("open_directory", OSError), id="file-inside"),
        pytest.param("E:\\base", False, plain_tree, ("open_volume", FileNotFoundError), id="unknown-drive"),
        pytest.param("base\\a", False, plain_tree, ("split_root_path", ValueError), id="relative"),
        pytest.param("\\\\server\\share\\a", False, plain_tree, ("split_root_path", ValueError), id="unc"),
    ],
)
def test_construction_refusals(windows, text, create, setup, expected):
    setup(windows)
    before = snapshot(windows.c)
    root_text = windows.text(*text) if isinstance(text, tuple) else text
    with pytest.raises(Exception) as excinfo:
        kestrane._WindowsPinnedRoot(root_text, create=create, _boundary=windows.boundary)
    first, second = expected
    if isinstance(first, str):
        # The boundary's own error, unchanged.
        assert excinfo.value is failed_call(windows, first).error
        assert isinstance(excinfo.value, second)
    else:
        assert type(excinfo.value) is first
        assert str(excinfo.value) == second
        assert excinfo.value.__cause__ is None
    assert windows.boundary.calls("identity") == []
    if not create:
        assert snapshot(windows.c) == before


def test_root_text_forms(windows, monkeypatch):
    plain_tree(windows)
    # A path-like root, a lower-case drive.
    with kestrane._WindowsPinnedRoot(pathlib.PurePosixPath("c:\\base\\a"), _boundary=windows.boundary) as root:
        assert root.path == pathlib.Path("c:\\base\\a")
        assert root._root_components == ("base", "a")
    with pytest.raises(TypeError):
        kestrane._WindowsPinnedRoot(b"C:\\base", _boundary=windows.boundary)
    with pytest.raises(TypeError):
        kestrane._WindowsPinnedRoot(7, _boundary=windows.boundary)


@pytest.mark.parametrize("given", [None, 0, "", [], False], ids=repr)
def test_a_falsy_boundary_makes_a_new_handle_file_system(windows, monkeypatch, given):
    plain_tree(windows)
    options = {} if given is None else {"_boundary": given}
    with pytest.raises(NotImplementedError, match=WINDOWS_ONLY):
        kestrane._WindowsPinnedRoot(windows.text("base", "a"), **options)
    made = []

    def make():
        made.append(True)
        return windows.boundary

    monkeypatch.setattr(kestrane, "_WindowsHandleFileSystem", make)
    with kestrane._WindowsPinnedRoot(windows.text("base", "a"), **options) as root:
        assert root._boundary is windows.boundary
    assert made == [True]


def test_an_identity_failure_closes_the_root_handle(windows):
    plain_tree(windows)
    failure = OSError(5, "refused")
    windows.boundary.before("identity", raising(failure))
    with pytest.raises(OSError) as excinfo:
        windows.root("base", "a")
    assert excinfo.value is failure
    opened = windows.boundary.calls("open_directory")[-1].result
    assert windows.boundary.calls("close")[-1].args == (opened,)


# ---------------------------------------------------------------- re-proof and close


def rename_and_recreate(path):
    os.rename(path, str(path) + ".old")
    os.mkdir(path)


def replace_with_link(path):
    os.rename(path, str(path) + ".old")
    os.symlink(str(path) + ".old", path)


def replace_with_file(path):
    os.rename(path, str(path) + ".old")
    path.write_bytes(b"")


@pytest.mark.parametrize(
    "target, disturb, message, cause",
    [
        pytest.param(("base", "root"), rename_and_recreate, CHANGED, None, id="root-recreated"),
        pytest.param(("base",), rename_and_recreate, CHANGED_OR_UNSAFE, FileNotFoundError, id="ancestor-recreated"),
        pytest.param(("base", "root"), os.rmdir, CHANGED_OR_UNSAFE, FileNotFoundError, id="root-removed"),
        pytest.param(("base", "root"), replace_with_link, CHANGED_OR_UNSAFE, ValueError, id="root-linked"),
        pytest.param(("base",), replace_with_link, CHANGED_OR_UNSAFE, ValueError, id="ancestor-linked"),
        pytest.param(("base",), replace_with_file, CHANGED_OR_UNSAFE, OSError, id="ancestor-file"),
    ],
)
def test_reproof_of_a_top_level_root(windows, target, disturb, message, cause):
    windows.host("base", "root").mkdir(parents=True)
    root = windows.root("base", "root")
    try:
        root.assert_root_unchanged()
        disturb(windows.host(*target))
        with pytest.raises(ValueError) as excinfo:
            root.assert_root_unchanged()
        assert str(excinfo.value) == message
        if cause is None:
            assert excinfo.value.__cause__ is None
        else:
            assert type(excinfo.value.__cause__) is cause or (
                cause is OSError and isinstance(excinfo.value.__cause__, OSError)
            )
        if cause is ValueError:
            assert str(excinfo.value.__cause__) == UNSAFE_REPARSE + "C:\\base\\root"
        # The re-proof never touches the root's own handle.
        assert windows.boundary.calls("identity")[-1].args != (root._descriptor,)
    finally:
        root.close()


@pytest.mark.parametrize(
    "label, disturb, message, cause, cause_message",
    [
        pytest.param("cohort", rename_and_recreate, CHANGED, None, None, id="recreated"),
        pytest.param("cohort", os.rmdir, CHANGED_OR_UNSAFE, FileNotFoundError, "cohort is missing: a/b", id="removed"),
        pytest.param("", os.rmdir, CHANGED_OR_UNSAFE, FileNotFoundError, "contained root is missing: a/b", id="no-label"),
        pytest.param(
            "cohort", replace_with_link, CHANGED_OR_UNSAFE, ValueError, UNSAFE_REPARSE + "a/b", id="linked"
        ),
        pytest.param(
            "cohort", replace_with_file, CHANGED_OR_UNSAFE, ValueError,
            "cohort has a reparse or non-directory segment: a/b", id="file",
        ),
    ],
)
def test_reproof_of_a_contained_root(windows, label, disturb, message, cause, cause_message):
    windows.host("top", "a", "b").mkdir(parents=True)
    with windows.root("top") as top:
        child = top.open_contained_root("a/b", label=label)
        try:
            disturb(windows.host("top", "a", "b"))
            with pytest.raises(ValueError) as excinfo:
                child.assert_root_unchanged()
            assert str(excinfo.value) == message
            if cause is None:
                assert excinfo.value.__cause__ is None
            else:
                assert type(excinfo.value.__cause__) is cause
                assert str(excinfo.value.__cause__) == cause_message
        finally:
            child.close()


def test_closed_roots_and_their_reproof(windows):
    windows.host("top", "a").mkdir(parents=True)
    top = windows.root("top")
    child = top.open_contained_root("a", label="cohort")
    child.close()
    assert (child._descriptor, child._anchor_handle) == (None, None)
    assert child._anchor_components == ("a",) and child._contained_root_label == "cohort"
    # The anchor is gone: the closed child walks the top-level path.
    with pytest.raises(ValueError, match=CHANGED) as excinfo:
        child.assert_root_unchanged()
    assert excinfo.value.__cause__ is None
    top.close()
    # A closed top-level root still re-proves its path.
    top.assert_root_unchanged()
    calls = len(windows.boundary.log)
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        top.open_contained_root("a", label="cohort")
    assert "open_volume" in windows.boundary.names()[calls:]
    assert "duplicate" not in windows.boundary.names()[calls:]
    rename_and_recreate(windows.host("top"))
    with pytest.raises(ValueError, match=CHANGED):
        top.assert_root_unchanged()
    for closed in (top, child):
        with pytest.raises(RuntimeError, match="^pinned root is closed$"):
            closed._require_descriptor()


def test_close_twice_and_failing_closes(windows):
    windows.host("top", "a").mkdir(parents=True)
    top = windows.root("top")
    top.close()
    calls = len(windows.boundary.log)
    top.close()
    assert len(windows.boundary.log) == calls

    top = windows.root("top")
    child = top.open_contained_root("a", label="cohort")
    descriptor, anchor = child._descriptor, child._anchor_handle
    first = OSError(9, "first close refused")
    windows.boundary.before("close", raising(first), match=lambda call: call.args == (descriptor,))
    with pytest.raises(OSError) as excinfo:
        child.close()
    assert excinfo.value is first
    assert (child._descriptor, child._anchor_handle) == (None, None)
    assert anchor not in windows.ledger.live
    windows.boundary.close(descriptor)

    # Both closes fail: the anchor's error replaces the first, carrying it as context.
    child = top.open_contained_root("a", label="cohort")
    descriptor, anchor = child._descriptor, child._anchor_handle
    first, second = OSError(9, "root handle"), OSError(9, "anchor handle")
    windows.boundary.before("close", raising(first), match=lambda call: call.args == (descriptor,))
    windows.boundary.before("close", raising(second), match=lambda call: call.args == (anchor,))
    with pytest.raises(OSError) as excinfo:
        child.close()
    assert excinfo.value is second
    assert excinfo.value.__context__ is first
    windows.boundary.close(descriptor)
    windows.boundary.close(anchor)
    top.close()


def test_scope_reproves_and_closes(windows):
    windows.host("top").mkdir()
    with windows.root("top") as root:
        descriptor = root._descriptor
    assert root._descriptor is None
    assert windows.boundary.calls("close")[-1].args == (descriptor,)
    with pytest.raises(ValueError, match=CHANGED):
        with windows.root("top") as root:
            rename_and_recreate(windows.host("top"))
    assert root._descriptor is None


CHILD_SWAP = textwrap.dedent(
    """
    import os, sys
    path = sys.argv[1]
    os.rename(path, path + ".moved")
    os.mkdir(path)
    """
)


def test_another_process_swaps_the_root_between_two_reproofs(windows):
    windows.host("top").mkdir()
    with pytest.raises(ValueError, match=CHANGED):
        with windows.root("top") as root:
            root.assert_root_unchanged()
            subprocess.run([sys.executable, "-c", CHILD_SWAP, str(windows.host("top"))], check=True)
            with pytest.raises(ValueError, match=CHANGED) as excinfo:
                root.assert_root_unchanged()
            assert excinfo.value.__cause__ is None
    assert windows.host("top.moved").is_dir()


# ---------------------------------------------------------------- contained roots


def test_contained_roots_anchor_at_the_top_level_directory(windows):
    windows.host("top", "a", "b", "c").mkdir(parents=True)
    top = windows.root("top")
    first = top.open_contained_root("a/b", label="outer")
    second = first.open_contained_root("c", label="inner")
    try:
        assert list(vars(second)) == ATTRIBUTES
        assert type(second) is kestrane._WindowsPinnedRoot
        assert first._anchor_components == ("a", "b")
        assert second._anchor_components == ("a", "b", "c")
        assert second.path == pathlib.Path("C:\\top/a/b/c")
        assert str(second.path) == "C:\\top/a/b/c"
        assert (second._boundary, second._volume_path, second._root_components) == (
            windows.boundary,
            top._volume_path,
            ("top",),
        )
        assert second._contained_root_label == "inner"
        assert second._pending_update_identities == {} and (
            second._pending_update_identities is not first._pending_update_identities
        )
        handles = {top._descriptor, first._descriptor, first._anchor_handle, second._descriptor, second._anchor_handle}
        assert len(handles) == 5
        assert windows.raw.identity(first._anchor_handle) == windows.raw.identity(second._anchor_handle)
        assert windows.raw.identity(second._anchor_handle) == host_identity(windows.host("top"))
        assert second._root_identity == host_identity(windows.host("top", "a", "b", "c"))
        # Closing the parents leaves the child usable.
        first.close()
        top.close()
        second.assert_root_unchanged()
        windows.host("top", "a", "b", "c", "f").write_bytes(b"payload")
        assert second.read_regular_file("f", label="member") == b"payload"
    finally:
        second.close()
        first.close()
        top.close()


@pytest.mark.parametrize(
    "relative, label, setup, error, message",
    [
        pytest.param("a/missing", "cohort", None, FileNotFoundError, "cohort is missing: x/a/missing", id="missing"),
        pytest.param("a/file", "cohort", "file", ValueError, "cohort has a reparse or non-directory segment: x/a/file",
                     id="file"),
        pytest.param("a/link", "cohort", "link", ValueError, UNSAFE_REPARSE + "x/a/link", id="link"),
        pytest.param("a/missing", "", None, FileNotFoundError, " is missing: x/a/missing", id="empty-label"),
    ],
)
def test_contained_root_refusals(windows, relative, label, setup, error, message):
    windows.host("top", "x", "a").mkdir(parents=True)
    if setup == "file":
        windows.host("top", "x", "a", "file").write_bytes(b"")
    elif setup == "link":
        os.symlink(windows.host("top"), windows.host("top", "x", "a", "link"))
    with windows.root("top") as top:
        parent = top.open_contained_root("x", label="parent")
        try:
            with pytest.raises(error) as excinfo:
                parent.open_contained_root(relative, label=label)
            assert type(excinfo.value) is error
            assert str(excinfo.value) == message
            if setup == "link":
                assert excinfo.value.__cause__ is None
            else:
                assert isinstance(excinfo.value.__cause__, OSError)
            parent.assert_root_unchanged()
        finally:
            parent.close()


@pytest.mark.parametrize("relative", ["", "/a", "a/", "a//b", "./a", "a/..", "C:a", "a\\b", 7])
def test_contained_root_paths_are_validated_first(windows, relative):
    windows.host("top").mkdir()
    with windows.root("top") as top:
        calls = len(windows.boundary.log)
        with pytest.raises((TypeError, ValueError)) as excinfo:
            top.open_contained_root(relative, label="cohort")
        assert "manifest relative path" in str(excinfo.value)
        assert len(windows.boundary.log) == calls


def test_a_failed_child_proof_closes_the_child(windows):
    windows.host("top", "a").mkdir(parents=True)
    with windows.root("top") as top:
        failure = OSError(5, "identity refused")
        windows.boundary.before("identity", raising(failure))
        with pytest.raises(OSError) as excinfo:
            top.open_contained_root("a", label="cohort")
        assert excinfo.value is failure
        # Both of the child's handles went, the root handle stayed.
        assert list(windows.ledger.live) == [top._descriptor]
        # A re-proof that fails after the child was pinned closes it too.
        windows.boundary.before(
            "open_directory",
            lambda call: rename_and_recreate(windows.host("top", "a")),
            nth=2,
            match=lambda call: call.args[1] == "a",
        )
        with pytest.raises(ValueError, match=CHANGED):
            top.open_contained_root("a", label="cohort")
        assert list(windows.ledger.live) == [top._descriptor]


def test_a_failing_walk_releases_the_anchor_duplicate(windows):
    windows.host("top").mkdir()
    with windows.root("top") as top:
        with windows.ledger.watch() as watch:
            with pytest.raises(FileNotFoundError):
                top.open_contained_root("a", label="cohort")
        assert watch.left == []
        assert watch.most <= 3  # the anchor duplicate, and the walk's two


# ---------------------------------------------------------------- the operations that change or list the tree

CHANGING = [
    "write_atomic",
    "remove_regular_file",
    "replace_regular_file",
    "move_regular_file_to",
    "remove_regular_files_with_suffix",
    "remove_regular_files_in_prefixes",
    "list_directory_names",
    "ensure_directory",
    "remove_directory_tree",
]


@pytest.mark.parametrize("name", CHANGING)
def test_the_operations_that_change_or_list_the_tree_are_the_windows_roots_own(name):
    # The POSIX versions would take handle values for descriptors.
    assert name in kestrane._WindowsPinnedRoot.__dict__
    assert getattr(kestrane._WindowsPinnedRoot, name) is not getattr(kestrane._PosixPinnedRoot, name)


# ---------------------------------------------------------------- guards


def last_result(windows, name):
    return windows.boundary.calls(name)[-1].result


def closing_result_of(windows, name, index=-1):
    """Matches a close of the handle that a call of `name` made."""

    def match(call):
        made = windows.boundary.calls(name)
        return bool(made) and call.args[0] == made[index].result

    return match


def test_a_failing_close_in_the_contained_root_guard(windows):
    windows.host("top").mkdir()
    with windows.root("top") as top:
        refused = OSError(9, "anchor close refused")
        windows.boundary.before(
            "close", raising(refused), match=closing_result_of(windows, "duplicate", 0)
        )
        with pytest.raises(OSError) as excinfo:
            top.open_contained_root("missing", label="cohort")
        # The close's error replaces the walk's, which it carries as context.
        assert excinfo.value is refused
        assert type(excinfo.value.__context__) is FileNotFoundError
        assert str(excinfo.value.__context__) == "cohort is missing: missing"
        windows.boundary.close(windows.boundary.calls("duplicate")[0].result)


def test_a_failing_parent_close_after_a_failed_file_object(windows):
    windows.host("top", "a").mkdir(parents=True)
    windows.host("top", "a", "f").write_bytes(b"")
    with windows.root("top") as top:
        refused = OSError(9, "parent close refused")
        windows.boundary.before("close", raising(refused), match=closing_result_of(windows, "open_directory"))
        windows.emulation.inject("open_osfhandle")
        with pytest.raises(OSError) as excinfo:
            top.open_regular_file_for_update("a/f", create=False)
        # The file object took the leaf; the parent's close error carries the
        # translated one.
        assert excinfo.value is refused
        assert type(excinfo.value.__context__) is ValueError
        assert str(excinfo.value.__context__) == "contained update file is a reparse point or is unsafe: a/f"
        windows.boundary.close(last_result(windows, "open_directory"))


def test_failing_leaf_and_parent_closes_of_the_read_open(windows):
    windows.host("top", "a").mkdir(parents=True)
    windows.host("top", "a", "f").write_bytes(b"")
    os.symlink(windows.host("top", "a", "f"), windows.host("top", "a", "link"))
    with windows.root("top") as top:
        leaf_refused, parent_refused = OSError(9, "leaf close refused"), OSError(9, "parent close refused")
        windows.boundary.before("close", raising(leaf_refused), match=closing_result_of(windows, "open_regular"))
        windows.boundary.before("close", raising(parent_refused), match=closing_result_of(windows, "open_directory"))
        with pytest.raises(OSError) as excinfo:
            top.open_regular_file_for_read("a/link", label="member")
        assert excinfo.value is parent_refused
        assert excinfo.value.__context__ is leaf_refused
        assert str(leaf_refused.__context__) == "member is an unsafe reparse point: a/link"
        windows.boundary.close(last_result(windows, "open_regular"))
        windows.boundary.close(last_result(windows, "open_directory"))


@pytest.mark.parametrize("path", ["x.bin:hidden", "dd::$INDEX_ALLOCATION/f", "d/f:s", "d/:"])
def test_a_stream_name_never_reaches_the_platform(windows, tmp_path, path):
    """A colon in a segment would name a data stream (or the directory
    itself) on the platform's usual file system: the Windows root refuses it
    before the native open, while the POSIX root takes it as a plain name."""
    for directory in ("d", "dd"):
        windows.host("top", directory).mkdir(parents=True)
        windows.host("top", directory, "f").write_bytes(b"data")
    windows.host("top", "x.bin").write_bytes(b"data")
    before = snapshot(windows.host("top"))
    with windows.root("top") as root:
        start = len(windows.emulation.calls())
        for operation in (
            lambda: root.write_atomic(path, b"new", allow_replace=True),
            lambda: root.read_regular_file(path, label="member"),
            lambda: root.open_regular_file_for_update(path, create=True),
            lambda: root.ensure_directory(path),
            lambda: root.remove_regular_file(path, missing_ok=True),
        ):
            with pytest.raises(ValueError, match="^Windows handle-relative child name must not contain ':'$"):
                operation()
        opened = [c.arguments[2][2][2] for c in windows.emulation.calls()[start:] if c.entry == "NtCreateFile"]
        assert not [name for name in opened if ":" in name]
    assert snapshot(windows.host("top")) == before

    posix = tmp_path / "posix"
    posix.mkdir()
    with kestrane._PosixPinnedRoot(posix) as root:
        root.write_atomic(path, b"new", allow_replace=False)
        assert root.read_regular_file(path, label="member") == b"new"
    assert (posix / path).read_bytes() == b"new"


@pytest.mark.parametrize("copier", ["copy", "deepcopy", "pickle"])
def test_a_windows_root_is_never_copied_or_pickled(windows, copier):
    import copy
    import pickle

    windows.host("base", "sub").mkdir(parents=True)
    copiers = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}
    root = windows.root("base")
    child = root.open_contained_root("sub", label="kid")
    try:
        for owner in (root, child):
            with pytest.raises(TypeError, match="^cannot pickle '_WindowsPinnedRoot' object$"):
                copiers[copier](owner)
    finally:
        child.close()
        root.close()
