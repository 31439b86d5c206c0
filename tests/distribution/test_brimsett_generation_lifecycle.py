"""The writer's road on real files: creation, completion, publication and loading."""

import json
import math
import os
import pathlib
import shutil

import pytest

from .brimsett_support import Candidate, digest, markers
from zentrovel.distribution import brimsett

Error = brimsett.BrimsettError



def own_construction_marker():
    pid, ticks = brimsett._current_process_identity()
    return f".zentrovel-pin-{pid}-{ticks}-construction.json"


def own_payload():
    pid, ticks = brimsett._current_process_identity()
    return json.dumps({"pid": pid, "schema_version": 1, "start_ticks": ticks}, separators=(",", ":")).encode()


def test_the_whole_road(data_root, candidate, fd_guard, tmp_path, monkeypatch):
    root_dir = brimsett.create_generation_root(str(data_root), candidate.manifest)
    assert root_dir == brimsett.generation_root(data_root, candidate.manifest)
    assert markers(root_dir) == [own_construction_marker()]
    assert pathlib.Path(root_dir, own_construction_marker()).read_bytes() == own_payload()
    candidate.place(root_dir)
    record = candidate.payload()
    assert brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=record) is None
    assert markers(root_dir) == []
    assert pathlib.Path(root_dir, ".cohort-complete.json").read_bytes() == brimsett.canonical_json_bytes(record)
    assert pathlib.Path(root_dir, ".served-manifest.json").read_bytes() == candidate.manifest
    assert not (data_root / "manifest.json").exists()

    selection = brimsett.publish_manifest(data_root, candidate.manifest)
    assert (data_root / "manifest.json").read_bytes() == candidate.manifest
    assert selection.manifest_bytes == candidate.manifest and selection.base_dir == str(data_root)
    assert selection.root_dir == root_dir and selection.relative_root == record["relative_root"]
    assert selection.active_relative_paths == tuple(record["active_relative_paths"])
    assert selection.artifact_identities == record["artifact_identities"]
    assert selection.derived_artifacts == record["derived_artifacts"]
    assert (selection.version, selection.era_number, selection.market_id) == (3, 12, 7)

    monkeypatch.chdir(tmp_path)
    relative = os.path.join("x", "..", "data")
    assert brimsett.load_generation(relative, candidate.manifest) == brimsett.load_active_cohort(relative) == selection
    assert brimsett.peek_active_cohort_identity(relative) == (str(data_root), root_dir, candidate.manifest)

    with brimsett.pin_active_cohort(data_root) as pinned:
        assert pinned.selection == selection
        for path in pinned.selection.active_relative_paths:
            assert pinned.read_manifest_file(path, label="member") == candidate.contents[path]
            assert pinned.verify_manifest_file_identity(path, label="member") == digest(candidate.contents[path])


def test_publishing_again_and_completing_again(data_root, candidate, published):
    record = candidate.payload()
    before = (published / ".cohort-complete.json").read_bytes()
    brimsett.complete_generation(str(published), manifest_bytes=candidate.manifest, completion=record)
    assert (published / ".cohort-complete.json").read_bytes() == before
    assert brimsett.publish_manifest(data_root, candidate.manifest) == brimsett.load_active_cohort(data_root)


def test_extra_finite_members_are_written_and_ignored(data_root, candidate):
    root_dir = brimsett.create_generation_root(data_root, candidate.manifest)
    candidate.place(root_dir)
    record = dict(candidate.payload(), note=["kept", 1.5])
    brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=record)
    assert b'"note":["kept",1.5]' in pathlib.Path(root_dir, ".cohort-complete.json").read_bytes()
    assert brimsett.publish_manifest(data_root, candidate.manifest).active_relative_paths == tuple(
        sorted(candidate.members))


def _nan_top(record, candidate):
    record["extra"] = math.nan


def _inf_identity(record, candidate):
    record["artifact_identities"][candidate.plain_path]["weight"] = math.inf


def _ninf_snapshot(record, candidate):
    record["derived_artifacts"][candidate.snapshot_path]["note"] = -math.inf


def _bytes_extra(record, candidate):
    record["extra"] = b"raw"


@pytest.mark.parametrize(
    "spoil, error, message",
    [
        (_nan_top, Error, "cohort completion record is not valid JSON"),
        (_inf_identity, Error, "cohort completion record is not valid JSON"),
        (_ninf_snapshot, Error, "cohort completion record is not valid JSON"),
        (_bytes_extra, TypeError, "Object of type bytes is not JSON serializable"),
    ],
)
def test_a_record_that_cannot_be_read_back_is_refused_before_anything_is_written(
        data_root, candidate, spoil, error, message):
    root_dir = brimsett.create_generation_root(data_root, candidate.manifest)
    candidate.place(root_dir)
    record = candidate.payload()
    spoil(record, candidate)
    with pytest.raises(error) as caught:
        brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=record)
    assert str(caught.value) == message
    assert not pathlib.Path(root_dir, ".served-manifest.json").exists()
    assert not pathlib.Path(root_dir, ".cohort-complete.json").exists()
    assert markers(root_dir) == [own_construction_marker()]


def test_a_member_changed_before_completion(data_root, candidate):
    root_dir = brimsett.create_generation_root(data_root, candidate.manifest)
    candidate.place(root_dir)
    record = candidate.payload()
    pathlib.Path(root_dir, candidate.plain_path).write_bytes(b"X" * len(candidate.contents[candidate.plain_path]))
    with pytest.raises(Error, match=f"^candidate cohort artifact identity changed: {candidate.plain_path}$"):
        brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion=record)
    assert not pathlib.Path(root_dir, ".served-manifest.json").exists()
    assert markers(root_dir) == [own_construction_marker()]


def test_completion_refusal_touches_nothing(data_root, candidate):
    root_dir = brimsett.create_generation_root(data_root, candidate.manifest)
    with pytest.raises(Error, match="^unsupported cohort completion schema$"):
        brimsett.complete_generation(root_dir, manifest_bytes=candidate.manifest, completion={})
    assert sorted(os.listdir(root_dir)) == [own_construction_marker()]


# ---------------------------------------------------------------- construction marker states

def _none(root):
    pass


def _own_identical(root):
    pathlib.Path(root, own_construction_marker()).write_bytes(own_payload())


def _own_other_bytes(root):
    pathlib.Path(root, own_construction_marker()).write_bytes(own_payload() + b"\n")


def _own_and_reader(root):
    _own_identical(root)
    pid, ticks = brimsett._current_process_identity()
    pathlib.Path(root, f".zentrovel-pin-{pid}-{ticks}-0.json").write_bytes(own_payload())


def _other_pid(root):
    pid, ticks = brimsett._current_process_identity()
    pathlib.Path(root, f".zentrovel-pin-{pid + 1}-{ticks}-construction.json").write_bytes(own_payload())


def _other_ticks(root):
    pid, ticks = brimsett._current_process_identity()
    pathlib.Path(root, f".zentrovel-pin-{pid}-{ticks + 1}-construction.json").write_bytes(own_payload())


def _prefixed_directory(root):
    pathlib.Path(root, ".zentrovel-pin-stray").mkdir()


def _own_name_directory(root):
    pathlib.Path(root, own_construction_marker()).mkdir()


AMBIGUOUS = "existing brimsett construction marker state is ambiguous or belongs to another process"


@pytest.mark.parametrize(
    "prepare, message",
    [
        (_none, None),
        (_own_identical, None),
        (_own_other_bytes, "existing brimsett construction marker does not match the current process identity: {own}"),
        (_own_and_reader, AMBIGUOUS),
        (_other_pid, AMBIGUOUS),
        (_other_ticks, AMBIGUOUS),
        (_prefixed_directory, AMBIGUOUS),
        (_own_name_directory, "existing brimsett construction marker is unreadable: {own}"),
    ],
)
def test_construction_marker_states(data_root, candidate, prepare, message, fd_guard):
    root = pathlib.Path(brimsett.generation_root(data_root, candidate.manifest))
    root.mkdir(parents=True)
    prepare(root)
    before = {name: (root / name).stat().st_ino for name in os.listdir(root)}
    if message is None:
        assert brimsett.create_generation_root(data_root, candidate.manifest) == str(root)
        assert markers(root) == [own_construction_marker()]
        assert (root / own_construction_marker()).read_bytes() == own_payload()
        if before:  # accepted without rewriting
            assert (root / own_construction_marker()).stat().st_ino == before[own_construction_marker()]
        return
    with pytest.raises(Error) as caught:
        brimsett.create_generation_root(data_root, candidate.manifest)
    assert str(caught.value) == message.format(own=own_construction_marker())
    assert {name: (root / name).stat().st_ino for name in os.listdir(root)} == before
    if "unreadable" in message:
        assert isinstance(caught.value.__cause__, ValueError)


def test_creation_twice_and_on_a_completed_generation(data_root, candidate, published):
    assert brimsett.create_generation_root(data_root, candidate.manifest) == str(published)
    assert brimsett.create_generation_root(data_root, candidate.manifest) == str(published)
    assert markers(published) == [own_construction_marker()]
    brimsett.complete_generation(str(published), manifest_bytes=candidate.manifest, completion=candidate.payload())
    assert markers(published) == []


def test_creation_refusals(data_root, candidate, published, tmp_path):
    (published / ".served-manifest.json").write_bytes(candidate.manifest + b" ")
    with pytest.raises(Error, match="^deterministic generation contains a different served manifest$"):
        brimsett.create_generation_root(data_root, candidate.manifest)
    with pytest.raises(FileNotFoundError):
        brimsett.create_generation_root(tmp_path / "missing", candidate.manifest)
    assert not (tmp_path / "missing").exists()
    with pytest.raises(Error, match="^manifest version must be an integer$"):
        brimsett.create_generation_root(tmp_path / "missing", b"{}")


def test_a_reader_marker_blocks_creation(data_root, candidate, published):
    with brimsett.pin_active_cohort(data_root):
        with pytest.raises(Error, match=f"^{AMBIGUOUS}$"):
            brimsett.create_generation_root(data_root, candidate.manifest)


def test_marker_removal_leaves_other_markers(data_root, candidate):
    root_dir = pathlib.Path(brimsett.create_generation_root(data_root, candidate.manifest))
    candidate.place(root_dir)
    other = root_dir / ".zentrovel-pin-1-1-construction.json"
    other.write_bytes(b"{}")
    brimsett.complete_generation(str(root_dir), manifest_bytes=candidate.manifest, completion=candidate.payload())
    assert markers(root_dir) == [other.name]


# ---------------------------------------------------------------- tampering

def _member_same_length(root, candidate):
    path = root / candidate.plain_path
    path.write_bytes(b"Z" * path.stat().st_size)
    return candidate.plain_path


def _member_other_length(root, candidate):
    (root / candidate.plain_path).write_bytes(b"longer than before, by far")
    return candidate.plain_path


def _served_newline(root, candidate):
    with open(root / ".served-manifest.json", "ab") as f:
        f.write(b"\n")


def _record_missing(root, candidate):
    (root / ".cohort-complete.json").unlink()


def _record_directory(root, candidate):
    (root / ".cohort-complete.json").unlink()
    (root / ".cohort-complete.json").mkdir()


def _record_nan(root, candidate):
    record = json.loads((root / ".cohort-complete.json").read_bytes())
    record["extra"] = math.nan
    (root / ".cohort-complete.json").write_text(json.dumps(record))


def _generation_missing(root, candidate):
    shutil.rmtree(root)


TAMPERING = [
    (_member_same_length, "member"),
    (_member_other_length, "member"),
    (_served_newline, (Error, "cohort served manifest bytes do not match selector")),
    (_record_missing, (FileNotFoundError, "cohort completion record is missing: .cohort-complete.json")),
    (_record_directory, (ValueError, "cohort completion record")),
    (_record_nan, (Error, "cohort completion record is not valid JSON")),
    (_generation_missing, "generation"),
]


def _check(caught, expected):
    error, text = expected
    assert isinstance(caught.value, error)
    assert str(caught.value).startswith(text)


@pytest.mark.parametrize("tamper, outcome", TAMPERING, ids=[t[0].__name__ for t in TAMPERING])
def test_tampering_and_load_generation_and_publish(data_root, candidate, published, tamper, outcome, fd_guard):
    other = Candidate(version=4)
    other.lay_down(data_root)  # a newer generation is active; we publish the tampered one again
    active = (data_root / "manifest.json").read_bytes()
    member = tamper(published, candidate)
    for operation in (brimsett.load_generation, brimsett.publish_manifest):
        with pytest.raises(Exception) as caught:
            operation(data_root, candidate.manifest)
        if outcome == "member":
            assert type(caught.value) is Error
            assert str(caught.value) == f"completed cohort artifact identity mismatch: {member}"
        elif outcome == "generation":
            assert type(caught.value) is FileNotFoundError
        else:
            _check(caught, outcome)
        assert (data_root / "manifest.json").read_bytes() == active


@pytest.mark.parametrize("tamper, outcome", TAMPERING, ids=[t[0].__name__ for t in TAMPERING])
def test_tampering_and_the_active_readers(data_root, candidate, published, tamper, outcome, fd_guard):
    member = tamper(published, candidate)
    if outcome == "member":
        assert brimsett.load_active_cohort(data_root).relative_root == candidate.payload()["relative_root"]
        with brimsett.pin_active_cohort(data_root) as pinned:
            for read in (pinned.read_manifest_file, pinned.verify_manifest_file_identity):
                with pytest.raises(Error, match=f"^m identity changed after cohort completion: {member}$"):
                    read(member, label="m")
        return
    if outcome == "generation":
        with pytest.raises(Error, match="^active manifest.json does not resolve a complete brimsett$") as caught:
            brimsett.load_active_cohort(data_root)
        assert isinstance(caught.value.__cause__, FileNotFoundError)
        with pytest.raises(FileNotFoundError):
            with brimsett.pin_active_cohort(data_root):
                pass
        return
    for operation in (brimsett.load_active_cohort, lambda d: brimsett.pin_active_cohort(d).__enter__()):
        with pytest.raises(Exception) as caught:
            operation(data_root)
        _check(caught, outcome)
    assert markers(published) == []


def test_two_tampered_members_report_the_lower_path(data_root, candidate, published):
    for path in (candidate.vault_path, candidate.plain_path):
        (published / path).write_bytes(b"changed")
    with pytest.raises(Error, match=f"^completed cohort artifact identity mismatch: {candidate.plain_path}$"):
        brimsett.load_generation(data_root, candidate.manifest)


def test_publishing_an_incomplete_generation(data_root, candidate, published):
    other = Candidate(version=9)
    root_dir = brimsett.create_generation_root(data_root, other.manifest)
    other.place(root_dir)
    with pytest.raises(FileNotFoundError):
        brimsett.publish_manifest(data_root, other.manifest)
    assert (data_root / "manifest.json").read_bytes() == candidate.manifest


# ---------------------------------------------------------------- loading the active generation

def test_without_a_root_manifest(data_root, fd_guard):
    assert brimsett.load_active_cohort(data_root) is None
    with pytest.raises(Error, match="^active manifest.json is missing$"):
        brimsett.load_active_cohort(data_root, required=True)
    assert brimsett.peek_active_cohort_identity(data_root) is None
    with pytest.raises(FileNotFoundError, match="active manifest.json is missing: manifest.json"):
        with brimsett.pin_active_cohort(data_root):
            pass


def test_peek(data_root, candidate, tmp_path, fd_guard):
    assert brimsett.peek_active_cohort_identity(tmp_path / "missing") is None
    (data_root / "manifest.json").write_bytes(b"not json")
    assert brimsett.peek_active_cohort_identity(data_root) is None
    with pytest.raises(Exception):
        brimsett.load_active_cohort(data_root)
    (data_root / "manifest.json").write_bytes(b'{"version": -1, "era_number": 1}')
    assert brimsett.peek_active_cohort_identity(data_root) is None
    (data_root / "manifest.json").unlink()
    (data_root / "manifest.json").mkdir()
    assert brimsett.peek_active_cohort_identity(data_root) is None
    (data_root / "manifest.json").rmdir()
    (data_root / "manifest.json").symlink_to(tmp_path)
    assert brimsett.peek_active_cohort_identity(data_root) is None
    (data_root / "manifest.json").unlink()
    (data_root / "manifest.json").write_bytes(candidate.manifest)
    # The generation need not exist.
    assert brimsett.peek_active_cohort_identity(data_root) == (
        str(data_root), brimsett.generation_root(data_root, candidate.manifest), candidate.manifest)


def test_peek_refuses_an_unsafe_data_root(data_root, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(data_root)
    with pytest.raises(ValueError, match="pinned root is missing, has a symlinked ancestor"):
        brimsett.peek_active_cohort_identity(link)


def test_selection_from_validated_fills_its_fields(data_root, candidate, published):
    validated = brimsett._validate_completion(candidate.payload(), manifest_bytes=candidate.manifest)
    selection = brimsett._selection_from_validated(data_root, candidate.manifest, validated)
    assert selection == brimsett.load_active_cohort(data_root)
    assert selection.artifact_identities is not validated["artifact_identities"]
    assert type(selection.active_relative_paths) is tuple
    given = brimsett._selection_from_validated(data_root, candidate.manifest, validated, root_dir="elsewhere")
    assert given.root_dir == "elsewhere"
    with pytest.raises(KeyError):
        brimsett._selection_from_validated(data_root, candidate.manifest, {})


_VALID_FIELDS = {"manifest_sha256": "d" * 64, "version": 3, "era_number": 12, "market_id": 7,
                 "active_relative_paths": [], "artifact_identities": {}, "derived_artifacts": {}}


@pytest.mark.parametrize("validated, error, text", [
    ({}, KeyError, "manifest_sha256"),
    ({k: v for k, v in _VALID_FIELDS.items() if k not in ("era_number", "derived_artifacts")},
     KeyError, "era_number"),
    ({**_VALID_FIELDS, "active_relative_paths": 5, "artifact_identities": [1]},
     TypeError, "'int' object is not iterable"),
    ({**_VALID_FIELDS, "artifact_identities": [1], "derived_artifacts": 5},
     TypeError, "dictionary update sequence"),
])
def test_selection_fields_fail_in_their_order(candidate, validated, error, text):
    # Of several faulty fields, the one declared first is reported.
    with pytest.raises(error, match=text):
        brimsett._selection_from_validated("/data", candidate.manifest, validated)


def test_validate_open_generation_directly(data_root, candidate, published):
    with brimsett.PinnedRoot(published) as root:
        validated = brimsett._validate_open_generation(root, manifest_bytes=candidate.manifest,
                                                       verify_all_members=True)
    assert validated == candidate.payload()
