"""load_accepted_distribution_set on real distribution directories."""

import hashlib
import json
import os

import pytest

from zentrovel.distribution import kestrane as K


def sha(data):
    return hashlib.sha256(data).hexdigest()


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def lay_down(root, members, market=1, era=2):
    """Writes manifest.json, the sidecar and the members; returns the manifest."""
    sections = {"found_signals": {}, "found_strategies": {}, "useful_signals": {}}
    files = {}
    for path, (section, data, kind) in members.items():
        sections[section].setdefault("item", {"files": []})["files"].append(path)
        files[path] = {"relative_path": path, "kind": kind, "sha256": sha(data), "size_bytes": len(data)}
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    side = json.dumps({"market_id": market, "era_number": era, **sections}, sort_keys=True).encode()
    side_path = f"_control/signals_index.{sha(side)}.json"
    (root / "_control").mkdir(parents=True, exist_ok=True)
    (root / side_path).write_bytes(side)
    files[side_path] = {"relative_path": side_path, "kind": "signals_index", "sha256": sha(side), "size_bytes": len(side)}
    manifest = {"market_id": market, "era_number": era, "version": 4, "signals_index": side_path, "files": files}
    (root / "manifest.json").write_bytes(json.dumps(manifest).encode())
    return manifest


MEMBERS = {
    "found_signals/a/signal_is/pnl.arrow": ("found_signals", b"pnl-a", "found_signal_is_pnl"),
    "found_strategies/b/strategy_is/pnl.arrow": ("found_strategies", b"pnl-b" * 1000, "found_strategy_is_epoch_pnl"),
    "useful_signals/c/notes.txt": ("useful_signals", b"", "note"),
}


@pytest.fixture
def dist(tmp_path):
    root = tmp_path / "dist"
    root.mkdir()
    return root, lay_down(root, MEMBERS)


def test_load_reads_under_one_pin(dist):
    root, manifest = dist
    before = open_descriptors()
    loaded = K.load_accepted_distribution_set(root)
    assert open_descriptors() == before
    assert loaded.manifest == manifest
    assert loaded.manifest_bytes == (root / "manifest.json").read_bytes()
    assert loaded.signals_index_bytes == (root / manifest["signals_index"]).read_bytes()
    assert loaded.membership_paths == tuple(sorted(MEMBERS))
    assert loaded.signals_index_path == manifest["signals_index"]
    assert loaded.accepted == K.validate_accepted_distribution_set(manifest, loaded.signals_index_bytes)


def test_supplied_manifest_is_used_and_disk_manifest_ignored(dist):
    root, manifest = dist
    (root / "manifest.json").write_bytes(b"{not json")
    loaded = K.load_accepted_distribution_set(str(root), manifest=manifest)
    assert loaded.manifest is manifest
    assert loaded.manifest_bytes is None
    with pytest.raises(TypeError, match="^manifest must be a dict$"):
        K.load_accepted_distribution_set(root, manifest=[("files", {})])


def test_missing_root_is_not_found_before_manifest_type(tmp_path):
    with pytest.raises(FileNotFoundError):
        K.load_accepted_distribution_set(tmp_path / "absent", manifest="not a dict")


@pytest.mark.parametrize("content", [b"", b"{}"])
def test_legacy_root_sidecar_refuses_the_directory(dist, content):
    root, manifest = dist
    (root / "signals_index.json").write_bytes(content)
    with pytest.raises(ValueError, match="^legacy signals_index.json sidecar is not supported$"):
        K.load_accepted_distribution_set(root, manifest={"signals_index": None})


def test_member_replaced_after_manifest(dist):
    root, _ = dist
    (root / "useful_signals/c/notes.txt").write_bytes(b"changed")
    (root / "found_strategies/b/strategy_is/pnl.arrow").write_bytes(b"x")
    before = open_descriptors()
    with pytest.raises(ValueError) as info:
        K.load_accepted_distribution_set(root)
    assert open_descriptors() == before
    # Members are hashed in path order: the strategy file comes first.
    assert str(info.value) == ("manifest advertises membership file size 5000, but "
                               "found_strategies/b/strategy_is/pnl.arrow is 1 bytes")


def test_member_digest_differs(dist):
    root, _ = dist
    (root / "found_signals/a/signal_is/pnl.arrow").write_bytes(b"PNL-a")
    with pytest.raises(ValueError, match="^manifest advertises membership file sha256 "):
        K.load_accepted_distribution_set(root)


def test_missing_files(dist):
    root, manifest = dist
    (root / "useful_signals/c/notes.txt").unlink()
    with pytest.raises(FileNotFoundError):
        K.load_accepted_distribution_set(root)
    (root / manifest["signals_index"]).unlink()
    with pytest.raises(FileNotFoundError, match="^signals_index sidecar is missing: "):
        K.load_accepted_distribution_set(root)
    (root / "manifest.json").unlink()
    with pytest.raises(FileNotFoundError, match="^manifest.json is missing: manifest.json$"):
        K.load_accepted_distribution_set(root)


def test_malformed_manifest_on_disk(dist):
    root, _ = dist
    (root / "manifest.json").write_bytes(b'{"a": 1, "a": 2}')
    with pytest.raises(K.ManifestJsonError, match="^manifest.json contains duplicate object key: a$"):
        K.load_accepted_distribution_set(root)


def test_member_behind_a_symlink_is_refused(dist, tmp_path):
    root, _ = dist
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"")
    (root / "useful_signals/c/notes.txt").unlink()
    (root / "useful_signals/c/notes.txt").symlink_to(outside)
    with pytest.raises(ValueError, match="^membership file"):
        K.load_accepted_distribution_set(root)


def test_pinned_root_is_looked_up_at_call_time(dist, monkeypatch):
    root, _ = dist
    hashed = []

    class Recording(K._PosixPinnedRoot):
        def hash_regular_file(self, relative_path, *, label, chunk_bytes=1048576):
            hashed.append((relative_path, label))
            return super().hash_regular_file(relative_path, label=label, chunk_bytes=chunk_bytes)

    monkeypatch.setattr(K, "PinnedRoot", Recording)
    K.load_accepted_distribution_set(root)
    assert hashed == [(p, "membership file") for p in sorted(MEMBERS)]


def test_root_replaced_during_load_is_detected(dist, tmp_path, monkeypatch):
    root, _ = dist
    moved = tmp_path / "moved"

    class Swapping(K._PosixPinnedRoot):
        def assert_root_unchanged(self):
            if not moved.exists():
                os.rename(root, moved)
                root.mkdir()
            return super().assert_root_unchanged()

    monkeypatch.setattr(K, "PinnedRoot", Swapping)
    before = open_descriptors()
    with pytest.raises(ValueError, match="^pinned root canonical path changed"):
        K.load_accepted_distribution_set(root)
    assert open_descriptors() == before


def test_failing_exit_reproof_keeps_the_first_error_as_context(dist, monkeypatch):
    root, _ = dist

    class Failing(K._PosixPinnedRoot):
        hashing = False

        def hash_regular_file(self, relative_path, *, label, chunk_bytes=1048576):
            self.hashing = True
            raise RuntimeError("first")

        def assert_root_unchanged(self):
            if self.hashing:
                raise ValueError("re-proof")
            return super().assert_root_unchanged()

    monkeypatch.setattr(K, "PinnedRoot", Failing)
    before = open_descriptors()
    with pytest.raises(ValueError, match="^re-proof$") as info:
        K.load_accepted_distribution_set(root)
    assert open_descriptors() == before
    assert isinstance(info.value.__context__, RuntimeError)
    assert str(info.value.__context__) == "first"


def test_one_file_is_never_two_members(tmp_path):
    """Two manifest entries whose paths differ only as text (a character and
    the surrogate escapes of its bytes) name one file: refused, not accepted
    as two members."""
    root = tmp_path / "dist"
    root.mkdir()
    members = {
        "useful_signals/c/\u00e9.txt": ("useful_signals", b"same", "note"),
        "useful_signals/c/\udcc3\udca9.txt": ("useful_signals", b"same", "note"),
    }
    manifest = lay_down(root, members)
    assert sorted(os.listdir(os.fsencode(root / "useful_signals" / "c"))) == ["\u00e9.txt".encode()]
    message = ("signals_index contains duplicate membership path 'useful_signals/c/\\udcc3\\udca9.txt' "
               "in useful_signals.item and useful_signals.item")
    before = open_descriptors()
    with pytest.raises(ValueError) as info:
        K.load_accepted_distribution_set(root)
    assert str(info.value) == message
    assert open_descriptors() == before
    side = (root / manifest["signals_index"]).read_bytes()
    with pytest.raises(ValueError) as info:
        K.validate_accepted_distribution_set(manifest, side, membership_payloads={p: b"same" for p in members})
    assert str(info.value) == message
