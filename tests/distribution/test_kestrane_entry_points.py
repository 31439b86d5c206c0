"""The module's entry points: Python's own binding, stated defaults, and
nothing checked or converted before the operation runs."""
import inspect

import pytest

from zentrovel.distribution import kestrane

P, K = "positional", "keyword-only"
REQUIRED = inspect.Parameter.empty
MiB = 1048576

# name: [(parameter, kind, default)]
ENTRY_POINTS = {
    "load_accepted_distribution_set": [("root", P, REQUIRED), ("manifest", K, None)],
    "validate_accepted_distribution_set": [("manifest", P, REQUIRED), ("signals_index_bytes", P, REQUIRED),
                                           ("membership_payloads", K, None)],
    "validate_signals_index_manifest_declaration": [("manifest", P, REQUIRED)],
    "parse_strict_json_object_bytes": [("payload", P, REQUIRED), ("label", K, REQUIRED)],
    "read_contained_regular_file": [("root", P, REQUIRED), ("relative_path", P, REQUIRED), ("label", K, REQUIRED)],
    "read_contained_regular_file_if_present": [("root", P, REQUIRED), ("relative_path", P, REQUIRED),
                                               ("label", K, REQUIRED)],
    "stat_contained_regular_file": [("root", P, REQUIRED), ("relative_path", P, REQUIRED), ("label", K, REQUIRED)],
    "identify_contained_regular_file": [("root", P, REQUIRED), ("relative_path", P, REQUIRED),
                                        ("label", K, REQUIRED), ("chunk_bytes", K, MiB)],
    "hash_contained_regular_file": [("root", P, REQUIRED), ("relative_path", P, REQUIRED), ("label", K, REQUIRED),
                                    ("chunk_bytes", K, MiB)],
    "hash_regular_file_path": [("path", P, REQUIRED), ("label", K, REQUIRED), ("chunk_bytes", K, MiB)],
    "read_regular_file_path": [("path", P, REQUIRED), ("label", K, REQUIRED)],
    "write_contained_regular_file": [("root", P, REQUIRED), ("relative_path", P, REQUIRED), ("payload", P, REQUIRED),
                                     ("allow_replace", K, True)],
    "write_regular_file_path": [("path", P, REQUIRED), ("payload", P, REQUIRED), ("allow_replace", K, True)],
    "remove_contained_directory_tree": [("root", P, REQUIRED), ("relative_path", P, REQUIRED),
                                        ("missing_ok", K, True)],
    "move_contained_regular_file": [("source_root", P, REQUIRED), ("source_relative_path", P, REQUIRED),
                                    ("destination_root", P, REQUIRED), ("destination_relative_path", P, REQUIRED)],
    "copy_contained_regular_file": [("source_root", P, REQUIRED), ("source_relative_path", P, REQUIRED),
                                    ("destination_root", P, REQUIRED), ("destination_relative_path", P, REQUIRED)],
    "link_or_copy_contained_regular_file": [("source_root", P, REQUIRED), ("source_relative_path", P, REQUIRED),
                                            ("destination_root", P, REQUIRED),
                                            ("destination_relative_path", P, REQUIRED)],
    "positive_manifest_int": [("value", P, REQUIRED)],
    "manifest_metadata_from_path": [("path", P, REQUIRED)],
    "local_kestrane_metadata": [("data_dir", P, REQUIRED), ("market_id", K, None), ("era_number", K, None)],
    "_stat_nanoseconds": [("file_stat", P, REQUIRED), ("field", P, REQUIRED)],
    "_regular_file_stat_key": [("file_stat", P, REQUIRED)],
    "_require_positive_identity": [("value", P, REQUIRED), ("label", K, REQUIRED)],
    "_require_nonnegative_size": [("value", P, REQUIRED), ("relative_path", K, REQUIRED)],
    "_require_sha256": [("value", P, REQUIRED), ("relative_path", K, REQUIRED)],
    "_validate_entry_bytes": [("entry", P, REQUIRED), ("relative_path", K, REQUIRED), ("payload", K, REQUIRED),
                              ("label", K, REQUIRED)],
    "_validate_entry_digest": [("entry", P, REQUIRED), ("relative_path", K, REQUIRED), ("actual_size", K, REQUIRED),
                               ("actual_sha", K, REQUIRED), ("label", K, REQUIRED)],
    "_found_pnl_path_section": [("relative_path", P, REQUIRED)],
    "_membership_references": [("document", P, REQUIRED)],
    "_object_without_duplicate_keys": [("pairs", P, REQUIRED)],
    "_reject_nonfinite_json_constant": [("value", P, REQUIRED)],
    # the other public operations and the platform choice bind the same way
    "validate_manifest_relative_path": [("relative_path", P, REQUIRED)],
    "parse_distribution_manifest_bytes": [("manifest_bytes", P, REQUIRED), ("label", K, "manifest.json")],
    "parse_canonical_signals_index_bytes": [("payload", P, REQUIRED), ("label", K, "signals_index.json")],
    "remove_contained_regular_file": [("root", P, REQUIRED), ("relative_path", P, REQUIRED), ("missing_ok", K, True)],
    "cleanup_contained_regular_files": [("root", P, REQUIRED), ("suffix", K, REQUIRED),
                                        ("preserve_relative_paths", K, REQUIRED)],
    "cleanup_contained_regular_files_in_prefixes": [("root", P, REQUIRED), ("prefixes", K, REQUIRED),
                                                    ("preserve_relative_paths", K, REQUIRED)],
    "ensure_contained_directory": [("root", P, REQUIRED), ("relative_path", P, REQUIRED)],
    "_pinned_root_class": [("platform_name", P, None)],
}

KINDS = {inspect.Parameter.POSITIONAL_OR_KEYWORD: P, inspect.Parameter.KEYWORD_ONLY: K}


def entry_point(name):
    assert hasattr(kestrane, name), f"the public entry point {name} is missing"
    return getattr(kestrane, name)


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_signature(name):
    function = entry_point(name)
    params = [(p.name, KINDS.get(p.kind, p.kind), p.default) for p in inspect.signature(function).parameters.values()]
    assert params == ENTRY_POINTS[name]
    assert all(type(p[2]) is type(e[2]) for p, e in zip(params, ENTRY_POINTS[name]))  # True, not 1
    assert function.__name__ == name and function.__module__ == "zentrovel.distribution.kestrane"


PATH, REL, TEXT, BYTES, INT, BOOL = "str | os.PathLike[str]", "str", "str", "bytes", "int", "bool"
MAP, STAT, ANY, NONE = "collections.abc.Mapping[str, typing.Any]", "os.stat_result", None, "None"
RECORD = "zentrovel.distribution.kestrane."
FOUR = [PATH, REL, PATH, REL]

# name: ([declared type of each parameter, in order], declared result)
DECLARED = {
    "load_accepted_distribution_set": ([PATH, MAP + " | None"], RECORD + "LoadedAcceptedDistributionSet"),
    "validate_accepted_distribution_set": ([MAP, BYTES, "collections.abc.Mapping[str, bytes] | None"],
                                           RECORD + "AcceptedDistributionSet"),
    "validate_signals_index_manifest_declaration": ([MAP], TEXT),
    "parse_strict_json_object_bytes": ([BYTES, TEXT], MAP),
    "read_contained_regular_file": ([PATH, REL, TEXT], BYTES),
    "read_contained_regular_file_if_present": ([PATH, REL, TEXT], "bytes | None"),
    "stat_contained_regular_file": ([PATH, REL, TEXT], STAT),
    "identify_contained_regular_file": ([PATH, REL, TEXT, INT], RECORD + "ContainedFileIdentity"),
    "hash_contained_regular_file": ([PATH, REL, TEXT, INT], TEXT),
    "hash_regular_file_path": ([PATH, TEXT, INT], TEXT),
    "read_regular_file_path": ([PATH, TEXT], BYTES),
    "write_contained_regular_file": ([PATH, REL, BYTES, BOOL], TEXT),
    "write_regular_file_path": ([PATH, BYTES, BOOL], TEXT),
    "remove_contained_directory_tree": ([PATH, REL, BOOL], BOOL),
    "move_contained_regular_file": (FOUR, NONE),
    "copy_contained_regular_file": (FOUR, NONE),
    "link_or_copy_contained_regular_file": (FOUR, TEXT),
    "positive_manifest_int": ([ANY], "int | None"),
    "manifest_metadata_from_path": ([PATH], "collections.abc.Mapping[str, int]"),
    "local_kestrane_metadata": ([PATH + " | None", ANY, ANY], "collections.abc.Mapping[str, int]"),
    "_stat_nanoseconds": ([STAT, TEXT], INT),
    "_regular_file_stat_key": ([STAT], "tuple[int, int, int, int, int]"),
    "_require_positive_identity": ([ANY, TEXT], INT),
    "_require_nonnegative_size": ([ANY, TEXT], INT),
    "_require_sha256": ([ANY, TEXT], TEXT),
    "_validate_entry_bytes": ([MAP, TEXT, BYTES, TEXT], NONE),
    "_validate_entry_digest": ([MAP, TEXT, INT, TEXT, TEXT], NONE),
    "_found_pnl_path_section": ([TEXT], "str | None"),
    "_membership_references": ([MAP], "collections.abc.Sequence[tuple[str, str]]"),
    "_object_without_duplicate_keys": (["list[tuple[str, typing.Any]]"], MAP),
    "_reject_nonfinite_json_constant": ([TEXT], NONE),
    "validate_manifest_relative_path": ([REL], REL),
    "parse_distribution_manifest_bytes": ([BYTES, TEXT], MAP),
    "parse_canonical_signals_index_bytes": ([BYTES, TEXT], MAP),
    "remove_contained_regular_file": ([PATH, REL, BOOL], BOOL),
    "cleanup_contained_regular_files": ([PATH, TEXT, "collections.abc.Collection[str]"],
                                        "collections.abc.Sequence[str]"),
    "cleanup_contained_regular_files_in_prefixes": ([PATH, "collections.abc.Sequence[str]",
                                                     "collections.abc.Collection[str]"],
                                                    "collections.abc.Sequence[str]"),
    "ensure_contained_directory": ([PATH, REL], TEXT),
    "_pinned_root_class": (["str | None"], "type"),
}

assert sorted(DECLARED) == sorted(ENTRY_POINTS)

# The one-line summaries the documentation quotes; every other entry point
# documents its signature alone.
SUMMARIES = {
    "load_accepted_distribution_set": "Authenticate manifest, sidecar, and membership streams under one root pin.",
    "validate_accepted_distribution_set": "Validate the one SDK accepted set without reading or repairing paths.",
    "validate_signals_index_manifest_declaration": "Return the sole canonical content-addressed sidecar declaration.",
    "parse_strict_json_object_bytes": "Parse one untrusted UTF-8 JSON object without ambiguous JSON values.",
    "identify_contained_regular_file": "Return one stable contained regular-file identity and SHA-256.",
}


def declared(annotation):
    return None if annotation is inspect.Parameter.empty else inspect.formatannotation(annotation)


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_documentation_and_declared_types(name):
    function = entry_point(name)
    signature = inspect.signature(function)
    parameters, result = DECLARED[name]
    assert [declared(p.annotation) for p in signature.parameters.values()] == parameters
    assert declared(signature.return_annotation) == result
    head, _, rest = function.__doc__.partition("\n\n")
    assert head == name + str(signature)
    if name in SUMMARIES:
        assert rest == SUMMARIES[name]
    elif name == "link_or_copy_contained_regular_file":
        # why sharing one file between roots is safe, and what runs instead
        assert all(word in rest for word in ("hash", "temporary name", "linked sibling", "across devices"))
    else:
        assert rest == "" and "\n" not in function.__doc__


@pytest.mark.parametrize("call, message", [
    (lambda r: kestrane.hash_contained_regular_file(r, "f"),
     "hash_contained_regular_file() missing 1 required keyword-only argument: 'label'"),
    (lambda r: kestrane.write_contained_regular_file(r, "f", b"x", False),
     "write_contained_regular_file() takes 3 positional arguments but 4 were given"),
    (lambda r: kestrane.read_contained_regular_file(r, "f", root=r, label="L"),
     "read_contained_regular_file() got multiple values for argument 'root'"),
    (lambda r: kestrane.read_contained_regular_file(r, "f", label="L", chunk_bytes=1),
     "read_contained_regular_file() got an unexpected keyword argument 'chunk_bytes'"),
    (lambda r: kestrane.remove_contained_regular_file(r),
     "remove_contained_regular_file() missing 1 required positional argument: 'relative_path'"),
    (lambda r: kestrane.cleanup_contained_regular_files(r, ".tmp", preserve_relative_paths=()),
     "cleanup_contained_regular_files() takes 1 positional argument but 2 positional arguments "
     "(and 1 keyword-only argument) were given"),
    (lambda r: kestrane.ensure_contained_directory(r, "d", **{1: 2}),
     "keywords must be strings"),
])
def test_binding_refusals_touch_nothing(tmp_path, call, message):
    (tmp_path / "f").write_bytes(b"keep")
    with pytest.raises(TypeError) as caught:
        call(tmp_path)
    assert message in str(caught.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f"] and (tmp_path / "f").read_bytes() == b"keep"


def test_keywords_bind_as_positions(tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    assert kestrane.read_contained_regular_file(root=tmp_path, relative_path="f", label="L") == b"x"
    assert kestrane.remove_contained_directory_tree(tmp_path, "none") is False  # missing_ok defaults to true


@pytest.mark.parametrize("call, error, message", [
    (lambda r: kestrane._regular_file_stat_key(None), AttributeError, "'NoneType' object has no attribute 'st_size'"),
    (lambda r: kestrane.read_contained_regular_file(None, "f", label="L"), TypeError,
     "argument should be a str or an os.PathLike object where __fspath__ returns a str, not 'NoneType'"),
    (lambda r: kestrane.remove_contained_regular_file(r, 1, missing_ok=None), TypeError,
     "manifest relative path must be a string"),
    (lambda r: kestrane.cleanup_contained_regular_files(r, suffix=1, preserve_relative_paths=None), ValueError,
     "contained cleanup suffix must be a non-empty filename suffix"),
])
def test_values_reach_the_operation(tmp_path, call, error, message):
    """Whatever is refused is refused by the operation, not by the binding."""
    with pytest.raises(error) as caught:
        call(tmp_path)
    assert str(caught.value) == message
