import copy
import errno
import os
import pathlib
import pickle
import stat

import pytest

from zentrovel.distribution import kestrane

from .conftest import open_descriptors

PinnedRoot = kestrane._PosixPinnedRoot
CHANGED = "pinned root canonical path changed during operation"
UNSAFE = "pinned root canonical path changed or became unsafe during operation"
WALK_UNSAFE = "pinned root is missing, has a symlinked ancestor, or is not a safe directory"
WALK_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_DIRECTORY | os.O_NOFOLLOW


def same_dir(fd, path):
    a, b = os.fstat(fd), os.stat(path, follow_symlinks=False)
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def cloexec(fd):
    return not os.get_inheritable(fd)


# ---------------------------------------------------------------- construction


def test_construction_pins_the_directory(tree, fd_guard):
    with PinnedRoot(tree) as root:
        assert root.path == tree and isinstance(root.path, pathlib.Path)
        assert root._anchor_descriptor is None and root._anchor_components == ()
        assert root._contained_root_label is None
        assert same_dir(root._descriptor, tree) and cloexec(root._descriptor)
        assert root._require_descriptor() == root._descriptor
    assert root._descriptor is None


def test_relative_and_unnormalised_roots(tree, monkeypatch, fd_guard):
    monkeypatch.chdir(tree.parent)
    for given in ("root/a", "./root//a/", "root/./a/b/..", pathlib.Path("root/a"), str(tree) + "/a//"):
        with PinnedRoot(given) as root:
            assert root.path == tree / "a" and str(root.path) == str(tree / "a")
    with PinnedRoot("//" + str(tree).lstrip("/")) as root:
        assert str(root.path) == str(tree)


def test_file_system_root(fd_guard):
    with PinnedRoot("/") as root:
        assert str(root.path) == "/" and same_dir(root._descriptor, "/")
        root.assert_root_unchanged()


def test_create_makes_missing_directories(tmp_path, fd_guard):
    old = os.umask(0o022)
    try:
        with PinnedRoot(tmp_path / "n1" / "n2", create=True) as root:
            assert same_dir(root._descriptor, tmp_path / "n1" / "n2")
    finally:
        os.umask(old)
    for p in (tmp_path / "n1", tmp_path / "n1" / "n2"):
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o755
    # existing directories are fine with create
    with PinnedRoot(tmp_path / "n1" / "n2", create=True):
        pass


def test_construction_without_nofollow_or_posix(tree, monkeypatch, fd_guard):
    monkeypatch.delattr(os, "O_NOFOLLOW")
    with pytest.raises(NotImplementedError, match="^secure descriptor-relative SDK filesystem I/O requires POSIX O_NOFOLLOW support$"):
        PinnedRoot(tree / "never", create=True)
    monkeypatch.undo()
    monkeypatch.setattr(os, "name", "nt")
    with pytest.raises(NotImplementedError):
        PinnedRoot(tree / "never", create=True)
    assert not (tree / "never").exists()


def test_constructor_binding(tree):
    with pytest.raises(TypeError, match=r"__init__\(\) takes 2 positional arguments but 3 were given"):
        PinnedRoot(tree, True)
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'label'"):
        PinnedRoot(tree, label="x")
    with pytest.raises(TypeError):
        PinnedRoot(b"/tmp")


# ---------------------------------------------------------------- walk failures and hygiene


def _symlinked_component(tree):
    os.symlink(tree / "a", tree / "link")
    return lambda: PinnedRoot(tree / "link" / "b")


def _file_component(tree):
    return lambda: PinnedRoot(tree / "file" / "x")


def _file_component_create(tree):
    return lambda: PinnedRoot(tree / "file" / "x", create=True)


def _symlink_create(tree):
    os.symlink(tree / "a", tree / "link")
    return lambda: PinnedRoot(tree / "link", create=True)


def _missing(tree):
    return lambda: PinnedRoot(tree / "nope" / "deeper")


def _closed_root_reproof(tree):
    root = PinnedRoot(tree)
    root.close()
    return root.assert_root_unchanged


def _closed_root_parent(tree):
    root = PinnedRoot(tree)
    root.close()
    return lambda: root._open_parent("a/x", label="lab", create=True)


def _closed_root_contained(tree):
    root = PinnedRoot(tree)
    root.close()
    return lambda: root.open_contained_root("a", label="lab")


def _replaced_directory(tree):
    root = PinnedRoot(tree / "a")
    os.rename(tree / "a", tree / "a-old")
    (tree / "a").mkdir()

    def run():
        try:
            root.assert_root_unchanged()
        finally:
            root.close()
    return run


def _scoped(name, call, setup=lambda tree: None):
    """A failure case that runs `call(root)` in a scope over a root pinned on the tree."""

    def make(tree):
        setup(tree)
        root = PinnedRoot(tree)

        def run():
            with root:
                call(root)
        return run

    make.__name__ = name
    return make


def _link(source, target):
    return lambda tree: os.symlink(tree / source, tree / target)


_contained_missing = _scoped("contained_missing", lambda r: r.open_contained_root("a/nope/x", label="lab"))
_contained_symlink = _scoped("contained_symlink", lambda r: r.open_contained_root("a/lnk", label="lab"),
                             _link("a/b", "a/lnk"))
_contained_file = _scoped("contained_file", lambda r: r.open_contained_root("file/x", label="lab"))
_parent_missing = _scoped("parent_missing", lambda r: r._open_parent("a/nope/x", label="lab", create=False))
_parent_symlink = _scoped("parent_symlink", lambda r: r._open_parent("lnk/x", label="lab", create=True),
                          _link("a", "lnk"))
_parent_file = _scoped("parent_file", lambda r: r._open_parent("file/x", label="lab", create=True))
_parent_mkdir_fails = _scoped("parent_mkdir_fails",
                              lambda r: r._open_parent("a/" + "n" * 300 + "/x", label="lab", create=True))


FAILURES = [
    (_missing, FileNotFoundError, None),
    (_symlinked_component, ValueError, f"^{WALK_UNSAFE}$"),
    (_symlink_create, ValueError, f"^{WALK_UNSAFE}$"),
    (_file_component, ValueError, f"^{WALK_UNSAFE}$"),
    (_file_component_create, ValueError, f"^{WALK_UNSAFE}$"),
    (_closed_root_reproof, RuntimeError, "^pinned root is closed$"),
    (_closed_root_parent, RuntimeError, "^pinned root is closed$"),
    (_closed_root_contained, RuntimeError, "^pinned root is closed$"),
    (_replaced_directory, ValueError, f"^{CHANGED}$"),
    (_contained_missing, FileNotFoundError, "^lab is missing: a/nope/x$"),
    (_contained_symlink, ValueError, "^lab has a symlink or non-directory segment: a/lnk$"),
    (_contained_file, ValueError, "^lab has a symlink or non-directory segment: file/x$"),
    (_parent_missing, FileNotFoundError, "^lab has a missing parent: a/nope/x$"),
    (_parent_symlink, ValueError, "^lab has a non-directory or symlink parent: lnk/x$"),
    (_parent_file, ValueError, "^lab has a non-directory or symlink parent: file/x$"),
    (_parent_mkdir_fails, OSError, "File name too long"),
]


@pytest.mark.parametrize("make, error, message", FAILURES, ids=[f[0].__name__ for f in FAILURES])
def test_failures_leave_no_descriptor_open(tree, make, error, message):
    before = open_descriptors()
    action = make(tree)
    with pytest.raises(error, match=message):
        action()
    assert open_descriptors() == before


def test_absolute_walk_errors(tree, fd_guard):
    with pytest.raises(FileNotFoundError) as info:
        PinnedRoot._open_absolute_directory(str(tree / "nope"), create=False)
    assert info.value.errno == errno.ENOENT and info.value.__cause__ is None
    os.symlink(tree / "a", tree / "lnk")
    with pytest.raises(ValueError, match=WALK_UNSAFE) as info:
        PinnedRoot._open_absolute_directory(tree / "lnk" / "b", create=False)
    assert info.value.__cause__.errno in (errno.ELOOP, errno.ENOTDIR)
    with pytest.raises(ValueError) as info:
        PinnedRoot._open_absolute_directory(tree / "file", create=True)
    assert info.value.__cause__.errno == errno.ENOTDIR


def test_absolute_walk_matches_with_and_without_create(tree, fd_guard):
    a = PinnedRoot._open_absolute_directory(tree / "a" / "b", create=True)
    b = PinnedRoot._open_absolute_directory(str(tree / "a" / "b"), create=False)
    try:
        assert same_dir(a, tree / "a" / "b") and same_dir(b, tree / "a" / "b")
        assert os.get_blocking(a) and fcntl_flags(a) & WALK_FLAGS == os.O_DIRECTORY | os.O_NOFOLLOW
    finally:
        os.close(a)
        os.close(b)


def fcntl_flags(fd):
    import fcntl
    return fcntl.fcntl(fd, fcntl.F_GETFL)


def test_component_walk(tree, fd_guard):
    anchor = os.open(tree, WALK_FLAGS)
    try:
        dup = PinnedRoot._open_directory_components(anchor, [], label="L")
        assert dup != anchor and same_dir(dup, tree) and cloexec(dup)
        os.close(dup)
        fd = PinnedRoot._open_directory_components(anchor, ("a", "b"), label="L")
        assert same_dir(fd, tree / "a" / "b")
        os.close(fd)
        with pytest.raises(FileNotFoundError, match="^L is missing: nope/b/c$") as info:
            PinnedRoot._open_directory_components(anchor, ["nope", "b", "c"], label="L")
        assert info.value.__cause__.errno == errno.ENOENT and info.value.__context__ is info.value.__cause__
        with pytest.raises(ValueError, match="^L has a symlink or non-directory segment: file$"):
            PinnedRoot._open_directory_components(anchor, ["file"], label="L")
        assert same_dir(anchor, tree)  # the anchor is untouched
    finally:
        os.close(anchor)


# ---------------------------------------------------------------- lifecycle


def test_close_is_idempotent_and_keeps_fields(tree, fd_guard):
    root = PinnedRoot(tree)
    child = root.open_contained_root("a", label="kid")
    child.close()
    child.close()
    assert child._anchor_descriptor is None and child._descriptor is None
    assert child._anchor_components == ("a",) and child._contained_root_label == "kid"
    with child:  # exit over a closed root neither re-proves nor fails
        pass
    root.close()


def test_close_failure_is_raised_once(tree):
    root = PinnedRoot(tree)
    fd = root._descriptor
    os.close(fd)
    with pytest.raises(OSError) as info:
        root.close()
    assert info.value.errno == errno.EBADF
    assert root._descriptor is None
    root.close()


def test_scope_exit_over_a_replaced_directory(tree, fd_guard):
    root = PinnedRoot(tree / "a")
    with pytest.raises(ValueError, match=f"^{CHANGED}$"):
        with root:
            os.rename(tree / "a", tree / "a-old")
            (tree / "a").mkdir()
    assert root._descriptor is None


def test_scope_exit_over_a_symlinked_component(tree, fd_guard):
    root = PinnedRoot(tree / "a" / "b")
    with pytest.raises(ValueError, match=f"^{UNSAFE}$") as info:
        with root:
            os.rename(tree / "a", tree / "a-real")
            os.symlink(tree / "a-real", tree / "a")
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == WALK_UNSAFE
    assert info.value.__cause__.__cause__.errno in (errno.ELOOP, errno.ENOTDIR)
    assert root._descriptor is None


def test_scope_failure_stays_as_context_of_the_reproof_failure(tree, fd_guard):
    root = PinnedRoot(tree / "a")
    with pytest.raises(ValueError, match=CHANGED) as info:
        with root:
            os.rename(tree / "a", tree / "a-old")
            (tree / "a").mkdir()
            raise KeyError("body")
    assert isinstance(info.value.__context__, KeyError)
    # a walk failure keeps the body's failure at the end of its chain
    root = PinnedRoot(tree / "a")
    with pytest.raises(ValueError, match=UNSAFE) as info:
        with root:
            os.rmdir(tree / "a")
            raise KeyError("body")
    walk_error = info.value.__cause__
    assert isinstance(walk_error, FileNotFoundError) and info.value.__context__ is walk_error
    assert isinstance(walk_error.__context__, KeyError)
    # without a re-proof failure the body's error passes unchanged
    with pytest.raises(KeyError):
        with PinnedRoot(tree) as root:
            raise KeyError("body")
    assert root._descriptor is None


def test_assert_root_unchanged_on_a_closed_root(tree, fd_guard):
    root = PinnedRoot(tree / "a")
    root.close()
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root.assert_root_unchanged()
    os.rename(tree / "a", tree / "gone")
    with pytest.raises(ValueError, match=f"^{UNSAFE}$") as info:
        root.assert_root_unchanged()
    assert isinstance(info.value.__cause__, FileNotFoundError)


def test_failed_reproof_leaves_the_root_open(tree, fd_guard):
    root = PinnedRoot(tree / "a")
    os.rename(tree / "a", tree / "moved")
    with pytest.raises(ValueError, match=UNSAFE):
        root.assert_root_unchanged()
    assert same_dir(root._descriptor, tree / "moved")
    root.close()


# ---------------------------------------------------------------- contained roots


def test_contained_root_chain(tree, fd_guard):
    with PinnedRoot(tree) as root:
        ab = root.open_contained_root("a/b", label="first")
        assert type(ab) is PinnedRoot and ab.path == tree / "a" / "b"
        assert ab._anchor_components == ("a", "b") and ab._contained_root_label == "first"
        assert same_dir(ab._anchor_descriptor, tree) and ab._anchor_descriptor != root._descriptor
        assert same_dir(ab._descriptor, tree / "a" / "b")
        assert cloexec(ab._anchor_descriptor) and cloexec(ab._descriptor)
        abc = ab.open_contained_root("c", label="second")
        assert abc._anchor_components == ("a", "b", "c") and abc.path == tree / "a" / "b" / "c"
        assert same_dir(abc._anchor_descriptor, tree)
        with pytest.raises(FileNotFoundError, match="^third is missing: a/b/nope$"):
            ab.open_contained_root("nope", label="third")
        ab.close()  # the grandchild stays usable
        abc.assert_root_unchanged()
        abc.close()
        root.assert_root_unchanged()


@pytest.mark.parametrize("bad", ["../a", "a/./b", "/a", "", "a//b"])
def test_contained_root_refuses_bad_paths_before_opening(tree, bad, fd_guard, monkeypatch):
    with PinnedRoot(tree) as root:
        calls = []
        monkeypatch.setattr(PinnedRoot, "assert_root_unchanged", lambda self: calls.append(self))
        with pytest.raises(ValueError):
            root.open_contained_root(bad, label="lab")
        assert calls == []
        monkeypatch.undo()
    with PinnedRoot(tree) as root, pytest.raises(TypeError):
        root.open_contained_root(pathlib.PurePosixPath("a"), label="lab")


def test_contained_root_reproof_uses_its_anchor(tree, fd_guard):
    with PinnedRoot(tree) as root:
        child = root.open_contained_root("a/b", label="kid")
        os.rename(tree / "a" / "b", tree / "a" / "b-old")
        (tree / "a" / "b").mkdir()
        with pytest.raises(ValueError, match=f"^{CHANGED}$"):
            child.assert_root_unchanged()
        os.rmdir(tree / "a" / "b")
        with pytest.raises(ValueError, match=f"^{UNSAFE}$") as info:
            child.assert_root_unchanged()
        assert str(info.value.__cause__) == "kid is missing: a/b"
        child._contained_root_label = ""
        with pytest.raises(ValueError) as info:
            child.assert_root_unchanged()
        assert str(info.value.__cause__) == "contained root is missing: a/b"
        child.close()


def test_child_closed_when_its_reproof_fails(tree, fd_guard):
    made = []

    class Racing(PinnedRoot):
        def assert_root_unchanged(self):
            if self._anchor_descriptor is not None:
                made.append(self)
                # the directory is swapped between the walk and the child's re-proof
                os.rename(tree / "a", tree / "a-old")
                (tree / "a").mkdir()
            return super().assert_root_unchanged()

    with Racing(tree) as root:
        with pytest.raises(ValueError, match=f"^{CHANGED}$"):
            root.open_contained_root("a", label="kid")
        assert made and made[0]._descriptor is None and made[0]._anchor_descriptor is None
        assert type(made[0]) is Racing


def test_subclass_overrides_are_reached_through_self(tree, fd_guard):
    seen = []

    class Spy(PinnedRoot):
        @classmethod
        def _open_absolute_directory(cls, path, *, create):
            seen.append(("absolute", cls, create))
            return super()._open_absolute_directory(path, create=create)

        @staticmethod
        def _open_directory_components(anchor_descriptor, components, *, label):
            seen.append(("components", tuple(components), label))
            return PinnedRoot._open_directory_components(anchor_descriptor, components, label=label)

        def _require_descriptor(self):
            seen.append("require")
            return super()._require_descriptor()

    with Spy(tree, create=True) as root:
        child = root.open_contained_root("a", label="kid")
        child.close()
        os.close(root._open_parent("a/b/x", label="lab", create=False)[0])
    assert ("absolute", Spy, True) in seen and ("absolute", Spy, False) in seen
    assert ("components", ("a",), "kid") in seen and "require" in seen


def test_instance_made_without_constructor(tree, fd_guard):
    root = PinnedRoot.__new__(PinnedRoot)
    root.path = tree
    root._anchor_descriptor = None
    root._anchor_components = ()
    root._contained_root_label = None
    root._descriptor = os.open(tree, WALK_FLAGS)
    root.extra = "attributes are free"
    with root:
        root.assert_root_unchanged()
    assert root._descriptor is None


COPIERS = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}


@pytest.mark.parametrize("copier", sorted(COPIERS))
@pytest.mark.parametrize("kind", ["top-level", "contained", "subclass", "closed"])
def test_a_root_is_never_copied_or_pickled(tree, fd_guard, copier, kind):
    """A copy would hold the same descriptor numbers: two objects owning one
    descriptor. Copying and pickling are refused as for a file object."""

    class Sub(PinnedRoot):
        pass

    (tree / "sub").mkdir(exist_ok=True)
    with (Sub if kind == "subclass" else PinnedRoot)(tree) as top:
        root = top.open_contained_root("sub", label="kid") if kind == "contained" else top
        if kind == "closed":
            root.close()
        name = type(root).__name__
        with pytest.raises(TypeError, match=f"^cannot pickle '{name}' object$"):
            COPIERS[copier](root)
        if root is not top:
            root.close()


def test_field_reads_fail_as_python_attribute_reads_do(tree, fd_guard):
    """Only a missing field counts as absent; any other failure of reading one propagates."""

    class Faulty(PinnedRoot):
        fault = None

        @property
        def _descriptor(self):
            if self.fault:
                raise self.fault("_descriptor")
            return self.__dict__["fd"]

        @_descriptor.setter
        def _descriptor(self, value):
            self.__dict__["fd"] = value

    root = Faulty(tree)
    root.fault = LookupError
    for operation in (root._require_descriptor, root.close, lambda: root.__exit__(None, None, None)):
        with pytest.raises(LookupError):
            operation()
    root.fault = AttributeError
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root._require_descriptor()
    root.fault = None
    root.close()


# ---------------------------------------------------------------- parent resolution


def test_open_parent_single_component(tree, fd_guard):
    with PinnedRoot(tree) as root:
        before = sorted(os.listdir(tree))
        fd, leaf = root._open_parent("newleaf", label="lab", create=True)
        try:
            assert leaf == "newleaf" and fd != root._descriptor and same_dir(fd, tree) and cloexec(fd)
        finally:
            os.close(fd)
        assert sorted(os.listdir(tree)) == before


def test_open_parent_creates_intermediates(tmp_path, fd_guard):
    os.umask(old := os.umask(0o022))
    os.umask(0o022)
    try:
        with PinnedRoot(tmp_path) as root:
            fd, leaf = root._open_parent("p/q/leaf.txt", label="lab", create=True)
            try:
                assert leaf == "leaf.txt" and same_dir(fd, tmp_path / "p" / "q")
            finally:
                os.close(fd)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "p").st_mode) == 0o755
    assert stat.S_IMODE(os.stat(tmp_path / "p" / "q").st_mode) == 0o755
    assert not (tmp_path / "p" / "q" / "leaf.txt").exists()


def test_open_parent_error_causes(tree, fd_guard):
    os.symlink(tree / "a", tree / "lnk")
    with PinnedRoot(tree) as root:
        with pytest.raises(ValueError) as info:
            root._open_parent("lnk/x", label="lab", create=True)
        assert info.value.__cause__.errno in (errno.ELOOP, errno.ENOTDIR)
        with pytest.raises(FileNotFoundError) as info:
            root._open_parent("nope/x", label="lab", create=False)
        assert info.value.__cause__.errno == errno.ENOENT
        assert not (tree / "nope").exists()


def test_open_parent_survives_root_rename(tree, fd_guard):
    with PinnedRoot(tree / "a") as root:
        os.rename(tree / "a", tree / "elsewhere")
        fd, leaf = root._open_parent("b/c/x", label="lab", create=False)
        try:
            assert same_dir(fd, tree / "elsewhere" / "b" / "c")
        finally:
            os.close(fd)
        os.rename(tree / "elsewhere", tree / "a")


# ---------------------------------------------------------------- replaceable leaves


@pytest.mark.parametrize("allow_replace", [True, False])
def test_replaceable_leaf(tree, allow_replace, fd_guard):
    os.symlink(tree / "file", tree / "a" / "to-file")
    os.mkfifo(tree / "a" / "fifo")
    (tree / "a" / "regular").write_bytes(b"")
    parent = os.open(tree / "a", WALK_FLAGS)
    check = PinnedRoot._assert_replaceable_leaf
    try:
        assert check(parent, "absent", safe_path="a/absent", allow_replace=allow_replace) is None
        for name in ("to-file", "b", "fifo"):
            with pytest.raises(ValueError, match=f"^contained file destination is a symlink or non-regular file: a/{name}$"):
                check(parent, name, safe_path=f"a/{name}", allow_replace=allow_replace)
        if allow_replace:
            check(parent, "regular", safe_path="a/regular", allow_replace=allow_replace)
        else:
            with pytest.raises(FileExistsError, match="^contained file already exists: a/regular$"):
                check(parent, "regular", safe_path="a/regular", allow_replace=0)
        with pytest.raises(NotADirectoryError):
            check(parent, "regular/x", safe_path="a/regular/x", allow_replace=True)
        assert os.fstat(parent)  # never closed
    finally:
        os.close(parent)
