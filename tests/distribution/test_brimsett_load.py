"""The cohort module's load, its names and its records."""

import dataclasses
import inspect
import subprocess
import sys
import threading

import pytest

from zentrovel.distribution import brimsett, brovenix, kestrane, lock, quillary
from zentrovel.runtime import gorrimet, parvenel


def run_python(source):
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "blocked",
    ["zentrovel.distribution.lock", "zentrovel.distribution.brovenix", "zentrovel.distribution.quillary", "psutil",
     "zentrovel.runtime.gorrimet", "zentrovel.runtime.parvenel"],
)
def test_a_missing_dependency_fails_the_load(blocked):
    result = run_python(
        "import sys\n"
        f"sys.modules[{blocked!r}] = None\n"
        "try:\n"
        "    import zentrovel.distribution.brimsett\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, exc.name)\n"
        "else:\n"
        "    print('loaded')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ModuleNotFoundError", blocked]


def test_a_missing_name_fails_the_load_as_from_import_does():
    result = run_python(
        "import zentrovel.distribution.quillary as q\n"
        "del q.CURRENT_PLATFORM\n"
        "try:\n"
        "    import zentrovel.distribution.brimsett\n"
        "except ImportError as exc:\n"
        "    print(str(exc).split(' (')[0])\n"
    )
    assert result.stdout.strip() == "cannot import name 'CURRENT_PLATFORM' from 'zentrovel.distribution.quillary'"


def test_counter_starts_at_zero_in_a_fresh_process():
    result = run_python(
        "from zentrovel.distribution import brimsett\n"
        "c = brimsett._PIN_MARKER_COUNTER\n"
        "print(next(c), next(c))\n"
    )
    assert result.stdout.split() == ["0", "1"], result.stderr


def test_counter_draws_are_unique_across_threads():
    counter = brimsett._PIN_MARKER_COUNTER
    drawn = []
    gate = threading.Barrier(8)

    def draw():
        gate.wait()
        drawn.extend(next(counter) for _ in range(2000))

    threads = [threading.Thread(target=draw) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(drawn)) == len(drawn) == 16000


def test_bound_names():
    assert brimsett.psutil is sys.modules["psutil"]
    assert brimsett.PinnedRoot is kestrane.PinnedRoot
    for name in ("parse_distribution_manifest_bytes", "parse_strict_json_object_bytes",
                 "remove_contained_directory_tree"):
        assert getattr(brimsett, name) is getattr(kestrane, name)
    assert brimsett.acquire_distribution_lock is lock.acquire_distribution_lock
    assert brimsett.is_mandatory_manifest_artifact is brovenix.is_mandatory_manifest_artifact
    assert brimsett.CURRENT_PLATFORM == quillary.CURRENT_PLATFORM
    assert brimsett.RuntimeGorrimetError is gorrimet.RuntimeGorrimetError
    assert brimsett.validate_snapshot_record is gorrimet.validate_snapshot_record
    assert brimsett.RUNTIME_MODULE_KIND_SUFFIX == parvenel.RUNTIME_MODULE_KIND_SUFFIX == "_module"
    assert brimsett.is_runtime_module_kind is parvenel.is_runtime_module_kind


def test_constants_and_pattern():
    assert brimsett.COHORT_DIRECTORY == ".zentrovel-cohorts"
    assert brimsett.COHORT_COMPLETION_FILE == ".cohort-complete.json"
    assert brimsett.COHORT_MANIFEST_FILE == ".served-manifest.json"
    assert brimsett.COHORT_SCHEMA_VERSION == 2
    assert brimsett.COHORT_PIN_MARKER_PREFIX == ".zentrovel-pin-"
    assert brimsett.COHORT_PIN_MARKER_SCHEMA_VERSION == 1
    pattern = brimsett._GENERATION_RE
    assert pattern.pattern == r"generation-e(?P<era>[0-9]+)-v(?P<version>[0-9]+)-(?P<digest>[0-9a-f]{64})\Z"
    assert pattern.match("generation-e1-v2-" + "a" * 64).groupdict() == {"era": "1", "version": "2",
                                                                         "digest": "a" * 64}
    assert pattern.match("generation-e1-v2-" + "a" * 64 + "\n") is None


def test_error_type():
    error = brimsett.BrimsettError
    assert issubclass(error, ValueError) and error.__module__ == "zentrovel.distribution.brimsett"
    assert error.__doc__ == "Raised when a manifest-selected local generation is unsafe or incomplete"


SELECTION_FIELDS = ["base_dir", "root_dir", "relative_root", "manifest_bytes", "manifest", "manifest_sha256",
                    "version", "era_number", "market_id", "active_relative_paths", "artifact_identities",
                    "derived_artifacts"]


def _selection(**changes):
    values = dict(base_dir="/d", root_dir="/d/r", relative_root="r", manifest_bytes=b"{}", manifest={},
                  manifest_sha256="0" * 64, version=1, era_number=2, market_id=None, active_relative_paths=("a",),
                  artifact_identities={}, derived_artifacts={})
    values.update(changes)
    return brimsett.BrimsettSelection(**values)


def test_selection_record():
    cls = brimsett.BrimsettSelection
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "zentrovel.distribution.brimsett"
    assert [f.name for f in dataclasses.fields(cls)] == SELECTION_FIELDS
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(cls))
    selection = _selection()
    with pytest.raises(dataclasses.FrozenInstanceError):
        selection.version = 2
    assert selection == _selection() and selection != _selection(version=9)
    with pytest.raises(TypeError):
        cls(*SELECTION_FIELDS[:-1])


def test_pinned_record():
    cls = brimsett.PinnedBrimsett
    assert [f.name for f in dataclasses.fields(cls)] == ["selection", "root"]
    pinned = cls(_selection(), None)
    pinned.root = "replaced"
    assert pinned.root == "replaced" and pinned == cls(_selection(), "replaced")


SIGNATURES = {
    "manifest_sha256": "(manifest_bytes)",
    "generation_relative_root": "(manifest_bytes)",
    "generation_root": "(base_dir, manifest_bytes)",
    "build_completion_payload": "(*, manifest_bytes, active_relative_paths, artifact_identities, "
                                "derived_artifacts=None)",
    "canonical_json_bytes": "(payload)",
    "_decode_manifest": "(payload)",
    "_decode_object": "(payload, label)",
    "_require_sha256": "(value, label)",
    "_nonnegative_int": "(value, label)",
    "_optional_positive_int": "(value, label)",
    "_validate_completion": "(completion, *, manifest_bytes)",
    "_normalize_derived_artifacts": "(derived_artifacts, *, manifest, artifact_identities)",
    "_validate_manifest_backed_membership": "(*, manifest, artifact_identities, derived_artifacts)",
    "_required_manifest_relative_paths": "(manifest)",
    "create_generation_root": "(base_dir, manifest_bytes)",
    "complete_generation": "(root_dir, *, manifest_bytes, completion)",
    "publish_manifest": "(base_dir, manifest_bytes)",
    "load_generation": "(base_dir, manifest_bytes)",
    "load_active_cohort": "(base_dir, *, required=False)",
    "peek_active_cohort_identity": "(base_dir)",
    "pin_active_cohort": "(base_dir)",
    "plan_generation_pruning": "(*, active_manifest_bytes, generation_relative_roots, incomplete_relative_roots, "
                               "protected_relative_roots=(), keep_superseded=1)",
    "prune_superseded_generations": "(base_dir, *, keep_superseded=1, keep_relative_roots=frozenset(), "
                                    "_exclusive_lock_held=False)",
    "_validate_open_generation": "(root, *, manifest_bytes, verify_all_members=False)",
    "_selection_from_validated": "(base_dir, manifest_bytes, validated, *, manifest=None, root_dir=None)",
    "_canonical_generation_relative_roots": "(relative_roots, *, label)",
    "_open_cohort_directory": "(base_dir)",
    "_incomplete_generation_relative_roots": "(base_dir, relative_roots)",
    "_generation_relative_roots": "(base_dir)",
    "_generation_rank": "(relative_root)",
    "_pin_marker_name": "(pid, start_ticks, *, construction=False)",
    "_write_pin_marker": "(root, *, construction=False)",
    "_current_process_identity": "()",
    "_read_process_start_ticks": "(pid)",
    "_marker_names": "(root)",
    "_marker_identity": "(root, marker_name)",
    "_reclaim_dead_marker": "(root, marker_name)",
    "_inspect_pin_markers": "(root)",
    "_remove_construction_marker": "(root)",
    "PinnedBrimsett._expected_manifest_file_identity": "(self, relative_path, *, label)",
    "PinnedBrimsett._assert_manifest_file_identity": "(self, relative_path, *, label, expected_identity, size_bytes, "
                                                     "sha256)",
    "PinnedBrimsett.read_manifest_file": "(self, relative_path, *, label)",
    "PinnedBrimsett.verify_manifest_file_identity": "(self, relative_path, *, label)",
}


@pytest.mark.parametrize("name, text", SIGNATURES.items())
def test_signatures(name, text):
    target = brimsett
    for part in name.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == text


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: brimsett.build_completion_payload(b"{}"),
         "build_completion_payload() takes 0 positional arguments but 1 was given"),
        (lambda: brimsett._validate_completion({}, b"{}"),
         "_validate_completion() takes 1 positional argument but 2 were given"),
        (lambda: brimsett._decode_object(b"{}"), "_decode_object() missing 1 required positional argument: 'label'"),
        (lambda: brimsett.generation_root("/", manifest=b"{}"),
         "generation_root() got an unexpected keyword argument 'manifest'"),
    ],
)
def test_wrong_calls_get_the_interpreter_text(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "path, entry, expected",
    [
        ("a", {"mandatory": True}, True),
        ("a", {"mandatory": 1}, False),
        ("a", {"kind": "vault_module"}, True),
        ("a", {"kind": "era_data_module", "mandatory": False}, True),
        ("a", {"kind": "data"}, False),
        ("a", {}, False),
        # A kind that is not text (a strict manifest may hold one) names no kind.
        ("a", {"kind": ["vault_module"]}, False),
        ("a", {"kind": {"vault_module": 1}}, False),
        (b"a", {}, TypeError),
        ("a", [("mandatory", True)], TypeError),
    ],
)
def test_rotation_rules(path, entry, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            brovenix.is_mandatory_manifest_artifact(path, entry)
        return
    assert brovenix.is_mandatory_manifest_artifact(path, entry) is expected
    assert brovenix.MANDATORY_ARTIFACT_KINDS == frozenset({"era_data_module", "vault_module"})


def test_platform_identity():
    import platform

    assert quillary.CURRENT_PLATFORM == f"{sys.platform}-{platform.machine().lower()}"
