"""Value rules, canonical JSON and generation naming of the cohort module."""

import hashlib
import json
import os
import pathlib
import random

import pytest

from zentrovel.distribution import brimsett, kestrane

Error = brimsett.BrimsettError
D = "0123456789abcdef" * 4
LABEL = "lbl"


class _Text(str):
    pass


@pytest.mark.parametrize(
    "rule, value, expected",
    [
        ("_nonnegative_int", True, 1),
        ("_nonnegative_int", False, 0),
        ("_nonnegative_int", "7", 7),
        ("_nonnegative_int", " 12 ", 12),
        ("_nonnegative_int", 7.9, 7),
        ("_nonnegative_int", -0.5, 0),
        ("_nonnegative_int", 0, 0),
        ("_nonnegative_int", 2**80, 2**80),
        ("_nonnegative_int", None, " must be an integer"),
        ("_nonnegative_int", [], " must be an integer"),
        ("_nonnegative_int", "12.5", " must be an integer"),
        ("_nonnegative_int", "abc", " must be an integer"),
        ("_nonnegative_int", float("nan"), " must be an integer"),
        ("_nonnegative_int", -1, " must be nonnegative"),
        ("_nonnegative_int", "-3", " must be nonnegative"),
        ("_optional_positive_int", None, None),
        ("_optional_positive_int", True, 1),
        ("_optional_positive_int", "5", 5),
        ("_optional_positive_int", 0, " must be positive"),
        ("_optional_positive_int", False, " must be positive"),
        ("_optional_positive_int", -2, " must be nonnegative"),
        ("_optional_positive_int", {}, " must be an integer"),
        ("_require_sha256", D, D),
        ("_require_sha256", _Text(D), D),
        ("_require_sha256", int("1" * 64), "1" * 64),
        ("_require_sha256", D.upper(), " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", D + "\n", " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", D[:63], " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", D + "0", " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", None, " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", "", " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", False, " sha256 must be 64 lowercase hex characters"),
        ("_require_sha256", 0, " sha256 must be 64 lowercase hex characters"),
    ],
)
def test_value_rules(rule, value, expected):
    function = getattr(brimsett, rule)
    if isinstance(expected, str) and expected.startswith(" "):
        with pytest.raises(Error) as caught:
            function(value, LABEL)
        assert str(caught.value) == LABEL + expected
        if expected == " must be an integer":
            assert isinstance(caught.value.__cause__, (TypeError, ValueError))
        return
    result = function(value, LABEL)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("rule", ["_nonnegative_int", "_optional_positive_int"])
def test_overflow_passes_through(rule):
    # 1e400 reads as an infinite float; int() of it overflows.
    value = json.loads("1e400")
    with pytest.raises(OverflowError):
        getattr(brimsett, rule)(value, LABEL)


def test_label_is_taken_as_text():
    with pytest.raises(Error, match=r"^42 must be nonnegative$"):
        brimsett._nonnegative_int(-1, 42)


@pytest.mark.parametrize(
    "payload, error, message",
    [
        (b'{"version": 1, "era_number": 2}', None, None),
        (b'{"version": "3", "era_number": 0, "market_id": null}', None, None),
        ("{}", TypeError, None),
        (b"[1]", kestrane.ManifestJsonError, None),
        (b'{"a": 1, "a": 2}', kestrane.ManifestJsonError, None),
        (b'{"version": NaN}', kestrane.ManifestJsonError, "non-finite JSON constant is forbidden: NaN"),
        (b'{"era_number": 1}', Error, "manifest version must be an integer"),
        (b'{"version": "7.5", "era_number": 1}', Error, "manifest version must be an integer"),
        (b'{"version": 1}', Error, "manifest era_number must be an integer"),
        (b'{"version": 1, "era_number": -1}', Error, "manifest era_number must be nonnegative"),
        (b'{"version": 1, "era_number": 1, "market_id": 0}', Error, "market_id must be positive"),
        (b'{"version": 1, "era_number": 1, "market_id": false}', Error, "market_id must be positive"),
        (b'{"version": 1, "era_number": 1, "market_id": -4}', Error, "market_id must be nonnegative"),
    ],
)
def test_decode_manifest(payload, error, message):
    if error is None:
        manifest = brimsett._decode_manifest(payload)
        assert manifest == json.loads(payload)  # returned unchanged: "3" stays text
        return
    with pytest.raises(error) as caught:
        brimsett._decode_manifest(payload)
    if message is not None:
        assert str(caught.value) == message
    if error is kestrane.ManifestJsonError and message is None:
        assert str(caught.value).startswith("manifest.json")


@pytest.mark.parametrize(
    "payload, cause",
    [
        (b"[1, 2]", kestrane.StrictJsonError),
        (b'{"a": 1, "a": 1}', kestrane.StrictJsonError),
        (b'{"a": NaN}', kestrane.StrictJsonError),
        (b"\xff{}", kestrane.StrictJsonError),
        (b"", kestrane.StrictJsonError),
        ("{}", TypeError),
        (bytearray(b"{}"), TypeError),
    ],
)
def test_decode_object_refusals_are_chained(payload, cause):
    with pytest.raises(Error) as caught:
        brimsett._decode_object(payload, "cohort completion record")
    assert str(caught.value) == "cohort completion record is not valid JSON"
    assert isinstance(caught.value.__cause__, cause)
    assert caught.value.__cause__ is caught.value.__context__


def test_decode_object_returns_the_object():
    assert brimsett._decode_object(b'{"b": [1, {"c": null}]}', "x") == {"b": [1, {"c": None}]}


# ---------------------------------------------------------------- canonical JSON

ALPHABET = ["a", "b", "B", "Z", "é", "ß", "\u2028", "\n", "\t", "\x00", "\x1f", '"', "\\", "/", "日", "😀", "\x7f"]


def _text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 6)))


def _value(rng, depth):
    choice = rng.randrange(8 if depth < 4 else 5)
    if choice == 0:
        return _text(rng)
    if choice == 1:
        return rng.randrange(-(2**70), 2**70)
    if choice == 2:
        return rng.choice([True, False])
    if choice == 3:
        return None
    if choice == 4:
        return rng.randrange(-5, 5)
    if choice == 5:
        return [_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if choice == 6:
        return tuple(_value(rng, depth + 1) for _ in range(rng.randrange(4)))
    return {_text(rng): _value(rng, depth + 1) for _ in range(rng.randrange(5))}


@pytest.mark.parametrize("seed", range(40))
def test_canonical_json_matches_the_serialiser(seed):
    rng = random.Random(seed)
    payload = {_text(rng): _value(rng, 0) for _ in range(rng.randrange(1, 8))}
    expected = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=True)
    assert brimsett.canonical_json_bytes(payload) == expected.encode("utf-8")


def test_canonical_json_forms():
    assert brimsett.canonical_json_bytes({}) == b"{}"
    assert brimsett.canonical_json_bytes({"b": 1, "a": {"d": 1, "B": 2}, "B": "é\n"}) == (
        '{"B":"é\\n","a":{"B":2,"d":1},"b":1}'.encode()
    )
    assert brimsett.canonical_json_bytes({"x": float("nan"), "y": float("-inf")}) == b'{"x":NaN,"y":-Infinity}'

    class Sub(dict):
        pass

    assert brimsett.canonical_json_bytes(Sub(k=[1])) == b'{"k":[1]}'


@pytest.mark.parametrize("payload", [[], ["a"], "text", None, (("a", 1),)])
def test_canonical_json_refuses_what_is_not_a_dict(payload):
    with pytest.raises(TypeError, match=r"^canonical cohort payload must be a dict$"):
        brimsett.canonical_json_bytes(payload)


def test_canonical_json_passes_serialiser_errors():
    with pytest.raises(TypeError, match="not JSON serializable"):
        brimsett.canonical_json_bytes({"a": b"bytes"})


# ---------------------------------------------------------------- naming

def _m(**members):
    return json.dumps(members).encode()


@pytest.mark.parametrize(
    "payload, name, error",
    [
        (_m(version=3, era_number=12), "generation-e12-v3-", None),
        (b'{"version":3,  "era_number":12}', "generation-e12-v3-", None),
        (_m(version=0, era_number=0), "generation-e0-v0-", None),
        (_m(version="7", era_number=1), "generation-e1-v7-", None),
        (_m(version=7.9, era_number=1), "generation-e1-v7-", None),
        (_m(version=True, era_number=False), "generation-e0-v1-", None),
        (_m(version=1, era_number=1, market_id=None), "generation-e1-v1-", None),
        (_m(version="7.5", era_number=1), None, "manifest version must be an integer"),
        (_m(version=-1, era_number=1), None, "manifest version must be nonnegative"),
        (_m(version=1), None, "manifest era_number must be an integer"),
        (_m(version=1, era_number=1, market_id=0), None, "market_id must be positive"),
    ],
)
def test_naming(payload, name, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    operations = [
        lambda: brimsett.generation_relative_root(payload),
        lambda: brimsett.generation_root("data", payload),
        lambda: brimsett.generation_root(pathlib.Path("data"), payload),
    ]
    if error is not None:
        for operation in operations:
            with pytest.raises(Error, match=f"^{error}$"):
                operation()
        return
    digest = hashlib.sha256(payload).hexdigest()
    relative = f".zentrovel-cohorts/{name}{digest}"
    assert brimsett.manifest_sha256(payload) == digest
    assert brimsett.generation_relative_root(payload) == relative
    expected = os.path.join(str(tmp_path), "data", ".zentrovel-cohorts", name + digest)
    assert brimsett.generation_root("data", payload) == expected
    assert brimsett.generation_root(pathlib.Path("data"), payload) == expected
    assert brimsett.generation_root(str(tmp_path / "x" / ".." / "data"), payload) == expected
    assert not (tmp_path / "data").exists()  # naming touches nothing


def test_whitespace_changes_the_name():
    a, b = b'{"version":1,"era_number":1}', b'{"version": 1, "era_number": 1}'
    assert brimsett.generation_relative_root(a) != brimsett.generation_relative_root(b)


@pytest.mark.parametrize("value", ["text", bytearray(b"{}"), memoryview(b"{}"), None])
def test_manifest_sha256_needs_bytes(value):
    with pytest.raises(TypeError, match=r"^manifest bytes must be bytes$"):
        brimsett.manifest_sha256(value)


def test_manifest_sha256_of_bytes_subclass_and_empty():
    class B(bytes):
        pass

    assert brimsett.manifest_sha256(b"") == hashlib.sha256(b"").hexdigest()
    assert brimsett.manifest_sha256(B(b"x")) == hashlib.sha256(b"x").hexdigest()


def test_generation_root_refuses_a_non_path_before_the_bytes():
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike"):
        brimsett.generation_root(12, b"not json at all")


def test_generation_root_with_bytes_fails_at_the_join():
    with pytest.raises(TypeError, match="Can't mix strings and bytes"):
        brimsett.generation_root(b"/tmp", _m(version=1, era_number=1))


def test_generation_root_with_bytes_still_checks_the_manifest_first():
    with pytest.raises(Error, match="manifest version must be an integer"):
        brimsett.generation_root(b"/tmp", _m(era_number=1))
