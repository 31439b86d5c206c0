"""Completion records and the manifest-backed membership proof."""

import copy
import hashlib
import json

import pytest

from .brimsett_support import OTHER_PLATFORM, SUFFIX, Candidate, declaration, digest, manifest_bytes
from zentrovel.distribution import brimsett, quillary
from zentrovel.runtime import gorrimet

Error = brimsett.BrimsettError
D = "0123456789abcdef" * 4


@pytest.fixture
def candidate():
    return Candidate()


@pytest.fixture
def record(candidate):
    return candidate.payload()


def redigest(record):
    material = {k: v for k, v in record.items() if k != "cohort_sha256"}
    record["cohort_sha256"] = hashlib.sha256(brimsett.canonical_json_bytes(material)).hexdigest()
    return record


def test_built_record_validates_member_for_member(candidate, record):
    assert list(record) == [
        "schema_version", "relative_root", "manifest_sha256", "version", "era_number", "market_id",
        "active_relative_paths", "artifact_identities", "derived_artifacts", "cohort_sha256",
    ]
    assert record["active_relative_paths"] == sorted(candidate.members)
    assert record["relative_root"] == brimsett.generation_relative_root(candidate.manifest)
    assert record["derived_artifacts"] == {candidate.snapshot_path: candidate.snapshot}
    validated = brimsett._validate_completion(record, manifest_bytes=candidate.manifest)
    assert validated == record and list(validated) == list(record)
    # The stored form round-trips through the strict reader.
    stored = brimsett._decode_object(brimsett.canonical_json_bytes(record), "cohort completion record")
    assert brimsett._validate_completion(stored, manifest_bytes=candidate.manifest) == record


def test_builder_normalises_its_inputs(candidate):
    identities = candidate.identities()
    identities["not/listed"] = {"sha256": D, "size_bytes": 1}
    for identity in identities.values():
        identity["extra"] = "dropped"
    identities[candidate.plain_path]["size_bytes"] = str(identities[candidate.plain_path]["size_bytes"])
    paths = list(reversed(candidate.members)) + candidate.members
    record = brimsett.build_completion_payload(
        manifest_bytes=candidate.manifest, active_relative_paths=iter(paths), artifact_identities=identities,
        derived_artifacts=candidate.derived(),
    )
    assert record == candidate.payload()


def test_builder_without_derived_artifacts():
    data = b"only"
    manifest = manifest_bytes({"a": declaration(data)}, market_id=None)
    record = brimsett.build_completion_payload(
        manifest_bytes=manifest, active_relative_paths=["a"],
        artifact_identities={"a": {"sha256": digest(data), "size_bytes": 4}},
    )
    assert record["derived_artifacts"] == {} and record["market_id"] is None
    assert brimsett._validate_completion(record, manifest_bytes=manifest) == record


def test_builder_refusals(candidate):
    identities = candidate.identities()
    del identities[candidate.plain_path]
    with pytest.raises(Error, match=f"^candidate cohort is missing identity proof for {candidate.plain_path}$"):
        brimsett.build_completion_payload(
            manifest_bytes=candidate.manifest, active_relative_paths=candidate.members,
            artifact_identities=identities, derived_artifacts=candidate.derived(),
        )
    with pytest.raises(Error, match="^cohort membership is missing required manifest artifact"):
        brimsett.build_completion_payload(
            manifest_bytes=candidate.manifest, active_relative_paths=[candidate.plain_path],
            artifact_identities=candidate.identities(),
        )


def _set(path, value):
    def mutate(record, candidate):
        target = record
        for key in path[:-1]:
            target = target[key(candidate) if callable(key) else key]
        last = path[-1]
        target[last(candidate) if callable(last) else last] = value(candidate) if callable(value) else value
        return record
    return mutate


def _delete(*path):
    def mutate(record, candidate):
        target = record
        for key in path[:-1]:
            target = target[key(candidate) if callable(key) else key]
        last = path[-1]
        del target[last(candidate) if callable(last) else last]
        return record
    return mutate


def _replace(value):
    return lambda record, candidate: value


PLAIN = lambda c: c.plain_path  # noqa: E731
SNAP = lambda c: c.snapshot_path  # noqa: E731
VAULT = lambda c: c.vault_path  # noqa: E731


def _paths(transform):
    def mutate(record, candidate):
        record["active_relative_paths"] = transform(record["active_relative_paths"])
        return record
    return mutate


def _reenrol_snapshot(**changes):
    """The snapshot's record altered, with a matching enrolled identity."""
    def mutate(record, candidate):
        snapshot = record["derived_artifacts"][candidate.snapshot_path]
        snapshot.update(changes)
        if "size_bytes" in changes:
            record["artifact_identities"][candidate.snapshot_path]["size_bytes"] = changes["size_bytes"]
        return redigest(record)
    return mutate


def _add_path(path, identity):
    def mutate(record, candidate):
        record["active_relative_paths"] = sorted(record["active_relative_paths"] + [path])
        record["artifact_identities"][path] = identity
        return redigest(record)
    return mutate


MUTATIONS = [
    # 1
    ("not an object: list", _replace([]), "cohort completion record must be an object"),
    ("not an object: text", _replace("{}"), "cohort completion record must be an object"),
    ("not an object: none", _replace(None), "cohort completion record must be an object"),
    # 2
    ("schema 1", _set(["schema_version"], 1), "unsupported cohort completion schema"),
    ("schema text", _set(["schema_version"], "2"), "unsupported cohort completion schema"),
    ("schema missing", _delete("schema_version"), "unsupported cohort completion schema"),
    # 4-5
    ("root", _set(["relative_root"], lambda c: brimsett.generation_relative_root(c.manifest)[:-1] + "0"),
     "cohort completion root does not match manifest"),
    ("manifest digest", _set(["manifest_sha256"], D), "cohort completion manifest digest mismatch"),
    # 6
    ("version text", _set(["version"], "x"), "completion version must be an integer"),
    ("version negative", _set(["version"], -1), "completion version must be nonnegative"),
    ("era missing", _delete("era_number"), "completion era_number must be an integer"),
    ("market zero", _set(["market_id"], 0), "market_id must be positive"),
    # 7-9
    ("version differs", _set(["version"], 4), "cohort completion version does not match manifest"),
    ("era differs", _set(["era_number"], 11), "cohort completion era does not match manifest"),
    ("market differs", _set(["market_id"], 8), "cohort completion market does not match manifest"),
    ("market absent", _delete("market_id"), "cohort completion market does not match manifest"),
    # 10
    ("paths not a list", _set(["active_relative_paths"], lambda c: tuple(sorted(c.members))),
     "cohort completion membership must be collections"),
    ("identities missing", _delete("artifact_identities"), "cohort completion membership must be collections"),
    ("derived a list", _set(["derived_artifacts"], []), "cohort completion membership must be collections"),
    # 11
    ("paths unsorted", _paths(lambda p: list(reversed(p))), "cohort completion paths must be unique and sorted"),
    ("paths repeated", _paths(lambda p: p + p[-1:]), "cohort completion paths must be unique and sorted"),
    # 12
    ("identity extra", _set(["artifact_identities", "zzz"], {"sha256": D, "size_bytes": 1}),
     "cohort paths and identity membership differ"),
    ("identity missing", _delete("artifact_identities", PLAIN), "cohort paths and identity membership differ"),
    # 13-14
    ("identity not object", _set(["artifact_identities", PLAIN], [1]), "invalid cohort identity: data/plain.bin"),
    ("identity digest upper", _set(["artifact_identities", PLAIN, "sha256"], D.upper()),
     "data/plain.bin sha256 must be 64 lowercase hex characters"),
    ("identity size -1", _set(["artifact_identities", PLAIN, "size_bytes"], -1),
     "data/plain.bin size_bytes must be nonnegative"),
    ("identity size none", _set(["artifact_identities", PLAIN, "size_bytes"], None),
     "data/plain.bin size_bytes must be an integer"),
    # 15: derived artifacts
    ("derived record invalid", _set(["derived_artifacts", SNAP, "kind"], "other"),
     "invalid cohort derived artifact: {snap}"),
    ("derived outside membership", _set(["derived_artifacts", "lib/x.bin"], {}),
     "invalid cohort derived artifact: lib/x.bin"),
    ("derived size differs from completion", _set(["artifact_identities", SNAP, "size_bytes"], 1),
     "derived artifact identity differs from completion: {snap}"),
    ("derived source size differs from manifest", _reenrol_snapshot(size_bytes=3),
     "derived artifact source identity differs from manifest: {vault}"),
    # 15: membership
    ("self-attested", _add_path("zz/undeclared", {"sha256": D, "size_bytes": 1}),
     "cohort membership contains self-attested non-manifest artifact(s): zz/undeclared"),
    ("identity differs from manifest", _set(["artifact_identities", PLAIN, "size_bytes"], 1),
     "cohort identity differs from manifest: data/plain.bin"),
    # 16
    ("digest", _set(["cohort_sha256"], D), "cohort completion digest mismatch"),
    ("digest upper", _set(["cohort_sha256"], lambda c: c.payload()["cohort_sha256"].upper()),
     "cohort completion digest mismatch"),
    ("digest missing", _delete("cohort_sha256"), "cohort completion digest mismatch"),
    ("digest over extra members", lambda r, c: redigest({**r, "note": "x"}), "cohort completion digest mismatch"),
]


@pytest.mark.parametrize("name, mutate, message", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_single_mutation(candidate, record, name, mutate, message):
    changed = mutate(copy.deepcopy(record), candidate)
    before = copy.deepcopy(changed)
    expected = message.format(snap=candidate.snapshot_path, vault=candidate.vault_path)
    with pytest.raises(Error) as caught:
        brimsett._validate_completion(changed, manifest_bytes=candidate.manifest)
    assert str(caught.value) == expected
    assert changed == before  # the argument is never changed
    if expected.startswith("invalid cohort derived artifact"):
        assert isinstance(caught.value.__cause__, (gorrimet.RuntimeGorrimetError, TypeError, ValueError))


def test_members_the_rules_do_not_name_are_ignored(candidate, record):
    extended = copy.deepcopy(record)
    extended["note"] = "kept on disk, ignored"
    extended["artifact_identities"][candidate.plain_path]["extra"] = 1
    assert brimsett._validate_completion(extended, manifest_bytes=candidate.manifest) == record


def test_manifest_errors_come_after_the_record_shape(candidate, record):
    with pytest.raises(Error, match="^cohort completion record must be an object$"):
        brimsett._validate_completion([], manifest_bytes=b"not json")
    with pytest.raises(Error, match="^manifest version must be an integer$"):
        brimsett._validate_completion(record, manifest_bytes=b'{"era_number": 1}')


def test_market_null_on_both_sides():
    data = b"x"
    manifest = manifest_bytes({"a": declaration(data)}, market_id=None)
    record = brimsett.build_completion_payload(
        manifest_bytes=manifest, active_relative_paths=["a"],
        artifact_identities={"a": {"sha256": digest(data), "size_bytes": 1}},
    )
    del record["market_id"]
    validated = brimsett._validate_completion(record, manifest_bytes=manifest)
    assert validated["market_id"] is None


def test_empty_membership_stands_by_the_required_rule():
    manifest = manifest_bytes({}, market_id=None)
    record = brimsett.build_completion_payload(manifest_bytes=manifest, active_relative_paths=[],
                                               artifact_identities={})
    assert brimsett._validate_completion(record, manifest_bytes=manifest)["active_relative_paths"] == []


# ---------------------------------------------------------------- first fault wins

def _second_snapshot(candidate):
    """A second runtime module (for this platform) with its snapshot, both enrolled."""
    data = b"\x7fELF an era data module"
    path = f"lib/aaa{SUFFIX}"
    snapshot_path, snapshot = gorrimet.snapshot_record(
        module_name="zentrovel.aaa", source_relative_path=path, source_sha256=digest(data), size_bytes=len(data))
    files = json.loads(candidate.manifest)["files"]
    files[path] = declaration(data, "era_data_module")
    manifest = manifest_bytes(files, functions=candidate.plain_path)
    identities = candidate.identities()
    identities[path] = identities[snapshot_path] = {"sha256": digest(data), "size_bytes": len(data)}
    derived = candidate.derived()
    derived[snapshot_path] = snapshot
    return manifest, identities, derived, snapshot_path


def test_lower_derived_path_is_reported_first(candidate):
    manifest, identities, derived, second = _second_snapshot(candidate)
    assert second < candidate.snapshot_path
    identities[second]["size_bytes"] += 1
    identities[candidate.snapshot_path]["size_bytes"] += 1
    with pytest.raises(Error, match=f"^derived artifact identity differs from completion: {second}$"):
        brimsett._normalize_derived_artifacts(derived, manifest=json.loads(manifest), artifact_identities=identities)


def test_derived_rules(candidate):
    manifest = json.loads(candidate.manifest)
    identities = candidate.identities()
    derived = candidate.derived()
    assert brimsett._normalize_derived_artifacts(derived, manifest=manifest, artifact_identities=identities) == derived
    cases = [
        ("cohort derived artifacts must be an object", [], manifest, identities),
        ("manifest files must be an object", derived, {**manifest, "files": []}, identities),
        (f"derived artifact is outside cohort membership: {candidate.snapshot_path}", derived, manifest,
         {k: v for k, v in identities.items() if k != candidate.snapshot_path}),
        (f"derived artifact source is not an enrolled manifest file: {candidate.vault_path}", derived, manifest,
         {k: v for k, v in identities.items() if k != candidate.vault_path}),
        (f"derived artifact source is not an enrolled manifest file: {candidate.vault_path}", derived,
         {**manifest, "files": {k: v for k, v in manifest["files"].items() if k != candidate.vault_path}},
         identities),
        (f"derived artifact source identity differs from manifest: {candidate.vault_path}", derived,
         {**manifest, "files": {**manifest["files"],
                                candidate.vault_path: {**manifest["files"][candidate.vault_path], "sha256": D}}},
         identities),
        (f"{candidate.vault_path} size_bytes must be an integer", derived,
         {**manifest, "files": {**manifest["files"],
                                candidate.vault_path: {**manifest["files"][candidate.vault_path],
                                                       "size_bytes": None}}},
         identities),
    ]
    for message, given, given_manifest, given_identities in cases:
        with pytest.raises(Error) as caught:
            brimsett._normalize_derived_artifacts(given, manifest=given_manifest, artifact_identities=given_identities)
        assert str(caught.value) == message


def test_wrong_identity_is_reported_before_a_missing_required_path(candidate):
    manifest = json.loads(candidate.manifest)
    identities = candidate.identities()
    identities[candidate.plain_path]["sha256"] = D
    del identities[candidate.vault_path]
    with pytest.raises(Error, match=f"^cohort identity differs from manifest: {candidate.plain_path}$"):
        brimsett._validate_manifest_backed_membership(manifest=manifest, artifact_identities=identities,
                                                     derived_artifacts=candidate.derived())
    identities = candidate.identities()
    del identities[candidate.vault_path]
    with pytest.raises(Error, match=f"^cohort membership is missing required manifest artifact\\(s\\): "
                                    f"{candidate.vault_path}$"):
        brimsett._validate_manifest_backed_membership(manifest=manifest, artifact_identities=identities,
                                                     derived_artifacts=candidate.derived())


def test_malformed_unenrolled_declaration_is_reported_after_enrolled_identities(candidate):
    manifest = json.loads(candidate.manifest)
    manifest["files"]["zz/bad"] = ["not", "an", "object"]
    identities = candidate.identities()
    identities[candidate.plain_path]["size_bytes"] = 0
    with pytest.raises(Error, match=f"^cohort identity differs from manifest: {candidate.plain_path}$"):
        brimsett._validate_manifest_backed_membership(manifest=manifest, artifact_identities=identities,
                                                     derived_artifacts=candidate.derived())
    with pytest.raises(Error, match="^manifest file declaration must be an object: zz/bad$"):
        brimsett._validate_manifest_backed_membership(manifest=manifest, artifact_identities=candidate.identities(),
                                                     derived_artifacts=candidate.derived())


@pytest.mark.parametrize(
    "manifest, identities, message",
    [
        ({}, {}, None),
        ({"files": []}, {}, "manifest files must be an object"),
        ({"files": {"b": {}}}, {"a": {}, "b": {}}, "cohort membership contains self-attested non-manifest artifact(s): a"),
        ({"files": {}}, {"b": {}, "a": {}}, "cohort membership contains self-attested non-manifest artifact(s): a, b"),
        ({"files": {"a": [1]}}, {"a": {}}, "manifest file declaration must be an object: a"),
        ({"files": {"a": {"sha256": D, "size_bytes": 2}}}, {"a": {"sha256": D, "size_bytes": 3}},
         "cohort identity differs from manifest: a"),
        ({"files": {"a": {"sha256": D, "size_bytes": 2}}}, {"a": {"sha256": D}},
         "cohort identity differs from manifest: a"),
        ({"files": {"a": {"sha256": D, "size_bytes": 2}}}, {"a": {"sha256": D, "size_bytes": 2}}, None),
        ({"files": {"a": {"sha256": D, "size_bytes": 2, "kind": ["vault_module"]}}},
         {"a": {"sha256": D, "size_bytes": 2}}, None),
        ({"files": {"a": {"sha256": D.upper(), "size_bytes": 2}}}, {"a": {"sha256": D, "size_bytes": 2}},
         "a sha256 must be 64 lowercase hex characters"),
        ({"files": {"a": {"sha256": D, "size_bytes": 2}}, "signals_index": "a"}, {}, 
         "cohort membership is missing required manifest artifact(s): a"),
    ],
)
def test_membership_table(manifest, identities, message):
    if message is None:
        assert brimsett._validate_manifest_backed_membership(
            manifest=manifest, artifact_identities=identities, derived_artifacts={}) is None
        return
    with pytest.raises(Error) as caught:
        brimsett._validate_manifest_backed_membership(manifest=manifest, artifact_identities=identities,
                                                     derived_artifacts={})
    assert str(caught.value) == message


def test_a_derived_path_is_exempt_but_does_not_satisfy_a_requirement():
    manifest = {"files": {"a": {"sha256": D, "size_bytes": 1}}, "functions": "a"}
    with pytest.raises(Error, match=r"^cohort membership is missing required manifest artifact\(s\): a$"):
        brimsett._validate_manifest_backed_membership(
            manifest=manifest, artifact_identities={"a": {}, "snap": {}}, derived_artifacts={"a": {}, "snap": {}})


# ---------------------------------------------------------------- required paths

class RecordingRules:
    def __init__(self, answer=False):
        self.asked = []
        self.answer = answer

    def __call__(self, path, entry):
        self.asked.append(path)
        return self.answer


@pytest.fixture
def rules(monkeypatch):
    fake = RecordingRules()
    monkeypatch.setattr(brimsett, "is_mandatory_manifest_artifact", fake)
    monkeypatch.setattr(brimsett, "CURRENT_PLATFORM", "here-x86")
    return fake


def test_required_paths_consult_the_rules_only_where_they_apply(rules):
    manifest = {
        "functions": "pointed",
        "signals_index": "elsewhere-module",
        "files": {
            "pointed": {"kind": "data"},
            "plain": {"kind": "data"},
            "here": {"kind": "vault_module", "platform": "here-x86"},
            "everywhere": {"kind": "era_data_module", "platform": ""},
            "elsewhere-module": {"kind": "vault_module", "platform": "there-arm"},
            "not-runtime": {"kind": "helper_module"},
            "numeric-kind": {"kind": 5},
        },
    }
    rules.answer = True
    assert brimsett._required_manifest_relative_paths(manifest) == {"pointed", "plain", "here", "everywhere",
                                                                   "numeric-kind"}
    assert rules.asked == ["plain", "here", "everywhere", "numeric-kind"]
    rules.asked.clear()
    rules.answer = False
    assert brimsett._required_manifest_relative_paths(manifest) == {"pointed"}
    assert "pointed" not in rules.asked and "elsewhere-module" not in rules.asked


def test_required_paths_follow_the_platform_rebinding(rules):
    manifest = {"files": {"m": {"kind": "vault_module", "platform": "other"}}, "functions": "m"}
    assert brimsett._required_manifest_relative_paths(manifest) == set()
    brimsett.CURRENT_PLATFORM = "other"
    assert brimsett._required_manifest_relative_paths(manifest) == {"m"}


@pytest.mark.parametrize(
    "manifest, message",
    [
        ({"signals_index": "nowhere", "files": {}}, "manifest control pointer is undeclared: nowhere"),
        ({"signals_index": "z", "functions": "a", "files": {}}, "manifest control pointer is undeclared: a, z"),
        ({"signals_index": "z", "files": {"bad": 3}}, "manifest file declaration must be an object: bad"),
        ({"functions": "", "signals_index": 5, "files": {}}, None),
        ({"functions": None, "files": {}}, None),
        ({"files": []}, "manifest files must be an object"),
    ],
)
def test_required_path_refusals(rules, manifest, message):
    if message is None:
        assert brimsett._required_manifest_relative_paths(manifest) == set()
        return
    with pytest.raises(Error) as caught:
        brimsett._required_manifest_relative_paths(manifest)
    assert str(caught.value) == message


def test_rule_errors_pass_through(monkeypatch):
    def broken(path, entry):
        raise LookupError("rules unavailable")

    monkeypatch.setattr(brimsett, "is_mandatory_manifest_artifact", broken)
    with pytest.raises(LookupError, match="rules unavailable"):
        brimsett._required_manifest_relative_paths({"files": {"a": {}}})


def test_default_host_rules_on_the_candidate(candidate):
    manifest = json.loads(candidate.manifest)
    required = brimsett._required_manifest_relative_paths(manifest)
    assert required == {candidate.plain_path, candidate.vault_path}
    assert quillary.CURRENT_PLATFORM != OTHER_PLATFORM
