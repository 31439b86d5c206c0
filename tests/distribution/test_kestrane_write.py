"""Atomic write and open for update of the POSIX pinned root."""

import errno
import io
import os
import platform
import re
import stat
import threading

import pytest

from .kestrane_io_support import FifoWatchdog, PinnedRoot, entries, umask  # noqa: F401 (fixture)
from .kestrane_isolation import RENAMEAT2, run_child, seccomp_available, staging_shim  # noqa: F401 (fixture)

EXISTS = "contained file already exists: "
NOT_REGULAR_DESTINATION = "contained file destination is a symlink or non-regular file: "


@pytest.fixture
def base(tmp_path):
    base = tmp_path / "root"
    base.mkdir()
    return base


@pytest.fixture
def root(base, umask, fd_guard):
    with PinnedRoot(base) as root:
        yield root


def mode(path):
    return stat.S_IMODE(os.stat(path, follow_symlinks=False).st_mode)


# ---------------------------------------------------------------- publication


@pytest.mark.parametrize("allow_replace", [False, True])
@pytest.mark.parametrize("payload", [b"", b"content", os.urandom(3 * 1048576 + 5)], ids=["empty", "small", "large"])
def test_publishes_into_new_directories(root, base, allow_replace, payload):
    assert root.write_atomic("a/b/f", payload, allow_replace=allow_replace) is None
    assert (base / "a" / "b" / "f").read_bytes() == payload
    assert entries(base) == ["a/", "a/b/", "a/b/f"]
    assert mode(base / "a") == mode(base / "a" / "b") == 0o755
    assert mode(base / "a" / "b" / "f") == 0o600


def test_replacement_publishes_a_new_inode(root, base):
    (base / "f").write_bytes(b"old")
    os.chmod(base / "f", 0o644)
    os.link(base / "f", base / "other-name")
    old_inode = os.stat(base / "f").st_ino
    root.write_atomic("f", b"new", allow_replace=True)
    assert (base / "f").read_bytes() == b"new" and mode(base / "f") == 0o600
    assert os.stat(base / "f").st_ino != old_inode
    assert (base / "other-name").read_bytes() == b"old"
    assert entries(base) == ["f", "other-name"]


def test_an_existing_file_is_kept_without_replacement(root, base):
    (base / "f").write_bytes(b"old")
    with pytest.raises(FileExistsError) as caught:
        root.write_atomic("f", b"new", allow_replace=False)
    assert str(caught.value) == EXISTS + "f"
    assert (base / "f").read_bytes() == b"old" and entries(base) == ["f"]


@pytest.mark.parametrize("allow_replace", [False, True])
@pytest.mark.parametrize("kind", ["symlink-to-file", "dangling-symlink", "directory", "fifo"])
def test_a_destination_that_is_not_a_regular_file_is_refused(root, base, allow_replace, kind):
    (base / "target").write_bytes(b"target")
    if kind == "symlink-to-file":
        os.symlink("target", base / "f")
    elif kind == "dangling-symlink":
        os.symlink("nowhere", base / "f")
    elif kind == "directory":
        (base / "f").mkdir()
    else:
        os.mkfifo(base / "f")
    before = entries(base)
    with pytest.raises(ValueError) as caught:
        root.write_atomic("f", b"new", allow_replace=allow_replace)
    assert str(caught.value) == NOT_REGULAR_DESTINATION + "f"
    assert (base / "target").read_bytes() == b"target" and entries(base) == before


def test_a_symlinked_parent_is_refused(root, base, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", base / "a")
    with pytest.raises(ValueError, match="^contained file destination has a non-directory or symlink parent: a/f$"):
        root.write_atomic("a/f", b"new", allow_replace=True)
    assert os.listdir(tmp_path / "elsewhere") == []


@pytest.mark.parametrize("payload", ["text", bytearray(b"x"), memoryview(b"x"), None])
def test_the_payload_must_be_bytes(root, base, payload):
    with pytest.raises(TypeError, match="^contained file payload must be bytes$"):
        root.write_atomic("a/b/f", payload, allow_replace=True)
    assert entries(base) == []
    with pytest.raises(ValueError, match="exact relative POSIX path"):
        root.write_atomic("/a", payload, allow_replace=True)


def test_closed_root(base, fd_guard):
    root = PinnedRoot(base)
    root.close()
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root.write_atomic("f", b"x", allow_replace=True)
    with pytest.raises(RuntimeError, match="^pinned root is closed$"):
        root.open_regular_file_for_update("f", create=True)


class WatchLeafChecks(PinnedRoot):
    """Records the directory listing at each leaf check and runs `at_second`
    after the second check (the one right before the publishing rename)."""

    at_second = None

    def _assert_replaceable_leaf(self, parent_descriptor, name, *, safe_path, allow_replace):
        result = super()._assert_replaceable_leaf(parent_descriptor, name, safe_path=safe_path,
                                                  allow_replace=allow_replace)
        self.listings = getattr(self, "listings", []) + [sorted(os.listdir(parent_descriptor))]
        if len(self.listings) == 2 and self.at_second:
            self.at_second()
        return result


def test_staging_name_and_its_removal(base, umask, fd_guard):
    with WatchLeafChecks(base) as root:
        root.write_atomic("d/leaf.json", b"x", allow_replace=False)
    first, second = root.listings
    assert first == []
    (staging,) = second
    match = re.fullmatch(r"\.leaf\.json\.(\d+)\.(\d+)\.([0-9a-f]{16})\.tmp", staging)
    assert match and int(match[1]) == os.getpid() and int(match[2]) == threading.get_ident()
    assert entries(base) == ["d/", "d/leaf.json"]


# ---------------------------------------------------------------- a destination that appears at the last moment


@pytest.mark.parametrize("allow_replace", [False, True])
def test_a_destination_created_right_before_the_rename(base, umask, fd_guard, allow_replace):
    with WatchLeafChecks(base) as root:
        root.at_second = lambda: (base / "f").write_bytes(b"intruder")
        if allow_replace:
            root.write_atomic("f", b"mine", allow_replace=True)
        else:
            with pytest.raises(FileExistsError) as caught:
                root.write_atomic("f", b"mine", allow_replace=False)
            assert str(caught.value) == EXISTS + "f"
            assert caught.value.__cause__.errno == errno.EEXIST
    assert (base / "f").read_bytes() == (b"mine" if allow_replace else b"intruder")
    assert entries(base) == ["f"]


FALLBACK_SCRIPT = """
import json, os, ctypes
from zentrovel.distribution import kestrane
base = {base!r}
libc = ctypes.CDLL(None, use_errno=True)
blocked = libc.syscall({nr}, -100, b"/nonexistent-a", -100, b"/nonexistent-b", 1) == -1 and ctypes.get_errno()

class Late(kestrane._PosixPinnedRoot):
    calls = 0
    def _assert_replaceable_leaf(self, parent_descriptor, name, *, safe_path, allow_replace):
        super()._assert_replaceable_leaf(parent_descriptor, name, safe_path=safe_path, allow_replace=allow_replace)
        Late.calls += 1
        if Late.calls == 2 and name == "late":
            with open(os.path.join(base, "late"), "wb") as f:
                f.write(b"intruder")

out = {{"blocked": blocked}}
with Late(base) as root:
    root.write_atomic("d/new", b"mine", allow_replace=False)
    out["new"] = open(os.path.join(base, "d", "new"), "rb").read().decode()
    out["nlink"] = os.stat(os.path.join(base, "d", "new")).st_nlink
    out["mode"] = os.stat(os.path.join(base, "d", "new")).st_mode & 0o777
    os.makedirs(os.path.join(base, "e"))
    open(os.path.join(base, "e", "old"), "wb").write(b"old")
    try:
        root.write_atomic("e/old", b"mine", allow_replace=False)
    except FileExistsError as e:
        out["existing"] = str(e)
    Late.calls = 0
    try:
        root.write_atomic("late", b"mine", allow_replace=False)
    except FileExistsError as e:
        out["late"] = str(e)
    out["late_content"] = open(os.path.join(base, "late"), "rb").read().decode()
    root.write_atomic("e/old", b"replaced", allow_replace=True)
    out["replaced"] = open(os.path.join(base, "e", "old"), "rb").read().decode()
    # A replacement into another directory removes its source name without
    # renameat2 as well.
    root.replace_regular_file("e/old", "moved")
    out["moved"] = open(os.path.join(base, "moved"), "rb").read().decode()
out["entries"] = sorted(os.path.relpath(os.path.join(d, n), base) for d, ds, fs in os.walk(base) for n in ds + fs)
print(json.dumps(out))
"""


@pytest.mark.skipif(not seccomp_available(), reason="needs Linux seccomp on x86_64 or aarch64")
@pytest.mark.parametrize("refusal", [errno.EINVAL, errno.ENOSYS], ids=["file-system-refuses-flag", "no-renameat2"])
def test_publication_without_renameat2_falls_back_to_link_and_unlink(base, refusal):
    out = run_child(FALLBACK_SCRIPT.format(base=str(base), nr=RENAMEAT2[platform.machine()]), refuse_renameat2=refusal)
    assert out["blocked"] == refusal
    assert out["new"] == "mine" and out["nlink"] == 1 and out["mode"] == 0o600
    assert out["existing"] == EXISTS + "e/old"
    assert out["late"] == EXISTS + "late" and out["late_content"] == "intruder"
    assert out["replaced"] == "replaced" and out["moved"] == "replaced"
    assert out["entries"] == ["d", "d/new", "e", "late", "moved"]


# ---------------------------------------------------------------- staging proofs


SWAP_SCRIPT = """
import json, os
from zentrovel.distribution import kestrane
base = {base!r}
os.makedirs(os.path.join(base, "d"))
open(os.path.join(base, "d", "intruder"), "wb").write(b"intruder")
{prepare}
out = {{}}
with kestrane._PosixPinnedRoot(base) as root:
    try:
        root.write_atomic("d/f", b"mine", allow_replace={allow_replace})
    except ValueError as e:
        out["error"] = str(e)
out["entries"] = sorted(os.listdir(os.path.join(base, "d")))
out["f"] = open(os.path.join(base, "d", "f"), "rb").read().decode() if "f" in out["entries"] else None
print(json.dumps(out))
"""


# An existing destination without replacement is refused before staging.
@pytest.mark.parametrize("existing, allow_replace", [(False, False), (False, True), (True, True)])
def test_staging_replaced_before_the_reopen(base, staging_shim, existing, allow_replace):
    prepare = 'open(os.path.join(base, "d", "f"), "wb").write(b"old")' if existing else ""
    out = run_child(SWAP_SCRIPT.format(base=str(base), prepare=prepare, allow_replace=allow_replace),
                    preload=staging_shim, swap_staging_on_reopen=True)
    assert out["error"] == "contained file staging leaf changed before publish: d/f"
    # The destination is untouched and the entry at the staging name is gone.
    assert out["entries"] == (["f"] if existing else []) and out["f"] == ("old" if existing else None)


@pytest.mark.parametrize("allow_replace", [False, True])
def test_destination_swapped_right_after_the_rename(base, staging_shim, allow_replace):
    out = run_child(SWAP_SCRIPT.format(base=str(base), prepare="", allow_replace=allow_replace),
                    preload=staging_shim, swap_destination_after_rename=True)
    assert out["error"] == "contained file staging leaf changed during publish: d/f"
    # A regular file that a writer of the directory renamed over the
    # published name is theirs: it stays, and no staging name remains.
    assert out["entries"] == ["f"] and out["f"] == "intruder"


# ---------------------------------------------------------------- open for update


def test_update_creates_an_empty_private_file(root, base):
    with root.open_regular_file_for_update("a/b/u", create=True) as f:
        assert isinstance(f, io.BufferedRandom) and f.mode == "rb+" and f.tell() == 0
        assert not os.get_inheritable(f.fileno())
        assert f.read() == b""
        f.write(b"abc")
    assert (base / "a" / "b" / "u").read_bytes() == b"abc"
    assert mode(base / "a" / "b" / "u") == 0o600 and mode(base / "a") == mode(base / "a" / "b") == 0o755


@pytest.mark.parametrize("create", [False, True])
def test_update_keeps_existing_content(root, base, create):
    (base / "u").write_bytes(b"0123456789")
    os.chmod(base / "u", 0o644)
    f = root.open_regular_file_for_update("u", create=create)
    root.close()  # the file object does not depend on the root
    with f:
        assert f.read(3) == b"012"
        f.seek(0)
        f.write(b"AB")
    assert (base / "u").read_bytes() == b"AB23456789" and mode(base / "u") == 0o644


UNSAFE_UPDATE = "contained update file is a symlink or is unsafe: "


@pytest.mark.parametrize("kind, create, piece, cause", [
    ("missing", False, UNSAFE_UPDATE, FileNotFoundError),
    ("symlink", False, UNSAFE_UPDATE, OSError),
    ("symlink", True, UNSAFE_UPDATE, OSError),
    ("directory", False, UNSAFE_UPDATE, IsADirectoryError),
    ("directory", True, UNSAFE_UPDATE, IsADirectoryError),
    ("fifo", False, "contained update file must be regular: ", None),
    ("fifo", True, "contained update file must be regular: ", None),
])
def test_update_refusals(root, base, kind, create, piece, cause):
    (base / "target").write_bytes(b"target")
    if kind == "symlink":
        os.symlink("target", base / "u")
    elif kind == "directory":
        (base / "u").mkdir()
    elif kind == "fifo":
        os.mkfifo(base / "u")
    with FifoWatchdog(base / "u") as watchdog:
        with pytest.raises(ValueError) as caught:
            root.open_regular_file_for_update("u", create=create)
    assert not watchdog.hung
    assert str(caught.value) == piece + "u"
    if cause is None:
        assert caught.value.__cause__ is None
    else:
        assert isinstance(caught.value.__cause__, cause)
    assert (base / "target").read_bytes() == b"target"


def test_update_parent_refusals(root, base):
    with pytest.raises(FileNotFoundError, match="^contained update file has a missing parent: x/u$"):
        root.open_regular_file_for_update("x/u", create=False)
    (base / "x").write_bytes(b"")
    with pytest.raises(ValueError, match="^contained update file has a non-directory or symlink parent: x/u$"):
        root.open_regular_file_for_update("x/u", create=True)
