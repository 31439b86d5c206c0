"""The POSIX class's scope, read, hash, status and open-file identity
operations, inherited unchanged, run over the Windows root's primitives and
reach the root only through the instance."""

import hashlib
import os

import pytest

from zentrovel.distribution import kestrane

from .test_kestrane_manifest_load import MEMBERS, lay_down
from .windows_support import windows  # noqa: F401

INHERITED = [
    "__enter__",
    "__exit__",
    "read_regular_file",
    "read_regular_file_with_stat",
    "_read_open_regular_file_with_stat",
    "read_regular_file_if_present",
    "hash_regular_file",
    "hash_open_regular_file",
    "assert_open_regular_file_identity",
    "stat_regular_file",
]
SEAM = ("open_regular_file_for_read", "_assert_path_matches_regular_file", "assert_root_unchanged", "close")
PAYLOAD = b"member bytes " * 1000


class Recording(kestrane._WindowsPinnedRoot):
    """Records each seam operation the inherited ones reach, by name."""

    def __init__(self, *args, **kwargs):
        self.seen = []
        super().__init__(*args, **kwargs)
        self.seen = []


def _recorder(name):
    def operation(self, *args, **kwargs):
        self.seen.append(name)
        return getattr(kestrane._WindowsPinnedRoot, name)(self, *args, **kwargs)

    operation.__name__ = name
    return operation


for _name in SEAM:
    setattr(Recording, _name, _recorder(_name))


def key_of(st):
    return kestrane._regular_file_stat_key(st)


def test_the_inherited_operations_are_the_posix_classs_own():
    for name in INHERITED:
        assert name not in kestrane._WindowsPinnedRoot.__dict__
        assert getattr(kestrane._WindowsPinnedRoot, name) is getattr(kestrane._PosixPinnedRoot, name)
    assert kestrane._WindowsPinnedRoot.__bases__ == (kestrane._PosixPinnedRoot,)
    assert kestrane._PosixPinnedRoot.__bases__ == (object,)
    assert not hasattr(kestrane._PosixPinnedRoot, "__slots__")
    # Neither class has attributes beyond its operations.
    for cls in (kestrane._PosixPinnedRoot, kestrane._WindowsPinnedRoot):
        data = [
            name
            for name, value in vars(cls).items()
            if not callable(value) and not isinstance(value, classmethod) and not name.startswith("__")
        ]
        assert data == []


@pytest.fixture
def member(windows):
    windows.host("top", "dir").mkdir(parents=True)
    path = windows.host("top", "dir", "member.bin")
    path.write_bytes(PAYLOAD)
    return path


def test_reads_hashes_and_status_through_a_windows_root(windows, member):
    expected = os.stat(member)
    root = Recording(windows.text("top"), _boundary=windows.boundary)
    with root as entered:
        assert entered is root
        data, status = root.read_regular_file_with_stat("dir/member.bin", label="member")
        assert data == PAYLOAD and key_of(status) == key_of(expected)
        assert root.seen == ["open_regular_file_for_read", "_assert_path_matches_regular_file", "assert_root_unchanged"]
        assert root.read_regular_file("dir/member.bin", label="member") == PAYLOAD
        assert root.read_regular_file_if_present("dir/member.bin", label="member") == PAYLOAD
        assert root.read_regular_file_if_present("dir/absent", label="member") is None
        with pytest.raises(FileNotFoundError, match="^member is missing: dir/absent$") as excinfo:
            root.read_regular_file("dir/absent", label="member")
        assert excinfo.value.__cause__ is windows.boundary.calls("open_regular")[-1].error

        identity = root.hash_regular_file("dir/member.bin", label="member", chunk_bytes=4096)
        assert identity.sha256 == hashlib.sha256(PAYLOAD).hexdigest()
        assert identity.stat_key == key_of(expected)
        assert (identity.device, identity.inode) == (expected.st_dev, expected.st_ino)

        root.seen.clear()
        assert key_of(root.stat_regular_file("dir/member.bin", label="member")) == key_of(expected)
        assert root.seen == ["open_regular_file_for_read", "_assert_path_matches_regular_file", "assert_root_unchanged"]

        with root.open_regular_file_for_read("dir/member.bin", label="member") as file:
            opened = root.hash_open_regular_file(file, "dir/member.bin", label="member")
            assert opened == identity
            root.assert_open_regular_file_identity(file, "dir/member.bin", label="member", identity=identity)
            file.seek(0)
            data, status = root._read_open_regular_file_with_stat(file, "dir/member.bin", label="member")
            assert data == PAYLOAD and key_of(status) == key_of(expected)
        root.seen.clear()
    # Leaving the scope re-proved the root, then closed it.
    assert root.seen == ["assert_root_unchanged", "close"]
    assert root._descriptor is None
    # Every file the reads used is a file object the boundary made over a
    # read-only leaf open.
    leaves = {call.result for call in windows.boundary.calls("open_regular") if call.error is None}
    wrapped = windows.boundary.calls("file_object")
    assert wrapped and all(call.args[0] in leaves and call.args[1] == "rb" for call in wrapped)


@pytest.mark.parametrize(
    "operation",
    ["read_regular_file", "read_regular_file_with_stat", "hash_regular_file", "stat_regular_file"],
)
def test_a_rewrite_before_the_proof_is_caught(windows, member, operation):
    def rewrite(call):
        replacement = member.with_name("member.new")
        replacement.write_bytes(PAYLOAD)
        os.replace(replacement, member)

    # The second leaf open is the proof's.
    windows.boundary.before("open_regular", rewrite, nth=2)
    with windows.root("top") as root:
        with pytest.raises(ValueError, match="^member path identity changed while open: dir/member.bin$"):
            getattr(root, operation)("dir/member.bin", label="member")


def test_open_file_identity_after_a_rewrite_in_place(windows, member):
    with windows.root("top") as root:
        with root.open_regular_file_for_read("dir/member.bin", label="member") as file:
            identity = root.hash_open_regular_file(file, "dir/member.bin", label="member")
            with open(member, "ab") as writer:
                writer.write(b"more")
            with pytest.raises(ValueError, match="^member changed while open: dir/member.bin$"):
                root.assert_open_regular_file_identity(file, "dir/member.bin", label="member", identity=identity)


def test_a_changed_root_fails_the_read_after_its_path_proof(windows, member):
    with pytest.raises(ValueError, match="^pinned root canonical path changed during operation$"):
        with windows.root("top") as root:
            windows.boundary.before(
                "duplicate",
                lambda call: (os.rename(windows.host("top"), windows.host("top.old")), windows.host("top").mkdir()),
                nth=2,
            )
            root.read_regular_file("dir/member.bin", label="member")
    assert root._descriptor is None


@pytest.fixture
def rebound(windows, monkeypatch):
    """PinnedRoot rebound to a Windows root that supplies the test's boundary."""

    class Supplied(kestrane._WindowsPinnedRoot):
        def __init__(self, root, *, create=False, _boundary=None):
            super().__init__(root, create=create, _boundary=windows.boundary)

    monkeypatch.setattr(kestrane, "PinnedRoot", Supplied)
    return Supplied


def test_module_level_operations_run_through_the_rebound_class(windows, member, rebound):
    root = windows.text("top")
    expected = os.stat(member)
    assert kestrane.read_contained_regular_file(root, "dir/member.bin", label="member") == PAYLOAD
    assert kestrane.read_contained_regular_file_if_present(root, "dir/absent", label="member") is None
    assert key_of(kestrane.stat_contained_regular_file(root, "dir/member.bin", label="member")) == key_of(expected)
    identity = kestrane.identify_contained_regular_file(root, "dir/member.bin", label="member")
    assert identity.sha256 == hashlib.sha256(PAYLOAD).hexdigest() and identity.stat_key == key_of(expected)
    assert kestrane.hash_contained_regular_file(root, "dir/member.bin", label="member") == identity.sha256
    assert len(windows.boundary.calls("split_root_path")) == 5


def test_load_accepted_distribution_set_through_the_rebound_class(windows, rebound):
    windows.host("dist").mkdir()
    manifest = lay_down(windows.host("dist"), MEMBERS)
    loaded = kestrane.load_accepted_distribution_set(windows.text("dist"))
    assert loaded.manifest == manifest
    assert loaded.membership_paths == tuple(sorted(MEMBERS))
    assert loaded.manifest_bytes == windows.host("dist", "manifest.json").read_bytes()
    opened = [call.args[1] for call in windows.boundary.calls("open_regular") if call.error is None]
    for path in MEMBERS:
        assert path.rsplit("/", 1)[1] in opened
    # A member changed on disk is refused.
    first = sorted(MEMBERS)[0]
    windows.host("dist", *first.split("/")).write_bytes(b"tampered")
    with pytest.raises(ValueError):
        kestrane.load_accepted_distribution_set(windows.text("dist"))
