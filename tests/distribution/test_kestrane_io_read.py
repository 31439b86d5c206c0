"""Regular-file opens, identity proofs, reads and hashing of the POSIX pinned root."""

import errno
import fcntl
import hashlib
import io
import os
import shutil

import pytest

from zentrovel.distribution import kestrane

from .conftest import as_unprivileged
from .kestrane_io_support import FifoWatchdog, FileProxy, PinnedRoot, make_socket

MIB = 1048576
UNSAFE_READ = " is a symlink or is not safely readable: "
NOT_REGULAR = " must be a regular file: "


@pytest.fixture
def base(tmp_path):
    base = tmp_path / "root"
    (base / "d").mkdir(parents=True)
    (base / "d" / "f").write_bytes(b"payload")
    return base


@pytest.fixture
def root(base, fd_guard):
    with PinnedRoot(base) as root:
        yield root


def key_of(path):
    return kestrane._regular_file_stat_key(os.stat(path, follow_symlinks=False))


# ---------------------------------------------------------------- the open


def test_open_gives_a_buffered_reader_that_owns_its_descriptor(root, base):
    f = root.open_regular_file_for_read("d/f", label="member")
    fd = f.fileno()
    assert isinstance(f, io.BufferedReader) and f.mode == "rb" and f.tell() == 0
    assert not os.get_inheritable(fd)
    assert not fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK
    assert f.read() == b"payload"
    root.close()  # the file does not depend on the root
    assert f.read(1) == b"" and f.seek(0) == 0 and f.read() == b"payload"
    f.close()
    with pytest.raises(OSError) as closed:
        os.fstat(fd)
    assert closed.value.errno == errno.EBADF


def refusal_cases():
    def link(base):
        os.symlink("d/f", base / "leaf")

    def directory(base):
        (base / "leaf").mkdir()

    def fifo(base):
        os.mkfifo(base / "leaf")

    def sock(base):
        make_socket(base / "leaf")

    return [
        pytest.param(link, ValueError, UNSAFE_READ, errno.ELOOP, id="symlink-to-regular"),
        pytest.param(directory, ValueError, NOT_REGULAR, None, id="directory"),
        pytest.param(fifo, ValueError, NOT_REGULAR, None, id="fifo-without-writer"),
        pytest.param(sock, ValueError, UNSAFE_READ, errno.ENXIO, id="socket"),
    ]


@pytest.mark.parametrize("operation", ["open", "read", "read_if_present", "read_with_stat", "stat", "hash"])
@pytest.mark.parametrize("make, error, piece, cause_errno", refusal_cases())
def test_a_leaf_that_is_not_a_regular_file_is_refused(root, base, operation, make, error, piece, cause_errno):
    make(base)
    call = {
        "open": root.open_regular_file_for_read,
        "read": root.read_regular_file,
        "read_if_present": root.read_regular_file_if_present,
        "read_with_stat": root.read_regular_file_with_stat,
        "stat": root.stat_regular_file,
        "hash": root.hash_regular_file,
    }[operation]
    with FifoWatchdog(base / "leaf") as watchdog:
        with pytest.raises(error) as caught:
            call("leaf", label="member")
    assert not watchdog.hung, "the open waited on a FIFO"
    assert str(caught.value) == "member" + piece + "leaf"
    if cause_errno is None:
        assert caught.value.__cause__ is None
    else:
        assert isinstance(caught.value.__cause__, OSError) and caught.value.__cause__.errno == cause_errno


def test_an_unreadable_file_is_refused_as_unsafe(root, base):
    os.chmod(base / "d" / "f", 0)

    def body():
        with pytest.raises(ValueError, match="^member is a symlink or is not safely readable: d/f$") as caught:
            root.open_regular_file_for_read("d/f", label="member")
        assert isinstance(caught.value.__cause__, PermissionError)

    as_unprivileged(body)


def test_missing_leaf_and_missing_parent_at_the_open(root):
    with pytest.raises(FileNotFoundError) as leaf:
        root.open_regular_file_for_read("d/none", label="member")
    assert leaf.value.errno == errno.ENOENT and leaf.value.filename == "none"
    with pytest.raises(FileNotFoundError, match="^member has a missing parent: x/none$"):
        root.open_regular_file_for_read("x/none", label="member")


# ---------------------------------------------------------------- reads


@pytest.mark.parametrize("size", [0, 1, MIB - 1, MIB, 3 * MIB + 7])
def test_whole_file_reads(root, base, size):
    content = os.urandom(size)
    (base / "d" / "f").write_bytes(content)
    data, file_stat = root.read_regular_file_with_stat("d/f", label="member")
    assert data == content and root.read_regular_file("d/f", label="member") == content
    assert root.read_regular_file_if_present("d/f", label="member") == content
    assert isinstance(file_stat, os.stat_result) and file_stat.st_size == size
    assert file_stat == os.stat(base / "d" / "f")
    expected = os.stat(base / "d" / "f")
    assert all(getattr(file_stat, n) == getattr(expected, n) for n in dir(expected) if n.startswith("st_"))


def test_a_file_of_one_chunk_is_read_in_two_requests(root, base):
    (base / "d" / "f").write_bytes(b"z" * MIB)
    proxy = FileProxy(root.open_regular_file_for_read("d/f", label="member"))
    try:
        data, _ = root._read_open_regular_file_with_stat(proxy, "d/f", label="member")
    finally:
        proxy.close()
    assert len(data) == MIB and proxy.reads == 2


def test_missing_files(root):
    for path, cause_text in [("d/none", None), ("x/none", "member has a missing parent: x/none")]:
        with pytest.raises(FileNotFoundError) as caught:
            root.read_regular_file(path, label="member")
        assert str(caught.value) == "member is missing: " + path and caught.value.errno is None
        cause = caught.value.__cause__
        assert isinstance(cause, FileNotFoundError) and caught.value.__context__ is cause
        assert cause_text is None and cause.errno == errno.ENOENT or str(cause) == cause_text
        assert root.read_regular_file_if_present(path, label="member") is None
        with pytest.raises(FileNotFoundError) as hashed:
            root.hash_regular_file(path, label="member")
        assert "is missing" not in str(hashed.value)
        assert cause_text is None and hashed.value.errno == errno.ENOENT or str(hashed.value) == cause_text


def test_relative_paths_are_validated_first(root):
    for op in (root.read_regular_file, root.read_regular_file_if_present, root.stat_regular_file,
               root.open_regular_file_for_read, root.hash_regular_file):
        with pytest.raises(ValueError, match="must not contain empty, dot, or parent segments"):
            op("d/../f", label="member")
        with pytest.raises(TypeError, match="manifest relative path must be a string"):
            op(b"d/f", label="member")


# ---------------------------------------------------------------- hashing


def test_hash_identity(root, base):
    content = os.urandom(2 * MIB + 3)
    (base / "d" / "f").write_bytes(content)
    identity = root.hash_regular_file("d/f", label="member")
    assert type(identity) is kestrane.ContainedFileIdentity
    assert identity.sha256 == hashlib.sha256(content).hexdigest() and identity.size_bytes == len(content)
    assert identity.stat_key == key_of(base / "d" / "f")
    assert root.hash_regular_file("d/f", label="member", chunk_bytes=1) == identity
    assert root.hash_regular_file("d/f", label="member", chunk_bytes=8388608) == identity
    (base / "e").write_bytes(b"")
    empty = root.hash_regular_file("e", label="member")
    assert empty.size_bytes == 0 and empty.sha256 == hashlib.sha256(b"").hexdigest()


def test_hash_open_file_hashes_from_the_start_and_leaves_the_file_open(root, base):
    with root.open_regular_file_for_read("d/f", label="member") as f:
        f.read(3)
        identity = root.hash_open_regular_file(f, "d/f", label="member", chunk_bytes=2)
        assert identity.sha256 == hashlib.sha256(b"payload").hexdigest()
        assert not f.closed and f.read() == b""
        root.assert_open_regular_file_identity(f, "d/f", label="member", identity=identity)


@pytest.mark.parametrize("chunk, error, message", [
    (True, TypeError, "hash chunk_bytes must be an integer"),
    (1.0, TypeError, "hash chunk_bytes must be an integer"),
    ("8", TypeError, "hash chunk_bytes must be an integer"),
    (0, ValueError, "hash chunk_bytes must be positive"),
    (-1, ValueError, "hash chunk_bytes must be positive"),
])
def test_chunk_bytes_is_checked_before_the_path(root, chunk, error, message):
    with pytest.raises(error, match="^" + message + "$"):
        root.hash_regular_file("../bad", label="member", chunk_bytes=chunk)
    with root.open_regular_file_for_read("d/f", label="member") as f:
        with pytest.raises(error, match="^" + message + "$"):
            root.hash_open_regular_file(f, "../bad", label="member", chunk_bytes=chunk)


# ---------------------------------------------------------------- proofs against real changes


def rename_away(base):
    os.rename(base / "d" / "f", base / "gone")


def replace_by_rename(base):
    (base / "other").write_bytes(b"payload")
    os.rename(base / "other", base / "d" / "f")


def become_symlink(base):
    os.rename(base / "d" / "f", base / "gone")
    os.symlink("../gone", base / "d" / "f")


def become_directory(base):
    os.unlink(base / "d" / "f")
    os.mkdir(base / "d" / "f")


def rewrite_in_place(base):
    with open(base / "d" / "f", "r+b") as f:
        f.write(b"PAYLOAD")  # same size, new times


def truncate(base):
    os.truncate(base / "d" / "f", 2)


def change_mode(base):
    os.chmod(base / "d" / "f", 0o640)


PATH_CHANGES = [
    pytest.param(rename_away, "member path changed while open: d/f", id="renamed-away"),
    pytest.param(replace_by_rename, "member path identity changed while open: d/f", id="replaced-by-rename"),
    pytest.param(become_symlink, "member path became a symlink or non-regular file: d/f", id="symlink"),
    pytest.param(become_directory, "member path became a symlink or non-regular file: d/f", id="directory"),
    pytest.param(rewrite_in_place, "member path identity changed while open: d/f", id="rewritten-in-place"),
    pytest.param(truncate, "member path identity changed while open: d/f", id="truncated"),
    pytest.param(change_mode, "member path identity changed while open: d/f", id="mode-changed"),
]


class ChangeBeforePathProof(PinnedRoot):
    """Runs `change` once, right before the path proof looks at the path."""

    change = None

    def _assert_path_matches_regular_file(self, relative_path, *, label, expected_stat):
        change, self.change = self.change, None
        if change:
            change()
        return super()._assert_path_matches_regular_file(relative_path, label=label, expected_stat=expected_stat)


@pytest.mark.parametrize("operation", ["read", "read_if_present", "stat", "hash"])
@pytest.mark.parametrize("change, message", PATH_CHANGES)
def test_path_proof_sees_changes_after_the_open(base, fd_guard, operation, change, message):
    with ChangeBeforePathProof(base) as root:
        root.change = lambda: change(base)
        call = {
            "read": root.read_regular_file,
            "read_if_present": root.read_regular_file_if_present,
            "stat": root.stat_regular_file,
            "hash": root.hash_regular_file,
        }[operation]
        with pytest.raises(ValueError) as caught:
            call("d/f", label="member")
    assert str(caught.value) == message
    if change is rename_away:
        assert isinstance(caught.value.__cause__, FileNotFoundError)


def test_parent_moved_away_before_the_path_proof(base, fd_guard):
    with ChangeBeforePathProof(base) as root:
        root.change = lambda: os.rename(base / "d", base / "d2")
        with pytest.raises(FileNotFoundError) as caught:
            root.read_regular_file("d/f", label="member")
        assert str(caught.value) == "member is missing: d/f"
        assert str(caught.value.__cause__) == "member has a missing parent: d/f"
        os.rename(base / "d2", base / "d")
        root.change = lambda: os.rename(base / "d", base / "d2")
        assert root.read_regular_file_if_present("d/f", label="member") is None
        os.rename(base / "d2", base / "d")
        root.change = lambda: os.rename(base / "d", base / "d2")
        with pytest.raises(FileNotFoundError, match="^member has a missing parent: d/f$"):
            root.hash_regular_file("d/f", label="member")


class ChangeDuringRead(PinnedRoot):
    """Hands out the opened file through a proxy that changes the file on disk
    after the first chunk, or returns one byte fewer."""

    mode = None

    def open_regular_file_for_read(self, relative_path, *, label):
        f = super().open_regular_file_for_read(relative_path, label=label)
        path = os.path.join(self.path, relative_path)
        if self.mode == "append":
            def grow(n):
                if n == 1:
                    with open(path, "ab") as w:
                        w.write(b"more")
            return FileProxy(f, on_read=grow)
        return FileProxy(f, drop_on=1)


@pytest.mark.parametrize("mode", ["append", "short-read"])
def test_descriptor_proof_sees_changes_while_consuming(base, fd_guard, mode):
    (base / "d" / "f").write_bytes(b"x" * (MIB + 10))
    with ChangeDuringRead(base) as root:
        root.mode = mode
        with pytest.raises(ValueError, match="^member changed while being read: d/f$"):
            root.read_regular_file("d/f", label="member")
        with pytest.raises(ValueError, match="^member changed while being read: d/f$"):
            root.read_regular_file_if_present("d/f", label="member")
        with pytest.raises(ValueError, match="^member changed while being hashed: d/f$"):
            root.hash_regular_file("d/f", label="member")


def test_open_file_identity_against_later_changes(root, base):
    with root.open_regular_file_for_read("d/f", label="member") as f:
        identity = root.hash_open_regular_file(f, "d/f", label="member")
        root.assert_open_regular_file_identity(f, "d/f", label="member", identity=identity)
        # The descriptor is compared first, before the path is looked at.
        os.rename(base / "d" / "f", base / "gone")
        with open(base / "gone", "ab") as w:
            w.write(b"!")
        with pytest.raises(ValueError, match="^member changed while open: d/f$"):
            root.assert_open_regular_file_identity(f, "d/f", label="member", identity=identity)
        # An unchanged descriptor whose path now names another file fails at
        # the path (moving the parent leaves the open file's times alone).
        os.rename(base / "gone", base / "d" / "f")
        identity = root.hash_open_regular_file(f, "d/f", label="member")
        os.rename(base / "d", base / "d2")
        (base / "d").mkdir()
        (base / "d" / "f").write_bytes(b"payload!")
        with pytest.raises(ValueError, match="^member path identity changed while open: d/f$"):
            root.assert_open_regular_file_identity(f, "d/f", label="member", identity=identity)


@pytest.mark.parametrize("operation", ["read", "stat", "hash", "identity"])
def test_root_is_reproven_after_the_path(tmp_path, fd_guard, operation):
    base = tmp_path / "root"
    (base / "d").mkdir(parents=True)
    (base / "d" / "f").write_bytes(b"payload")
    with PinnedRoot(base) as root:
        with root.open_regular_file_for_read("d/f", label="member") as f:
            identity = root.hash_open_regular_file(f, "d/f", label="member")
            os.rename(base, tmp_path / "moved")
            shutil.copytree(tmp_path / "moved", base)
            with pytest.raises(ValueError, match="^pinned root canonical path changed during operation$"):
                {
                    "read": lambda: root.read_regular_file("d/f", label="member"),
                    "stat": lambda: root.stat_regular_file("d/f", label="member"),
                    "hash": lambda: root.hash_regular_file("d/f", label="member"),
                    "identity": lambda: root.assert_open_regular_file_identity(
                        f, "d/f", label="member", identity=identity),
                }[operation]()
        root.close()


def test_closed_root_refuses(base, fd_guard):
    root = PinnedRoot(base)
    root.close()
    for op in (root.read_regular_file, root.read_regular_file_if_present, root.stat_regular_file,
               root.open_regular_file_for_read, root.hash_regular_file):
        with pytest.raises(RuntimeError, match="^pinned root is closed$"):
            op("d/f", label="member")


# ---------------------------------------------------------------- hashing through overrides

HASH_CHAIN = ["open_regular_file_for_read", "hash_open_regular_file", "assert_open_regular_file_identity",
              "_assert_path_matches_regular_file", "assert_root_unchanged", "_open_parent", "_require_descriptor"]


@pytest.mark.parametrize("name", HASH_CHAIN)
def test_hash_reaches_each_overridden_operation(base, fd_guard, name):
    content = os.urandom(5000)
    (base / "d" / "f").write_bytes(content)
    with PinnedRoot(base) as plain:
        expected = plain.hash_regular_file("d/f", label="member")
    seen = []

    def spy(self, *args, **kwargs):
        for value in args:
            if isinstance(value, io.BufferedReader):
                # The open's own file object, still open and blocking: fresh before the
                # hash, read to its end after it.
                assert not value.closed
                assert value.tell() == (0 if name == "hash_open_regular_file" else len(content))
                assert not fcntl.fcntl(value.fileno(), fcntl.F_GETFL) & os.O_NONBLOCK
        seen.append((args, kwargs))
        return getattr(super(Overriding, self), name)(*args, **kwargs)

    Overriding = type("Overriding", (PinnedRoot,), {name: spy})
    with Overriding(base) as root:
        assert root.hash_regular_file("d/f", label="member") == expected
    assert seen
    if name == "_assert_path_matches_regular_file":
        (path,), options = seen[0]
        assert path == "d/f" and options["label"] == "member"
        assert kestrane._regular_file_stat_key(options["expected_stat"]) == expected.stat_key


def test_hash_calls_swapped_module_helpers(root, base, monkeypatch):
    calls = {"validate": 0, "key": 0}
    validate, key = kestrane.validate_manifest_relative_path, kestrane._regular_file_stat_key

    def counting_validate(path):
        calls["validate"] += 1
        return validate(path)

    def counting_key(record):
        calls["key"] += 1
        return key(record)

    monkeypatch.setattr(kestrane, "validate_manifest_relative_path", counting_validate)
    monkeypatch.setattr(kestrane, "_regular_file_stat_key", counting_key)
    identity = root.hash_regular_file("d/f", label="member")
    assert identity.sha256 == hashlib.sha256(b"payload").hexdigest()
    # hash, open, hash of the open file, identity proof; before, after, identity proof, path proof (2).
    assert calls == {"validate": 4, "key": 5}


def test_hash_reads_a_file_that_grows_between_open_and_hash(base, fd_guard):
    class Growing(PinnedRoot):
        def hash_open_regular_file(self, file, relative_path, **kwargs):
            with open(base / "d" / "f", "ab") as w:
                w.write(b"more")
            return super().hash_open_regular_file(file, relative_path, **kwargs)

    with Growing(base) as root:
        identity = root.hash_regular_file("d/f", label="member")
    assert identity.sha256 == hashlib.sha256(b"payloadmore").hexdigest() and identity.size_bytes == 11
