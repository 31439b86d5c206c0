import dataclasses
import inspect
import os

import pytest

from zentrovel.distribution import kestrane

DIGEST = "0123456789abcdef" * 4


def test_names_are_bound_in_load_order():
    names = [n for n in vars(kestrane) if not n.startswith("__")]
    expected = [
        "_SIGNALS_INDEX_SECTIONS", "_LEGACY_SIGNALS_INDEX_PATH", "_SIGNALS_INDEX_PATH_RE", "_SHA256_RE",
        "_DuplicateJsonObjectKeyError", "StrictJsonError", "ManifestJsonError",
        "validate_manifest_relative_path",
        "AcceptedDistributionSet", "LoadedAcceptedDistributionSet", "ContainedFileIdentity",
        "_stat_nanoseconds", "_regular_file_stat_key", "_require_positive_identity",
        "_require_nonnegative_size", "_require_sha256",
        "PinnedRoot", "_PosixPinnedRoot",
        "_WindowsFileRenameInformationLayout", "_windows_file_rename_information_layout",
        "_windows_file_rename_information_bytes", "_WindowsHandleFileSystem", "_WindowsPinnedRoot",
        "_pinned_root_class",
    ]
    # Later parts of the module interleave with these; their relative order is fixed.
    assert [n for n in names if n in expected] == expected


def test_a_missing_standard_facility_fails_the_load_with_its_own_error():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.modules['secrets'] = None\n"
        "try:\n"
        "    import zentrovel.distribution.kestrane\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, exc.name)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    # the import machinery's own error, not a wrapper around it
    assert done.stdout.split() == ["ModuleNotFoundError", "secrets"], done.stderr


def test_constants():
    assert kestrane._SIGNALS_INDEX_SECTIONS == ("found_signals", "found_strategies", "useful_signals")
    assert kestrane._LEGACY_SIGNALS_INDEX_PATH == "signals_index.json"
    assert kestrane._SIGNALS_INDEX_PATH_RE.pattern == r"^_control/signals_index\.([0-9a-f]{64})\.json$"
    assert kestrane._SHA256_RE.pattern == r"^[0-9a-f]{64}$"
    assert kestrane._SHA256_RE.flags == kestrane._SIGNALS_INDEX_PATH_RE.flags == 32  # re.UNICODE only


@pytest.mark.parametrize(
    "text, ok",
    [(DIGEST, True), (DIGEST[:-1], False), (DIGEST + "0", False), (DIGEST.upper(), False),
     (DIGEST + "\n", False), (" " + DIGEST[1:], False)],
)
def test_sha256_pattern_whole_text(text, ok):
    assert bool(kestrane._SHA256_RE.fullmatch(text)) is ok


@pytest.mark.parametrize(
    "path, ok",
    [(f"_control/signals_index.{DIGEST}.json", True), (f"_control/signals_indexx{DIGEST}.json", False),
     (f"_control/signals_index.{DIGEST}xjson", False), (f"./_control/signals_index.{DIGEST}.json", False),
     (f"/_control/signals_index.{DIGEST}.json", False), (f"_control/signals_index.{DIGEST.upper()}.json", False),
     (f"_control/signals_index.{DIGEST}.json\n", False)],
)
def test_signals_index_path_pattern(path, ok):
    match = kestrane._SIGNALS_INDEX_PATH_RE.fullmatch(path)
    assert bool(match) is ok
    if ok:
        assert match.group(1) == DIGEST


def test_error_hierarchy():
    assert issubclass(kestrane._DuplicateJsonObjectKeyError, ValueError)
    assert not issubclass(kestrane._DuplicateJsonObjectKeyError, kestrane.StrictJsonError)
    assert issubclass(kestrane.StrictJsonError, ValueError)
    assert issubclass(kestrane.ManifestJsonError, kestrane.StrictJsonError)
    assert kestrane.StrictJsonError.__module__ == "zentrovel.distribution.kestrane"
    with pytest.raises(kestrane.StrictJsonError):
        raise kestrane.ManifestJsonError("m")
    with pytest.raises(ValueError):
        try:
            raise kestrane.StrictJsonError("s")
        except kestrane.ManifestJsonError:  # pragma: no cover - must not catch
            pytest.fail("StrictJsonError caught as ManifestJsonError")
    assert kestrane._DuplicateJsonObjectKeyError("key").args == ("key",)


def identity(**changes):
    values = dict(size_bytes=10, sha256=DIGEST, device=3, inode=4, mtime_ns=5, ctime_ns=6)
    values.update(changes)
    return kestrane.ContainedFileIdentity(**values)


def test_contained_file_identity_record():
    cls = kestrane.ContainedFileIdentity
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == ["size_bytes", "sha256", "device", "inode", "mtime_ns", "ctime_ns"]
    a = identity()
    assert a.stat_key == (10, 5, 6, 3, 4)
    assert a == cls(10, DIGEST, 3, 4, 5, 6) and hash(a) == hash(cls(10, DIGEST, 3, 4, 5, 6))
    assert {a: 1}[identity()] == 1
    for field, value in [("size_bytes", 11), ("sha256", "f" * 64), ("device", 0), ("inode", 0),
                         ("mtime_ns", 0), ("ctime_ns", 0)]:
        assert identity(**{field: value}) != a
    assert a != (10, 5, 6, 3, 4)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.size_bytes = 1
    with pytest.raises(AttributeError):
        a.stat_key = ()
    assert repr(a) == f"ContainedFileIdentity(size_bytes=10, sha256='{DIGEST}', device=3, inode=4, mtime_ns=5, ctime_ns=6)"
    with pytest.raises(TypeError):
        cls(10, DIGEST, 3, 4, 5)
    with pytest.raises(TypeError):
        cls(10, DIGEST, 3, 4, 5, 6, size_bytes=1)
    with pytest.raises(TypeError):
        cls(10, DIGEST, 3, 4, 5, 6, colour=1)
    assert cls(*"abcdef").sha256 == "b"  # nothing is converted or checked


def test_set_records():
    accepted = kestrane.AcceptedDistributionSet("p", {"market_id": 1}, ("x", "y"))
    loaded = kestrane.LoadedAcceptedDistributionSet({"m": 1}, None, b"s", accepted)
    assert loaded.membership_paths is accepted.membership_paths
    assert loaded.signals_index_document is accepted.signals_index_document
    assert loaded.signals_index_path == "p"
    assert loaded == kestrane.LoadedAcceptedDistributionSet({"m": 1}, None, b"s", accepted)
    assert [f.name for f in dataclasses.fields(loaded)] == ["manifest", "manifest_bytes", "signals_index_bytes", "accepted"]
    for record in (accepted, loaded, kestrane.AcceptedDistributionSet("p", (), ())):
        with pytest.raises(TypeError):
            hash(record)
    with pytest.raises(dataclasses.FrozenInstanceError):
        accepted.membership_paths = ()
    with pytest.raises(AttributeError):
        loaded.membership_paths = ()
    # equal fields of another record type never make equal records
    Other = dataclasses.make_dataclass("AcceptedDistributionSet", ["signals_index_path", "signals_index_document", "membership_paths"], frozen=True)
    assert accepted != Other("p", {"market_id": 1}, ("x", "y"))


def test_platform_choice(monkeypatch):
    choose = kestrane._pinned_root_class
    assert kestrane.PinnedRoot is kestrane._PosixPinnedRoot
    assert issubclass(kestrane._WindowsPinnedRoot, kestrane._PosixPinnedRoot)
    assert kestrane._PosixPinnedRoot.__bases__ == (object,)
    assert choose("nt") is kestrane._WindowsPinnedRoot
    for name in ("posix", "", "NT", " nt", "nt "):
        assert choose(name) is kestrane._PosixPinnedRoot
    assert choose(None) is choose() is kestrane._PosixPinnedRoot
    assert choose(platform_name="nt") is kestrane._WindowsPinnedRoot
    monkeypatch.setattr(os, "name", "nt")
    assert choose() is kestrane._WindowsPinnedRoot
    assert choose("") is kestrane._PosixPinnedRoot  # a given empty name is not "absent"
    assert kestrane.PinnedRoot is kestrane._PosixPinnedRoot  # the choice made at load stands
    assert str(inspect.signature(choose)) == "(platform_name: str | None = None) -> type"
    with pytest.raises(TypeError, match=r"takes from 0 to 1 positional arguments but 2 were given"):
        choose("nt", "posix")
    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        choose(name="nt")


def test_windows_classes_refuse_off_windows(tmp_path):
    with pytest.raises(NotImplementedError, match="^the native Windows pinned-root boundary is available only on Windows$"):
        kestrane._WindowsHandleFileSystem()
    with pytest.raises(NotImplementedError, match="available only on Windows"):
        kestrane._WindowsPinnedRoot(tmp_path)
    sig = inspect.signature(kestrane._WindowsPinnedRoot.__init__)
    assert str(sig) == "(self, root, *, create=False, _boundary=None)"
    layout = kestrane._WindowsFileRenameInformationLayout
    fields = [f.name for f in dataclasses.fields(layout)]
    assert fields == ["root_directory_offset", "file_name_length_offset", "file_name_offset",
                      "structure_alignment", "structure_size", "buffer_size"]
    assert hash(layout(8, 16, 20, 8, 24, 24)) == hash(layout(8, 16, 20, 8, 24, 24))


def test_pinned_root_class_shape():
    cls = kestrane._PosixPinnedRoot
    assert cls.__name__ == "PinnedRoot"
    assert isinstance(inspect.getattr_static(cls, "_assert_replaceable_leaf"), staticmethod)
    assert isinstance(inspect.getattr_static(cls, "_open_directory_components"), staticmethod)
    assert isinstance(inspect.getattr_static(cls, "_open_absolute_directory"), classmethod)
    assert str(inspect.signature(cls.__init__)) == "(self, root, *, create=False)"
    assert str(inspect.signature(cls.open_contained_root)) == "(self, relative_path, *, label)"
    assert str(inspect.signature(cls._open_parent)) == "(self, relative_path, *, label, create)"
    assert str(inspect.signature(cls._assert_replaceable_leaf)) == "(parent_descriptor, name, *, safe_path, allow_replace)"
    assert str(inspect.signature(cls._open_directory_components)) == "(anchor_descriptor, components, *, label)"
    assert str(inspect.signature(cls._open_absolute_directory)) == "(path, *, create)"
    assert str(inspect.signature(cls.__exit__)) == "(self, _exc_type, _exc, _traceback)"
    ops = [n for n in vars(cls) if not n.startswith("__") or n in ("__init__", "__enter__", "__exit__")]
    order = ["__init__", "__enter__", "__exit__", "close", "assert_root_unchanged", "open_contained_root",
             "_assert_replaceable_leaf", "_open_parent", "_open_absolute_directory",
             "_open_directory_components", "_require_descriptor"]
    assert [n for n in ops if n in order] == order
